"""Model metrics: accuracy and bias metrics, their registries and group comparisons."""
import contextlib
import functools
import logging
import threading
from typing import Callable, Optional, Tuple

import numpy as np
import pandas as pd

from kavo import _engine
from kavo._lazy import DeferredNames
from kavo.utils import numeric_columns, quoted_names

# scikit-learn is imported where first needed
deferred = DeferredNames(globals(), {
    "StandardScaler": "sklearn.preprocessing.StandardScaler",
})
__getattr__ = deferred.module_attribute

METRIC_LABELS = {
    "accuracy": "Accuracy",
    "true_pos_rate": "True Positive Rate",
    "true_neg_rate": "True Negative Rate",
    "demographic_parity": "Demographic Parity",
    "equal_odds_tpr": "Equal Odds TPR",
    "equal_odds_tnr": "Equal Odds TNR",
    "equal_opportunity": "Equal Opportunity",
}

ACCURACY_METRICS = []
BIAS_METRICS = []

_NEIGHBOURS = 10
_CONSISTENCY_NEIGHBOURS = 5

_log = logging.getLogger(__name__)


def accuracy_metric(f: Callable) -> Callable:
    """Decorate a function so that is added to the list of accuracy metrics.

    Args:
        f: the metric function

    Returns:
        The unchanged function.
    """
    ACCURACY_METRICS.append(f)
    return f


def bias_metric(f: Callable) -> Callable:
    """Decorate a function so that is added to the list of bias metrics.

    Args:
        f: the metric function

    Returns:
        The unchanged function.
    """
    BIAS_METRICS.append(f)
    return f


def _require_elementwise(values, name: str):
    # A plain list or None would compare as one value, not row by row.
    if not isinstance(values, (np.ndarray, pd.Series, pd.Index)):
        raise TypeError(f"{name} must be a numpy array or a pandas Series, not {type(values).__name__}")


def _check_rows(**columns) -> None:
    """One row per entry in every given column: unequal lengths would pair rows wrongly or fail deep in numpy."""
    lengths = {name: len(values) for name, values in columns.items() if values is not None and hasattr(values, "__len__")}
    if len(set(lengths.values())) > 1:
        described = ", ".join(f"{name} has {length}" for name, length in lengths.items())
        raise ValueError(f"The metric inputs must have one entry per row: {described}.")


def _is_number(value) -> bool:
    return value is None or (isinstance(value, (int, float, np.number)) and not isinstance(value, complex))


# Positions in the engine's tuple of confusion counts.
_ROWS, _CORRECT, _ACTUAL_POSITIVE, _TRUE_POSITIVE, _ACTUAL_NEGATIVE, _TRUE_NEGATIVE, _PREDICTED_POSITIVE = range(7)
_INTEGER_KINDS = "iub"


_NONE = object()  # a category of its own, which pandas would otherwise take as missing


def _none_as_category(values: np.ndarray) -> np.ndarray:
    missing = np.flatnonzero(pd.isna(values))
    nones = [position for position in missing if values[position] is None]
    if nones:
        values = values.copy()
        values[nones] = [_NONE] * len(nones)
    return values


def _confusion(pred, label, positive_outcome_label=None, negative_outcome_label=None) -> tuple:
    """Counts of the engine: plain int64/float64 arrays go straight in, other labels are mapped once."""
    counts = _engine.plain_confusion_counts(pred, label, positive_outcome_label, negative_outcome_label)
    if counts is not None:
        return counts
    return _engine.confusion_counts(*confusion_inputs(pred, label, positive_outcome_label, negative_outcome_label))


def confusion_inputs(pred, label, positive_outcome_label=None, negative_outcome_label=None) -> tuple:
    """(pred, label, positive, negative) as the engine counts them: int64 or float64
    arrays and float outcome labels (NaN: none), other labels mapped to shared codes."""
    pred = np.asarray(pred)
    label = pred[:0] if label is None else np.asarray(label)
    kinds = pred.dtype.kind + label.dtype.kind
    if all(k in "biuf" for k in kinds) and _is_number(positive_outcome_label) and _is_number(negative_outcome_label):
        dtype = np.int64 if all(k in _INTEGER_KINDS for k in kinds) else np.float64
        arrays = np.ascontiguousarray(pred, dtype), np.ascontiguousarray(label, dtype)
        outcomes = [np.nan if v is None else float(v) for v in (positive_outcome_label, negative_outcome_label)]
    else:
        # Other labels become codes of a shared category list; NaN and NaT never match, while None
        # equals None as in an element-wise comparison.
        values = _none_as_category(np.concatenate([pred.astype(object), label.astype(object)]))
        codes, categories = pd.factorize(values)
        codes = np.where(codes < 0, np.nan, codes.astype(np.float64))
        arrays = codes[: len(pred)], codes[len(pred):]
        lookup = {category: code for code, category in enumerate(categories)}
        outcomes = [
            float(lookup.get(_NONE if v is None else v, np.nan)) for v in (positive_outcome_label, negative_outcome_label)
        ]
    return arrays[0], arrays[1], outcomes[0], outcomes[1]


