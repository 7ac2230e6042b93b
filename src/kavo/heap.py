"""The C heap's free memory given back to the system after a call that made and dropped large arrays.

Once glibc has seen a large block freed it raises its mmap threshold, and later arrays of a few megabytes come
from the heap: freed, they stay in it for reuse, so a build or a scan that makes and drops hundreds of column
copies would leave the process holding them. Elsewhere (other C libraries) nothing is done.
"""
import ctypes
import ctypes.util
import os
from typing import Optional

# Below this many cells a call drops too little for a walk of the heap to be worth its time.
_FEW_CELLS = 1 << 20
# A call that leaves the process holding less than this more is not trimmed: the free heap it leaves is
# reused by the next call, whose pages would otherwise be faulted in anew.
_KEPT_GROWTH_BYTES = 64 << 20


def _malloc_trim():
    name = ctypes.util.find_library("c")
    try:
        return getattr(ctypes.CDLL(name), "malloc_trim") if name else None
    except (OSError, AttributeError):
        return None


_TRIM = _malloc_trim()


def resident_bytes() -> Optional[int]:
    """The process's resident memory, where the system tells it (Linux), else None."""
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return None


def release_free_heap(since: Optional[int], *datasets) -> None:
    """Returns the heap's free pages to the system after a call that read or made ``datasets`` (None ones left
    out), where they hold enough cells and the process grew by enough since ``resident_bytes()`` gave
    ``since`` (None: not known) for it to matter."""
    if _TRIM is None:
        return
    cells = sum(dataset.number_of_samples * (len(dataset.all_feature_names) + 1)
                for dataset in datasets if dataset is not None)
    if cells < _FEW_CELLS:
        return
    now = resident_bytes()
    if since is None or now is None or now - since >= _KEPT_GROWTH_BYTES:
        _TRIM(0)
