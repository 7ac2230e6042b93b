"""Column statistics of the pandas datasets: profiles, histograms, categories, ranges, spread."""

import numpy as np
import pandas as pd

from kavo import _engine
from kavo.dataprofile import FeatureDataProfile, FeatureType
from kavo.datasets.encoding import EncodedColumn, encode_values, float_view
from kavo.utils import plain_value

_EPOCH = pd.Timestamp("1970-01-01")


def _float_profile(values, atype, number_of_samples):
    counted = atype != FeatureType.Continuous
    missing, minimum, maximum, distinct = _engine.profile_columns(
        values, np.zeros(1, dtype=np.int64), np.array([counted], dtype=np.uint8)
    )
    distinct = int(distinct[0]) if counted else number_of_samples
    if atype != FeatureType.Continuous:
        return int(missing[0]), distinct, np.nan, np.nan
    return int(missing[0]), distinct, np.float64(minimum[0]), np.float64(maximum[0])


def feature_profile(afeature, feature_vals, atype, number_of_samples, boxed=False) -> FeatureDataProfile:
    """The profile of one column; ``boxed``: the typed column stands for its values as Python objects."""
    values = np.asarray(feature_vals)
    typed = _typed_profile(values, atype, number_of_samples, boxed) if atype != FeatureType.Date else None
    if typed is None and boxed:
        values = values.astype(object)
    missing_count, distinct, minimum, maximum = typed or _general_profile(values, atype, number_of_samples)
    return FeatureDataProfile(
        feature=afeature,
        type=atype,
        minimum=minimum,
        maximum=maximum,
        distinct_values=distinct,
        missing_values=missing_count,
        missing_values_percentage=missing_count / number_of_samples,
    )


def _kind_as_objects(values):
    """What ``classify_objects`` finds in a typed column turned into Python objects, without turning it."""
    kind = values.dtype.kind
    if kind == "f" and not np.isnan(values).all():
        return "float", values.astype(np.float64, copy=False)
    if kind == "b" and len(values):
        return "bool", values.astype(np.float64)
    if kind in "iu" and len(values) and (kind == "i" or values.max() <= np.iinfo(np.int64).max):
        return "int", values.astype(np.int64, copy=False)
    return "other", None


def _typed_profile(values, atype, number_of_samples, boxed=False):
    """The profile of a float or boolean column, or of an object column holding one kind of value.

    None where the column holds other objects, or where its minimum and maximum must stay
    Python objects of their own kind (booleans and text in a continuous column).
    """
    floats = None if boxed else float_view(values)
    if floats is not None:
        return _float_profile(floats, atype, number_of_samples)
    if boxed:
        kind, typed = _kind_as_objects(values)
    elif values.dtype != object or values.ndim != 1:
        return None
    else:
        kind, typed = _engine.classify_objects(values)
    continuous = atype == FeatureType.Continuous
    if kind == "float" or (kind == "bool" and not continuous):
        missing, distinct, minimum, maximum = _float_profile(typed, atype, number_of_samples)
        return missing, distinct, float(minimum), float(maximum)  # as numpy's reductions over objects give
    if kind == "int":
        if continuous:
            return 0, number_of_samples, int(typed.min()), int(typed.max())
        return 0, len(pd.unique(typed)), np.nan, np.nan
    if kind == "text" and not continuous:
        return int(np.count_nonzero(typed < 0)), int(typed.max(initial=-1)) + 1, np.nan, np.nan
    return None


def _general_profile(values, atype, number_of_samples):
    missing = pd.isnull(values)
    missing_count = int(np.count_nonzero(missing))
    distinct = number_of_samples
    minimum = maximum = np.nan
    if atype != FeatureType.Continuous:
        distinct = len(encode_values(values).categories)
    if atype == FeatureType.Continuous:
        minimum, maximum = column_min(values), column_max(values)
    elif atype == FeatureType.Date:
        present = values[~missing]
        minimum = (pd.Timestamp(np.min(present)) - _EPOCH).value
        maximum = (pd.Timestamp(np.max(present)) - _EPOCH).value
    return missing_count, distinct, minimum, maximum


def _whole(values) -> bool:
    return all(value == int(value) for value in values)


def _equal_width_bins(column: pd.Series, bins):
    """The intervals and edges pandas' ``value_counts(bins=...)`` forms for the column.

    They depend on the column's minimum and maximum alone, so pandas cuts just those two.
    """
    ends = pd.Series([column.min(), column.max()], dtype=column.dtype)
    cut, edges = pd.cut(ends, bins, include_lowest=True, retbins=True)
    return list(cut.cat.categories), np.ascontiguousarray(edges, dtype=np.float64)


