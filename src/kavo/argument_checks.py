"""Checks of one argument's form, shared by the scans and the data-issue rules.

Nothing here knows a pipeline, so that any module may check its arguments with them.
"""
from collections.abc import Iterable, Mapping
from typing import List

import numpy as np
import pandas as pd

from kavo.utils import quoted_names


def _is_listed(name, known: set) -> bool:
    try:
        return name in known
    except TypeError:  # unhashable, so no name
        return False


def _check_names(names, valid: List[str], what: str, kind: str = "metric name", also_accepted=()) -> None:
    """Each of ``names`` is one of ``valid``, or of ``also_accepted``, which the message does not offer."""
    known = set(valid).union(also_accepted)
    unknown = [name for name in names if not _is_listed(name, known)]
    if unknown:
        raise ValueError(
            f"Unknown {kind}(s) in {what}: {quoted_names(unknown)}. Valid names: {quoted_names(valid)}."
        )


def _is_name_list(value) -> bool:
    # A bare string would be read letter by letter, or matched as a substring.
    return not isinstance(value, (str, bytes, Mapping)) and isinstance(value, Iterable)


def names_read_once(value, ordered_as: str = None):
    """A list of names handed as any iterable (a generator, a set, a tuple, an array, an Index, a Series) read once
    into a list, which the checks and the scan then read alike: a generator read by a check would leave the scan
    none. A list, None, text and what is no list of names come back as they are, the last for the checks to refuse.

    ``ordered_as``: the parameter whose names are taken in their order, which a set of several does not keep, so
    it is refused."""
    if value is None or isinstance(value, list) or not _is_name_list(value):
        return value
    if ordered_as and isinstance(value, (set, frozenset)) and len(value) > 1:
        raise TypeError(
            f"{ordered_as} is taken in its order, and a set keeps none: give the names as a list, e.g. "
            f"[{quoted_names(sorted(value, key=str))}]."
        )
    return value.tolist() if isinstance(value, (np.ndarray, pd.Index, pd.Series)) else list(value)


def check_name_list(value, valid, parameter: str, kind: str) -> None:
    """None, or a list of names from ``valid``; ``kind`` names one entry ("feature name")."""
    if value is None:
        return
    if not _is_name_list(value):
        raise TypeError(f"{parameter} must be a list of {kind}s, not {type(value).__name__}.")
    _check_names(value, list(valid), parameter, kind)
