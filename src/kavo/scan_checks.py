"""Checks of a scan's arguments, data and model, made before the scan is recorded.

A wrong input must give a clear error here rather than a silent wrong result or a failure deep
inside numpy or scikit-learn once the scan record exists.
"""
import math
import numbers
from collections.abc import Iterable, Mapping
from typing import Callable, Dict, List

import numpy as np
import pandas as pd

import kavo.measures
from kavo.biasparams import check_values_present
from kavo.datasets import AbstractDataset
from kavo.model import BaseModel, DefaultLogisticRegression, DefaultRandomForestClassifier, DefaultXGBoostClassifier
from kavo.utils import numeric_columns, plain_value, quoted_names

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


def _is_listed(name, known: set) -> bool:
    try:
        return name in known
    except TypeError:  # unhashable, so no name
        return False


def _check_names(names, valid: List[str], what: str, kind: str = "metric name") -> None:
    known = set(valid)
    unknown = [name for name in names if not _is_listed(name, known)]
    if unknown:
        raise ValueError(
            f"Unknown {kind}(s) in {what}: {quoted_names(unknown)}. Valid names: {quoted_names(valid)}."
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


# The four kinds of column pair a correlation measure is chosen for, in the order they are checked.
CORRELATION_MEASURE_KINDS = (
    ("continuous_continuous_measure", "continuous/continuous"),
    ("categorical_categorical_measure", "categorical/categorical"),
    ("categorical_continuous_measure", "categorical/continuous"),
    ("binary_continuous_measure", "binary/continuous"),
)


def resolve_correlation_measures(
    continuous_continuous_measure, categorical_categorical_measure, categorical_continuous_measure,
    binary_continuous_measure,
) -> Dict[str, Callable]:
    """The registered correlation measures of the four names, keyed by the parameter that named each.

    Names are matched exactly against the registry as it stands at the call, so measures the user
    registered count; of two that share a name the first registered wins. The first name that
    matches nothing is refused with the kind of column pair it was meant for.
    """
    given = {
        "continuous_continuous_measure": continuous_continuous_measure,
        "categorical_categorical_measure": categorical_categorical_measure,
        "categorical_continuous_measure": categorical_continuous_measure,
        "binary_continuous_measure": binary_continuous_measure,
    }
    registry = list(kavo.measures.CORRELATION_MEASURES)
    names = [measure.__name__ for measure in registry]
    resolved = {}
    for parameter, kind in CORRELATION_MEASURE_KINDS:
        name = given[parameter]
        if name not in names:
            raise ValueError(f'Unable to find {kind} correlation measure "{name}"')
        resolved[parameter] = registry[names.index(name)]
    return resolved


def _is_name_list(value) -> bool:
    # A bare string would be read letter by letter, or matched as a substring.
    return not isinstance(value, (str, bytes, Mapping)) and isinstance(value, Iterable)


def check_name_list(value, valid, parameter: str, kind: str) -> None:
    """None, or a list of names from ``valid``; ``kind`` names one entry ("feature name")."""
    if value is None:
        return
    if not _is_name_list(value):
        raise TypeError(f"{parameter} must be a list of {kind}s, not {type(value).__name__}.")
    _check_names(value, list(valid), parameter, kind)


def check_threshold_intervals(thresholds, valid, kind: str) -> None:
    """None, or {name from ``valid``: (lower, upper)} with lower <= upper."""
    if thresholds is None:
        return
    if not isinstance(thresholds, Mapping):
        raise TypeError(
            f"thresholds must be a mapping of {kind}s to (lower, upper) pairs of numbers, "
            f"e.g. {{'psi': (0.0, 0.2)}}, not {type(thresholds).__name__}."
        )
    for name, interval in thresholds.items():
        if not _is_pair(interval):
            raise TypeError(f"The threshold of {name!r} must be a (lower, upper) pair of numbers, not {interval!r}.")
        lower, upper = interval
        if lower > upper:
            raise ValueError(f"The threshold of {name!r} is reversed: lower {lower!r} is above upper {upper!r}.")
    _check_names(thresholds, list(valid), "thresholds", kind)


def check_something_tested(ignore_lower_threshold, ignore_upper_threshold) -> None:
    if ignore_lower_threshold and ignore_upper_threshold:
        raise ValueError(
            "ignore_lower_threshold and ignore_upper_threshold are both set: the scan would test nothing."
        )


def check_comparison_dataset(comparison_dataset, scan: str) -> None:
    if comparison_dataset is None:
        raise ValueError(
            f"{scan} compares two datasets: create the snapshot with a comparison_dataset."
        )


def check_drift_arguments(scan: str, snapshot, thresholds, measures, measures_parameter: str, registry,
                          ignore_lower_threshold, ignore_upper_threshold, features=None) -> None:
    """The arguments every drift scan shares; measure and threshold names are those of ``registry``."""
    check_comparison_dataset(snapshot.comparison_dataset, scan)
    valid = [measure.__name__ for measure in registry]
    kind = measures_parameter.replace("_", " ")[:-1] + " name"
    check_threshold_intervals(thresholds, valid, kind)
    check_name_list(measures, valid, measures_parameter, kind)
    check_something_tested(ignore_lower_threshold, ignore_upper_threshold)
    check_name_list(features, snapshot.dataset.feature_names, "features", "feature name")


def check_minimum_segment_size(minimum_segment_size, rows: int):
    """None, a positive number of rows, or a share of the ``rows`` the tree searches, in (0, 1).

    Returns the size as the trees read it: a share becomes its number of rows, rounded up, since a
    tree takes any size below one row for no minimum at all.
    """
    if minimum_segment_size is None:
        return None
    if _is_bound(minimum_segment_size) and 0 < minimum_segment_size < 1:
        return max(1, math.ceil(minimum_segment_size * rows))
    if not (_is_whole(minimum_segment_size) and minimum_segment_size >= 1):
        raise ValueError(
            "minimum_segment_size must be a positive whole number of rows or a share of the rows "
            f"between 0 and 1, not {minimum_segment_size!r}."
        )
    return minimum_segment_size


def _is_whole(value) -> bool:
    # 10.0, as a configuration file may write it, is a whole number too.
    return _is_bound(value) and math.isfinite(value) and float(value).is_integer()


def check_issue_storage_limit(issue_storage_limit) -> None:
    if not _is_whole(issue_storage_limit) or issue_storage_limit < 0:
        raise ValueError(f"issue_storage_limit must be a whole number of 0 or more, not {issue_storage_limit!r}.")


ORDERINGS_FORM = "a list of (first, second) pairs of feature names, e.g. [('opened', 'closed')]"


def check_orderings(orderings, dataset) -> None:
    """Each pair names two features of the dataset (not the target): first must not exceed second."""
    if orderings is None:
        return
    if not _is_name_list(orderings):
        raise TypeError(f"orderings must be {ORDERINGS_FORM}, not {type(orderings).__name__}.")
    orderings = list(orderings)
    if len(orderings) == 2 and all(isinstance(name, str) for name in orderings):
        raise TypeError(f"orderings must be {ORDERINGS_FORM}: wrap the single pair in a list, [{tuple(orderings)!r}].")
    names = list(dataset.all_feature_names)
    for pair in orderings:
        if not _is_name_list(pair) or len(list(pair)) != 2:
            raise TypeError(f"orderings must be {ORDERINGS_FORM}; {pair!r} is not a pair.")
        for name in pair:
            if name == dataset.target_name:
                raise ValueError(f"orderings compare features; {name!r} is the target.")
        _check_names(pair, names, "orderings", "feature name")


def check_data_issue_arguments(snapshot, orderings, filter_ids, feature_filters: Dict, duplicate_features_subset,
                               issue_storage_limit) -> None:
    """The data-issue scan's arguments, against the base dataset (and the comparison one, when there is one)."""
    dataset = snapshot.dataset
    check_orderings(orderings, dataset)
    names = list(dataset.all_feature_names)
    if snapshot.comparison_dataset is not None:
        known = set(names)
        names += [name for name in snapshot.comparison_dataset.all_feature_names if name not in known]
    for parameter, value in (("filter_ids", filter_ids), *feature_filters.items(),
                             ("duplicate_features_subset", duplicate_features_subset)):
        check_name_list(value, names, parameter, "feature name")
    check_issue_storage_limit(issue_storage_limit)


def check_snapshot_inputs(dataset, comparison_dataset, model) -> None:
    """A snapshot holds kavo datasets and a kavo model (or no model)."""
    for parameter, value in (("dataset", dataset), ("comparison_dataset", comparison_dataset)):
        # An object that only stands in for a dataset (it has the dataset interface) is let through.
        if value is not None and not isinstance(value, AbstractDataset) and not hasattr(value, "data_backend"):
            raise TypeError(
                f"{parameter} must be a kavo dataset, not {type(value).__name__}: build one with "
                "SimpleDatasetBuilder.dataset(table, label=...) or BiasDatasetBuilder.dataset(...)."
            )
    if model is not None and not isinstance(model, BaseModel):
        raise TypeError(
            f"model must be a kavo model, such as DefaultRandomForestClassifier() or "
            f"Model(model_architecture=estimator), an estimator with fit, or None; not {type(model).__name__}."
        )


def check_bias_params(bias_params, scan: str) -> None:
    if bias_params is None:
        raise ValueError(
            f"{scan} needs the snapshot's bias_params: create the snapshot with bias_params=BiasParams("
            "protected, privileged, unprivileged, positive_outcome_label, negative_outcome_label)."
        )


def check_outcome_labels(dataset, positive_outcome_label, negative_outcome_label) -> None:
    """The outcome labels a scan was given are classes of the target."""
    for label in (positive_outcome_label, negative_outcome_label):
        check_values_present(dataset.target_name, dataset.target, label)


def check_target_complete(dataset, scan: str) -> None:
    """A model is fitted and measured on the target: a missing value there cannot be meant."""
    missing = int(pd.isna(pd.Series(np.asarray(dataset.target, dtype=object))).sum())
    if missing:
        raise ValueError(
            f"{scan} fits and measures a model on the target {plain_value(dataset.target_name)!r}, "
            f"which has {missing} missing value{'s' if missing > 1 else ''}. Drop or fill those rows first."
        )
