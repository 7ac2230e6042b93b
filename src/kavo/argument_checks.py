"""Checks of one argument's form, shared by the scans and the data-issue rules.

Nothing here knows a pipeline, so that any module may check its arguments with them.
"""
from collections.abc import Iterable, Mapping
from typing import List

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


def check_name_list(value, valid, parameter: str, kind: str) -> None:
    """None, or a list of names from ``valid``; ``kind`` names one entry ("feature name")."""
    if value is None:
        return
    if not _is_name_list(value):
        raise TypeError(f"{parameter} must be a list of {kind}s, not {type(value).__name__}.")
    _check_names(value, list(valid), parameter, kind)
