"""What must be in place for the results database from the package's import on, before the database is opened
(``kavo.db.get_session``, which imports the record classes and SQLAlchemy): the work waiting for the first open, and
the database's closing at the interpreter's exit, in the order of the exit hooks it always had.

The session module, once imported, is found in ``sys.modules``: this module never imports it.
"""
import atexit
import sys
from typing import Callable, List

_SESSION_MODULE = "kavo.db.models.session"
_SQLITE_FILE_MODULE = "kavo.db.models.sqlite_file"

# Waiting for the first open: the session module's own list (``_first_open_callbacks``), which it empties as it runs
# them.
first_open_callbacks: List[Callable[[], None]] = []


def _loaded(module_name: str, name: str):
    """The function of the module where the module is imported (and has it), else None: the database is not open."""
    module = sys.modules.get(module_name)
    return getattr(module, name, None) if module is not None else None


def when_first_opened(callback: Callable[[], None]) -> None:
    """Call ``callback`` once this process has opened the database: now if it has, else right after."""
    session_when_first_opened = _loaded(_SESSION_MODULE, "when_first_opened")
    if session_when_first_opened is None:
        first_open_callbacks.append(callback)
    else:
        session_when_first_opened(callback)


def is_opened() -> bool:
    """Whether this process has opened (and migrated) the database."""
    session_is_opened = _loaded(_SESSION_MODULE, "is_opened")
    return session_is_opened is not None and session_is_opened()


def _remove_the_in_memory_folder() -> None:
    remove = _loaded(_SQLITE_FILE_MODULE, "_remove_the_in_memory_folder")
    if remove is not None:
        remove()


def _close_at_exit() -> None:
    close = _loaded(_SESSION_MODULE, "_close_at_exit")
    if close is not None:
        close()


# Registered as the package is imported, before its telemetry's exit hooks, which run first: the engine's closing
# runs after them, then the removal of the in-memory database's folder.
atexit.register(_remove_the_in_memory_folder)
atexit.register(_close_at_exit)