def _rate(numerator: int, denominator: int) -> float:
    return numerator / denominator if denominator != 0 else np.nan


def _accuracy_of(counts) -> float:
    return np.nan if counts[_ROWS] == 0 else round(counts[_CORRECT] / counts[_ROWS], 2)


def _true_pos_rate_of(counts) -> float:
    return _rate(counts[_TRUE_POSITIVE], counts[_ACTUAL_POSITIVE])


def _true_neg_rate_of(counts) -> float:
    return _rate(counts[_TRUE_NEGATIVE], counts[_ACTUAL_NEGATIVE])


def _positive_share_of(counts) -> float:
    return _rate(counts[_PREDICTED_POSITIVE], counts[_ROWS])


def _true_pos_rate(pred, label, positive_outcome_label) -> float:
    _require_elementwise(pred, "pred")
    _require_elementwise(label, "label")
    _check_rows(pred=pred, label=label)
    return _true_pos_rate_of(_confusion(pred, label, positive_outcome_label=positive_outcome_label))


def _true_neg_rate(pred, label, negative_outcome_label) -> float:
    _require_elementwise(pred, "pred")
    _require_elementwise(label, "label")
    _check_rows(pred=pred, label=label)
    return _true_neg_rate_of(_confusion(pred, label, negative_outcome_label=negative_outcome_label))


@accuracy_metric
def accuracy(pred=None, label=None, **kwargs) -> dict:
    """Accuracy = nr of correct predictions/ nr of predictions"""
    _check_rows(pred=pred, label=label)
    return {"accuracy": _accuracy_of(_confusion(pred, np.asarray(label)))}


@accuracy_metric
def true_pos_rate(pred=None, label=None, positive_outcome_label=None, **kwargs) -> dict:
    """True positive rate = nr of correctly predicted positives/ nr of actual positives"""
    return {"true_pos_rate": _true_pos_rate(pred, label, positive_outcome_label)}


@accuracy_metric
def true_neg_rate(pred=None, label=None, negative_outcome_label=None, **kwargs) -> dict:
    """True negative rate = nr of correctly predicted negatives/ nr of actual negatives"""
    return {"true_neg_rate": _true_neg_rate(pred, label, negative_outcome_label)}


@bias_metric
def demographic_parity(pred=None, positive_outcome_label=None, **kwargs) -> dict:
    """Demographic parity = nr of positive predictions/ nr of predictions"""
    _require_elementwise(pred, "pred")
    return {"demographic_parity": _positive_share_of(_confusion(pred, None, positive_outcome_label=positive_outcome_label))}


@bias_metric
def equal_odds_tpr(pred=None, label=None, positive_outcome_label=None, **kwargs) -> dict:
    """Equal odds, positive side: the true positive rate of one group"""
    return {"equal_odds_tpr": _true_pos_rate(pred, label, positive_outcome_label)}


@bias_metric
def equal_odds_tnr(pred=None, label=None, negative_outcome_label=None, **kwargs) -> dict:
    """Equal odds, negative side: the true negative rate of one group"""
    return {"equal_odds_tnr": _true_neg_rate(pred, label, negative_outcome_label)}


@bias_metric
def equal_opportunity(pred=None, label=None, positive_outcome_label=None, **kwargs) -> dict:
    """Equal opportunity: the true positive rate of one group"""
    return {"equal_opportunity": _true_pos_rate(pred, label, positive_outcome_label)}


# The package's metrics that follow from confusion counts alone, each with its value of the counts.
_FROM_COUNTS = {
    accuracy: _accuracy_of,
    true_pos_rate: _true_pos_rate_of,
    true_neg_rate: _true_neg_rate_of,
    demographic_parity: _positive_share_of,
    equal_odds_tpr: _true_pos_rate_of,
    equal_odds_tnr: _true_neg_rate_of,
    equal_opportunity: _true_pos_rate_of,
}
_NUMERIC_KINDS = "biuf"


def reads_feature_rows(metric) -> bool:
    """Whether the metric may read the feature rows (``data``) it is given: those of the package that follow
    from confusion counts read only the predictions and the labels."""
    # by identity, as GroupComparison tells them
    return not any(known is metric for known in _FROM_COUNTS)


