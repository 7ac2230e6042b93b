"""Where the results database lives, and the engine and per-thread sessions made on first use."""
import os
import re
import sqlite3
import threading
import time
from typing import Callable, List, Optional

import platformdirs
from sqlalchemy import event
from sqlalchemy.engine import Engine, create_engine, make_url
from sqlalchemy.exc import ArgumentError, DBAPIError
from sqlalchemy.orm import Session, scoped_session, sessionmaker
from shortuuid import uuid

from kavo.db.migrate import migrate
from kavo.db.serializer import json_serializer

USER_DATA_DIR = platformdirs.user_data_dir(appname="kavo", appauthor="kavo")
SQLITE_DB_PATH = os.path.join(USER_DATA_DIR, "kavocore.db")
_DEFAULT_DSN = "sqlite:///" + SQLITE_DB_PATH
# An empty KAVO_DSN, as an unset one, means the default location.
_dsn = os.environ.get("KAVO_DSN") or _DEFAULT_DSN

_engine: Optional[Engine] = None
_Session: Optional[Session] = None
__migrated = False
# Waiting for the first open: importing the package must not open the database itself.
_first_open_callbacks: List[Callable[[], None]] = []

# Two threads making their first request at once must not build two engines or migrate twice.
_first_use = threading.RLock()

SQLITE_BUSY_TIMEOUT = 30  # seconds


def masked_dsn(dsn: str) -> str:
    """The URL as it may be shown: with its password hidden."""
    try:
        return make_url(dsn).render_as_string(hide_password=True)
    except Exception:
        return re.sub(r"^((?:[^:/@]+://)?[^:/@]*:)[^@]*@", r"\1***@", dsn)


def _prepare_sqlite_file(url) -> None:
    """Make the default data directory (0700) and a new database file (0600), owner-only."""
    if url.get_backend_name() != "sqlite" or url.database in (None, "", ":memory:") or url.query.get("uri"):
        return
    if _dsn == _DEFAULT_DSN:
        os.makedirs(USER_DATA_DIR, mode=0o700, exist_ok=True)
    try:
        fd = os.open(url.database, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
    except OSError:
        # An existing file is left as it is; a path SQLite cannot open is reported by SQLite.
        return
    os.close(fd)


def _check_sqlite_opens(engine: Engine, url) -> None:
    """SQLite's own "unable to open database file" names neither the setting nor the path."""
    try:
        with engine.connect() as connection:
            connection.exec_driver_sql("PRAGMA schema_version")
    except DBAPIError as error:
        engine.dispose()
        source = "KAVO_DSN" if _dsn != _DEFAULT_DSN else "the default location (KAVO_DSN is not set)"
        raise RuntimeError(
            "The results database of {} cannot be opened as a SQLite file: {!r} ({})".format(
                source, url.database, error.orig
            )
        ) from error


def _generate_shortuuid() -> str:
    """Generates a short uuid string"""
    return uuid()


def _use_write_ahead_log(dbapi_connection) -> None:
    """Readers and the one writer no longer block each other.

    Switching a new file to it needs the file alone for a moment, and SQLite reports a switch
    made by another process at that moment as "locked" at once instead of waiting for it.
    """
    deadline = time.monotonic() + SQLITE_BUSY_TIMEOUT
    while True:
        try:
            dbapi_connection.execute("PRAGMA journal_mode=WAL")
            return
        except sqlite3.OperationalError as error:
            if "locked" not in str(error) or time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def get_engine() -> Engine:
    global _engine
    with _first_use:
        if _engine:
            return _engine
        try:
            url = make_url(_dsn)
        except (ArgumentError, ValueError):
            # The parser's own message may show the DSN as given, password and all.
            raise ArgumentError("Could not parse SQLAlchemy URL from KAVO_DSN {!r}".format(masked_dsn(_dsn))) from None
        if _dsn.startswith("sqlite:"):
            _prepare_sqlite_file(url)
            # A file busy with another process's write is waited for, not reported as locked.
            connect_args = {"check_same_thread": False, "timeout": SQLITE_BUSY_TIMEOUT}
            engine = create_engine(
                url, json_serializer=json_serializer, connect_args=connect_args, pool_reset_on_return=None
            )

            @event.listens_for(engine, "connect")
            def on_connect(dbapi_connection, _connection_record):
                dbapi_connection.create_function("shortuuid", 0, _generate_shortuuid)
                _use_write_ahead_log(dbapi_connection)

            _check_sqlite_opens(engine, url)

        else:
            # Other drivers have no per-connection function registry; ids come from the records.
            engine = create_engine(url, json_serializer=json_serializer, pool_reset_on_return=None)
        _owned_by_this_process(engine)
        _engine = engine
        return _engine


def get_session_factory() -> Session:
    global _Session
    with _first_use:
        if _Session is None:
            _Session = scoped_session(sessionmaker(bind=get_engine()))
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
                __migrated = True
                opened_now = True
    if opened_now:
        _run_first_open_callbacks()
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


def _forget_parent_connections() -> None:
    """In a forked child: open new connections instead of using the parent's."""
    global _first_use
    # A thread of the parent may have held it at the fork; that thread does not exist here.
    _first_use = threading.RLock()
    if _Session is not None:
        # The session of the forking thread may hold one of the parent's connections.
        _Session.registry.clear()
    if _engine is not None:
        _engine.dispose(close=False)


os.register_at_fork(after_in_child=_forget_parent_connections)
