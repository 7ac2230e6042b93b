"""The five facts every fairness analysis needs about a dataset."""
import logging
from collections import namedtuple
from collections.abc import Iterator, Mapping

import numpy as np
import pandas as pd

from kavo.utils import plain_value, quoted_names, quoted_values

log = logging.getLogger(__name__)

# The protected name of a bias dataset built without one: it tells nothing of the column.
UNNAMED_PROTECTED = "protected"


def _listed(values) -> list:
    return list(values) if isinstance(values, (list, tuple, set)) else [values]


def _shared(first, second) -> list:
    """The values of ``first`` (a value or a list) equal to one of ``second``; None is never a value."""
    others = pd.Series(np.asarray([value for value in _listed(second) if value is not None], dtype=object))
    return [value for value in _listed(first) if value is not None and others.eq(value).any()]


def _members(group):
    """A group handed as a set, an array, an Index, a Series or a generator as the list of its values (a set's in
    ascending order, so that the group reads and is stored alike in every run); a value, a list or a tuple as it is."""
    if isinstance(group, (set, frozenset)):
        try:
            return sorted(group)
        except TypeError:  # values of kinds that do not compare
            return sorted(group, key=repr)
    if isinstance(group, (np.ndarray, pd.Index, pd.Series)):
        return group.tolist()
    return list(group) if isinstance(group, Iterator) else group


def check_consistent(params) -> None:
    """The two groups share no value and the two outcome labels differ.

    Equality is the element-wise one of the metrics: a row in both groups, or a label that is both
    outcomes, would be counted on both sides of every comparison.
    """
    overlap = _shared(params.privileged, params.unprivileged)
    if overlap:
        raise ValueError(
            f"privileged {plain_value(params.privileged)!r} and unprivileged {plain_value(params.unprivileged)!r} "
            f"of {plain_value(params.protected)!r} share {quoted_names(overlap)}: the two groups must not overlap."
        )
    if _shared(params.positive_outcome_label, params.negative_outcome_label):
        raise ValueError(
            f"positive_outcome_label {plain_value(params.positive_outcome_label)!r} and negative_outcome_label "
            f"{plain_value(params.negative_outcome_label)!r} are the same label: the two outcomes must differ."
        )


class BiasParams(
    namedtuple("BiasParams", ["protected", "privileged", "unprivileged", "positive_outcome_label",
                              "negative_outcome_label"])
):
    """The protected column, the value (or list of values) of each group, and the two outcome labels.

    Groups that overlap and outcome labels that are equal are refused (ValueError).
    """

    __slots__ = ()

    def __new__(cls, protected, privileged, unprivileged, positive_outcome_label, negative_outcome_label):
        params = super().__new__(cls, protected, _members(privileged), _members(unprivileged), positive_outcome_label,
                                 negative_outcome_label)
        check_consistent(params)
        return params

    @classmethod
    def _make(cls, iterable):
        # _replace builds through here: a changed record is checked as a new one is.
        return cls(*iterable)


BIAS_PARAMS_FORM = "BiasParams(protected, privileged, unprivileged, positive_outcome_label, negative_outcome_label)"


def check_bias_params_given(bias_params) -> None:
    """None, or bias parameters as ``BiasParams``: a plain tuple or mapping would be read by position or fail."""
    if bias_params is None or isinstance(bias_params, BiasParams):
        return
    unpack = "**" if isinstance(bias_params, Mapping) else "*"
    raise TypeError(
        f"bias_params must be {BIAS_PARAMS_FORM}, not {type(bias_params).__name__}: "
        f"pass BiasParams({unpack}bias_params)."
    )


def _distinct_objects(values) -> pd.Series:
    """The values as objects, those of a column of numbers (or dates) taken once each: a whole column boxed is
    many times its size, and a value is present among them as among all. Sorting finds them in a copy of the
    column, where a table of the values seen would take several."""
    array = np.asarray(values)
    if array.ndim == 1 and array.dtype.kind in "biufcmM":
        array = np.unique(array)
    return pd.Series(np.asarray(array, dtype=object))


