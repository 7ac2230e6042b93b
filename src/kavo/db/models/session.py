"""Where the results database lives, and the engine and per-thread sessions made on first use."""
import atexit
import errno
import gc
import logging
import os
import re
import shutil
import sqlite3
import stat
import tempfile
import threading
import time
import unicodedata
import weakref
from contextlib import contextmanager
from typing import Callable, List, Optional, Tuple
from urllib.parse import quote, unquote_plus

import platformdirs
from sqlalchemy import event
from sqlalchemy.engine import Engine, create_engine, make_url
from sqlalchemy.exc import ArgumentError, DBAPIError, NoSuchModuleError, OperationalError, ProgrammingError
from sqlalchemy.orm import Session, scoped_session, sessionmaker
from sqlalchemy.util import asbool
from shortuuid import uuid

from kavo.db.migrate import migrate
from kavo.db.models import fork_guard
from kavo.db.models.opened_file import OpenedFile
from kavo.db.models.scan import mark_interrupted_scans
from kavo.db.serializer import json_serializer
from kavo.db.writing import (
    BEGIN_WRITE, after_each_call, inside_a_kavo_call, left_to_the_end_of_the_call, roll_back,
    take_the_write_lock_before_writing, tell_of_discarded_work,
)

log = logging.getLogger(__name__)

USER_DATA_DIR = platformdirs.user_data_dir(appname="kavo", appauthor="kavo")
SQLITE_DB_PATH = os.path.join(USER_DATA_DIR, "kavocore.db")


def _url_of_file(path: str) -> str:
    """The SQLite URL that names the file: the URL parser would take a "?" in the path for the start of
    the options, and "%" for the start of an escape."""
    return "sqlite:///" + path.replace("%", "%25").replace("?", "%3F")


_DEFAULT_DSN = _url_of_file(SQLITE_DB_PATH)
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
# Waiting for the first open: importing the package must not open the database itself.
_first_open_callbacks: List[Callable[[], None]] = []

# Two threads making their first request at once must not build two engines or migrate twice.
_first_use = threading.RLock()

SQLITE_BUSY_TIMEOUT = 30  # seconds


_QUERY_PASSWORD = re.compile(r"([?&][^=&#]*pass[^=&#]*=)[^&#]*", re.IGNORECASE)


def _password_cut_at_an_at_sign(url) -> str:
    """The part of a password after an unescaped "@", which the URL parser takes for the start of the host."""
    return url.host.rpartition("@")[0] if url.host else ""


def masked_dsn(dsn: str) -> str:
    """The URL as it may be shown: with its password hidden, in the query string too."""
    try:
        url = make_url(dsn)
        if _password_cut_at_an_at_sign(url):
            url = url.set(password=url.password or "", host=url.host.rpartition("@")[2])
        shown = url.render_as_string(hide_password=True)
    except Exception:
        shown = re.sub(r"^((?:[^:/@]+://)?[^:/@]*:)(?!//)[^@]*@", r"\1***@", dsn)
    return _QUERY_PASSWORD.sub(r"\1***", shown)


def _database_source() -> str:
    return "KAVO_DSN" if _dsn != _DEFAULT_DSN else "the default location (KAVO_DSN is not set)"


def _refused_dsn(url, reason) -> str:
    """The URL or one of its query options is refused by SQLAlchemy or the driver, whose reason names neither."""
    options = sorted(url.query)
    named = " with its option{} {}".format("s" if len(options) > 1 else "", ", ".join(options)) if options else ""
    return "The results database {} of {} cannot be used{} ({}).".format(
        masked_dsn(_dsn), _database_source(), named, " ".join(str(reason).split())
    )


def _create_engine(url, **options) -> Engine:
    """SQLAlchemy's engine for the URL; the URL or a query option it refuses is named with the setting."""
    try:
        return create_engine(url, json_serializer=json_serializer, pool_reset_on_return=None, **options)
    except NoSuchModuleError:
        raise  # named by the caller, with the driver to install
    except ArgumentError as error:
        raise ArgumentError(_refused_dsn(url, error)) from None
    except ValueError as error:  # a query option of the wrong kind, such as timeout=abc
        raise ValueError(_refused_dsn(url, error)) from None


