"""The SQLite file of the results database: its preparation and checks, its write-ahead log and the emptying
of the log, and the database in memory that stands for a file."""
import errno
import logging
import os
import resource
import shutil
import sqlite3
import stat
import tempfile
import time
from typing import Optional, Tuple
from urllib.parse import quote, unquote

from sqlalchemy import event
from sqlalchemy.engine import Engine
from sqlalchemy.exc import DBAPIError
from shortuuid import uuid

from kavo.db.models import fork_guard
from kavo.db.models.dsn import (
    USER_DATA_DIR, _DEFAULT_DSN, _SQLITE_URI_OPTIONS, _database_source, _names_memory, _shown_dsn, _uri_option,
)
from kavo.db.models.opened_file import OpenedFile
from kavo.db.writing import BEGIN_WRITE, left_to_the_end_of_the_call

log = logging.getLogger(__name__)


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


def _followed_link(path: str, dsn: str) -> str:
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
                    path, _database_source(dsn), what, owner
                )
            )
    return target


def _path_of_a_file_uri(url) -> Optional[str]:
    """The path of the file a SQLite file URI names; None where SQLite is not to make it (mode=ro, mode=rw)."""
    if url.query.get("mode", "rwc") != "rwc":
        return None
    name = unquote(url.database[len("file:"):])
    return "/" + name.lstrip("/") if name.startswith("//") else name


def _prepare_sqlite_file(url, dsn: str):
    """Make the default data directory (0700) and a new database file (0600), owner-only, whatever the URL's
    options; returns the URL of the file itself where a path (not a file URI) is a symbolic link."""
    if url.get_backend_name() != "sqlite" or url.database in (None, "", ":memory:"):
        return url
    as_uri = _uri_option(url) and url.database.startswith("file:")
    if dsn == _DEFAULT_DSN:
        try:
            _make_owner_only_folders(USER_DATA_DIR)
        except OSError as error:  # no home, or one that cannot be written: a service account, a container user
            raise _no_writable_default_folder("cannot be made ({}: {!r})".format(
                error.strerror, error.filename), error) from None
    path = _path_of_a_file_uri(url) if as_uri else url.database
    if path is None:
        return url
    path = _followed_link(path, dsn)
    try:
        fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
    except OSError as error:
        # An existing file is left as it is; a path SQLite cannot open is reported by SQLite, except one
        # too long for the system, which every later look at the path would report as a bare OSError,
        # and one in a missing folder, which SQLite reports as it reports a folder.
        if error.errno == errno.ENAMETOOLONG:
            raise _cannot_be_opened(path, error.strerror, dsn) from None
        if error.errno == errno.ENOENT:
            unexpanded = ": a \"~\" is not expanded, write the full path" if path.startswith("~") else ""
            raise _cannot_be_opened(path, "its folder {!r} does not exist{}".format(
                os.path.dirname(path), unexpanded), dsn) from None
        if error.errno in (errno.EACCES, errno.EPERM, errno.EROFS) and not os.path.lexists(path):
            if dsn == _DEFAULT_DSN:
                raise _no_writable_default_folder("cannot be written: " + error.strerror, error) from None
            raise _cannot_be_opened(path, "its folder {!r} cannot be written: {}. Point KAVO_DSN at a file in a "
                                    "folder you may write".format(os.path.dirname(path) or ".", error.strerror),
                                    dsn) from None
    else:
        try:
            os.fchmod(fd, 0o600)
        finally:
            os.close(fd)
    return url if as_uri else url.set(database=path)


def _cannot_be_written(path: str) -> bool:
    """The file or its folder is on a read-only medium, or nobody may write it."""
    folder = os.path.dirname(os.path.abspath(path))
    if os.statvfs(folder).f_flag & os.ST_RDONLY:
        return True
    for target in (folder, path):
        if not os.access(target, os.W_OK) or not os.stat(target).st_mode & 0o222:
            return True
    return False


# The most SQLite writes to a file at once: a page of the largest size, with its header in the log.
_LARGEST_WRITE = 65536 + 24  # bytes


def _file_size_limit_reached(path: str) -> Optional[int]:
    """The process's file-size limit (ulimit -f), where the file or its log or journal has grown to within one
    write of it; None otherwise."""
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
    if limit == resource.RLIM_INFINITY:
        return None
    for name in (path, path + "-wal", path + "-journal"):
        try:
            if os.path.getsize(name) > limit - _LARGEST_WRITE:
                return limit
        except OSError:  # not there
            continue
    return None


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


def _read_only_connection(path: str, busy_timeout: float):
    """Opens the file read-only; cleanly closed (no write-ahead log beside it), nothing else can change
    it, so SQLite is told so and needs no lock files in the folder."""
    flags = "mode=ro" if os.path.exists(path + "-wal") else "mode=ro&immutable=1"
    return lambda: sqlite3.connect(
        "file:{}?{}".format(quote(os.path.abspath(path)), flags),
        uri=True,
        factory=fork_guard.GuardedConnection,
        check_same_thread=False,
        timeout=busy_timeout,
    )


