"""Where the results database lives, and the engine and per-thread sessions made on first use."""
import gc
import os
import sqlite3
import threading
import weakref
from contextlib import contextmanager
from typing import Callable, List, Optional

from sqlalchemy import event
from sqlalchemy.engine import Engine, create_engine
from sqlalchemy.exc import ArgumentError, NoSuchModuleError, OperationalError, ProgrammingError
from sqlalchemy.orm import Session, loading, scoped_session, sessionmaker
from sqlalchemy.orm import session as orm_session
from shortuuid import uuid

from kavo._lazy import at_fork, importing
from kavo.db import opening
from kavo.db.migrate import migrate
from kavo.db.models import fork_guard, sqlite_file
from kavo.db.models.dsn import (  # noqa: F401  (USER_DATA_DIR and SQLITE_DB_PATH are read from here too)
    SQLITE_DB_PATH, USER_DATA_DIR, _DEFAULT_DSN, _check_sqlite_options, _database_source, _parsed_dsn,
    _password_cut_at_an_at_sign, _refused_dsn, masked_dsn,
)
from kavo.db.models.opened_file import OpenedFile
from kavo.db.models.scan import mark_interrupted_scans
from kavo.db.models.sqlite_file import (
    _cannot_be_written, _check_is_a_file, _check_sqlite_opens, _could_not_empty_the_log, _empty_the_log_after_writes,
    _empty_the_log_through, _in_memory_database_for_the_process, _prepare_sqlite_file, _read_only_connection,
    _sqlite_file, _the_log_is_left_unemptied, _warn_of_writes_to_a_forked_copy,
    _warn_when_others_may_write,
)
from kavo.db.models.sqlite_file import _file_size_limit_reached
from kavo.db.serializer import json_serializer
from kavo.db.writing import (
    after_each_call, inside_a_kavo_call, roll_back, take_the_write_lock_before_writing, tell_of_discarded_work,
)

# An empty KAVO_DSN, as an unset one, means the default location.
_dsn = os.environ.get("KAVO_DSN") or _DEFAULT_DSN

_engine: Optional[Engine] = None
_Session: Optional[Session] = None
__migrated = False
# Set when the SQLite file lies in a folder or on a medium that cannot be written: it is read only.
_read_only = False
# The SQLite file the engine opened; None for a database in memory or given as a URI.
_opened_file: Optional[OpenedFile] = None
# The connection that keeps the engine's in-memory database in being; None for a database elsewhere,
# and for the file that stands in for it where SQLite has no memdb.
_in_memory_keeper: Optional[sqlite3.Connection] = None
# Waiting for the first open: importing the package must not open the database itself. The list is the one
# kavo.db.opening adds to before this module is imported.
_first_open_callbacks: List[Callable[[], None]] = opening.first_open_callbacks

# Two threads making their first request at once must not build two engines or migrate twice.
_first_use = threading.RLock()

SQLITE_BUSY_TIMEOUT = 30  # seconds


def _create_engine(url, **options) -> Engine:
    """SQLAlchemy's engine for the URL; the URL or a query option it refuses is named with the setting."""
    try:
        return create_engine(url, json_serializer=json_serializer, pool_reset_on_return=None, **options)
    except NoSuchModuleError:
        raise  # named by the caller, with the driver to install
    except ArgumentError as error:
        raise ArgumentError(_refused_dsn(_dsn, url, error)) from None
    except ValueError as error:  # a query option of the wrong kind, such as timeout=abc
        raise ValueError(_refused_dsn(_dsn, url, error)) from None


def _generate_shortuuid() -> str:
    """Generates a short uuid string"""
    return uuid()


def _use_write_ahead_log(dbapi_connection) -> None:
    """The write-ahead log on a new connection, another process's switch waited for as long as a busy file is."""
    sqlite_file._use_write_ahead_log(dbapi_connection, SQLITE_BUSY_TIMEOUT)


