"""Dataset checksums: the MD5 of each split's JSON text, as ``json.dumps`` writes its ``tolist()``."""
import hashlib
import json
from json.encoder import encode_basestring_ascii
from concurrent.futures import ThreadPoolExecutor
from typing import Dict, Iterable, Iterator, Optional, Tuple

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


def _dumps(value) -> str:
    return json.dumps(value, cls=PdEncoder)


def _engine_text(array):
    """The engine call that writes rows of ``array``, or None where json itself must."""
    if array.ndim not in (1, 2):
        return None
    if array.dtype == object:
        # the engine writes numbers, booleans, None and strings (quoted by json); json.dumps the rest
        return lambda start, stop: _engine.json_text_objects(array, start, stop, encode_basestring_ascii, _dumps)
    if _engine_writes(array):
        return lambda start, stop: _engine.json_text(array, start, stop)
    return None


def json_pieces(array: np.ndarray) -> Iterator[bytes]:
    """The UTF-8 JSON text of ``array.tolist()`` in consecutive pieces."""
    write = _engine_text(array)
    if write is None:  # text and timestamp arrays go through json itself
        yield _dumps(array.tolist()).encode("utf-8")
        return
    block = _BLOCK_ROWS if array.dtype != object else _OBJECT_BLOCK_ROWS
    yield b"["
    rows = array.shape[0]
    for start in range(0, rows, block):
        if start:
            yield b", "
        yield write(start, min(rows, start + block))
    yield b"]"


def _split_digests(named_arrays, feed_overall):
    """Digests each array's text; ``feed_overall(piece)`` passes a piece on and returns a wait."""
    digests = {}
    for key, array in named_arrays:
        digest = hashlib.md5()
        for piece in json_pieces(array):
            wait = feed_overall(piece)
            digest.update(piece)
            wait()
        digests[key] = digest.hexdigest()
    return digests


def _nothing_to_wait_for():
    pass


def checksums(named_arrays: Iterable[Tuple[str, Optional[np.ndarray]]]) -> Tuple[Dict[str, str], str]:
    """Per-array digests, in the given order, and the digest of all texts one after the other."""
    present = [(key, array) for key, array in named_arrays if array is not None]
    overall = hashlib.md5()
    if sum(array.nbytes for _, array in present) < _THREADED_BYTES:

        def feed_inline(piece):
            overall.update(piece)
            return _nothing_to_wait_for

        return _split_digests(present, feed_inline), overall.hexdigest()
    # hashlib releases the interpreter lock on large pieces, so both digests advance together
    with ThreadPoolExecutor(max_workers=1) as helper:
        digests = _split_digests(present, lambda piece: helper.submit(overall.update, piece).result)
    return digests, overall.hexdigest()
