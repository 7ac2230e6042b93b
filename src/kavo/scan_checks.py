"""Checks of a scan's arguments, data and model, made before the scan is recorded.

A wrong input must give a clear error here rather than a silent wrong result or a failure deep
inside numpy or scikit-learn once the scan record exists.
"""
import numbers
from collections.abc import Mapping
from typing import Callable, List

import numpy as np
import pandas as pd

from kavo.model import DefaultLogisticRegression, DefaultRandomForestClassifier, DefaultXGBoostClassifier
from kavo.utils import numeric_columns, quoted_names

THRESHOLDS_FORM = "a mapping of metric names to (lower, upper) pairs of numbers, e.g. {'accuracy': (0.7, 1.0)}"
_DEFAULT_MODELS = (DefaultRandomForestClassifier, DefaultXGBoostClassifier, DefaultLogisticRegression)


def _is_bound(value) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _is_pair(value) -> bool:
    if isinstance(value, (str, bytes, Mapping)):
        return False
    try:
        lower, upper = value
    except (TypeError, ValueError):
        return False
    return _is_bound(lower) and _is_bound(upper)


def _check_names(names, valid: List[str], what: str) -> None:
    unknown = [name for name in names if name not in valid]
    if unknown:
        raise ValueError(
            f"Unknown metric name(s) in {what}: {quoted_names(unknown)}. Valid names: {quoted_names(valid)}."
        )


def check_metric_arguments(thresholds, metric_filter, registry: List[Callable]) -> None:
    """`thresholds` maps registered metric names to (lower, upper); `metric_filter` lists registered names."""
    valid = [metric.__name__ for metric in registry]
    if not isinstance(thresholds, Mapping):
        raise TypeError(f"thresholds must be {THRESHOLDS_FORM}, not {type(thresholds).__name__}.")
    for name, interval in thresholds.items():
        if not _is_pair(interval):
            raise TypeError(f"The threshold of {name!r} must be a (lower, upper) pair of numbers, not {interval!r}.")
    _check_names(thresholds, valid, "thresholds")
    if metric_filter is not None:
        if isinstance(metric_filter, (str, bytes)) or not hasattr(metric_filter, "__iter__"):
            raise TypeError(f"metric_filter must be a list of metric names, not {type(metric_filter).__name__}.")
        _check_names(metric_filter, valid, "metric_filter")


def check_binary_target(dataset, scan: str) -> None:
    """The metric scans compare two outcome classes: a target with more is refused with the classes found."""
    values = pd.Series(np.concatenate([np.asarray(dataset.target_training), np.asarray(dataset.target_validation)]))
    classes = pd.unique(values.dropna())
    if len(classes) > 2:
        shown = sorted(classes, key=str)
        raise ValueError(
            f"{scan} needs a target with two outcome classes; {dataset.target_name!r} has {len(classes)}: "
            f"{quoted_names(shown)}."
        )


def _allows_missing_values(estimator) -> bool:
    try:
        from sklearn.utils import get_tags
    except ImportError:  # scikit-learn before 1.6
        return bool(estimator._get_tags().get("allow_nan", False))
    return get_tags(estimator).input_tags.allow_nan


def check_model_takes_features(model, dataset) -> None:
    """A default model needs numeric features, and complete rows unless its estimator handles missing values."""
    if not isinstance(model, _DEFAULT_MODELS) or model.model_fitted is not None:
        return
    names = list(dataset.feature_names)
    splits = [pd.DataFrame(np.asarray(x), columns=names) for x in (dataset.features_training, dataset.features_validation)]
    frame = pd.concat(splits, ignore_index=True)
    columns, text = numeric_columns(frame)
    model_name = type(model).__name__
    if text:
        raise ValueError(
            f"{model_name} needs numeric features: {quoted_names(text)} {'is' if len(text) == 1 else 'are'} text. "
            "Encode them as numbers (for example with pandas' cat.codes) or pass a model of your own."
        )
    infinite = [name for name, column in columns.items() if np.isinf(column.to_numpy()).any()]
    if infinite:
        raise ValueError(
            f"{model_name} cannot take infinite values: {quoted_names(infinite)} "
            f"{'holds' if len(infinite) == 1 else 'hold'} inf or -inf. Replace them (for example with NaN or a bound)."
        )
    missing = [name for name, column in columns.items() if column.isna().any()]
    if missing and not _allows_missing_values(model.model_architecture):
        raise ValueError(
            f"{model_name} cannot take missing values: {quoted_names(missing)} "
            f"{'has' if len(missing) == 1 else 'have'} missing values. Fill or drop them, or pass a model of your own."
        )