def _sqlite_engine(url) -> Engine:
    global _read_only, _opened_file, _in_memory_keeper
    _in_memory_keeper = None  # the previous engine's database goes with it, whether or not this one opens
    url, _in_memory_keeper = _in_memory_database_for_the_process(url)
    in_memory = _in_memory_keeper is not None
    url = _prepare_sqlite_file(url, _dsn)
    path = _sqlite_file(url)
    if path is not None:
        _check_is_a_file(path, _dsn)
    read_only = path is not None and os.path.isfile(path) and _cannot_be_written(path)
    opened = None
    if path is not None:
        opened = OpenedFile(path, "The results database {} of {}".format(masked_dsn(_dsn), _database_source(_dsn)))

    def open_connection(open_file):
        if opened is not None:
            opened.check()  # a new connection opens whatever file the path names now
        # Opening and closing a file take SQLite's process-wide locks: a fork in the middle would leave
        # them held in the child, so opening, setting up and closing run inside the fork guard.
        with fork_guard.working():
            dbapi_connection = open_file()
            dbapi_connection.create_function("shortuuid", 0, _generate_shortuuid)
            if not read_only and not in_memory:  # memdb has no log; asking waits for any other write
                _use_write_ahead_log(dbapi_connection)
            return dbapi_connection

    if read_only:
        open_read_only = _read_only_connection(path, SQLITE_BUSY_TIMEOUT)
        engine = _create_engine(url, creator=lambda: open_connection(open_read_only))
    else:
        # A file busy with another process's write is waited for, not reported as locked.
        connect_args = {"check_same_thread": False, "timeout": SQLITE_BUSY_TIMEOUT,
                        "factory": fork_guard.GuardedConnection}
        engine = _create_engine(url, connect_args=connect_args)

        @event.listens_for(engine, "do_connect")
        def connect(dialect, _connection_record, cargs, cparams):
            return open_connection(lambda: dialect.connect(*cargs, **cparams))

    # before the fork guard's, so that a refusal leaves no statement counted as running
    if opened is not None:
        opened.watch(engine)
    if not read_only:
        take_the_write_lock_before_writing(engine)
        if not in_memory:
            _empty_the_log_after_writes(engine, opened)
    _guard_forks(engine)
    if in_memory:
        _warn_of_writes_to_a_forked_copy(engine, _dsn)
    _name_the_database_in_errors(engine, path or str(url.database), _FILE_PROBLEMS)
    _check_sqlite_opens(engine, url, _dsn)
    if path is not None:
        _warn_when_others_may_write(path)
    _read_only, _opened_file = read_only, opened
    return engine


# What SQLite reports, by its error code, and what the user can do about it.
_FILE_PROBLEMS = {
    "SQLITE_READONLY": "cannot be written here: results can be read but not stored. To store them, point "
    "KAVO_DSN at a file in a folder you may write",
    "SQLITE_FULL": "could not be written: its disk is full. Free space on that disk or point KAVO_DSN at "
    "a file on another one",
    "SQLITE_CORRUPT": "is damaged. Restore it from a copy, or point KAVO_DSN at a new file and keep this "
    "one for repair",
}


# A write past the process's file-size limit, which SQLite reports as an I/O error.
_FILE_SIZE_LIMIT = ("could not be written: it reached this process's file-size limit of {} bytes (ulimit -f). Raise "
                    "the limit for the process that stores the results")


# The same for a database server, by the SQLSTATE of its error.
_SERVER_PROBLEMS = {
    "53100": "could not be written: the database server's disk is full. Free space on it or point KAVO_DSN "
    "at a database on another disk",
}


def _error_code(error) -> str:
    """SQLite's error name, or the SQLSTATE of a server's error."""
    return getattr(error, "sqlite_errorname", None) or getattr(error, "sqlstate", None) or ""


def _name_the_database_in_errors(engine: Engine, name: str, problems) -> None:
    """The database's own messages name neither the database nor the setting that chose it."""

    @event.listens_for(engine, "handle_error")
    def name_the_database(context):
        code = _error_code(context.original_exception)
        problem = next((text for prefix, text in problems.items() if code.startswith(prefix)), None)
        limit = _file_size_limit_reached(name) if code.startswith("SQLITE_IOERR") else None
        if limit is not None:
            problem = _FILE_SIZE_LIMIT.format(limit)
        if problem is not None:
            raise RuntimeError(
                "The results database {!r} of {} {} ({}).".format(
                    name, _database_source(_dsn), problem, context.original_exception
                )
            ) from context.sqlalchemy_exception