def _membership_codes(protected, privileged, unprivileged) -> np.ndarray:
    """Per row: 1 for a privileged value, 2 for an unprivileged one, 3 for both, as numpy's ``isin`` decides."""
    values = np.asarray(protected)
    groups = np.ravel(privileged), np.ravel(unprivileged)
    kinds = {values.dtype.kind} | {group.dtype.kind for group in groups}
    if values.ndim == 1 and kinds <= set(_NUMERIC_KINDS):
        # isin compares in the common type: integers exactly, anything with a float as floats
        dtype = np.float64 if "f" in kinds else np.int64
        if dtype is np.float64 or all(np.can_cast(v.dtype, np.int64) for v in (values, *groups)):
            first, second = (np.ascontiguousarray(group, dtype) for group in groups)
            return _engine.membership_codes(np.ascontiguousarray(values, dtype), first, second)
    return np.isin(protected, privileged).view(np.uint8) | (np.isin(protected, unprivileged).view(np.uint8) << 1)


class GroupComparison:
    """One metric at a time on the privileged and the unprivileged rows of a population.

    The package's count-based metrics share one pass that counts both groups; other metrics are called on
    each group's rows.
    """

    def __init__(self, pred, label, protected, data, privileged, unprivileged, positive_outcome_label,
                 negative_outcome_label):
        _check_rows(pred=pred, label=label, protected=protected, data=data)
        self.pred, self.label, self.protected, self.data = pred, label, protected, data
        self.privileged, self.unprivileged = privileged, unprivileged
        self.positive_outcome_label, self.negative_outcome_label = positive_outcome_label, negative_outcome_label
        self._counts = None

    def diff(self, metric) -> dict:
        """The metric on the privileged rows minus the metric on the unprivileged rows."""
        if metric.__name__ == "individual_fairness_cf":
            return {metric.__name__: np.nan}
        res_priv, res_unpriv = self.values(metric)
        return {metric.__name__: res_priv - res_unpriv}

    def side_by_side(self, metric) -> dict:
        """The metric on the privileged and on the unprivileged rows."""
        if metric.__name__ == "individual_fairness_cf":
            return {metric.__name__: ("privileged", np.nan, "unprivileged", np.nan)}
        res_priv, res_unpriv = self.values(metric)
        return {metric.__name__: ("privileged", res_priv, "unprivileged", res_unpriv)}

    def values(self, metric) -> tuple:
        # by identity: a user's callable may not be hashable, and one named like ours is still the user's
        value_of = next((value_of for known, value_of in _FROM_COUNTS.items() if known is metric), None)
        if value_of is not None and self._countable():
            privileged, unprivileged = self._group_counts()
            return value_of(privileged), value_of(unprivileged)
        with _one_warning_per_reason():
            return self._called(metric, self.privileged), self._called(metric, self.unprivileged)

    def _countable(self) -> bool:
        # Anything else goes the way of the per-group call, which gives the same values and the same errors.
        arrays = (self.pred, self.label, self.protected)
        return all(isinstance(a, (np.ndarray, pd.Series)) and a.ndim == 1 and len(a) == len(self.pred) for a in arrays)

    def _group_counts(self) -> tuple:
        if self._counts is None:
            # Plain arrays and single group values are counted in one engine call, the rest are converted first.
            self._counts = _engine.plain_member_confusion_counts(
                self.pred, self.label, self.protected, self.privileged, self.unprivileged,
                self.positive_outcome_label, self.negative_outcome_label) or self._converted_group_counts()
        return self._counts

    def _converted_group_counts(self) -> tuple:
        codes = _membership_codes(self.protected, self.privileged, self.unprivileged)
        pred, label, positive, negative = confusion_inputs(
            self.pred, self.label, self.positive_outcome_label, self.negative_outcome_label
        )
        return _engine.member_confusion_counts(pred, label, codes, positive, negative)

    def _called(self, metric, group):
        mask = np.isin(self.protected, group)
        arguments = dict(
            pred=self.pred[mask],
            label=self.label[mask],
            positive_outcome_label=self.positive_outcome_label,
            negative_outcome_label=self.negative_outcome_label,
        )
        if self.data is not None:
            arguments["data"] = self.data[mask]
        return metric(**arguments)[metric.__name__]


