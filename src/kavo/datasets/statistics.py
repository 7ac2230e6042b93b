"""Column statistics of the pandas datasets: profiles, histograms, categories, ranges, spread."""
import math
import warnings

import numpy as np
import pandas as pd

from kavo.dataprofile import FeatureDataProfile, FeatureType
from kavo.datasets.encoding import EncodedColumn, encode_values

_EPOCH = pd.Timestamp("1970-01-01")


def feature_profile(afeature, feature_vals, atype, number_of_samples) -> FeatureDataProfile:
    values = np.asarray(feature_vals)
    missing = pd.isnull(values)
    missing_count = int(np.count_nonzero(missing))
    distinct = number_of_samples
    minimum = maximum = np.nan
    if atype != FeatureType.Continuous:
        distinct = len(encode_values(values).categories)
    if atype == FeatureType.Continuous:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            minimum, maximum = np.nanmin(values), np.nanmax(values)
    elif atype == FeatureType.Date:
        present = values[~missing]
        minimum = (pd.Timestamp(np.min(present)) - _EPOCH).value
        maximum = (pd.Timestamp(np.max(present)) - _EPOCH).value
    return FeatureDataProfile(
        feature=afeature,
        type=atype,
        minimum=minimum,
        maximum=maximum,
        distinct_values=distinct,
        missing_values=missing_count,
        missing_values_percentage=missing_count / number_of_samples,
    )


def _is_whole(values) -> bool:
    # the whole-number test looks at the non-missing finite values only
    for value in values:
        if pd.isnull(value) or (isinstance(value, float) and math.isinf(value)):
            continue
        if value != int(value):
            return False
    return True


def histogram(column: pd.Series, bins, str_index):
    dtype = column.dtype
    if dtype.name == "object" or not pd.api.types.is_numeric_dtype(dtype):
        counts = column.value_counts(sort=False)
        is_encoded = True
    else:
        unique_values = column.unique()
        is_encoded = len(unique_values) <= 100 and _is_whole(unique_values)
        counts = column.value_counts(bins=len(unique_values) if is_encoded else bins, sort=False)
    labels = [str_index(index, is_encoded) for index in counts.index]
    return [labels, [int(count) for count in counts.values]]


def sorted_categories(encoded: EncodedColumn):
    # sorted() raises the interpreter's TypeError for values that cannot be ordered
    categories = tuple(sorted(encoded.categories))
    if np.any(encoded.codes < 0):
        categories += (np.nan,)
    return categories


def _present(values):
    values = np.asarray(values)
    return values[~pd.isnull(values)] if values.dtype.kind in "fOmM" else values


def column_min(values):
    return np.min(_present(values))


def column_max(values):
    return np.max(_present(values))


def pooled_std(first, second) -> float:
    return np.std(np.concatenate((first, second)))
