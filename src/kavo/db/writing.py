"""Writes that neither poison the thread's session nor race other processes."""
import logging
import random
import threading
import time
from contextlib import contextmanager
from typing import TYPE_CHECKING, Callable, List

from kavo._lazy import DeferredNames, at_fork

if TYPE_CHECKING:
    from sqlalchemy.engine import Engine

log = logging.getLogger(__name__)

# SQLAlchemy is imported where first needed: the package's import registers its events without it
deferred = DeferredNames(globals(), {
    "event": "sqlalchemy.event",
    "text": "sqlalchemy.text",
    "Engine": "sqlalchemy.engine.Engine",
    "OperationalError": "sqlalchemy.exc.OperationalError",
})
__getattr__ = deferred.module_attribute

# SQLite's own wait for the write lock (the busy timeout) can run out when very many writers
# queue for it; the lock is then asked for again, a few times, after a growing pause.
WRITE_LOCK_ATTEMPTS = 4
WRITE_LOCK_PAUSE = 0.05  # seconds, doubled after each attempt


# In the session's info: the caller's objects (by id) added, changed or deleted since the last commit,
# flushed or not; a rollback discards them all.
_CALLERS_WORK = "kavo.callers-work"
# In the session's info while kavo's own write runs: the objects it flushes are not the caller's.
_KAVO_WRITING = "kavo.writing"
# In the session's info from the start of a flush to its end: a rollback meanwhile is the flush's failure.
_FLUSHING = "kavo.flushing"


@contextmanager
def rollback_on_failure(session):
    """Roll the session back when the work inside fails, then let the error through.

    Without it the pending half of a failed write would stay in the thread's session and
    be committed by the next write of the same thread.
    """
    outermost = not session.info.get(_KAVO_WRITING)
    if outermost:
        _note_callers_work(session)
        session.info[_KAVO_WRITING] = True
    try:
        yield session
    except BaseException:
        roll_back(session)
        raise
    finally:
        if outermost:
            session.info[_KAVO_WRITING] = False


def _note_callers_work(session) -> None:
    """Adds what the session holds unstored now to the caller's work."""
    work = session.info.setdefault(_CALLERS_WORK, {})
    changed = [item for item in session.dirty if session.is_modified(item)]
    for item in [*session.new, *changed, *session.deleted]:
        work[id(item)] = item


def _callers_work_discarded(session) -> int:
    """How many of the caller's objects a rollback of the session now discards; each is counted once."""
    if not session.info.get(_KAVO_WRITING):
        _note_callers_work(session)
    return len(session.info.pop(_CALLERS_WORK, {}))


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
    discarded = _callers_work_discarded(session)
    session.rollback()
    _warn_of_discarded_work(discarded)


def tell_of_discarded_work(factory, connection_lost: Callable[[], bool]) -> None:
    """Keeps count of the caller's work in each session of ``factory``, for ``roll_back``.

    A flush that fails inside kavo's write, or on a lost server connection, rolls the session back
    itself and discards the caller's work with it: the caller is told, as by ``roll_back``. Any other
    failed flush is left to the error it raises.
    """
    @deferred.event.listens_for(factory, "before_flush")
    def flushing(session, _flush_context, _instances):
        session.info[_FLUSHING] = True
        if not session.info.get(_KAVO_WRITING):
            _note_callers_work(session)

    @deferred.event.listens_for(factory, "after_flush_postexec")
    def flushed(session, _flush_context):
        session.info.pop(_FLUSHING, None)

    @deferred.event.listens_for(factory, "after_rollback")
    def rolled_back(session):
        # called before the rollback discards anything
        if session.info.pop(_FLUSHING, False) and (session.info.get(_KAVO_WRITING) or connection_lost()):
            _warn_of_discarded_work(_callers_work_discarded(session))

    @deferred.event.listens_for(factory, "after_transaction_end")
    def ended(session, transaction):
        if transaction.parent is None:  # committed, rolled back or closed: nothing of it is pending now
            session.info.pop(_CALLERS_WORK, None)


# The calls of kavo under way in each thread, and whether they committed a write.
_calls = threading.local()
_after_each_call: List[Callable[[bool], None]] = []


def after_each_call(work: Callable[[bool], None]) -> None:
    """``work(wrote)`` runs once at the end of each call of kavo, whether it returned or raised; ``wrote``:
    whether the call committed a write."""
    _after_each_call.append(work)


@contextmanager
def kavo_call():
    """One call of kavo as its user makes it: the handlers of one event, a project's opening, or a scan
    from its start to its end.

    Calls inside it are part of it: the work given to ``after_each_call`` runs once, as the outermost one ends.
    """
    depth = getattr(_calls, "depth", 0)
    if not depth:
        _calls.wrote = False
    _calls.depth = depth + 1
    try:
        yield
    finally:
        _calls.depth = depth
        if not depth:
            wrote, _calls.wrote = _calls.wrote, False
            for work in _after_each_call:
                work(wrote)


def before_long_work() -> None:
    """What the thread's call has committed so far is settled now instead of at the call's end (the work
    given to ``after_each_call`` runs for it): the work that follows may run for minutes, and a process
    killed meanwhile would leave those commits beside the file, outside it."""
    if inside_a_kavo_call() and _calls.wrote:
        _calls.wrote = False
        for work in _after_each_call:
            work(True)


def _forget_the_parents_calls() -> None:
    global _calls
    # A child forked in the middle of a call never ends it: its own writes are its own calls.
    _calls = threading.local()


at_fork(after_in_child=_forget_the_parents_calls)


def inside_a_kavo_call() -> bool:
    return getattr(_calls, "depth", 0) > 0


def left_to_the_end_of_the_call() -> bool:
    """Notes a committed write for the end of the thread's call: whether the thread is inside one."""
    if not inside_a_kavo_call():
        return False
    _calls.wrote = True
    return True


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
        connection.execute(deferred.text("SELECT pg_advisory_xact_lock(hashtext(:key))"), {"key": key})
    elif dialect == "sqlite" and not connection.connection.dbapi_connection.in_transaction:
        # A transaction the driver has already begun has written, so it holds the write lock.
        _begin_immediate(connection)


# The statement that begins each write transaction on SQLite.
BEGIN_WRITE = "BEGIN IMMEDIATE"

# The statements before which SQLite's driver begins a transaction of its own (a deferred one).
_WRITING_STATEMENTS = ("INSERT", "UPDATE", "DELETE", "REPLACE")


def take_the_write_lock_before_writing(engine: "Engine") -> None:
    """Every SQLite write transaction asks for the write lock before its first write.

    The driver begins a deferred transaction there, which asks for the lock at that write and
    fails as "locked" without a second try once the busy timeout has run out. Reads before it
    ran outside any transaction, so nothing is lost when the lock is asked for again.
    """
    @deferred.event.listens_for(engine, "before_cursor_execute")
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
        except deferred.OperationalError as error:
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
