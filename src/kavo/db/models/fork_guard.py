"""Forks that never copy a SQLite connection in the middle of its work into the child.

A child inherits SQLite's in-process state as it was at the fork: a lock or a write
transaction that another parent thread held then stays held in the child, where that thread
does not exist, and the child's own connections find the file locked or wait for ever. So a
fork waits until no other thread is opening or closing a connection, inside a statement,
stepping through its rows, or inside a write transaction, and keeps new ones from starting
until it is done.
"""
import logging
import sqlite3
import sys
import threading
import time
from contextlib import contextmanager

from kavo._lazy import at_fork

log = logging.getLogger(__name__)

# A fork waits this long for the other threads' statements and transactions to end.
FORK_WAIT = 60  # seconds


class _Gate:
    def __init__(self):
        # Reentrant: a collection that runs while a thread holds it may close a connection under it.
        self.condition = threading.Condition(threading.RLock())
        self.working = {}  # thread id -> connections it has inside a statement or a transaction
        self.forking = False
        self.waited_in_vain = False  # the last fork came before the other threads' work had ended

    def others_working(self) -> bool:
        me = threading.get_ident()
        return any(count for thread, count in self.working.items() if thread != me)


_gate = _Gate()


def _start(thread) -> None:
    with _gate.condition:
        # A thread already at work finishes it, or the fork would wait for it in vain.
        while _gate.forking and thread not in _gate.working:
            _gate.condition.wait()
        _gate.working[thread] = _gate.working.get(thread, 0) + 1


def _stop(thread) -> None:
    with _gate.condition:
        if thread not in _gate.working:
            return  # started before the fork that made this process: the child's gate is new
        _gate.working[thread] -= 1
        if not _gate.working[thread]:
            del _gate.working[thread]
        _gate.condition.notify_all()


def enter(connection_info) -> None:
    """The connection starts a statement; nothing happens if it is inside one or a transaction already."""
    if "working-thread" in connection_info:
        return
    thread = threading.get_ident()
    _start(thread)
    connection_info["working-thread"] = thread


def leave(connection_info) -> None:
    """The connection is neither inside a statement nor inside a transaction any more."""
    thread = connection_info.pop("working-thread", None)
    if thread is not None:
        _stop(thread)


@contextmanager
def working():
    """Work on SQLite outside a statement (opening a connection and setting it up), kept from a fork."""
    thread = threading.get_ident()
    _start(thread)
    try:
        yield
    finally:
        _stop(thread)


def _closed_under_the_gate(dropped, finalizing=sys.is_finalizing):
    """Closes a connection or a cursor dropped unclosed, which its deallocation would do outside the guard (freeing
    its statements takes SQLite's process-wide memory lock). Under the gate instead: a fork happens only while the
    forking thread holds it. Left to the deallocation where it cannot be closed here (a connection never opened,
    a cursor whose connection is closed) and once the interpreter is going away: no fork follows."""
    if finalizing():
        return
    close = sqlite3.Cursor.close if isinstance(dropped, sqlite3.Cursor) else sqlite3.Connection.close
    with _gate.condition:
        try:
            close(dropped)
        except sqlite3.ProgrammingError:
            pass


def _kept_from_forks(method):
    def guarded(self, *args, **kwargs):
        with working():
            return method(self, *args, **kwargs)

    return guarded


class GuardedCursor(sqlite3.Cursor):
    """A SQLite cursor kept from a fork from its statement's start until its rows are read to the end or it
    is closed.

    Until then the statement reads the file: SQLite holds a read lock of the log for it, which it notes
    for the whole process. A child forked meanwhile inherits the note without the lock, and reads as if
    it held it, while another process empties the log under it ("disk I/O error").
    """

    _reading_thread = None

    def execute(self, *args):
        return self._started(super().execute, *args)

    def executemany(self, *args):
        return self._started(super().executemany, *args)

    def _started(self, execute, *args):
        self._read_to_the_end()  # a new statement ends the cursor's last one
        thread = threading.get_ident()
        _start(thread)
        try:
            execute(*args)
        except BaseException:
            _stop(thread)
            raise
        if self.description is None:  # no rows: the statement has ended
            _stop(thread)
        else:
            self._reading_thread = thread
        return self

    def _read_to_the_end(self) -> None:
        thread, self._reading_thread = self._reading_thread, None
        if thread is not None:
            _stop(thread)

    def fetchone(self):
        with working():
            row = super().fetchone()
        if row is None:
            self._read_to_the_end()
        return row

    def fetchmany(self, *args, **kwargs):
        with working():
            rows = super().fetchmany(*args, **kwargs)
        if not rows:
            self._read_to_the_end()
        return rows

    def fetchall(self):
        with working():
            rows = super().fetchall()
        self._read_to_the_end()
        return rows

    def __next__(self):
        with working():
            try:
                return super().__next__()
            except StopIteration:
                self._read_to_the_end()
                raise

    def close(self):
        with working():
            super().close()
        self._read_to_the_end()

    def __del__(self, close_dropped=_closed_under_the_gate):  # bound here: module globals go first at exit
        if self._reading_thread is not None:  # its statement is still under way
            close_dropped(self)
        self._read_to_the_end()


class GuardedConnection(sqlite3.Connection):
    """A SQLite connection whose closing, which takes SQLite's process-wide locks as opening does,
    is kept from a fork, and whose cursors are guarded alike."""

    close = _kept_from_forks(sqlite3.Connection.close)

    def cursor(self, factory=GuardedCursor):
        return super().cursor(factory)

    # sqlite3's shortcuts run the statement in C, past the guarded cursor's execute
    def execute(self, *args):
        return self.cursor().execute(*args)

    def executemany(self, *args):
        return self.cursor().executemany(*args)

    def __del__(self, close_dropped=_closed_under_the_gate):
        close_dropped(self)


def _before_fork() -> None:
    _gate.condition.acquire()
    _gate.forking = True
    deadline = time.monotonic() + FORK_WAIT
    while _gate.others_working():
        left = deadline - time.monotonic()
        if left <= 0:
            _gate.waited_in_vain = True
            return
        _gate.condition.wait(left)


def _after_fork_in_parent() -> None:
    waited_in_vain, _gate.waited_in_vain = _gate.waited_in_vain, False
    _gate.forking = False
    _gate.condition.notify_all()
    _gate.condition.release()
    # Logged once the gate is open: a thread holding the log's lock may be waiting for the gate.
    if waited_in_vain:
        log.warning("Forking while another thread writes to the results database: the child may find it locked.")


def _after_fork_in_child() -> None:
    global _gate
    # The other threads are gone, and with them everything they had started.
    _gate = _Gate()


at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent, after_in_child=_after_fork_in_child)
