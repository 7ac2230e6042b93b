"""The libraries kavo imports at their first use, not with the package (scikit-learn, SciPy's statistics, SQLAlchemy
and the record classes, the HTTP library, the scan pipelines), and the one lock they are imported under.

Two threads importing a library for the first time at once can cross in the library's own circles of imports: one of
them then finds a module half made. A child forked while a parent thread imports inherits that module's import lock,
held by a thread it does not have, and waits on it for ever. So every deferred import runs under one lock, and a fork
takes the lock first: no deferred import is ever under way in a child.
"""
import importlib
import os
import threading
import traceback
from contextlib import contextmanager
from typing import Any, Callable, Dict, List, Optional, Tuple

# Reentrant: a module imported under it may take deferred names as it is imported.
_lock = threading.RLock()

_Handlers = Tuple[Optional[Callable[[], None]], Optional[Callable[[], None]], Optional[Callable[[], None]]]
_fork_handlers: List[_Handlers] = []
# The handlers whose "before" the fork under way ran: a module imported while the fork waits for the lock adds its own
# meanwhile.
_forking: List[_Handlers] = []


def at_fork(before=None, after_in_parent=None, after_in_child=None) -> None:
    """``os.register_at_fork`` for kavo's own modules. Their "before" handlers run, latest first, before the fork takes
    the import lock; once it has let it go, the parent runs the "after" handlers of those whose "before" ran, in their
    order, and the child runs every module's, a module imported while the fork waited included: it may hold state a
    parent thread left half made."""
    _fork_handlers.append((before, after_in_parent, after_in_child))


def _run(handler) -> None:
    if handler is None:
        return
    try:
        handler()
    except Exception:  # as the interpreter's own fork handlers: reported, and the others still run
        traceback.print_exc()


def _before_fork() -> None:
    handlers = list(_fork_handlers)
    for before, _, _ in reversed(handlers):
        _run(before)
    _lock.acquire()
    _forking[:] = handlers


def _after_fork_in_parent() -> None:
    handlers = list(_forking)
    _forking.clear()
    _lock.release()
    for _, after_in_parent, _ in handlers:
        _run(after_in_parent)


def _after_fork_in_child() -> None:
    _forking.clear()
    # The forking thread took the lock: it is the one thread of the child, which lets it go too.
    _lock.release()
    for _, _, after_in_child in list(_fork_handlers):
        _run(after_in_child)


os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent, after_in_child=_after_fork_in_child)


@contextmanager
def importing():
    """Work kept from other threads' first imports and from forks as the deferred imports are: what imports libraries
    where it first runs (SQLAlchemy's engine imports its dialect and driver, say), or sets up a library's state that a
    child must not take half made. It must not wait for another thread's work: nothing else may run under the lock."""
    with _lock:
        yield


def imported(path: str) -> Any:
    """The object at the dotted path, imported under the lock: an attribute of a module
    ("sklearn.inspection.permutation_importance"), or a module itself ("scipy.stats")."""
    module_name, _, attribute = path.rpartition(".")
    with _lock:
        if not module_name:  # a top-level package ("sklearn")
            return importlib.import_module(path)
        module = importlib.import_module(module_name)
        try:
            return getattr(module, attribute)
        except AttributeError:
            return importlib.import_module(path)


class DeferredNames:
    """The names a module takes from what is imported at first use ({name: dotted path of its object}).

    Its attributes are the module's own: the object shares the module's namespace, so ``deferred.X`` in the module's
    code finds the module's X as fast as a global does once X is imported, and finds what a test patched in its place.
    A name read before its import is imported then, under the lock, and kept in the module. ``module_attribute`` is the
    module's ``__getattr__``: ``module.X`` from outside reads the same X.
    """

    __slots__ = ("_paths", "__dict__")

    def __init__(self, namespace: Dict[str, Any], paths: Dict[str, str]):
        self.__dict__ = namespace
        self._paths = paths

    def __getattr__(self, name: str) -> Any:
        try:
            path = self._paths[name]
        except KeyError:
            raise AttributeError("module {!r} has no attribute {!r}".format(self.__dict__["__name__"], name)) from None
        # a patch set meanwhile stays
        return self.__dict__.setdefault(name, imported(path))

    module_attribute = __getattr__


class LibraryDefault:
    """The default of a parameter that is a library's object (SciPy's ``ks_2samp``, say), standing for it in the
    signature until the call takes the object, which imports the library: ``value()``."""

    def __init__(self, path: str):
        self.path = path

    def value(self) -> Any:
        return imported(self.path)

    def __repr__(self) -> str:
        return self.path.rpartition(".")[2]