def _make_owner_only_folders(path: str) -> None:
    """Every folder made on the way is 0700, whatever the umask."""
    missing = []
    while path and not os.path.exists(path):
        missing.append(path)
        path = os.path.dirname(path)
    for folder in reversed(missing):
        try:
            os.mkdir(folder, 0o700)
        except FileExistsError:
            continue
        os.chmod(folder, 0o700)


def _followed_link(path: str) -> str:
    """The file a symbolic link at the database path leads to.

    A link or an existing file of another user is refused: a link planted in a shared folder
    would otherwise choose where the results are written, or which file they are read from.
    """
    if not os.path.islink(path):
        return path
    target = os.path.realpath(path)
    owners = [("symbolic link", os.lstat(path).st_uid)]
    if os.path.exists(target):
        owners.append(("file it leads to, {!r},".format(target), os.stat(target).st_uid))
    for what, owner in owners:
        if owner not in (os.geteuid(), 0):
            raise RuntimeError(
                "The results database {!r} of {} is a symbolic link, and the {} belongs to another user "
                "(uid {}): it is not followed. Point KAVO_DSN at a file of your own.".format(
                    path, _database_source(), what, owner
                )
            )
    return target


def _prepare_sqlite_file(url):
    """Make the default data directory (0700) and a new database file (0600), owner-only; returns
    the URL of the file itself where the path is a symbolic link."""
    if url.get_backend_name() != "sqlite" or url.database in (None, "", ":memory:") or url.query.get("uri"):
        return url
    if _dsn == _DEFAULT_DSN:
        _make_owner_only_folders(USER_DATA_DIR)
    path = _followed_link(url.database)
    try:
        fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
    except OSError as error:
        # An existing file is left as it is; a path SQLite cannot open is reported by SQLite, except one
        # too long for the system, which every later look at the path would report as a bare OSError,
        # and one in a missing folder, which SQLite reports as it reports a folder.
        if error.errno == errno.ENAMETOOLONG:
            raise _cannot_be_opened(path, error.strerror) from None
        if error.errno == errno.ENOENT:
            raise _cannot_be_opened(path, "its folder {!r} does not exist".format(os.path.dirname(path))) from None
    else:
        try:
            os.fchmod(fd, 0o600)
        finally:
            os.close(fd)
    return url.set(database=path)


def _cannot_be_written(path: str) -> bool:
    """The file or its folder is on a read-only medium, or nobody may write it."""
    folder = os.path.dirname(os.path.abspath(path))
    if os.statvfs(folder).f_flag & os.ST_RDONLY:
        return True
    for target in (folder, path):
        if not os.access(target, os.W_OK) or not os.stat(target).st_mode & 0o222:
            return True
    return False


def _warn_when_others_may_write(path: str) -> None:
    details = os.stat(path)
    if details.st_mode & (stat.S_IWGRP | stat.S_IWOTH) or details.st_uid != os.geteuid():
        log.warning(
            "The results database %r can be changed by other users (mode %s, owner uid %d): they can alter "
            "or remove stored results. Make it yours alone with chmod 600.",
            path,
            oct(stat.S_IMODE(details.st_mode)),
            details.st_uid,
        )


def _read_only_connection(path: str):
    """Opens the file read-only; cleanly closed (no write-ahead log beside it), nothing else can change
    it, so SQLite is told so and needs no lock files in the folder."""
    flags = "mode=ro" if os.path.exists(path + "-wal") else "mode=ro&immutable=1"
    return lambda: sqlite3.connect(
        "file:{}?{}".format(quote(os.path.abspath(path)), flags),
        uri=True,
        factory=fork_guard.GuardedConnection,
        check_same_thread=False,
        timeout=SQLITE_BUSY_TIMEOUT,
    )


def _cannot_be_opened(path: str, reason) -> RuntimeError:
    return RuntimeError(
        "The results database of {} cannot be opened as a SQLite file: {!r} ({})".format(
            _database_source(), path, reason
        )
    )


def _check_sqlite_opens(engine: Engine, url) -> None:
    """SQLite's own "unable to open database file" names neither the setting nor the path."""
    try:
        with engine.connect() as connection:
            connection.exec_driver_sql("PRAGMA schema_version")
    except DBAPIError as error:
        engine.dispose()
        raise _cannot_be_opened(url.database, error.orig) from error