def _no_writable_default_folder(problem: str, cause: OSError) -> OSError:
    """An OSError, as the failed write was, a PermissionError where it was one."""
    kind = PermissionError if isinstance(cause, PermissionError) else OSError
    return kind(
        "KAVO_DSN is not set, so the results database would be the file {!r}, but its folder {!r} {}. Set "
        "KAVO_DSN to a database you may write (for example sqlite:////srv/kavo/kavocore.db), or XDG_DATA_HOME "
        "to a folder you may write, kavo keeping its data in a folder \"kavo\" there.".format(
            os.path.join(USER_DATA_DIR, "kavocore.db"), USER_DATA_DIR, problem)
    )


def _cannot_be_opened(path: str, reason, dsn: str) -> RuntimeError:
    return RuntimeError(
        "The results database of {} cannot be opened as a SQLite file: {!r} ({})".format(
            _database_source(dsn), path, reason
        )
    )


def _check_sqlite_opens(engine: Engine, url, dsn: str) -> None:
    """SQLite's own "unable to open database file" names neither the setting nor the path."""
    try:
        with engine.connect() as connection:
            connection.exec_driver_sql("PRAGMA schema_version")
    except DBAPIError as error:
        engine.dispose()
        raise _cannot_be_opened(url.database, error.orig, dsn) from error


# What may stand at the path instead of a file: SQLite takes a device, a pipe or a socket for a database
# until its first write fails, and says of a folder only that it is "unable to open" it.
_NOT_FILES = ((stat.S_ISDIR, "a folder"), (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
              (stat.S_ISFIFO, "a named pipe"), (stat.S_ISSOCK, "a socket"))


def _check_is_a_file(path: str, dsn: str) -> None:
    try:
        mode = os.stat(path).st_mode
    except OSError:  # missing, or out of reach: SQLite says which
        return
    kind = next((name for is_kind, name in _NOT_FILES if is_kind(mode)), None)
    if kind is not None:
        raise _cannot_be_opened(path, "{}, not a file".format(kind), dsn)


def _use_write_ahead_log(dbapi_connection, busy_timeout: float) -> None:
    """Readers and the one writer no longer block each other.

    Switching a new file to it needs the file alone for a moment, and SQLite reports a switch
    made by another process at that moment as "locked" at once instead of waiting for it.
    In the log a commit left unsynced cannot damage the file; the emptying of the log at the
    end of each call syncs all of them. SQLite's own emptying after a large commit is left out:
    it would run with the settings of a commit that syncs nothing.
    """
    deadline = time.monotonic() + busy_timeout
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
        dbapi_connection.execute("PRAGMA wal_autocheckpoint=0")


def _sqlite_file(url) -> Optional[str]:
    """The path of the file a SQLite URL names; None for a database in memory or given as a URI."""
    if url.database in (None, "", ":memory:") or url.query.get("uri"):
        return None
    return url.database


def _in_memory_database_for_the_process(url) -> Tuple[object, Optional[sqlite3.Connection]]:
    """The URL of an in-memory database that every connection of the process opens, shared by its threads,
    for every form of URL that names one, and the connection that keeps it in being.

    A connection to ":memory:" opens an empty database of its own, one for each thread's pooled
    connection, and one in a shared cache reports a table another thread writes as locked at once.
    A named database of SQLite's memdb file system is one for every connection that opens its name;
    unlike a shared cache, it takes the file locks that the busy timeout waits for. It lasts while
    one connection to it is open: one is kept for as long as the engine. Where SQLite has no memdb,
    a file stands in for it and nothing is kept.
    """
    if not _names_memory(url):
        return url, None
    driver_options = {key: value for key, value in url.query.items() if key not in _SQLITE_URI_OPTIONS}
    name = "file:/kavo-{}".format(uuid())
    keeper = _keep_in_memory(name)
    if keeper is None:
        driver_options.pop("uri", None)
        return url.set(database=_private_file_for_the_process(), query=driver_options), None
    return url.set(database=name, query={**driver_options, "vfs": "memdb", "uri": "true"}), keeper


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


# Run at the interpreter's exit through kavo.db.opening, which registered it as the package was imported, before
# the engine's closing: it runs after it.
def _remove_the_in_memory_folder() -> None:
    global _in_memory_folder
    if _in_memory_folder is not None and _in_memory_folder[1] == os.getpid():  # not the parent's, from a child
        shutil.rmtree(_in_memory_folder[0], ignore_errors=True)
    _in_memory_folder = None


def _warn_of_writes_to_a_forked_copy(engine: Engine, dsn: str) -> None:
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
                _shown_dsn(dsn), _database_source(dsn),
            )


