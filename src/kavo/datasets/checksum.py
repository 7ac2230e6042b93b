"""Dataset checksums: the MD5 of each split's JSON text, as ``json.dumps`` writes its ``tolist()``."""
import datetime
import hashlib
import json
from json.encoder import encode_basestring_ascii
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from typing import Dict, Iterable, Iterator, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from kavo import _engine
from kavo.datasets.columns import engine_reads
from kavo.datasets.utils import PdEncoder

_BLOCK_ROWS = 1 << 16  # rows per engine call, so the text of a large split is never held whole
_COLUMN_BLOCK_ROWS = 4096  # rows of many columns per engine call
_OBJECT_BLOCK_ROWS = 1 << 13  # rows of an object matrix are read into 9 bytes a cell first
_THREADED_BYTES = 1 << 24  # below this, digesting beside the writing is not worth threads
_PENDING_BYTES = 1 << 25  # text written ahead of the digests
# blocks written ahead of the digests, at most: as many as a column writer keeps
_KEPT_BLOCKS = _engine.JsonColumnsWriter.kept_blocks


def _engine_writes(array) -> bool:
    return array.ndim in (1, 2) and array.dtype != object and engine_reads(array.dtype)


class ColumnRows(NamedTuple):
    """Rows [start, stop) of 1-D columns, checksummed as the matrix of ``dtype`` they make. Where ``indices``
    gives a column an index (else None), row r of that column is its row ``index[r]`` (a negative one counted
    from the end): rows kept in another order, or codes into a column of distinct values."""

    columns: Sequence[np.ndarray]
    dtype: np.dtype
    start: int
    stop: int
    indices: Optional[Sequence[Optional[np.ndarray]]] = None

    @property
    def nbytes(self) -> int:
        return sum(column.itemsize for column in self.columns) * (self.stop - self.start)


def engine_writes_columns(columns: Sequence[np.ndarray], dtype: np.dtype) -> bool:
    """Whether the engine writes the matrix of these columns without making it."""
    return engine_reads(dtype) and all(column.ndim == 1 and engine_reads(column.dtype) for column in columns)


def _dumps(value) -> str:
    return json.dumps(value, cls=PdEncoder)


class _DatesEncoder(PdEncoder):
    """The cells of a date array coarser than nanoseconds, as ``tolist()`` gives them (datetimes or dates), as
    text; nanoseconds are given as their count. Only date arrays: a date among other objects is refused."""

    def default(self, obj):
        if isinstance(obj, datetime.date):
            return str(obj)
        return super().default(obj)


def _column_writer(array: ColumnRows, writers: dict):
    """A writer of the array's columns and the row it counts from: one serves every range of the same columns,
    so each distinct object is read once."""
    if not array.columns:  # no rows to share
        return _engine.JsonColumnsWriter([], array.start, array.stop, False, encode_basestring_ascii, _dumps), 0
    key = (id(array.columns), array.dtype)
    if key not in writers:
        columns = list(array.columns)
        indices = [] if array.indices is None else list(array.indices)
        first_index = indices[0] if indices else None
        rows = len(columns[0] if first_index is None else first_index)
        writer = _engine.JsonColumnsWriter(
            columns, 0, rows, array.dtype.kind == "f", encode_basestring_ascii, _dumps, indices
        )
        writers[key] = writer, array.columns, array.indices  # held, so that their id names them throughout
    return writers[key][0], array.start


def _engine_text(array, writers: dict):
    """The engine call that writes rows of ``array`` as a list of pieces, or None where json itself must."""
    if isinstance(array, ColumnRows):
        writer, first = _column_writer(array, writers)
        return lambda start, stop: writer.pieces(first + start, first + stop)
    if array.ndim not in (1, 2):
        return None
    if array.dtype == object:
        # the engine writes numbers, booleans, None and strings (quoted by json); json.dumps the rest
        rows = _engine.JsonObjectsWriter(array, encode_basestring_ascii, _dumps).rows
        return lambda start, stop: [rows(start, stop)]
    if _engine_writes(array):
        return lambda start, stop: [_engine.json_text(array, start, stop)]
    return None