def metric_diff(
    metric=None,
    pred=None,
    label=None,
    protected=None,
    data=None,
    privileged=None,
    unprivileged=None,
    positive_outcome_label=None,
    negative_outcome_label=None,
    *args,
    **kwargs,
) -> dict:
    """The metric on the privileged rows minus the metric on the unprivileged rows."""
    comparison = GroupComparison(
        pred, label, protected, data, privileged, unprivileged, positive_outcome_label, negative_outcome_label
    )
    return comparison.diff(metric)


def metric_protected(
    metric,
    pred=None,
    label=None,
    protected=None,
    data=None,
    privileged=None,
    unprivileged=None,
    positive_outcome_label=None,
    negative_outcome_label=None,
    *args,
    **kwargs,
) -> dict:
    """The metric on the privileged and on the unprivileged rows, side by side."""
    comparison = GroupComparison(
        pred, label, protected, data, privileged, unprivileged, positive_outcome_label, negative_outcome_label
    )
    return comparison.side_by_side(metric)


def predictions_changed(predi, predf, positive_outcome_label, negative_outcome_label):
    predi, predf = np.asarray(predi), np.asarray(predf)
    initially_pos, finally_pos = predi == positive_outcome_label, predf == positive_outcome_label
    initially_neg, finally_neg = predi == negative_outcome_label, predf == negative_outcome_label
    pos_changed = int(np.sum(initially_pos & finally_neg))
    neg_changed = int(np.sum(initially_neg & finally_pos))
    return {
        "pos_outcome_changed": pos_changed,
        "neg_outcome_changed": neg_changed,
        "all_outcome_changed": pos_changed + neg_changed,
        "count_all_pos_changed": int(np.sum(finally_pos)) - int(np.sum(initially_pos)),
        "count_all_neg_changed": int(np.sum(finally_neg)) - int(np.sum(initially_neg)),
    }


# Above this a column's squares may overflow its variance: standardising would give inf or NaN.
_LARGEST_UNSCALED = 2.0 ** 500


def without_overflow(data):
    """``data`` with each column holding values above _LARGEST_UNSCALED divided by a power of two near its
    largest value: an exact division, so standardising gives what it would without overflow."""
    values = np.asarray(data)
    if values.dtype.kind != "f":
        return data
    largest = np.max(np.abs(values), axis=0, initial=0.0) if values.size else np.zeros(0)
    huge = np.isfinite(largest) & (largest > _LARGEST_UNSCALED)
    if not huge.any():
        return data
    scale = np.ones_like(largest)
    scale[huge] = np.exp2(np.floor(np.log2(largest[huge])))
    return values / scale


def _scaler_probe_rows() -> np.ndarray:
    """Columns of several spreads and offsets; on the last, a unit spread a billion from zero, the mean's rounding
    reaches the variance, so only a scaling with the two-pass correction term gives the scaler's scales."""
    rows = np.random.default_rng(0).normal(size=(20000, 5))
    return rows * [1.0, 10.0, 1e-3, 1e5, 1.0] + [0.0, 3.0, -7.0, 1e6, 1e9]


@functools.lru_cache(maxsize=None)
def engine_scales_as_the_scaler() -> bool:
    """Whether the engine standardises rows as StandardScaler does here, to the bit: its sums take the pairwise
    order of numpy 2, and numpy 1 sums long columns in another."""
    # the matrix as the metric hands it to the scaler, in its memory order
    probe = _numeric_matrix(pd.DataFrame(_scaler_probe_rows()))
    scaled = deferred.StandardScaler().fit_transform(probe)
    return bool(np.array_equal(_engine.standardised(np.ascontiguousarray(probe)).view(np.int64), scaled.view(np.int64)))


def _neighbour_positions(data) -> np.ndarray:
    """The 10 nearest rows of every row in standardised space, the row itself first."""
    scaled = np.ascontiguousarray(deferred.StandardScaler().fit_transform(without_overflow(data)), dtype=np.float64)
    return _engine.nearest_neighbours(scaled, _NEIGHBOURS)


class _Unusable(ValueError):
    """Inputs on which a neighbour metric cannot be computed; the message says why."""


# Warnings already logged by the innermost group comparison of this thread: one per reason, not per group.
_warned = threading.local()


@contextlib.contextmanager
def _one_warning_per_reason():
    outer = getattr(_warned, "reasons", None)
    _warned.reasons = set()
    try:
        yield
    finally:
        _warned.reasons = outer


def _warn_unusable(metric_name: str, reason: str) -> None:
    reasons = getattr(_warned, "reasons", None)
    if reasons is not None:
        if reason in reasons:
            return
        reasons.add(reason)
    _log.warning("%s is NaN: %s", metric_name, reason)


# Column names of the feature rows that a scan hands the metrics as plain arrays, for messages only.
_row_names = threading.local()


