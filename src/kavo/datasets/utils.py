import json
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd

from kavo import _engine
from kavo.datasets.abstract_dataset import AbstractDataset
from kavo.datasets.encoding import encode_values, factorize_values, float_view, prefetch_dataset_texts
from kavo.datasets.storage import storage_of
from kavo.times import dates_as_times


def calculate_conditionals_from_counter(
    target_counter: Dict[Any, int],
    feature_counter: Dict[Any, int],
    target_values: List[Any],
    feature_values: List[Any],
) -> np.ndarray:
    target_cats = sorted(target_counter.keys())
    feature_cats = sorted(feature_counter.keys())
    # positions through hash maps instead of a search of the class lists
    target_position = {value: r for r, value in reversed(list(enumerate(target_cats)))}
    feature_position = {value: c for c, value in reversed(list(enumerate(feature_cats)))}
    num_feature_values = len(feature_values)
    feature_class_prob = np.array([feature_counter[c] / num_feature_values for c in feature_cats], dtype=float)
    rows = _positions(target_values, target_position)
    cols = _positions(feature_values[: len(target_values)], feature_position)
    if len(cols) < len(rows):
        raise IndexError("list index out of range")
    joint = _joint_counts(rows, cols, len(target_cats), len(feature_cats)).astype(float)
    with np.errstate(divide="ignore", invalid="ignore"):
        joint /= len(target_values)
        joint /= feature_class_prob
    return joint


def _positions(values, position):
    try:
        return np.fromiter((position[value] for value in values), dtype=np.int64, count=len(values))
    except KeyError as missing:
        raise ValueError("{!r} is not in list".format(missing.args[0])) from None


def _joint_counts(rows, cols, num_rows, num_cols):
    return _engine.joint_counts(rows, cols, num_rows, num_cols)


def _cut_points(floats: np.ndarray, levels: np.ndarray) -> np.ndarray:
    """numpy's linear quantiles of the present values, where an infinite neighbour makes them NaN given as
    their limit: the lower neighbour where it is -inf, equals the upper one or is hit exactly, else +inf."""
    cut_points = _engine.quantiles(floats, levels)
    undefined = np.isnan(cut_points)
    if undefined.any():
        ordered = np.sort(floats[~np.isnan(floats)])
        index = (len(ordered) - 1) * levels[undefined]
        below = np.floor(index).astype(np.int64)
        lower, upper = ordered[below], ordered[np.minimum(below + 1, len(ordered) - 1)]
        cut_points[undefined] = np.where((index == below) | (lower == upper) | (lower == -np.inf), lower, upper)
    return cut_points


def _binned_beside_infinities(base_floats, comparison_floats, levels):
    """The engine's input of a continuous feature: its values, or, where an infinity makes the engine's cut
    points NaN, the bins ``_cut_points`` gives as values (missing ones kept missing), the bins seen on either
    side becoming the classes as ``_class_codes`` makes them."""
    combined = np.concatenate((base_floats, comparison_floats))
    if not np.isinf(combined).any() or not np.isnan(_engine.quantiles(combined, levels)).any():
        return ("continuous", base_floats, comparison_floats)
    bins = _engine.digitize(combined, _cut_points(combined, levels)).astype(np.float64)
    bins[np.isnan(combined)] = np.nan
    return ("values", bins[:len(base_floats)], bins[len(base_floats):])


def _class_codes(base_values, comparison_values, is_categorical, number_of_bins):
    """Class numbers shared by both sides, ascending, with missing values as the last class.

    Continuous columns are cut at the quantiles of the non-missing values of both sides; the
    classes are the bins seen on either side, so both sides get the same columns.
    """
    combined = np.concatenate((base_values, comparison_values))
    floats = float_view(combined)
    if is_categorical:
        keys = floats if floats is not None else encode_values(combined).codes
    else:
        floats = np.asarray(combined, dtype=np.float64) if floats is None else floats
        keys = _engine.digitize(floats, _cut_points(floats, np.arange(number_of_bins) / number_of_bins))
    classes, count = _engine.dense_classes(keys)
    split = len(base_values)
    return classes[:split], classes[split:], count


def _conditional_matrix(target_codes, num_target, feature_codes, num_feature):
    joint = _joint_counts(
        np.ascontiguousarray(target_codes), np.ascontiguousarray(feature_codes), num_target, num_feature
    ).astype(float)
    with np.errstate(divide="ignore", invalid="ignore"):
        return joint / joint.sum(axis=0)


def typed_values(dataset: AbstractDataset, name: str):
    """A feature column in its own dtype where the dataset keeps one (the values its matrix cells hold)."""
    storage = storage_of(dataset)
    return storage.typed_feature(name)[0] if storage is not None else dataset.feature(name)


def distribution_values(dataset: AbstractDataset, name: str, categorical: bool):
    """A feature column for measures of its distribution alone, which do not depend on the rows' order: as the
    dataset keeps it, without a copy through the split's order; text held as codes and measured as categories
    as those codes (the measures read the dataset's codes, see ``paired_codes``)."""
    storage = storage_of(dataset)
    if storage is None:
        return dataset.feature(name)
    held = storage.held_text(name)
    if held is not None:
        return held.codes if categorical else held[:]
    return storage.stored_feature(name)[0]


def _dataset_codes(dataset: AbstractDataset, name: str, values):
    # the engine reads the kept codes in their own integer type: no int64 copy per scan
    storage = storage_of(dataset)
    return storage.encoded(name, widened=False) if storage is not None else encode_values(values)


