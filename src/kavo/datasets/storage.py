"""What a pandas dataset keeps of its features, for the modules that read the columns as they are kept.

A dataset may keep its feature arrays in another order than its rows (``order``), and text as codes into its
distinct strings (``held_text``). The readers here hand those out as they are, so that a measure that does not
depend on the rows' order reads no copy through the order, and one made of codes reads the codes the dataset
made once.
"""
from typing import List, Optional, Tuple

import numpy as np


class DatasetStorage:
    """The stored columns of one dataset; made on request, it holds the dataset only while it is used."""

    def __init__(self, dataset):
        self._dataset = dataset

    @property
    def order(self) -> Optional[np.ndarray]:
        """Where the feature arrays are kept in another order than the rows': row i of the rows is their row
        ``order[i]``; else None."""
        return self._dataset._stored_order()

    def typed_feature(self, name, rows: slice = slice(None)) -> Tuple[np.ndarray, bool]:
        """A feature column (its ``rows`` among all rows, default all) in its own dtype where it has one, and
        whether that dtype differs from the matrix's object cells it stands for (a float column of an object
        matrix)."""
        return self._dataset._typed_feature(name, rows)

    def stored_feature(self, name) -> Tuple[object, bool]:
        """``typed_feature`` for reads that do not depend on the rows' order: the column as it is kept (an array
        or a ``TextColumn``), no copy through the order."""
        return self._dataset._stored_feature(name)

    def stored_rows(self, name) -> np.ndarray:
        """A column of the row checks (a feature or the target) in the order of ``order``."""
        return self._dataset._stored_rows(name)

    def held_text(self, name):
        """The feature's ``TextColumn`` where its text is held as codes, else None (for any other name too)."""
        return self._dataset._held_text(name)

    def encoded(self, name, widened: bool = True):
        """Codes of a feature or the target, made once per dataset: int64, or without ``widened`` in the integer
        type they are kept in."""
        return self._dataset._encoded(name, widened)

    def text_requests(self, names) -> List[tuple]:
        """What ``prefetch_texts`` needs to encode the object columns among the features ``names``."""
        return self._dataset._text_requests(names)


def storage_of(dataset) -> Optional[DatasetStorage]:
    """The stored columns of a dataset that keeps them (a pandas dataset), else None."""
    storage = getattr(dataset, "storage", None)
    return storage if isinstance(storage, DatasetStorage) else None