def check_values_present(column: str, values, wanted) -> None:
    """Every wanted value (one value or a list; None means not given) occurs in the column's values.

    Equality is the element-wise one of the metrics, so the number 1 matches 1.0 but not the text "1".
    """
    values = _distinct_objects(values)
    for value in _listed(wanted):
        if value is None or values.eq(value).any():
            continue
        raise ValueError(
            f"{plain_value(value)!r} is not a value of {plain_value(column)!r} (values: {quoted_values(values)})"
        )


def check_bias_values(bias_params, protected_values, target_name: str, target_values) -> None:
    """The group values are values of the protected column and the outcome labels values of the target."""
    check_values_present(bias_params.protected, protected_values, bias_params.privileged)
    check_values_present(bias_params.protected, protected_values, bias_params.unprivileged)
    check_values_present(target_name, target_values, bias_params.positive_outcome_label)
    check_values_present(target_name, target_values, bias_params.negative_outcome_label)


# what works where several protected columns are named: a dataset holds one
_EACH_ON_ITS_OWN = ("measure each column on its own: build a dataset with each as its protected column (bias_params "
                    "of that one name) and scan each.")


def _names_several(protected) -> bool:
    return isinstance(protected, (list, tuple, set, frozenset))


def check_one_protected_column(protected, columns) -> None:
    """A build names one protected column of ``columns`` (a tuple among them labels one column)."""
    if not _names_several(protected) or (isinstance(protected, tuple) and protected in columns):
        return
    raise ValueError(
        f"The protected column is given as several, {quoted_names(protected)}, but a dataset has one protected "
        f"column. {_EACH_ON_ITS_OWN[0].upper()}{_EACH_ON_ITS_OWN[1:]}"
    )


def check_protected_column(bias_params, dataset) -> None:
    """The bias parameters name the dataset's own protected column, where both name one."""
    protected = getattr(bias_params, "protected", None)
    column = getattr(dataset, "protected_name", None)
    if protected is None or column is None or column == UNNAMED_PROTECTED or protected == column:
        return
    if _names_several(protected):
        raise ValueError(
            f"bias_params name the protected columns {quoted_names(protected)}, but a dataset has one protected "
            f"column, here {plain_value(column)!r}. Pass bias_params that name {plain_value(column)!r}, or "
            f"{_EACH_ON_ITS_OWN}"
        )
    raise ValueError(
        f"bias_params name the protected column {plain_value(protected)!r}, but the dataset's protected column is "
        f"{plain_value(column)!r}: {plain_value(column)!r} would be measured under the name "
        f"{plain_value(protected)!r}. Build the dataset with {plain_value(protected)!r} as its protected column, "
        f"or pass bias_params that name {plain_value(column)!r}."
    )


def warn_rows_in_neither_group(bias_params, dataset) -> None:
    """One WARNING where the protected column has missing values, with the rows that fall in neither group."""
    if getattr(bias_params, "protected", None) is None or getattr(dataset, "protected_name", None) is None:
        return
    protected = dataset.protected
    # read from the array (NaN, NaT or the mask): a numeric column is never boxed cell by cell
    missing = int(pd.isna(protected).sum())
    if not missing:
        return
    values = pd.Series(np.asarray(protected, dtype=object))
    groups = [value for value in _listed(bias_params.privileged) + _listed(bias_params.unprivileged)
              if value is not None]
    in_a_group = np.zeros(len(values), dtype=bool)
    for value in groups:
        in_a_group |= values.eq(value).to_numpy()
    neither = int((~in_a_group).sum())
    log.warning(
        f"The protected column {plain_value(bias_params.protected)!r} has {missing} missing "
        f"value{'s' if missing > 1 else ''}: {neither} of its {len(values)} rows fall in neither the privileged "
        f"nor the unprivileged group and count in neither when the groups are compared."
    )
