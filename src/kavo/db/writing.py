"""Writes that neither poison the thread's session nor race other processes."""
import logging
import random
import time
from contextlib import contextmanager
from typing import Callable

from sqlalchemy import event, text
from sqlalchemy.engine import Engine
from sqlalchemy.exc import OperationalError

log = logging.getLogger(__name__)

# SQLite's own wait for the write lock (the busy timeout) can run out when very many writers
# queue for it; the lock is then asked for again, a few times, after a growing pause.
WRITE_LOCK_ATTEMPTS = 4
WRITE_LOCK_PAUSE = 0.05  # seconds, doubled after each attempt


# In the session's info while kavo writes: the caller's work as it stood when the write began.
_CALLERS_WORK = "kavo.callers-work"
# In the session's info from the start of a flush to its end: a rollback meanwhile is the flush's failure.
_FLUSHING = "kavo.flushing"


@contextmanager
def rollback_on_failure(session):
    """Roll the session back when the work inside fails, then let the error through.

    Without it the pending half of a failed write would stay in the thread's session and
    be committed by the next write of the same thread.
    """
    outermost = _CALLERS_WORK not in session.info
    if outermost:
        session.info[_CALLERS_WORK] = {id(item) for item in _unstored_work(session)}
    try:
        yield session
    except BaseException:
        roll_back(session)
        raise
    finally:
        if outermost:
            del session.info[_CALLERS_WORK]


def _unstored_work(session) -> list:
    """The objects added, changed or deleted in the session and not yet written to the database."""
    return [*session.new, *session.dirty, *session.deleted]


def _callers_unstored_work(session) -> list:
    callers_work = session.info.get(_CALLERS_WORK)
    return [item for item in _unstored_work(session) if callers_work is None or id(item) in callers_work]


def _warn_of_discarded_work(count: int) -> None:
    if count:
        log.warning(
            "%d object(s) added, changed or deleted in the session were not stored: the session was rolled "
            "back after a failed database call. Make those changes again, then commit.",
            count,
        )


def roll_back(session) -> None:
    """Roll the session back; the caller's work it discards is not stored, which the caller is told.

    Otherwise the caller's next commit succeeds and stores nothing of it.
    """
    discarded = len(_callers_unstored_work(session))
    session.rollback()
    _warn_of_discarded_work(discarded)


def tell_of_discarded_work(factory, connection_lost: Callable[[], bool]) -> None:
    """A flush that fails inside kavo's write, or on a lost server connection, rolls the session back
    itself and discards the caller's pending work with it: the caller is told, as by ``roll_back``.

    Any other failed flush is left to the error it raises.
    """

    @event.listens_for(factory, "before_flush")
    def flushing(session, _flush_context, _instances):
        session.info[_FLUSHING] = True

    @event.listens_for(factory, "after_flush_postexec")
    def flushed(session, _flush_context):
        session.info.pop(_FLUSHING, None)

    @event.listens_for(factory, "after_rollback")
    def rolled_back(session):
        # called before the rollback discards anything
        if session.info.pop(_FLUSHING, False) and (_CALLERS_WORK in session.info or connection_lost()):
            _warn_of_discarded_work(len(_callers_unstored_work(session)))


def lock_database(session, key: str) -> None:
    """Hold a database-wide lock named ``key`` until the session's transaction ends.

    A lookup followed by an insert ("find it, else create it") done under the lock cannot
    race the same lookup in another process or thread: the second one waits, then finds the
    first one's row. PostgreSQL takes an advisory lock; SQLite has one writer at a time, so
    the transaction takes the write lock at once instead of at its first write.
    """
    connection = session.connection()
    dialect = connection.dialect.name
    if dialect == "postgresql":
        connection.execute(text("SELECT pg_advisory_xact_lock(hashtext(:key))"), {"key": key})
    elif dialect == "sqlite" and not connection.connection.dbapi_connection.in_transaction:
        # A transaction the driver has already begun has written, so it holds the write lock.
        _begin_immediate(connection)


# The statement that begins each write transaction on SQLite.
BEGIN_WRITE = "BEGIN IMMEDIATE"

# The statements before which SQLite's driver begins a transaction of its own (a deferred one).
_WRITING_STATEMENTS = ("INSERT", "UPDATE", "DELETE", "REPLACE")


def take_the_write_lock_before_writing(engine: Engine) -> None:
    """Every SQLite write transaction asks for the write lock before its first write.

    The driver begins a deferred transaction there, which asks for the lock at that write and
    fails as "locked" without a second try once the busy timeout has run out. Reads before it
    ran outside any transaction, so nothing is lost when the lock is asked for again.
    """

    @event.listens_for(engine, "before_cursor_execute")
    def begin_immediate(connection, _cursor, statement, _parameters, _context, _executemany):
        driver = connection.connection.dbapi_connection
        words = statement.split(None, 1)
        # Without an isolation level (autocommit) the driver begins no transaction.
        if (words and words[0].upper() in _WRITING_STATEMENTS
                and driver.isolation_level is not None and not driver.in_transaction):
            _begin_immediate(connection)


def _begin_immediate(connection) -> None:
    for attempt in range(1, WRITE_LOCK_ATTEMPTS + 1):
        try:
            connection.exec_driver_sql(BEGIN_WRITE)
            return
        except OperationalError as error:
            if "database is locked" not in str(error.orig):
                raise
            if attempt == WRITE_LOCK_ATTEMPTS:
                raise RuntimeError(
                    "The results database {!r} stayed locked by other writers ({} attempts, each waiting for "
                    "SQLite's busy timeout). SQLite takes one writer at a time: for this many processes or "
                    "threads writing at once, set KAVO_DSN to a PostgreSQL database "
                    "(postgresql+psycopg://user@host/name).".format(connection.engine.url.database, attempt)
                ) from error
        time.sleep(WRITE_LOCK_PAUSE * 2 ** (attempt - 1) * random.uniform(0.5, 1.5))
