"""A least-recently-used cache for dataset methods that holds its datasets weakly."""
import functools
import weakref
from collections import OrderedDict


def dataset_lru_cache(maxsize: int = 32):
    """Memoises ``method(self, *args, **kwargs)`` per dataset object, like ``lru_cache``.

    Keys hold the dataset through a weak reference, so an entry never keeps a dataset alive and
    never answers for another one: the entries of a dataset go when it is collected.
    """

    def decorate(method):
        entries = OrderedDict()

        def forget(dead_ref):
            for key in [key for key in entries if key[0] is dead_ref]:
                del entries[key]

        @functools.wraps(method)
        def wrapper(self, *args, **kwargs):
            key = (weakref.ref(self, forget), args, tuple(kwargs.items()))
            hash(key)  # unhashable arguments fail before the method runs
            if key in entries:
                entries.move_to_end(key)
                return entries[key]
            result = method(self, *args, **kwargs)
            # store under the canonical ref of the first miss so ``forget`` finds it
            entries[key] = result
            if len(entries) > maxsize:
                entries.popitem(last=False)
            return result

        def forget_dataset(dataset):
            """Drops the entries of ``dataset``, whose data changed."""
            for key in [key for key in entries if key[0]() is dataset]:
                del entries[key]

        wrapper.cache_len = lambda: len(entries)
        wrapper.forget = forget_dataset
        return wrapper

    return decorate