@contextlib.contextmanager
def feature_rows_named(names):
    """While inside, plain-array feature rows with len(names) columns are described by these names."""
    outer = getattr(_row_names, "names", None)
    _row_names.names = list(names)
    try:
        yield
    finally:
        _row_names.names = outer


def _numeric_matrix(data) -> np.ndarray:
    """The feature rows as float64, or _Unusable naming the text columns or the columns with missing values."""
    named = isinstance(data, pd.DataFrame)
    frame = data if named else pd.DataFrame(np.asarray(data))
    columns, text = numeric_columns(frame)
    row_names = getattr(_row_names, "names", None)

    def described(names):
        if named:
            return quoted_names(names)
        if row_names is not None and len(row_names) == frame.shape[1]:
            return quoted_names(row_names[position] for position in names)
        # A plain array has no column names: its columns are named by position.
        return "the columns at positions " + ", ".join(map(str, names))

    if text:
        raise _Unusable(f"the neighbour search needs numeric features: {described(text)} hold text")
    missing = [name for name, column in columns.items() if column.isna().any()]
    if missing:
        raise _Unusable(f"the neighbour search needs complete rows: {described(missing)} have missing values")
    return pd.DataFrame(columns, index=frame.index).to_numpy(dtype=np.float64).reshape(len(frame), -1)


def _outcomes(pred, positive_outcome_label) -> np.ndarray:
    """Predictions as 0/1 (the positive label as 1), so the value does not depend on how labels are written."""
    pred = np.asarray(pred)
    if positive_outcome_label is not None:
        return (pred == positive_outcome_label).astype(np.float64)
    if pred.dtype.kind not in "biuf":
        raise _Unusable("the predictions are not numbers and no positive outcome label was given")
    return pred.astype(np.float64)


@bias_metric
def individual_fairness(data=None, pred=None, *args, positive_outcome_label=None, **kwargs) -> dict:
    """Consistency = 1 - mean |prediction - mean prediction of the 5 nearest rows|, on 0/1 outcomes"""
    _check_rows(data=data, pred=pred)
    if len(data) < _NEIGHBOURS:
        return {"individual_fairness": np.nan}
    try:
        data, pred = _numeric_matrix(data), _outcomes(pred, positive_outcome_label)
    except _Unusable as reason:
        _warn_unusable("individual_fairness", str(reason))
        return {"individual_fairness": np.nan}
    indices = _neighbour_positions(data)
    consistency = np.abs(pred - pred[indices[:, :_CONSISTENCY_NEIGHBOURS]].mean(axis=1))
    return {"individual_fairness": round(1 - consistency.mean(), 2)}


def individual_fairness_cf(
    pred=None,
    data=None,
    protected=None,
    privileged=None,
    unprivileged=None,
    positive_outcome_label=None,
    negative_outcome_label=None,
    *args,
    **kwargs,
) -> dict:
    """Share of unprivileged rows predicted negative with a privileged, positively predicted neighbour"""
    pred, protected = np.asarray(pred), np.asarray(protected)
    selected = (pred == negative_outcome_label) & np.isin(protected, unprivileged)
    if not selected.any() or len(data) < _NEIGHBOURS:
        return {"individual_fairness_cf": np.nan}
    counterfactual = np.isin(protected, privileged) & (pred == positive_outcome_label)
    neighbours = _neighbour_positions(data)[selected]
    found = counterfactual[neighbours].any(axis=1)
    return {"individual_fairness_cf": round(found.sum() / selected.sum(), 2)}


# The built-in metrics are shares in [0, 1]; a difference of two lies in [-1, 1].
_SHARE_METRICS = (
    accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_odds_tpr, equal_odds_tnr, equal_opportunity,
    individual_fairness,
)


def value_range(metric: Callable, difference: bool = False) -> Optional[Tuple[float, float]]:
    """The lowest and highest value of a built-in metric, or of a difference of two of its values; None for a
    metric of the user's, whose range is not known."""
    if metric not in _SHARE_METRICS:
        return None
    return (-1.0 if difference else 0.0), 1.0


__final_metric_counts = {"ACCURACY_METRICS": len(ACCURACY_METRICS), "BIAS_METRICS": len(BIAS_METRICS)}


def reset_metric_lists() -> None:
    """Reset metrics by removing metrics added since we loaded this module"""
    while len(ACCURACY_METRICS) > __final_metric_counts["ACCURACY_METRICS"]:
        ACCURACY_METRICS.pop()
    while len(BIAS_METRICS) > __final_metric_counts["BIAS_METRICS"]:
        BIAS_METRICS.pop()