def histogram(column: pd.Series, bins, str_index):
    dtype = column.dtype
    if dtype.name == "object" or not pd.api.types.is_numeric_dtype(dtype):
        counts = column.value_counts(sort=False)
        return [[str_index(index, True) for index in counts.index], [int(count) for count in counts.values]]
    # the whole-number test and the bins look at the finite values; infinities get bins of their own
    present = column.dropna()
    as_float = present.to_numpy(dtype=float)
    finite = present[np.isfinite(as_float)]
    finite_values = finite.unique()
    below, above = int(np.sum(as_float == -np.inf)), int(np.sum(as_float == np.inf))
    # the column's distinct values (missing ones as one), counted from the finite ones already found
    distinct = len(finite_values) + int(len(present) < len(column)) + int(below > 0) + int(above > 0)
    is_encoded = distinct <= 100 and _whole(finite_values)
    labels, counts = [], []
    if len(finite):
        intervals, edges = _equal_width_bins(finite, len(finite_values) if is_encoded else bins)
        labels = [str_index(interval, is_encoded) for interval in intervals]
        values = np.ascontiguousarray(finite.to_numpy(dtype=np.float64))
        counts = [int(count) for count in _engine.interval_counts(values, edges)]
    if below:
        labels, counts = ["-inf"] + labels, [below] + counts
    if above:
        labels, counts = labels + ["inf"], counts + [above]
    return [labels, counts]


def sorted_categories(values, encoded: EncodedColumn, name, boxed=False):
    """Distinct values in ascending order, missing values last as one category.

    Values that cannot be ordered (text beside numbers) raise a TypeError naming the column ``name``.
    ``boxed``: the typed column stands for its values as Python objects, and so does the missing one.
    """
    try:
        categories = tuple(sorted(encoded.categories))
    except TypeError as error:
        kinds = sorted({type(value).__name__ for value in encoded.categories})
        raise TypeError(
            f"The categories of {plain_value(name)!r} cannot be put in order: the column mixes "
            f"{' and '.join(kinds)} values. Convert it to one type first, for example with astype(str)."
        ) from error
    missing = encoded.codes < 0
    if missing.any():
        first = int(np.argmax(missing))
        cell = np.asarray(values)[first:first + 1]
        categories += ((cell.astype(object) if boxed else cell)[0],)
    return categories


def _present(values):
    values = np.asarray(values)
    return values[~pd.isnull(values)] if values.dtype.kind in "fOmM" else values


def float_range(values):
    """NaN-skipping minimum and maximum of a float64 column (NaN where no value is present)."""
    if len(values) == 0:  # as numpy's reductions refuse an empty column
        raise ValueError("zero-size array to reduction operation which has no identity")
    _, minimum, maximum, _ = _engine.profile_columns(
        values, np.zeros(1, dtype=np.int64), np.zeros(1, dtype=np.uint8)
    )
    return minimum[0], maximum[0]


def _boxed_extreme(values, which, reduce):
    """The extreme of a typed column as its Python objects give it, or 0 where the objects must decide."""
    if values.dtype.kind == "f":
        extreme = float_range(values.astype(np.float64, copy=False))[which] if len(values) else np.nan
        return 0 if np.isnan(extreme) else extreme.item()
    return reduce(values).item() if len(values) else 0


def _column_extreme(values, boxed, which, reduce):
    values = np.asarray(values)
    if boxed:
        extreme = _boxed_extreme(values, which, reduce)
        if extreme != 0:  # zero may be -0.0 or False among equals: the objects decide which
            return extreme
        values = values.astype(object)
    elif values.dtype == np.float64:
        return float_range(values)[which]
    return reduce(_present(values))


def column_min(values, boxed=False):
    """Smallest value, missing values skipped; ``boxed``: as the Python objects of the typed column."""
    return _column_extreme(values, boxed, 0, np.min)


def column_max(values, boxed=False):
    """Largest value, missing values skipped; ``boxed``: as the Python objects of the typed column."""
    return _column_extreme(values, boxed, 1, np.max)


_EQUAL_CHUNK = 1 << 16


def columns_equal(first, second) -> bool:
    """``np.equal`` holds in every row (NaN equals nothing); stops at the first chunk that differs."""
    first, second = np.asarray(first), np.asarray(second)
    if first.shape != second.shape:
        return bool(np.all(np.equal(first, second)))  # broadcasting, or numpy's error, as before
    for start in range(0, len(first), _EQUAL_CHUNK):
        stop = start + _EQUAL_CHUNK
        if not np.all(np.equal(first[start:stop], second[start:stop])):
            return False
    return True


def pooled_std(first, second) -> float:
    """Population standard deviation of both columns together; NaN when a value is NaN."""
    first_floats, second_floats = float_view(first), float_view(second)
    if first_floats is None or second_floats is None:
        return np.std(np.concatenate((first, second)))
    return np.float64(_engine.pooled_std(first_floats, second_floats))