def paired_codes(base_dataset, comparison_dataset, name, base_values, comparison_values, sort):
    """(base codes, comparison codes, base to shared, comparison to shared, shared count) of one column.

    Each dataset's codes are made once and kept; only their categories are matched. With ``sort`` the
    shared numbers ascend as pandas' sorted factorize of both sides numbers them; None where those
    categories cannot be ordered (first appearance in the joined values then decides).
    """
    base = _dataset_codes(base_dataset, name, base_values)
    comparison = _dataset_codes(comparison_dataset, name, comparison_values)
    if _same_categories(base.categories, comparison.categories):  # both numbered alike already
        shared = np.arange(len(base.categories), dtype=np.int64)
        return base.codes, comparison.codes, shared, shared, len(shared)
    categories = np.concatenate((base.categories.astype(object), comparison.categories.astype(object)))
    try:
        shared, uniques = factorize_values(categories, sort=sort)
    except TypeError:
        return None
    split = len(base.categories)
    shared = shared.astype(np.int64)
    return base.codes, comparison.codes, shared[:split], shared[split:], len(uniques)


def _same_categories(first: np.ndarray, second: np.ndarray) -> bool:
    if len(first) != len(second):
        return False
    equal = first.astype(object) == second.astype(object)
    return isinstance(equal, np.ndarray) and bool(equal.all())


def _joined_codes(base_values, comparison_values):
    codes, categories = encode_values(np.concatenate((base_values, comparison_values)))
    identity = np.arange(len(categories), dtype=np.int64)
    return codes[: len(base_values)], codes[len(base_values):], identity, identity, len(categories)


def _concept_input(base_dataset, comparison_dataset, name, is_categorical, levels):
    """How the engine reads one feature: its float64 values, or codes shared by both datasets."""
    base_values, comparison_values = typed_values(base_dataset, name), typed_values(comparison_dataset, name)
    if not is_categorical:
        if all(getattr(values, "dtype", None) == np.int64 for values in (base_values, comparison_values)):
            # converted to float64 by the engine, in parallel
            return ("continuous", np.ascontiguousarray(base_values), np.ascontiguousarray(comparison_values))
        # a date by its time
        base_floats, comparison_floats = (np.asarray(dates_as_times(values), dtype=np.float64)
                                          for values in (base_values, comparison_values))
        return _binned_beside_infinities(base_floats, comparison_floats, levels)
    base_floats, comparison_floats = float_view(base_values), float_view(comparison_values)
    if base_floats is not None and comparison_floats is not None:
        return ("values", base_floats, comparison_floats)
    codes = paired_codes(base_dataset, comparison_dataset, name, base_values, comparison_values, sort=True)
    return ("codes", codes if codes is not None else _joined_codes(base_values, comparison_values))


def calculate_conditional_probs(
    base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, number_of_bins: int = 10,
    features: Optional[List[str]] = None,
) -> Dict[str, Tuple[np.ndarray, np.ndarray]]:
    """Per feature (of ``features``, default every base feature), the target's distribution given each of
    the feature's classes, in both datasets.

    The classes are shared by both datasets: categories, or bins cut at the quantiles of a continuous
    feature over both. Each matrix has one row per target class and one column per feature class.
    """
    base_target, comparison_target = base_dataset.target, comparison_dataset.target
    target_classes = {}  # by whether the target is categorical, which each dataset says for its own side
    for categorical in {base_dataset.is_target_categorical(), comparison_dataset.is_target_categorical()}:
        target_classes[categorical] = _class_codes(base_target, comparison_target, categorical, number_of_bins)
    base_target_codes, _, base_target_classes = target_classes[base_dataset.is_target_categorical()]
    _, comparison_target_codes, comparison_target_classes = target_classes[comparison_dataset.is_target_categorical()]
    categorical = set(base_dataset.categorical_features)
    names = list(base_dataset.feature_names if features is None else features)
    prefetch_dataset_texts((base_dataset, comparison_dataset), [name for name in names if name in categorical])
    levels = np.arange(number_of_bins) / number_of_bins
    features = [_concept_input(base_dataset, comparison_dataset, name, name in categorical, levels)
                for name in names]
    probs = _engine.conditional_probs(
        np.ascontiguousarray(base_target_codes), base_target_classes,
        np.ascontiguousarray(comparison_target_codes), comparison_target_classes,
        features, levels,
    )
    return dict(zip(names, probs))


class PdEncoder(json.JSONEncoder):
    def default(self, obj):
        if isinstance(obj, pd.Timestamp):
            return str(obj)
        if isinstance(obj, type(pd.NaT)):
            return str(obj)
        if obj is pd.NA:  # missing as NaN is in a numpy column
            return float("nan")
        if isinstance(obj, (bytes, bytearray)):
            # json's own message would not say what to do about it
            raise TypeError(
                "A dataset cannot hold bytes values such as {!r:.40}: decode them to text first, for "
                "example with Series.str.decode('utf-8').".format(obj)
            )
        return json.JSONEncoder.default(self, obj)


def str_index(index, use_int_bins: bool) -> str:
    """Convert index value to a string

    If an index is a Pandas Interval, use the left hand side for the boundary.
    """
    if isinstance(index, pd.Interval):
        if use_int_bins:
            return str(round(index.left + (index.right - index.left) / 2))
        left = round(index.left, 2)
        if not np.isfinite(left) and np.isfinite(index.left):  # numpy's rounding (x * 100) overflows near the largest
            left = round(float(index.left), 2)
        return str(left)
    return str(index)
