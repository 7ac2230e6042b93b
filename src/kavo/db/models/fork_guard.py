"""Forks that never copy a SQLite connection in the middle of its work into the child.

A child inherits SQLite's in-process state as it was at the fork: a lock or a write
transaction that another parent thread held then stays held in the child, where that thread
does not exist, and the child's own connections find the file locked or wait for ever. So a
fork waits until no other thread is opening or closing a connection, inside a statement,
stepping through its rows, or inside a write transaction, and keeps new ones from starting
until it is done.
"""
import logging
import os
import sqlite3
import threading
import time
from contextlib import contextmanager

log = logging.getLogger(__name__)

# A fork waits this long for the other threads' statements and transactions to end.
FORK_WAIT = 60  # seconds


class _Gate:
    def __init__(self):
        self.condition = threading.Condition(threading.Lock())
        self.working = {}  # thread id -> connections it has inside a statement or a transaction
        self.forking = False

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


def _kept_from_forks(method):
    def guarded(self, *args, **kwargs):
        with working():
            return method(self, *args, **kwargs)

    return guarded


class GuardedCursor(sqlite3.Cursor):
    """A SQLite cursor whose steps through the rows and whose closing are kept from a fork.

    The last step and the closing end the statement's read of the file, which takes SQLite's
    process-wide locks, and they run after the statement itself has returned.
    """

    fetchone = _kept_from_forks(sqlite3.Cursor.fetchone)
    fetchmany = _kept_from_forks(sqlite3.Cursor.fetchmany)
    fetchall = _kept_from_forks(sqlite3.Cursor.fetchall)
    __next__ = _kept_from_forks(sqlite3.Cursor.__next__)
    close = _kept_from_forks(sqlite3.Cursor.close)


class GuardedConnection(sqlite3.Connection):
    """A SQLite connection whose closing, which takes SQLite's process-wide locks as opening does,
    is kept from a fork, and whose cursors are guarded alike."""

    close = _kept_from_forks(sqlite3.Connection.close)

    def cursor(self, factory=GuardedCursor):
        return super().cursor(factory)


def _before_fork() -> None:
    _gate.condition.acquire()
    _gate.forking = True
    deadline = time.monotonic() + FORK_WAIT
    while _gate.others_working():
        left = deadline - time.monotonic()
        if left <= 0:
            log.warning("Forking while another thread writes to the results database: the child may find it locked.")
            return
        _gate.condition.wait(left)


def _after_fork_in_parent() -> None:
    _gate.forking = False
    _gate.condition.notify_all()
    _gate.condition.release()


def _after_fork_in_child() -> None:
    global _gate
    # The other threads are gone, and with them everything they had started.
    _gate = _Gate()


os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent, after_in_child=_after_fork_in_child)