def _empty_the_log(dbapi_connection) -> Tuple[bool, bool]:
    """Copies what SQLite's write-ahead log holds into the database file itself and empties the log,
    without waiting for other connections: whether it could, and whether every commit in the log is
    on disk now (all of it copied into the file: the copy syncs the log before it and the file after it).

    Until then the results live in the "-wal" file beside the file only: a copy of the file alone
    lacks them, and whatever file stands at the path next would read them from there.
    """
    with fork_guard.working():
        waits = dbapi_connection.execute("PRAGMA busy_timeout").fetchone()[0]
        dbapi_connection.execute("PRAGMA busy_timeout=0")
        try:
            busy, in_the_log, copied = dbapi_connection.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
        except sqlite3.OperationalError:
            busy, in_the_log, copied = True, 1, 0  # another connection is emptying it or holds the file
        finally:
            dbapi_connection.execute("PRAGMA busy_timeout={:d}".format(waits))
    return not busy, copied >= in_the_log


def _log_of(dbapi_connection) -> Optional[str]:
    """The path of the connection's write-ahead log; None for a database in memory."""
    database = dbapi_connection.execute("PRAGMA database_list").fetchone()[2]
    return database + "-wal" if database else None


def _sync_the_log(dbapi_connection) -> None:
    """Puts the commits in the log on disk, where the emptying that would have could not run."""
    path = _log_of(dbapi_connection)
    try:
        descriptor = os.open(path, os.O_RDONLY) if path else None
    except FileNotFoundError:
        return  # emptied and removed meanwhile, by the last connection's closing
    if descriptor is not None:
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)


# Set when a call's emptying of the log could not run to its end (a reader of another connection held an
# older state of the file): the process's next call, a read too, tries once more.
_log_left_unemptied = False
# Whether a failure of the emptying other than a busy file was logged: each later call would repeat it.
_emptying_failure_logged = False


def _the_log_is_left_unemptied() -> bool:
    return _log_left_unemptied


def _empty_the_log_through(dbapi_connection, wrote: bool) -> None:
    """Empties the log after a call; where it cannot, a call that ``wrote`` syncs the log itself, and leaves
    the emptying to the process's next call. A call that only retried it leaves it to the next write."""
    global _log_left_unemptied
    emptied = synced = False
    if not dbapi_connection.in_transaction:  # else the caller's own write under way, emptied after it
        try:
            emptied, synced = _empty_the_log(dbapi_connection)
        except Exception:
            _could_not_empty_the_log()
    _log_left_unemptied = wrote and not emptied
    if wrote and not synced:
        _sync_the_log(dbapi_connection)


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
# In a connection's info: the path of its log.
_LOG = "kavo.log"
# In a connection's info while its write transaction commits into an empty log without a sync.
_UNSYNCED = "kavo.unsynced-commit"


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
        _sync_commits(connection_record, True)  # as SQLite's own emptying at the last close needs
        changes = dbapi_connection.total_changes
        if changes == connection_record.info.get(_CHANGES_SEEN, 0):
            return
        connection_record.info[_CHANGES_SEEN] = changes
        if left_to_the_end_of_the_call():
            return
        if opened is None or not opened.moved_away():
            _empty_the_log_through(dbapi_connection, wrote=True)

    @event.listens_for(engine, "before_cursor_execute")
    def commit_into_an_empty_log_unsynced(connection, _cursor, statement, _parameters, _context, _executemany):
        """The first commit into an empty log syncs the log's header, which guards a log reused in place;
        an empty one is written anew, and its emptying syncs it before copying anything into the file: a
        commit left unsynced there can be lost to a power cut before the emptying, never damage the file.
        A call returns with its commits synced all the same: the emptying at its end, or the call itself
        where the emptying cannot run, syncs them."""
        if statement == BEGIN_WRITE:
            _sync_commits(connection.connection, not _is_empty(_log_of_the(connection.connection)))

    @event.listens_for(engine, "after_cursor_execute")
    def sync_into_a_log_written_meanwhile(connection, _cursor, statement, _parameters, _context, _executemany):
        # SQLite takes a change of the setting only outside a transaction
        record = connection.connection
        if statement == BEGIN_WRITE and record.info.get(_UNSYNCED) and not _is_empty(_log_of_the(record)):
            record.dbapi_connection.rollback()
            _sync_commits(record, True)
            record.dbapi_connection.execute(BEGIN_WRITE)


def _log_of_the(connection_record) -> Optional[str]:
    if _LOG not in connection_record.info:
        connection_record.info[_LOG] = _log_of(connection_record.dbapi_connection)
    return connection_record.info[_LOG]


def _sync_commits(connection_record, synced: bool) -> None:
    if connection_record.info.get(_UNSYNCED, False) == synced:
        connection_record.dbapi_connection.execute("PRAGMA synchronous={}".format("NORMAL" if synced else "OFF"))
        connection_record.info[_UNSYNCED] = not synced


def _is_empty(path: Optional[str]) -> bool:
    """Whether the log is known to hold nothing: not for a database in memory, which has none."""
    if path is None:
        return False
    try:
        return os.stat(path).st_size == 0
    except FileNotFoundError:
        return True