def _name_the_unreachable_server_in_errors(engine: Engine, url) -> None:
    """A server that cannot be reached (a refused port, an unknown host or database, a connection gone in
    the middle of a session) is named by its masked URL and the setting that chose it; the driver's reason
    follows. Other errors of its statements are left as they are.

    The driver's connection errors show the host name, which holds the password's end when it held an "@".
    """
    cut = _password_cut_at_an_at_sign(url)

    @event.listens_for(engine, "handle_error")
    def name_the_unreachable_server(context):
        error = context.original_exception
        unreachable = context.connection is None or context.is_disconnect
        if not (unreachable and isinstance(context.sqlalchemy_exception, OperationalError)):
            return
        if context.connection is not None:
            _lost_connection.failed = weakref.ref(context.connection)
        hint = ""
        if cut:
            # The new error is raised from the driver's, which is shown with it.
            error.args = tuple(str(part).replace(cut, "***") for part in error.args)
            hint = " An \"@\" in the password is written %40 in the URL."
        reason = " ".join(str(error).split())  # the driver's lines, as one
        raise RuntimeError(
            "The results database {} of {} could not be reached ({}: {}).{}".format(
                masked_dsn(_dsn), _database_source(_dsn), _server_address(url), reason, hint
            )
        )


# The port a server listens on where the URL names none.
_DEFAULT_PORTS = {"postgresql": 5432}


def _server_address(url) -> str:
    """The host and port the driver connects to, as the URL gives them or as the driver takes them
    where it does not; the host without the end of a password cut at an "@"."""
    host = (url.host or "").rpartition("@")[2] or url.query.get("host")
    port = url.port or url.query.get("port") or _DEFAULT_PORTS.get(url.get_backend_name())
    where = "host {}".format(host) if host else "the local socket"
    return where if port is None else "{}, port {}".format(where, port)


# The connection a thread lost to the server in the middle of its work: while the thread's session holds
# it, every later use of the session raises, however soon the server is back.
_lost_connection = threading.local()


def _roll_back_after_a_lost_connection(registry) -> None:
    """Drops the lost connection from the thread's session, the next statement opening a new one.

    A session rolled back or closed since has let the connection go and may hold new work of its
    caller: it is left as it is. Work the caller added to a session that still holds the connection
    cannot be kept: the rollback discards it, and says so.
    """
    failed = getattr(_lost_connection, "failed", None)
    if failed is None:
        return
    _lost_connection.failed = None
    connection = failed()
    if connection is not None and not connection.closed:
        roll_back(registry)


def _roll_back_after_the_callers_failed_flush(registry) -> None:
    """A flush of the caller's own that failed (a duplicate name, say) and was not rolled back makes every
    later use of the thread's session raise: it is rolled back, and the caller told of the work discarded.

    A savepoint of the caller's that failed is left to the caller: a rollback would end the whole transaction.
    """
    if not registry.registry.has():
        return
    session = registry()
    if not session.is_active and session.get_nested_transaction() is None:
        roll_back(session)


# The PostgreSQL URL that works with the driver installed with kavo.
_INSTALLED_DRIVER_URL = "postgresql+psycopg://USER@HOST/NAME"


# seconds: a server that accepts the connection and never answers would hold the caller for minutes
SERVER_CONNECT_TIMEOUT = 15


def _server_engine(url) -> Engine:
    connect_args = {}
    if url.get_backend_name() == "postgresql" and "connect_timeout" not in url.query:
        connect_args["connect_timeout"] = SERVER_CONNECT_TIMEOUT
    try:
        return _create_engine(url, connect_args=connect_args)
    except NoSuchModuleError:
        hint = " For PostgreSQL write {}.".format(_INSTALLED_DRIVER_URL)
        if url.get_backend_name() == "postgres":
            hint = " The old name postgres:// is not read: write postgresql+psycopg:// instead."
        raise NoSuchModuleError(
            "The results database {} of KAVO_DSN names the database kind {!r}, which is not known.{}".format(
                masked_dsn(_dsn), url.drivername, hint)
        ) from None
    except ImportError as error:
        raise ModuleNotFoundError(
            "The results database {} of KAVO_DSN needs the driver {!r}, which cannot be loaded ({}): install "
            "it, or for PostgreSQL write {} (its driver is installed with kavo).".format(
                masked_dsn(_dsn), url.get_driver_name(), error, _INSTALLED_DRIVER_URL),
            name=error.name,
        ) from None


def _set_up_the_dialect_under_the_import_lock(engine: Engine) -> None:
    """The engine's first connection sets its dialect up (the server's version first, in a round trip): a child forked
    meanwhile would take the dialect half set up, and its queries fail on it. So the setup runs under kavo's import
    lock, which a fork waits for. Not for SQLite, whose statements a fork waits for in the fork guard instead."""
    initialize = engine.dialect.initialize

    def initialize_under_the_lock(connection) -> None:
        with importing():
            initialize(connection)

    engine.dialect.initialize = initialize_under_the_lock