# What may stand at the path instead of a file: SQLite takes a device, a pipe or a socket for a database
# until its first write fails, and says of a folder only that it is "unable to open" it.
_NOT_FILES = ((stat.S_ISDIR, "a folder"), (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
              (stat.S_ISFIFO, "a named pipe"), (stat.S_ISSOCK, "a socket"))


def _check_is_a_file(path: str) -> None:
    try:
        mode = os.stat(path).st_mode
    except OSError:  # missing, or out of reach: SQLite says which
        return
    kind = next((name for is_kind, name in _NOT_FILES if is_kind(mode)), None)
    if kind is not None:
        raise _cannot_be_opened(path, "{}, not a file".format(kind))


def _generate_shortuuid() -> str:
    """Generates a short uuid string"""
    return uuid()


def _use_write_ahead_log(dbapi_connection) -> None:
    """Readers and the one writer no longer block each other.

    Switching a new file to it needs the file alone for a moment, and SQLite reports a switch
    made by another process at that moment as "locked" at once instead of waiting for it.
    In the log a commit left unsynced cannot damage the file; the emptying of the log at the
    end of each call syncs all of them.
    """
    deadline = time.monotonic() + SQLITE_BUSY_TIMEOUT
    while True:
        try:
            mode = dbapi_connection.execute("PRAGMA journal_mode=WAL").fetchone()[0]
            break
        except sqlite3.OperationalError as error:
            if "locked" not in str(error) or time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    if mode == "wal":
        dbapi_connection.execute("PRAGMA synchronous=NORMAL")


def _sqlite_file(url) -> Optional[str]:
    """The path of the file a SQLite URL names; None for a database in memory or given as a URI."""
    if url.database in (None, "", ":memory:") or url.query.get("uri"):
        return None
    return url.database


def _in_memory_database_for_the_process(url):
    """The URL of an in-memory database that every connection of the process opens, shared by its threads,
    for every form of URL that names one.

    A connection to ":memory:" opens an empty database of its own, one for each thread's pooled
    connection, and one in a shared cache reports a table another thread writes as locked at once.
    A named database of SQLite's memdb file system is one for every connection that opens its name;
    unlike a shared cache, it takes the file locks that the busy timeout waits for. It lasts while
    one connection to it is open: one is kept for as long as the engine.
    """
    global _in_memory_keeper
    _in_memory_keeper = None
    if not _names_memory(url):
        return url
    driver_options = {key: value for key, value in url.query.items() if key not in _SQLITE_URI_OPTIONS}
    name = "file:/kavo-{}".format(uuid())
    _in_memory_keeper = _keep_in_memory(name)
    if _in_memory_keeper is None:
        driver_options.pop("uri", None)
        return url.set(database=_private_file_for_the_process(), query=driver_options)
    return url.set(database=name, query={**driver_options, "vfs": "memdb", "uri": "true"})


def _names_memory(url) -> bool:
    """Whether a SQLite URL names a database in memory, in any of the forms SQLite reads."""
    if url.database in (None, "", ":memory:"):
        return True
    if not (url.database.startswith("file:") and _uri_option(url)):
        return False
    return url.database == "file::memory:" or url.query.get("mode") == "memory" or url.query.get("vfs") == "memdb"


def _uri_option(url) -> Optional[bool]:
    """Whether the driver hands the name to SQLite as a URI; None for a value SQLAlchemy refuses, naming the option."""
    try:
        return asbool(url.query.get("uri", False))
    except ValueError:
        return None


def _keep_in_memory(name: str) -> Optional[sqlite3.Connection]:
    """A connection to the named memdb database, which keeps it in being; None where SQLite has no memdb
    (before 3.36)."""
    try:
        with fork_guard.working():
            return sqlite3.connect(name + "?vfs=memdb", uri=True, check_same_thread=False,
                                   factory=fork_guard.GuardedConnection)
    except sqlite3.OperationalError as error:
        if "no such vfs" not in str(error):
            raise
        return None


# Where SQLite has no memdb: the folder of the file that stands in for the in-memory database, and the
# process that made it, which removes it at its end.
_in_memory_folder: Optional[Tuple[str, int]] = None


def _private_file_for_the_process() -> str:
    """A new file in a folder of this process's user alone, one database for every thread as memdb's is,
    gone when the process ends."""
    global _in_memory_folder
    _remove_the_in_memory_folder()
    _in_memory_folder = (tempfile.mkdtemp(prefix="kavo-in-memory-"), os.getpid())
    return os.path.join(_in_memory_folder[0], "kavocore.db")


def _remove_the_in_memory_folder() -> None:
    global _in_memory_folder
    if _in_memory_folder is not None and _in_memory_folder[1] == os.getpid():  # not the parent's, from a child
        shutil.rmtree(_in_memory_folder[0], ignore_errors=True)
    _in_memory_folder = None


atexit.register(_remove_the_in_memory_folder)  # before the engine's closing, to run after it


def _warn_of_writes_to_a_forked_copy(engine: Engine) -> None:
    """A forked child has a copy of the parent's in-memory database: what it writes goes there, unseen by
    the parent and gone with the child."""
    told = {os.getpid()}  # the process that made the database writes to the database itself

    @event.listens_for(engine, "before_cursor_execute")
    def first_write_in_a_child(_connection, _cursor, statement, _parameters, _context, _executemany):
        if statement == BEGIN_WRITE and os.getpid() not in told:
            told.add(os.getpid())
            log.warning(
                "This process is a fork of the one whose results database %s of %s is in memory: what it stores "
                "goes into its own copy, which the first process does not see and which is gone when this process "
                "ends. To keep what forked processes store, point KAVO_DSN at a file.",
                _shown_dsn(), _database_source(),
            )


def _sqlite_engine(url) -> Engine:
    global _read_only, _opened_file
    url = _in_memory_database_for_the_process(url)
    in_memory = _in_memory_keeper is not None
    url = _prepare_sqlite_file(url)
    path = _sqlite_file(url)
    if path is not None:
        _check_is_a_file(path)
    read_only = path is not None and os.path.isfile(path) and _cannot_be_written(path)
    opened = None
    if path is not None:
        opened = OpenedFile(path, "The results database {} of {}".format(masked_dsn(_dsn), _database_source()))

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
        open_read_only = _read_only_connection(path)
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
        _warn_of_writes_to_a_forked_copy(engine)
    _name_the_database_in_errors(engine, path or str(url.database), _FILE_PROBLEMS)
    _check_sqlite_opens(engine, url)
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
        if problem is not None:
            raise RuntimeError(
                "The results database {!r} of {} {} ({}).".format(
                    name, _database_source(), problem, context.original_exception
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
            "The results database {} of {} could not be reached ({}).{}".format(
                masked_dsn(_dsn), _database_source(), reason, hint
            )
        )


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


def _server_engine(url) -> Engine:
    try:
        return _create_engine(url)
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


def _name_the_dsn_in_refused_options(engine: Engine, url) -> None:
    """The driver refuses a query option of the URL (an unknown name, a value of the wrong kind) only when
    it connects."""

    @event.listens_for(engine, "handle_error")
    def name_the_dsn(context):
        if context.connection is None and isinstance(context.sqlalchemy_exception, ProgrammingError):
            context.sqlalchemy_exception.args = (_refused_dsn(url, context.original_exception),)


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


def _empty_the_log(dbapi_connection) -> bool:
    """Copies what SQLite's write-ahead log holds into the database file itself and empties the log,
    without waiting for other connections: whether it could.

    Until then the results live in the "-wal" file beside the file only: a copy of the file alone
    lacks them, and whatever file stands at the path next would read them from there.
    """
    with fork_guard.working():
        waits = dbapi_connection.execute("PRAGMA busy_timeout").fetchone()[0]
        dbapi_connection.execute("PRAGMA busy_timeout=0")
        try:
            busy = dbapi_connection.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()[0]
        except sqlite3.OperationalError:
            busy = True  # another connection holds the file; what is committed is safe in the log
        finally:
            dbapi_connection.execute("PRAGMA busy_timeout={:d}".format(waits))
    return not busy


# Set when the log could not be emptied (a reader of another connection held an older state of the
# file): the process's next call, a read too, tries again.
_log_left_unemptied = False
# Whether a failure of the emptying other than a busy file was logged: each later call would repeat it.
_emptying_failure_logged = False


def _empty_the_log_through(dbapi_connection) -> None:
    global _log_left_unemptied
    try:
        _log_left_unemptied = not _empty_the_log(dbapi_connection)
    except Exception:
        _could_not_empty_the_log()


def _could_not_empty_the_log() -> None:
    """What was committed stands, in the log at least: nothing is raised. A failure other than a busy
    file (a damaged one) is logged once, as each later call would repeat it."""
    global _log_left_unemptied, _emptying_failure_logged
    _log_left_unemptied = True
    if not _emptying_failure_logged:
        _emptying_failure_logged = True
        log.warning("Could not copy the log of the results database into its file; each call tries again",
                    exc_info=True)


_CHANGES_SEEN = "kavo.changes-seen"


def _empty_the_log_after_writes(engine: Engine, opened: Optional[OpenedFile]) -> None:
    """A connection that committed a write outside kavo's calls (the caller's own commit) empties the log
    as it goes back to the pool; a write of a call of kavo is left for the end of the call, which empties
    the log once for all its writes.

    A file that has moved is left alone: the log at the path may be the new file's.
    """
    global _log_left_unemptied, _emptying_failure_logged
    _log_left_unemptied = _emptying_failure_logged = False

    @event.listens_for(engine, "checkin")
    def empty_the_log_after_a_write(dbapi_connection, connection_record):
        if connection_record.dbapi_connection is None or dbapi_connection.in_transaction:
            return  # closed as its file moved, or handed back in the middle of its work
        changes = dbapi_connection.total_changes
        if changes == connection_record.info.get(_CHANGES_SEEN, 0):
            return
        connection_record.info[_CHANGES_SEEN] = changes
        if left_to_the_end_of_the_call():
            return
        if opened is None or not opened.moved_away():
            _empty_the_log_through(dbapi_connection)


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


def checkpoint() -> None:
    """Empties the log into the database file, without waiting for other connections."""
    global _log_left_unemptied
    if _engine is None or _engine.dialect.name != "sqlite" or _read_only or _in_memory_keeper is not None:
        return
    if _opened_file is not None and _opened_file.moved_away():
        return  # the log beside the path may be the new file's now
    try:
        with _connection_of_the_thread() as dbapi_connection:
            if dbapi_connection.in_transaction:
                _log_left_unemptied = True  # the caller's own write under way: tried again after it
            else:
                _empty_the_log_through(dbapi_connection)
    except Exception:  # no connection to be had
        _could_not_empty_the_log()


def _empty_the_log_after_a_call(wrote: bool) -> None:
    if wrote or _log_left_unemptied:
        checkpoint()


after_each_call(_empty_the_log_after_a_call)


def _close_at_exit() -> None:
    if _engine is None:
        return
    if _Session is not None:
        _Session.remove()
    checkpoint()
    _engine.dispose()


def _is_blank_or_invisible(character: str) -> bool:
    # format characters such as the zero-width space and the byte order mark, and every space
    return character.isspace() or unicodedata.category(character) in ("Cf", "Zs")


def _first_and_past_last_visible(text: str):
    """Where the text begins and ends once blanks and invisible characters at either end are left out."""
    start, end = 0, len(text)
    while start < end and _is_blank_or_invisible(text[start]):
        start += 1
    while end > start and _is_blank_or_invisible(text[end - 1]):
        end -= 1
    return start, end


# The query options SQLAlchemy hands to the SQLite driver, and those SQLite itself reads from a file URI.
_SQLITE_DRIVER_OPTIONS = ("cached_statements", "check_same_thread", "detect_types", "isolation_level", "timeout", "uri")
_SQLITE_URI_OPTIONS = ("cache", "immutable", "mode", "modeof", "nolock", "psow", "vfs")


def _check_sqlite_options(url) -> None:
    """A query option nothing acts on is dropped without a word: a "?" in the file's name would cut the
    name there, and mode=ro without uri=true would open the file for writing. With uri=true, SQLite
    reads its own options only from a name that begins with "file:", and takes them elsewhere for a
    part of the file's name."""
    if url.username or url.password or url.host or url.port:
        return  # refused by SQLAlchemy, as not a SQLite URL
    uri = _uri_option(url)
    if uri is None:
        return
    in_memory = _names_memory(url)
    # cache=shared is how SQLite's documents share a database in memory; it is the process's shared one here
    taken = _SQLITE_DRIVER_OPTIONS + (_SQLITE_URI_OPTIONS if uri else ("cache",) if in_memory else ())
    # read from the text: the URL parser leaves out an option without a value
    options = [option for option in _dsn.partition("?")[2].split("&") if option]
    refused = [option for option in options if unquote_plus(option.partition("=")[0]) not in taken]
    if refused:
        hint = " A \"?\" in the file's name is written %3F." if any("=" not in option for option in refused) else ""
        raise ArgumentError(_refused_options(
            [unquote_plus(option.partition("=")[0]) for option in refused],
            ", which the SQLite driver does not act on. It takes {}, and with uri=true the SQLite options {}.{}".format(
                ", ".join(_SQLITE_DRIVER_OPTIONS), ", ".join(_SQLITE_URI_OPTIONS), hint)))
    if _converts_declared_types(url):
        raise ArgumentError(_refused_options(
            ["detect_types"], ": the SQLite driver would turn the dates kavo stores into its own before kavo reads "
            "them, and every read would fail. Leave the option out."))
    uri_options = sorted(set(url.query) & set(_SQLITE_URI_OPTIONS))
    if uri_options and not in_memory and not url.database.startswith("file:"):
        raise ArgumentError(_refused_options(
            uri_options, ": SQLite reads {} only from a name that begins with file:, as in {}.".format(
                "them" if len(uri_options) > 1 else "it", re.sub("^([^:]*:///)", r"\1file:", _shown_dsn()))))


def _shown_dsn() -> str:
    """The URL as written, a password in its options hidden."""
    return _QUERY_PASSWORD.sub(r"\1***", _dsn)


def _refused_options(names, reason) -> str:
    return "The results database {} of {} cannot be used with its option{} {}{}".format(
        _shown_dsn(), _database_source(), "s" if len(names) > 1 else "", ", ".join(names), reason)


def _converts_declared_types(url) -> bool:
    try:
        return bool(int(url.query.get("detect_types", 0)) & sqlite3.PARSE_DECLTYPES)
    except (TypeError, ValueError):
        return False  # refused by SQLAlchemy, naming the option


def get_engine() -> Engine:
    global _engine
    with _first_use:
        if _engine:
            return _engine
        start, end = _first_and_past_last_visible(_dsn)
        if (start, end) != (0, len(_dsn)):
            # shown as written: the URL's own form would encode a line end
            blank = "a blank" if (_dsn[:start] + _dsn[end:]).isspace() else "an invisible character"
            raise ArgumentError(
                "KAVO_DSN {!r} begins or ends with {}, which would be taken as part of the database's name "
                "or address: set KAVO_DSN without it.".format(
                    _dsn[:start] + masked_dsn(_dsn[start:end]) + _dsn[end:], blank)
            )
        try:
            url = make_url(_dsn)
        except (ArgumentError, ValueError):
            # The parser's own message may show the DSN as given, password and all.
            raise ArgumentError("Could not parse SQLAlchemy URL from KAVO_DSN {!r}".format(masked_dsn(_dsn))) from None
        if _dsn.startswith("sqlite:"):
            _check_sqlite_options(url)
            engine = _sqlite_engine(url)
        else:
            # Other drivers have no per-connection function registry; ids come from the records.
            engine = _server_engine(url)
            _name_the_unreachable_server_in_errors(engine, url)
            _name_the_dsn_in_refused_options(engine, url)
            _name_the_database_in_errors(engine, masked_dsn(_dsn), _SERVER_PROBLEMS)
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
    if _log_left_unemptied and not inside_a_kavo_call():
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


def _forget_parent_connections() -> None:
    """In a forked child: open new connections instead of using the parent's.

    The parent's connections and its pool are kept, never used, never closed: closing them
    here would close the parent's files, and returning them would take the pool's lock.
    """
    global _first_use
    # A thread of the parent may have held it at the fork; that thread does not exist here.
    _first_use = threading.RLock()
    _kept_from_the_parent.extend(_checked_out)
    if _Session is not None:
        # The session of the forking thread may hold one of the parent's connections.
        _Session.registry.clear()
    if _engine is not None:
        _kept_from_the_parent.append(_engine.pool)
        _engine.dispose(close=False)
    _resume_collection()


os.register_at_fork(before=_pause_collection, after_in_parent=_resume_collection,
                    after_in_child=_forget_parent_connections)
atexit.register(_close_at_exit)
