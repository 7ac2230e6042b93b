"""Stateless data helpers: column typing, list exclusion, splits, pickling, sample data."""
from typing import List


def ensure_mutual_exclusion(new_list: List[str], other_lists: List[List[str]]) -> None:
    """Removes the names of ``new_list`` from each list of ``other_lists``, in place.

    A newly assigned feature kind wins: its names leave every other kind.
    """
    for other_list in other_lists:
        for afeature in new_list:
            if afeature in other_list:
                other_list.remove(afeature)
