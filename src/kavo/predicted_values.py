"""The predictions a scan compares with the target are values of the target: a prediction the target never
takes (a probability, a regressor's number, a class coded otherwise) would be counted wrong, whatever it says."""
import numpy as np
import pandas as pd

from kavo.utils import plain_value, quoted_values

_ADVICE = "The scans compare each prediction with the target: "


class UnusablePredictions(ValueError):
    """What a model's predict returned is no prediction per row; the checks that try a model raise it as it is."""


def check_one_answer_per_row(predictions, name: str, dataset, split: str, one_column: bool = False) -> None:
    """The model named ``name`` answered each of the split's rows: not with None or one value, with as many rows as
    it was given (with ``one_column``, as a 1-D array), and not with every answer missing."""
    rows = _rows_of(dataset, split)
    shape = np.shape(predictions) if predictions is not None else None
    needed = f"the scans need one prediction per row, a 1-D array of {rows} values"
    if predictions is None:
        raise UnusablePredictions(
            f"The model {name} predicts nothing for the {rows} {split} rows: its predict returned None, and "
            f"{needed}. Return the predictions from predict.")
    if shape == ():
        raise UnusablePredictions(
            f"The model {name} predicts one value, {_shown(predictions)}, for the {rows} {split} rows: {needed}.")
    if shape[0] != rows or (one_column and shape != (rows,)):
        raise UnusablePredictions(
            f"The model {name} predicts an array of shape {shape} for the {rows} {split} rows: {needed} "
            "(predict, not predict_proba).")
    if rows and len(shape) == 1 and pd.isna(predictions).all():
        raise UnusablePredictions(
            f"The model {name} predicts no value for the {split} rows: all {rows} of its predictions are missing, "
            "and a scan measures a model by its predictions. Have its predict answer every row it is given.")


def _rows_of(dataset, split: str) -> int:
    # an object standing in for a dataset may offer only the split's rows and target
    counted = getattr(dataset, f"number_of_{split}_samples", None)
    return counted if counted is not None else len(getattr(dataset, "target_" + split))


def _shown(value) -> str:
    shown = repr(value.item() if isinstance(value, np.ndarray) else plain_value(value))
    return shown if len(shown) <= 60 else shown[:57] + "..."


class ForeignPredictions(ValueError):
    """The model predicts values the target never takes."""


def check_predicted_values(predictions, dataset) -> None:
    """The predictions are values of the target (some of them, or all)."""
    if np.ndim(predictions) != 1:
        return
    target = _distinct_values(np.asarray(dataset.target))
    foreign = [value for value in _distinct_values(predictions) if not _is_target_value(value, target)]
    if foreign:
        raise ForeignPredictions(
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


def refuse_clusterer(clusterer, dataset) -> None:
    """A clusterer numbers the clusters it finds: numbers that may equal the target's classes without meaning them."""
    target = _distinct_values(np.asarray(dataset.target))
    raise ValueError(
        f"{_not_target_values(dataset)}: {type(clusterer).__name__} is a clusterer, whose predict numbers the clusters "
        f"it finds (the target's values: {quoted_values(list(target))}). {_ADVICE}pass a classifier, which predicts "
        "its classes."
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