def _block_rows(array) -> int:
    if isinstance(array, ColumnRows):
        return _COLUMN_BLOCK_ROWS
    return _OBJECT_BLOCK_ROWS if array.dtype == object else _BLOCK_ROWS


def _row_count(array) -> int:
    return array.stop - array.start if isinstance(array, ColumnRows) else array.shape[0]


def _text_blocks(array, writers: dict) -> Iterator[list]:
    """The UTF-8 JSON text of ``array.tolist()`` (of the matrix, for column rows) in consecutive blocks, each a
    list of buffers. A column writer's buffers are its own room, overwritten once it has written
    ``_KEPT_BLOCKS`` more blocks."""
    write = _engine_text(array, writers)
    if write is None:  # text and date arrays go through json itself
        encoder = _DatesEncoder if array.dtype.kind == "M" else PdEncoder
        yield [json.dumps(array.tolist(), cls=encoder).encode("utf-8")]
        return
    block, rows = _block_rows(array), _row_count(array)
    if rows == 0:
        yield [b"[]"]
    for start in range(0, rows, block):
        stop = min(rows, start + block)
        yield [b", " if start else b"[", *write(start, stop), *((b"]",) if stop == rows else ())]


def json_pieces(array, writers: Optional[dict] = None) -> Iterator[bytes]:
    """The UTF-8 JSON text of ``array.tolist()`` (of the matrix, for column rows) in consecutive pieces.

    ``writers`` keeps the engine's column writers from one array to the next.
    """
    for pieces in _text_blocks(array, {} if writers is None else writers):
        yield b"".join(pieces)


def _update(digest, pieces):
    for piece in pieces:
        digest.update(piece)


def _digests(named_arrays, helpers=None):
    """Digests each array's text and all texts one after the other. With ``helpers`` (two single threads), each
    digest takes the blocks in order on a thread of its own while the next blocks are written, never further
    behind than the column writers keep their blocks (nor than ``_PENDING_BYTES``); an array's digest is read on
    its thread once its text is all in."""
    overall = hashlib.md5()
    pending, held, read, writers = deque(), 0, {}, {}
    for position, (key, array) in enumerate(named_arrays):
        # the first text opens the overall one, so its digest is the overall's at its end: read once
        fed = (overall,) if position == 0 else (overall, hashlib.md5())
        for pieces in _text_blocks(array, writers):
            if helpers is None:
                for digest in fed:
                    _update(digest, pieces)
                continue
            size = sum(len(piece) for piece in pieces)
            pending.append((size, [helper.submit(_update, digest, pieces) for helper, digest in zip(helpers, fed)]))
            held += size
            while len(pending) >= _KEPT_BLOCKS or held > _PENDING_BYTES:
                held -= _finished(pending.popleft())
        read[key] = fed[-1].hexdigest() if helpers is None else helpers[len(fed) - 1].submit(fed[-1].hexdigest)
    while pending:
        _finished(pending.popleft())
    return {key: digest if helpers is None else digest.result() for key, digest in read.items()}, overall.hexdigest()


def _finished(entry) -> int:
    size, updates = entry
    for update in updates:
        update.result()
    return size


def checksums(named_arrays: Iterable[Tuple[str, Optional[np.ndarray]]]) -> Tuple[Dict[str, str], str]:
    """Per-array digests, in the given order, and the digest of all texts one after the other.

    An array may be given as ``ColumnRows``: its digest is that of the matrix its columns make.
    """
    present = [(key, array) for key, array in named_arrays if array is not None]
    if sum(array.nbytes for _, array in present) < _THREADED_BYTES:
        return _digests(present)
    # hashlib releases the interpreter lock on large pieces, so the digests advance beside the writing
    with ThreadPoolExecutor(max_workers=1) as first, ThreadPoolExecutor(max_workers=1) as second:
        return _digests(present, (first, second))
