"""Dataset checksums: the MD5 of each split's JSON text (as ``json.dumps`` writes its values)."""
import hashlib
import json
from typing import Dict, Iterable, Optional, Tuple

import numpy as np

from kavo.datasets.utils import PdEncoder


def json_text(array: np.ndarray) -> bytes:
    return json.dumps(array.tolist(), cls=PdEncoder).encode("utf-8")


def checksums(named_arrays: Iterable[Tuple[str, Optional[np.ndarray]]]) -> Tuple[Dict[str, str], str]:
    """Per-array digests, in the given order, and the digest of all texts one after the other."""
    digests = {}
    overall = hashlib.md5()
    for key, array in named_arrays:
        if array is None:
            continue
        text = json_text(array)
        digests[key] = hashlib.md5(text).hexdigest()
        overall.update(text)
    return digests, overall.hexdigest()
