"""The predictions a scan compares with the target are values of the target: a prediction the target never
takes (a probability, a regressor's number, a class coded otherwise) would be counted wrong, whatever it says."""
import numpy as np
import pandas as pd

from kavo.utils import plain_value, quoted_values

_ADVICE = "The scans compare each prediction with the target: "


def check_predicted_values(predictions, dataset) -> None:
    """The predictions are values of the target (some of them, or all)."""
    if np.ndim(predictions) != 1:
        return
    target = _distinct_values(np.asarray(dataset.target))
    foreign = [value for value in _distinct_values(predictions) if not _is_target_value(value, target)]
    if foreign:
        raise ValueError(
            f"{_not_target_values(dataset)}: {quoted_values(foreign)} (the target's values: "
            f"{quoted_values(list(target))}). {_ADVICE}predict its classes, coded as the target codes them "
            "(predict, not predict_proba)."
        )


def refuse_regressor(estimator, dataset) -> None:
    """A regressor, known as one before it is fitted, predicts numbers on a scale rather than the target's classes."""
    target = _distinct_values(np.asarray(dataset.target))
    raise ValueError(
        f"{_not_target_values(dataset)}: {type(estimator).__name__} is a regressor (the target's values: "
        f"{quoted_values(list(target))}). {_ADVICE}pass a classifier, which predicts its classes."
    )


def _not_target_values(dataset) -> str:
    return f"The model predicts values that are not values of the target {plain_value(dataset.target_name)!r}"


def _distinct_values(values) -> set:
    # equal values hash alike (1, 1.0 and True; never the text "1"), so sets compare as the metrics do; the
    # array's own unique values, as a Series of text would first be converted to pandas' string dtype
    return {value for value in pd.unique(np.asarray(values)).tolist() if pd.notna(value)}


def _is_target_value(value, target: set) -> bool:
    try:
        return value in target
    except TypeError:  # unhashable, so no value of the target
        return False
