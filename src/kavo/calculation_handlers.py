"""Abstract away calculation details"""
import functools
import math
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd

from kavo import _engine

HISTOGRAM_CALCULATION_HANDLERS: Dict[Any, Callable] = {}
GENERIC_CALCULATION_HANDLERS: Dict[str, Dict[Any, Callable]] = {}


def register_histogram_handler(atype: Any, handler: Callable) -> None:
    """Use ``handler`` to bin samples whose class is exactly ``atype``."""
    HISTOGRAM_CALCULATION_HANDLERS[atype] = handler


def register_calculation_handler(calculation_name: str, atype: Any, handler: Callable) -> None:
    """Use ``handler`` for the calculation ``calculation_name`` on samples of class ``atype``."""
    GENERIC_CALCULATION_HANDLERS.setdefault(calculation_name, {})[atype] = handler


def scale_range(input, min, max):
    """Rescales ``input`` in place so that it spans ``min`` to ``max``; returns it."""
    input -= np.min(input)
    input *= (max - min) / np.max(input)
    input += min
    return input


@functools.lru_cache(maxsize=256)
def _bin_count(size: int) -> int:
    return max(10, round(1 + 3.322 * math.log10(size)))


def _as_float_array(sample) -> np.ndarray:
    return np.ascontiguousarray(sample, dtype=np.float64)


def category_values(sample) -> np.ndarray:
    """A sample as an array without merging values of different kinds.

    numpy would turn the list [1, "1"] into two equal texts; plain sequences
    become object arrays instead, and text arrays are read as objects.
    """
    if isinstance(sample, (np.ndarray, pd.Series, pd.Index)):
        values = np.asarray(sample)
    else:
        values = np.empty(len(sample), dtype=object)
        values[:] = list(sample)
    return values if values.dtype.kind in "biufcmM" else values.astype(object, copy=False)


def _category_shares(expected_dist, new_dist) -> Tuple[List[float], List[float]]:
    expected, new = category_values(expected_dist), category_values(new_dist)
    # Missing values form one category of their own, like any other value.
    codes, categories = pd.factorize(np.concatenate([expected, new]), use_na_sentinel=False)
    shares_expected, shares_new = _engine.category_shares(codes.astype(np.int64), len(expected), len(categories))
    return (shares_expected if len(expected) else []), (shares_new if len(new) else [])


def default_histogram_handler(
    expected_dist: np.ndarray,
    new_dist: np.ndarray,
    number_of_bins: int = None,
    bucket_type: str = "bins",
    is_categorical: bool = False,
    breakpoints: List[float] = None,
    **kwargs,
) -> Tuple[List[float], List[float]]:
    """Shares of both samples over the same bins or categories.

    Each share is a count divided by the size of its own sample; an empty sample
    gives an empty list for its side.
    """
    size_expected, size_new = len(expected_dist), len(new_dist)
    if number_of_bins is None and breakpoints is None and size_expected + size_new > 0:
        number_of_bins = _bin_count(size_expected + size_new)
    if is_categorical:
        return _category_shares(expected_dist, new_dist)
    if size_expected + size_new == 0:
        return [], []
    expected = _as_float_array(expected_dist)
    new = _as_float_array(new_dist)
    if breakpoints is not None:
        edges = _as_float_array(breakpoints)
        if len(edges) == 0:
            # No edges given: no value falls in any of the bins.
            edges = np.zeros(int(number_of_bins) + 1)
        shares_expected, shares_new = _engine.bin_shares(expected, new, edges)
    elif bucket_type in ("bins", "quantiles"):
        # Edges and shares in one engine call; when every value is missing, no
        # value falls in any of the bins.
        shares_expected, shares_new = _engine.histogram_shares(expected, new, int(number_of_bins), bucket_type)
    else:
        raise ValueError(f'bucket_type must be "bins" or "quantiles", not {bucket_type!r}')
    return (shares_expected if size_expected else []), (shares_new if size_new else [])


def get_histogram_calculator(atype: Any) -> Callable:
    """The histogram handler registered for exactly ``atype``, else the default one."""
    return HISTOGRAM_CALCULATION_HANDLERS.get(atype, default_histogram_handler)


def get_calculation_handler(calculation_name: str, atype: Any) -> Optional[Callable]:
    """The handler of ``calculation_name`` registered for exactly ``atype``, or None."""
    return GENERIC_CALCULATION_HANDLERS.setdefault(calculation_name, {}).get(atype)
