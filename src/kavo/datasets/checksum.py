"""Dataset checksums: the MD5 of each split's JSON text, as ``json.dumps`` writes its ``tolist()``."""
import hashlib
import json
from json.encoder import encode_basestring_ascii
from concurrent.futures import ThreadPoolExecutor
from typing import Dict, Iterable, Iterator, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from kavo import _engine
from kavo.datasets.utils import PdEncoder

_BLOCK_ROWS = 1 << 16  # rows per engine call, so the text of a large split is never held whole
_OBJECT_BLOCK_ROWS = 1 << 13  # object rows are read into 9 bytes a cell first
_THREADED_BYTES = 1 << 24  # below this the second digest is not worth a thread


def _engine_writes(array) -> bool:
    dtype = array.dtype
    return (
        array.ndim in (1, 2)
        and dtype.isnative
        and (dtype.kind in "iub" or dtype in (np.float64, np.float32))
    )


class ColumnRows(NamedTuple):
    """Rows [start, stop) of 1-D columns, checksummed as the matrix of ``dtype`` they make."""

    columns: Sequence[np.ndarray]
    dtype: np.dtype
    start: int
    stop: int

    @property
    def nbytes(self) -> int:
        return sum(column.itemsize for column in self.columns) * (self.stop - self.start)


def engine_writes_columns(columns: Sequence[np.ndarray], dtype: np.dtype) -> bool:
    """Whether the engine writes the matrix of these columns without making it."""
    return (dtype == object or _engine_writes(np.empty(0, dtype))) and all(
        column.ndim == 1 and (column.dtype == object or _engine_writes(column)) for column in columns
    )


def _dumps(value) -> str:
    return json.dumps(value, cls=PdEncoder)


def _engine_text(array):
    """The engine call that writes rows of ``array``, or None where json itself must."""
    if isinstance(array, ColumnRows):
        columns, floats, first = list(array.columns), array.dtype.kind == "f", array.start
        return lambda start, stop: _engine.json_text_columns(
            columns, first + start, first + stop, floats, encode_basestring_ascii, _dumps
        )
    if array.ndim not in (1, 2):
        return None
    if array.dtype == object:
        # the engine writes numbers, booleans, None and strings (quoted by json); json.dumps the rest
        return lambda start, stop: _engine.json_text_objects(array, start, stop, encode_basestring_ascii, _dumps)
    if _engine_writes(array):
        return lambda start, stop: _engine.json_text(array, start, stop)
    return None


def _holds_objects(array) -> bool:
    if isinstance(array, ColumnRows):
        return any(column.dtype == object for column in array.columns)
    return array.dtype == object


def _row_count(array) -> int:
    return array.stop - array.start if isinstance(array, ColumnRows) else array.shape[0]


def json_pieces(array) -> Iterator[bytes]:
    """The UTF-8 JSON text of ``array.tolist()`` (of the matrix, for column rows) in consecutive pieces."""
    write = _engine_text(array)
    if write is None:  # text and timestamp arrays go through json itself
        yield _dumps(array.tolist()).encode("utf-8")
        return
    block = _OBJECT_BLOCK_ROWS if _holds_objects(array) else _BLOCK_ROWS
    yield b"["
    rows = _row_count(array)
    for start in range(0, rows, block):
        if start:
            yield b", "
        yield write(start, min(rows, start + block))
    yield b"]"


def _split_digests(named_arrays, feed):
    """Digests each array's text; ``feed(digests, piece)`` passes a piece on and returns a wait.

    The wait for a piece comes after the next piece is written, so writing and digesting overlap.
    """
    overall = hashlib.md5()
    digests = {}
    for position, (key, array) in enumerate(named_arrays):
        # the first text opens the overall one, so its digest is the overall's at its end: read once
        fed = (overall,) if position == 0 else (overall, hashlib.md5())
        wait = _nothing_to_wait_for
        for piece in json_pieces(array):
            wait()
            wait = feed(fed, piece)
        wait()
        digests[key] = fed[-1].hexdigest()
    return digests, overall.hexdigest()


def _nothing_to_wait_for():
    pass


def _feed_inline(digests, piece):
    for digest in digests:
        digest.update(piece)
    return _nothing_to_wait_for


def checksums(named_arrays: Iterable[Tuple[str, Optional[np.ndarray]]]) -> Tuple[Dict[str, str], str]:
    """Per-array digests, in the given order, and the digest of all texts one after the other.

    An array may be given as ``ColumnRows``: its digest is that of the matrix its columns make.
    """
    present = [(key, array) for key, array in named_arrays if array is not None]
    if sum(array.nbytes for _, array in present) < _THREADED_BYTES:
        return _split_digests(present, _feed_inline)
    # hashlib releases the interpreter lock on large pieces, so both digests advance beside the writing
    with ThreadPoolExecutor(max_workers=2) as helpers:

        def feed_helpers(digests, piece):
            pending = [helpers.submit(digest.update, piece) for digest in digests]
            return lambda: [done.result() for done in pending]

        return _split_digests(present, feed_helpers)