def _name_the_dsn_in_refused_options(engine: Engine, url) -> None:
    """The driver refuses a query option of the URL (an unknown name, a value of the wrong kind) only when
    it connects."""

    @event.listens_for(engine, "handle_error")
    def name_the_dsn(context):
        if context.connection is None and isinstance(context.sqlalchemy_exception, ProgrammingError):
            context.sqlalchemy_exception.args = (_refused_dsn(_dsn, url, context.original_exception),)


def _guard_forks(engine: Engine) -> None:
    """Tells the fork guard when a connection is inside a statement or a write transaction."""

    @event.listens_for(engine, "before_cursor_execute")
    def starting(connection, _cursor, _statement, _parameters, _context, _executemany):
        fork_guard.enter(connection.connection.info)

    def finished(connection):
        if not connection.connection.dbapi_connection.in_transaction:
            fork_guard.leave(connection.connection.info)

    @event.listens_for(engine, "after_cursor_execute")
    def executed(connection, _cursor, _statement, _parameters, _context, _executemany):
        finished(connection)

    @event.listens_for(engine, "handle_error")
    def failed(context):
        if context.connection is not None and not context.connection.invalidated:
            finished(context.connection)

    @event.listens_for(engine, "checkin")
    def returned(_dbapi_connection, connection_record):
        fork_guard.leave(connection_record.info)


@contextmanager
def _connection_of_the_thread():
    """The SQLite connection the thread's session holds, else one of the pool's: a thread holding one never
    waits for a second, which threads as many as the pool's connections would wait for in vain."""
    session = _Session() if _Session is not None and _Session.registry.has() else None
    transaction = session.get_transaction() if session is not None else None
    if transaction is not None and transaction.is_active:  # a failed flush's is left to its rollback
        yield session.connection().connection.dbapi_connection
        return
    with _engine.connect() as connection:
        yield connection.connection.dbapi_connection


def checkpoint(wrote: bool = False) -> None:
    """Empties the log into the database file, without waiting for other connections; after a call that
    ``wrote``, a log that cannot be emptied is synced instead."""
    if _engine is None or _engine.dialect.name != "sqlite" or _read_only or _in_memory_keeper is not None:
        return
    if _opened_file is not None and _opened_file.moved_away():
        return  # the log beside the path may be the new file's now
    try:
        with _connection_of_the_thread() as dbapi_connection:
            _empty_the_log_through(dbapi_connection, wrote)
    except Exception:  # no connection to be had
        _could_not_empty_the_log()


def _empty_the_log_after_a_call(wrote: bool) -> None:
    if wrote or _the_log_is_left_unemptied():
        checkpoint(wrote)


after_each_call(_empty_the_log_after_a_call)


# Run at the interpreter's exit through kavo.db.opening, which registered it as the package was imported: after the
# exit hooks the package and its user registered since.
def _close_at_exit() -> None:
    if _engine is None:
        return
    if _Session is not None:
        _Session.remove()
    checkpoint()
    _engine.dispose()


def _import_the_driver(url) -> None:
    """The URL's dialect and driver, which SQLAlchemy imports as it first reads the URL, imported under kavo's import
    lock instead, as every first import of a library is. One that cannot be imported is named by the engine's own
    making, as ever."""
    try:
        with importing():
            url.get_dialect().import_dbapi()
    except Exception:
        pass


def get_engine() -> Engine:
    global _engine
    with _first_use:
        if _engine:
            return _engine
        url = _parsed_dsn(_dsn)
        _import_the_driver(url)
        if _dsn.startswith("sqlite:"):
            _check_sqlite_options(_dsn, url)
            engine = _sqlite_engine(url)
        else:
            # Other drivers have no per-connection function registry; ids come from the records.
            engine = _server_engine(url)
            _name_the_unreachable_server_in_errors(engine, url)
            _name_the_dsn_in_refused_options(engine, url)
            _name_the_database_in_errors(engine, masked_dsn(_dsn), _SERVER_PROBLEMS)
            _set_up_the_dialect_under_the_import_lock(engine)
        _owned_by_this_process(engine)
        _remember_checkouts(engine)
        _engine = engine
        return _engine


