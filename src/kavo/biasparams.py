"""The five facts every fairness analysis needs about a dataset."""
from collections import namedtuple

import numpy as np
import pandas as pd

from kavo.utils import plain_value, quoted_names

BiasParams = namedtuple(
    "BiasParams",
    ["protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"],
)


def _listed(values) -> list:
    return list(values) if isinstance(values, (list, tuple, set)) else [values]


def check_values_present(column: str, values, wanted) -> None:
    """Every wanted value (one value or a list; None means not given) occurs in the column's values.

    Equality is the element-wise one of the metrics, so the number 1 matches 1.0 but not the text "1".
    """
    values = pd.Series(np.asarray(values, dtype=object))
    for value in _listed(wanted):
        if value is None or values.eq(value).any():
            continue
        present = sorted(pd.unique(values.dropna()), key=str)
        shown = quoted_names(present[:10]) + (", ..." if len(present) > 10 else "")
        raise ValueError(f"{plain_value(value)!r} is not a value of {plain_value(column)!r} (values: {shown})")


def check_bias_values(bias_params, protected_values, target_name: str, target_values) -> None:
    """The group values are values of the protected column and the outcome labels values of the target."""
    check_values_present(bias_params.protected, protected_values, bias_params.privileged)
    check_values_present(bias_params.protected, protected_values, bias_params.unprivileged)
    check_values_present(target_name, target_values, bias_params.positive_outcome_label)
    check_values_present(target_name, target_values, bias_params.negative_outcome_label)

