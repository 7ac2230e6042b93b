"""Column statistics of the pandas datasets: profiles, histograms, categories, ranges, spread."""
from typing import NamedTuple

import numpy as np
import pandas as pd

from kavo import _engine
from kavo.column_labels import label_text
from kavo.dataprofile import FeatureDataProfile, FeatureType
from kavo.datasets.columns import TextColumn
from kavo.datasets.encoding import EncodedColumn, encode_values, float_view
from kavo.times import nanoseconds_since_1970
from kavo.utils import plain_value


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
    return _profile(afeature, atype, missing_count, distinct, minimum, maximum, number_of_samples)


def text_profile(afeature, column: TextColumn, atype, number_of_samples) -> FeatureDataProfile:
    """``feature_profile`` of text held as codes, counted from them where the profile of its cells would be."""
    if atype in (FeatureType.Continuous, FeatureType.Date):  # extremes of the cells themselves
        return feature_profile(afeature, column[:], atype, number_of_samples)
    missing = int(np.count_nonzero(column.codes < 0))
    return _profile(afeature, atype, missing, len(column.categories), np.nan, np.nan, number_of_samples)


def _profile(afeature, atype, missing_count, distinct, minimum, maximum, number_of_samples) -> FeatureDataProfile:
    return FeatureDataProfile(
        feature=label_text(afeature),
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
    elif atype == FeatureType.Date and not missing.all():  # without a date, no range: NaN, as of numbers
        present = values[~missing]
        minimum, maximum = (nanoseconds_since_1970(pd.Timestamp(reduce(present))) for reduce in (np.min, np.max))
    return missing_count, distinct, minimum, maximum


# Whole-number columns with at most this many distinct values (missing values and each infinity
# counting as one) get one bin per value.
_MOST_BINNED_VALUES = 100


class NumberSummary(NamedTuple):
    """What decides the bins of a numeric column."""

    missing: int
    below: int  # -inf
    above: int  # +inf
    finite: int
    minimum: float  # of the finite values
    maximum: float
    distinct: int  # distinct finite values where all are whole numbers (the engine counts up to 100), else -1


def _whole(values) -> bool:
    return all(value == int(value) for value in values)


# pandas' equal widths overflow near the largest floats (their range, or an edge rounded to 3 decimals as x * 1000):
# those ends are cut scaled down by this power of two, which scales every edge exactly
_OVERFLOW_SCALE = 2.0 ** 16


def _equal_width_bins(minimum, maximum, bins):
    """The intervals and edges pandas' ``value_counts(bins=...)`` forms for a column of that range.

    They depend on the column's minimum and maximum alone, so pandas cuts just those two.
    """
    ends = pd.Series([minimum, maximum], dtype=np.float64)
    if np.ndim(bins):  # the edges themselves, which may reach the infinities
        intervals, edges = _cut(ends, bins)
        return list(intervals), edges
    try:
        with np.errstate(over="ignore", invalid="ignore"):
            intervals, edges = _cut(ends, bins)
        if all(np.isfinite(bounds).all() for bounds in (edges, intervals.left, intervals.right)):
            return list(intervals), edges
    except ValueError:  # an overflowed range gives pandas missing edges
        pass
    with np.errstate(over="ignore"):  # the lowest edge of values reaching the largest float lies beyond it: -inf
        intervals, edges = _cut(ends / _OVERFLOW_SCALE, bins)
        left, right = intervals.left * _OVERFLOW_SCALE, intervals.right * _OVERFLOW_SCALE
        return list(pd.IntervalIndex.from_arrays(left, right, closed=intervals.closed)), edges * _OVERFLOW_SCALE


def _cut(ends: pd.Series, bins):
    # integers near 2**64 are a few float64 steps apart: equal widths narrower than a step are one edge
    cut, edges = pd.cut(ends, bins, include_lowest=True, retbins=True, duplicates="drop")
    return cut.cat.categories, np.ascontiguousarray(edges, dtype=np.float64)


def _number_histogram(values, summary: NumberSummary, bins, str_index):
    """The histogram of a numeric column, its missing values and infinities left in."""
    # the whole-number test and the bins look at the finite values; infinities get bins of their own
    extras = int(summary.missing > 0) + int(summary.below > 0) + int(summary.above > 0)
    is_encoded = 0 <= summary.distinct and summary.distinct + extras <= _MOST_BINNED_VALUES
    labels, counts = [], []
    if summary.finite:
        intervals, edges = _equal_width_bins(summary.minimum, summary.maximum, summary.distinct if is_encoded else bins)
        labels = [str_index(interval, is_encoded) for interval in intervals]
        floats = values if values.dtype == np.float64 else values.astype(np.float64)
        if not np.isfinite(edges[[0, -1]]).all():  # bins given as edges may reach the infinities
            floats = floats[np.isfinite(floats)]
        counts = _engine.interval_counts(floats, edges).tolist()  # NaN and infinities fall outside the edges
    if summary.below:
        labels, counts = ["-inf"] + labels, [summary.below] + counts
    if summary.above:
        labels, counts = labels + ["inf"], counts + [summary.above]
    return [labels, counts]


def histogram(column: pd.Series, bins, str_index):
    """The histogram of a column of ``to_dataframe()``: counts per value of text and other objects in
    first-seen order, equal-width bins of numbers (one per value for a few whole numbers)."""
    dtype = column.dtype
    if dtype.name == "object" or not pd.api.types.is_numeric_dtype(dtype):
        counts = column.value_counts(sort=False)
        return [[str_index(index, True) for index in counts.index], [int(count) for count in counts.values]]
    present = column.dropna()
    floats = np.ascontiguousarray(present.to_numpy(dtype=np.float64))
    finite = present[np.isfinite(floats)]
    finite_values = finite.unique()
    summary = NumberSummary(
        missing=len(column) - len(present),
        below=int(np.sum(floats == -np.inf)),
        above=int(np.sum(floats == np.inf)),
        finite=len(finite),
        minimum=float(finite.min()) if len(finite) else np.nan,
        maximum=float(finite.max()) if len(finite) else np.nan,
        distinct=len(finite_values) if _whole(finite_values) else -1,
    )
    return _number_histogram(floats, summary, bins, str_index)


def _engine_numbers(values):
    """The column in a dtype the engine summarises (float64, int64 or bool) with the same values, or None."""
    kind, size = values.dtype.kind, values.dtype.itemsize
    if kind == "f" and size <= 8:
        return values.astype(np.float64, copy=False)
    if kind == "b":
        return values
    if kind == "i" or (kind == "u" and size < 8):
        return values.astype(np.int64, copy=False)
    return None


def column_histogram(values, bins, str_index) -> list:
    """The histogram of a column as ``to_dataframe()`` holds it before ``convert_dtypes``.

    The engine summarises numbers and text; text counts come in first-seen order, as pandas'
    ``value_counts(sort=False)`` gives them. Columns of other kinds (mixed objects, dates, uint64) go through
    pandas as ``to_dataframe()`` converts them.
    """
    if isinstance(values, TextColumn):
        return _fixed_histogram(*_coded_text_counts(values), bins)
    numbers = _engine_numbers(values)
    if numbers is not None:
        row = [figures[0] for figures in _engine.number_summaries([numbers], _MOST_BINNED_VALUES)]
        summary = NumberSummary(*(int(figure) for figure in row[:4]), float(row[4]), float(row[5]), int(row[6]))
        return _number_histogram(numbers, summary, bins, str_index)
    if values.dtype == object:
        found = _engine.text_counts([values])[0]
        if found is not None:
            counts, first_rows = found
            return _fixed_histogram(values[first_rows].tolist(), counts.tolist(), bins)
    converted = pd.DataFrame({0: values}, copy=False).convert_dtypes().iloc[:, 0]
    return histogram(converted, bins, str_index)


def _coded_text_counts(column: TextColumn):
    """The labels and counts of held text in first-seen order, as ``text_counts`` gives those of its cells."""
    codes = column.codes
    seen = pd.unique(codes)
    seen = seen[seen >= 0]
    counts = np.bincount(codes[codes >= 0], minlength=len(column.categories))
    return column.categories[seen].tolist(), counts[seen].tolist()


def _fixed_histogram(labels, counts, bins):
    """Text counts, whatever the bins; new lists, so a caller's edits stay its own."""
    return [list(labels), list(counts)]


def sorted_categories(values, encoded: EncodedColumn, name, boxed=False):
    """Distinct values in ascending order, missing values last as one category.

    Values that cannot be ordered (text beside numbers) raise a TypeError naming the column ``name``.
    ``boxed``: the typed column stands for its values as Python objects, and so does the missing one.
    """
    try:
        categories = tuple(sorted(encoded.categories))
    except TypeError as error:
        kinds = sorted({type(value).__name__ for value in encoded.categories})
        if len(kinds) == 1:  # values of one kind that have no order (dicts) go by their text
            categories = tuple(sorted(encoded.categories, key=repr))
        else:
            raise TypeError(
                f"The categories of {plain_value(name)!r} cannot be put in order: the column mixes "
                f"{' and '.join(kinds)} values. Convert it to one type first, for example with astype(str)."
            ) from error
    missing = encoded.codes < 0
    if missing.any():
        first = int(np.argmax(missing))
        cell = np.asarray(values[first:first + 1])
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
    present = _present(values)
    if len(values) and not len(present):  # all missing: NaN, as of a float column
        return np.nan
    return reduce(present)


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


def texts_equal(first: TextColumn, second: TextColumn) -> bool:
    """``columns_equal`` of the cells of two text columns held as codes, read from their codes renumbered into
    the strings of both."""
    if len(first) != len(second):
        return columns_equal(first[:], second[:])
    if np.array_equal(first.categories, second.categories):
        first_codes, second_codes = first.codes, second.codes
    else:
        shared = pd.factorize(np.concatenate((first.categories, second.categories)))[0]
        split = len(first.categories)
        first_codes = np.append(shared[:split], -1)[first.codes]  # code -1 reads the last: missing stays -1
        second_codes = np.append(shared[split:], -1)[second.codes]
    if not np.array_equal(first_codes, second_codes):
        return False
    # equal codes: only missing cells can differ, and None equals None where NaN equals nothing
    return first.missing is None and second.missing is None or not (first.codes < 0).any()


def pooled_std(first, second) -> float:
    """Population standard deviation of both columns together; NaN when a value is NaN."""
    first_floats, second_floats = float_view(first), float_view(second)
    if first_floats is None or second_floats is None:
        return np.std(np.concatenate((first, second)))
    return np.float64(_engine.pooled_std(first_floats, second_floats))