def get_session_factory() -> Session:
    global _Session
    with _first_use:
        if _Session is None:
            factory = sessionmaker(bind=get_engine())
            tell_of_discarded_work(factory, lambda: getattr(_lost_connection, "failed", None) is not None)
            _Session = scoped_session(factory)
        return _Session


def get_session() -> Session:
    """Get a valid db session

    We don't create a connection until it's needed, so the database to use can
    still be changed before then.
    """
    global __migrated
    registry = get_session_factory()
    opened_now = False
    if not __migrated:
        with _first_use:
            if not __migrated:
                migrate(_engine, registry)
                if not _read_only:
                    mark_interrupted_scans(registry)
                __migrated = True
                opened_now = True
    if opened_now:
        _run_first_open_callbacks()
    _roll_back_after_a_lost_connection(registry)
    _roll_back_after_the_callers_failed_flush(registry)
    if _the_log_is_left_unemptied() and not inside_a_kavo_call():
        checkpoint()
    return registry


def when_first_opened(callback: Callable[[], None]) -> None:
    """Call ``callback`` once this process has opened the database: now if it has, else right after."""
    if __migrated:
        callback()
    else:
        _first_open_callbacks.append(callback)


def is_opened() -> bool:
    """Whether this process has opened (and migrated) the database."""
    return __migrated


def _run_first_open_callbacks() -> None:
    callbacks = list(_first_open_callbacks)
    del _first_open_callbacks[:]
    for callback in callbacks:
        callback()


def close_session():
    get_session().close()


def _owned_by_this_process(engine: Engine) -> None:
    """A connection is rolled back on its return to the pool (``pool_reset_on_return=None`` hands
    that to this listener) only by the process that opened it.

    A forked child gets copies of the parent's connections (in the pool and in the sessions of
    the parent's threads, which the child drops). Rolling one back from the child would undo
    the parent's transaction on the server, so the pool's own reset is replaced by this one.
    """

    @event.listens_for(engine, "connect")
    def remember_process(_dbapi_connection, connection_record):
        connection_record.info["pid"] = os.getpid()

    @event.listens_for(engine, "reset")
    def reset_own_connection(dbapi_connection, connection_record, reset_state):
        if not reset_state.transaction_was_reset and connection_record.info.get("pid") == os.getpid():
            dbapi_connection.rollback()


# The connections taken out of the pool. A forked child keeps those of the parent's threads: once
# collected they would go back to the parent's pool, whose lock a parent thread may have held at
# the fork (and holds for ever in the child). Collection waits for the fork, so none is lost first.
_checked_out = weakref.WeakSet()
_kept_from_the_parent: list = []
_collecting_before_the_fork = False


def _remember_checkouts(engine: Engine) -> None:
    @event.listens_for(engine, "checkout")
    def checked_out(_dbapi_connection, _connection_record, connection):
        _checked_out.add(connection)


def _pause_collection() -> None:
    global _collecting_before_the_fork
    _collecting_before_the_fork = gc.isenabled()
    gc.disable()


def _resume_collection() -> None:
    if _collecting_before_the_fork:
        gc.enable()


_LOCK_TYPE = type(threading.Lock())


def _renew_numbering_locks() -> None:
    """SQLAlchemy numbers each session and each load of rows under a lock of the numbering's own: one a parent thread
    held at the fork stays held in the child, whose every query then waits for it. The numbers go on where they
    were."""
    for numbering in (getattr(loading, "_new_runid", None), getattr(orm_session, "_new_sessionid", None)):
        for cell in getattr(numbering, "__closure__", None) or ():
            if isinstance(cell.cell_contents, _LOCK_TYPE):
                cell.cell_contents = threading.Lock()


def _forget_parent_connections() -> None:
    """In a forked child: open new connections instead of using the parent's.

    The parent's connections and its pool are kept, never used, never closed: closing them
    here would close the parent's files, and returning them would take the pool's lock.
    """
    global _first_use
    # A thread of the parent may have held it at the fork; that thread does not exist here.
    _first_use = threading.RLock()
    _renew_numbering_locks()
    _kept_from_the_parent.extend(_checked_out)
    if _Session is not None:
        # The session of the forking thread may hold one of the parent's connections.
        _Session.registry.clear()
    if _engine is not None:
        _kept_from_the_parent.append(_engine.pool)
        _engine.dispose(close=False)
    _resume_collection()


at_fork(before=_pause_collection, after_in_parent=_resume_collection, after_in_child=_forget_parent_connections)
