import logging
import multiprocessing
import os
import socket
import sqlite3
import stat
import threading

import pytest
import sqlalchemy
from sqlalchemy import text
from sqlalchemy.exc import ArgumentError, NoSuchModuleError, OperationalError, ProgrammingError

import database_workers as workers
import kavo.db.events as events
import kavo.db.models.session as session_module
import kavo.db.models.sqlite_file as sqlite_file_module
import kavo.projects
from kavo.db.events import Events
from kavo.db.models import (
    Config, Project, ScanStatus, Snapshot, User, fork_guard, get_engine, get_session, get_session_factory,
)
from kavo.db.models.session import close_session, masked_dsn

from database_helpers import (
    BASE_DSN, ON_POSTGRES, alone, point_session_module_at, printed_by_a_forked_child, run_python_child, sqlite_only,
)


def test_one_engine_one_registry_one_migration(fresh_db, monkeypatch):
    runs = []
    real = session_module.migrate
    monkeypatch.setattr(session_module, "migrate", lambda engine, factory: runs.append(engine) or real(engine, factory))
    first = get_session()
    assert get_session() is first is get_session_factory()
    assert get_engine() is get_engine() is runs[0]
    assert len(runs) == 1


def test_failed_migration_runs_again(fresh_db, monkeypatch):
    real = session_module.migrate

    def fail_once(engine, factory):
        monkeypatch.setattr(session_module, "migrate", real)
        raise OperationalError("migrate", {}, Exception("disk I/O error"))

    monkeypatch.setattr(session_module, "migrate", fail_once)
    with pytest.raises(OperationalError):
        get_session()
    assert Config.get(get_session(), Config.UUID)


@pytest.mark.parametrize(
    "dsn, refusal, message",
    [
        ("", ArgumentError, "Could not parse SQLAlchemy URL from KAVO_DSN ''"),
        ("bob:s3cret@host", ArgumentError, "Could not parse SQLAlchemy URL from KAVO_DSN 'bob:***@host'"),
        ("postgresql://bob:s3cret@host:notaport/db", ArgumentError, "Could not parse SQLAlchemy URL from KAVO_DSN"),
        ("postgresql://bob@h:x/db?password=s3cret", ArgumentError, "Could not parse SQLAlchemy URL from KAVO_DSN"),
        ("sqlite:///{tmp}/trail.db ", ArgumentError, "KAVO_DSN 'sqlite:///{tmp}/trail.db ' begins or ends with a blank"),
        ("sqlite:///{tmp}/line.db\r\n", ArgumentError, "KAVO_DSN 'sqlite:///{tmp}/line.db\\r\\n' begins or ends with a blank"),
        (" postgresql+psycopg://bob:s3cret@127.0.0.1/db", ArgumentError,
         "KAVO_DSN ' postgresql+psycopg://bob:***@127.0.0.1/db' begins or ends with a blank"),
        ("sqlite://bob:s3cret@host/{tmp}/kavo.db", ArgumentError,
         "The results database sqlite://bob:***@host/{tmp}/kavo.db of KAVO_DSN cannot be used (Invalid SQLite URL: "),
        ("sqlite:///{tmp}/x.db?timeout=abc", ValueError, "The results database sqlite:///{tmp}/x.db?timeout=abc of "
         "KAVO_DSN cannot be used with its option timeout (could not convert string to float: 'abc')."),
        ("{tmp}/x.db", ArgumentError, "Could not parse SQLAlchemy URL from KAVO_DSN '{tmp}/x.db': for a SQLite file "
         "write sqlite:///{tmp}/x.db"),
        ("sqlite:///~/x.db", RuntimeError, "The results database of KAVO_DSN cannot be opened as a SQLite file: "
         "'~/x.db' (its folder '~' does not exist: a \"~\" is not expanded, write the full path)"),
        ("sqlite:///{tmp}/k.db\u200b", ArgumentError, "KAVO_DSN 'sqlite:///{tmp}/k.db\\u200b' begins or ends with an "
         "invisible character, which would be taken as part of the database's name or address"),
        ("\ufeffsqlite:///{tmp}/k.db", ArgumentError, "KAVO_DSN '\\ufeffsqlite:///{tmp}/k.db' begins or ends with an "
         "invisible character"),
        ("sqlite:///{tmp}/with?q.db", ArgumentError, "The results database sqlite:///{tmp}/with?q.db of KAVO_DSN cannot "
         "be used with its option q.db, which the SQLite driver does not act on. It takes cached_statements, "
         "check_same_thread, detect_types, isolation_level, timeout, uri, and with uri=true the SQLite options cache, "
         "immutable, mode, modeof, nolock, psow, vfs. A \"?\" in the file's name is written %3F."),
        ("sqlite:///{tmp}/x.db?mode=ro", ArgumentError, "The results database sqlite:///{tmp}/x.db?mode=ro of KAVO_DSN "
         "cannot be used with its option mode, which the SQLite driver does not act on."),
        ("sqlite:///file:{tmp}/x.db?uri=true&mode=ro&nosuch=1&password=s3cret", ArgumentError, "The results database "
         "sqlite:///file:{tmp}/x.db?uri=true&mode=ro&nosuch=1&password=*** of KAVO_DSN cannot be used with its options "
         "nosuch, password, which the SQLite driver does not act on."),
        # SQLite would take the options for part of the file's name
        ("sqlite:///{tmp}/x.db?mode=ro&uri=true", ArgumentError, "The results database sqlite:///{tmp}/x.db?mode=ro&uri=true "
         "of KAVO_DSN cannot be used with its option mode: SQLite reads it only from a name that begins with file:, as "
         "in sqlite:///file:{tmp}/x.db?mode=ro&uri=true."),
        ("sqlite:///{tmp}/x.db?uri=true&vfs=unix-none&cache=private", ArgumentError, "The results database "
         "sqlite:///{tmp}/x.db?uri=true&vfs=unix-none&cache=private of KAVO_DSN cannot be used with its options cache, "
         "vfs: SQLite reads them only from a name that begins with file:, as in "
         "sqlite:///file:{tmp}/x.db?uri=true&vfs=unix-none&cache=private."),
        ("sqlite:///{tmp}/x.db?detect_types=1", ArgumentError, "The results database sqlite:///{tmp}/x.db?detect_types=1 "
         "of KAVO_DSN cannot be used with its option detect_types: the SQLite driver would turn the dates kavo stores "
         "into its own before kavo reads them, and every read would fail. Leave the option out."),
    ],
)
def test_unusable_dsn_fails_every_time_without_showing_password(tmp_path, dsn, refusal, message):
    for refused in refusals_of_two_calls(dsn.format(tmp=tmp_path), refusal):
        assert str(refused).startswith(message.format(tmp=tmp_path))
        assert "s3cret" not in str(refused) and refused.__cause__ is None
    if "{tmp}/x.db" in dsn:
        assert list(tmp_path.iterdir()) == []  # refused before anything is written


@sqlite_only
@pytest.mark.parametrize("dsn", [
    "sqlite:///file:{tmp}/x.db?uri=true&mode=rwc&cache=private",  # the form the refusals above name
    "sqlite:///file://{tmp}/x.db?uri=true",
    "sqlite:///{tmp}/x.db?uri=false",
])
def test_sqlite_options_of_a_file_name_are_read_and_the_file_is_the_owners_alone(tmp_path, dsn):
    saved = session_module._dsn
    point_session_module_at(dsn.format(tmp=tmp_path))
    try:
        kavo.projects.open("kept")
        assert [project.name for project in kavo.projects.get_all_projects()] == ["kept"]
        modes = {name: stat.S_IMODE(os.stat(tmp_path / name).st_mode) for name in os.listdir(tmp_path)}
    finally:
        point_session_module_at(saved)
    assert [name for name in os.listdir(tmp_path) if not name.startswith("x.db-")] == ["x.db"]
    assert set(modes.values()) == {0o600}


@sqlite_only
@pytest.mark.parametrize("mode", ["ro", "rw"])
def test_a_uri_that_may_not_make_its_file_makes_none(tmp_path, mode):
    dsn = "sqlite:///file:{}/x.db?uri=true&mode={}".format(tmp_path, mode)
    for refused in refusals_of_two_calls(dsn, RuntimeError):
        assert str(refused) == "The results database of KAVO_DSN cannot be opened as a SQLite file: 'file:{}/x.db' " \
                               "(unable to open database file)".format(tmp_path)
    assert os.listdir(tmp_path) == []


def refusals_of_two_calls(dsn, refusal):
    """What two sessions asked for under ``dsn`` raise, each a ``refusal`` that leaves no engine behind."""
    saved = session_module._dsn
    point_session_module_at(dsn)
    try:
        refused = []
        for _ in range(2):
            with pytest.raises(refusal) as raised:
                get_session()
            assert session_module._engine is None
            refused.append(raised.value)
        return refused
    finally:
        point_session_module_at(saved)


@pytest.mark.parametrize(
    "dsn, refusal, named, advice",
    [
        ("postgres://bob:s3cret@host/db", NoSuchModuleError, "kind 'postgres'",
         "The old name postgres:// is not read: write postgresql+psycopg:// instead."),
        ("postgresql+pg8000://bob:s3cret@host/db", ModuleNotFoundError, "the driver 'pg8000'", "postgresql+psycopg://"),
        ("mysql://bob:s3cret@host/db", ModuleNotFoundError, "the driver 'mysqldb'", "postgresql+psycopg://"),
        ("nosuchdb://bob:s3cret@host/db", NoSuchModuleError, "the database kind 'nosuchdb'", "postgresql+psycopg://"),
    ],
)
def test_a_dsn_whose_driver_is_missing_names_it_and_the_way_out(dsn, refusal, named, advice):
    for refused in refusals_of_two_calls(dsn, refusal):
        message = str(refused)
        assert message.startswith("The results database {} of KAVO_DSN ".format(masked_dsn(dsn)))
        assert named in message and advice in message and "s3cret" not in message


@pytest.mark.parametrize(
    "dsn, shown",
    [
        ("postgresql+psycopg://bob:s3cret@localhost:5432/kavo", "postgresql+psycopg://bob:***@localhost:5432/kavo"),
        ("sqlite:////tmp/kavocore.db", "sqlite:////tmp/kavocore.db"),
        ("postgresql://bob:s3cret@host:notaport/db", "postgresql://bob:***@host:notaport/db"),
        ("postgresql://bob@host:notaport/db?sslmode=require&password=s3cret", "postgresql://bob@host:notaport/db?sslmode=require&password=***"),
        ("postgresql://bob@host/db?password=s3cret&sslmode=require", "postgresql://bob@host/db?password=***&sslmode=require"),
        ("postgresql+psycopg://bob:s3c@r3t@localhost:5432/kavo", "postgresql+psycopg://bob:***@localhost:5432/kavo"),
    ],
)
def test_masked_dsn(dsn, shown):
    assert masked_dsn(dsn) == shown


def test_a_password_holding_an_unescaped_at_sign_is_hidden_in_connection_errors(monkeypatch):
    def unresolvable(host, *_args, **_kwargs):
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")

    # The driver resolves the host itself: nothing leaves this machine.
    monkeypatch.setattr(socket, "getaddrinfo", unresolvable)
    saved = session_module._dsn
    point_session_module_at("postgresql+psycopg://bob:s3c@r3t@127.0.0.1:5432/kavo")
    try:
        with pytest.raises(RuntimeError) as raised:
            get_session()
    finally:
        point_session_module_at(saved)
    message, cause = str(raised.value), str(raised.value.__cause__)
    assert "r3t" not in message + cause and "s3c" not in message + cause
    assert message.startswith("The results database postgresql+psycopg://bob:***@127.0.0.1:5432/kavo of KAVO_DSN "
                              "could not be reached (") and "failed to resolve host '***@127.0.0.1'" in message


def _closed_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


UNKNOWN_HOST = "kavo-results.invalid"


REACHED = (RuntimeError, "could not be reached")


@pytest.mark.parametrize(
    "where, refusal, reason",
    [
        ("a refused port", REACHED, "Connection refused"),
        ("an unknown host", REACHED, f"failed to resolve host '{UNKNOWN_HOST}'"),
        pytest.param("an unknown database", REACHED, 'database "kavo_no_such_database" does not exist',
                     marks=pytest.mark.skipif(not ON_POSTGRES, reason="needs a PostgreSQL server")),
        ("an option of the wrong kind", (ProgrammingError, "cannot be used with its option connect_timeout"),
         "bad value for connect_timeout: 'abc'"),
        ("an unknown option", (ProgrammingError, "cannot be used with its options nosuchoption, sslmode"),
         'invalid connection option "nosuchoption"'),
    ],
)
def test_a_server_that_cannot_be_reached_or_used_is_named_with_the_drivers_reason(monkeypatch, where, refusal, reason):
    real_getaddrinfo = socket.getaddrinfo

    def resolved_here_only(host, *args, **kwargs):
        # a name under .invalid resolves nowhere: it is not asked of any resolver
        if str(host).endswith(".invalid"):
            raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")
        return real_getaddrinfo(host, *args, **kwargs)

    monkeypatch.setattr(socket, "getaddrinfo", resolved_here_only)
    dsn = {
        "a refused port": f"postgresql+psycopg://bob:s3cret@127.0.0.1:{_closed_port()}/kavo",
        "an unknown host": f"postgresql+psycopg://bob:s3cret@{UNKNOWN_HOST}:5432/kavo",
        "an unknown database": BASE_DSN.rsplit("/", 1)[0] + "/kavo_no_such_database",
        "an option of the wrong kind": f"postgresql+psycopg://bob:s3cret@127.0.0.1:{_closed_port()}/kavo?connect_timeout=abc",
        "an unknown option": f"postgresql+psycopg://bob:s3cret@127.0.0.1:{_closed_port()}/kavo?sslmode=disable&nosuchoption=1",
    }[where]
    kind, refused = refusal
    saved = session_module._dsn
    point_session_module_at(dsn)
    try:
        with pytest.raises(kind) as raised:
            get_session()
    finally:
        point_session_module_at(saved)
    message = str(raised.value).splitlines()[0]  # SQLAlchemy's errors add a line of their own
    assert message.startswith(f"The results database {masked_dsn(dsn)} of KAVO_DSN {refused} (")
    assert reason in message and "s3cret" not in message and message.endswith(").")


@pytest.fixture
def silent_port():
    """A port on 127.0.0.1 that accepts every connection and never answers; the connections close with the test."""
    listener = socket.create_server(("127.0.0.1", 0))
    held = []

    def accept():
        while True:
            try:
                held.append(listener.accept()[0])
            except OSError:  # closed
                return

    accepting = threading.Thread(target=accept, daemon=True)
    accepting.start()
    yield listener.getsockname()[1]
    listener.shutdown(socket.SHUT_RDWR)
    listener.close()
    for connection in held:
        connection.close()
    accepting.join(workers.WAIT)


# What the driver is given to wait, and a wait short enough for the test that it then gets instead.
SHORT_CONNECT_TIMEOUT = 2  # seconds, the least the driver waits


@pytest.mark.parametrize("query, given", [("", session_module.SERVER_CONNECT_TIMEOUT), ("?connect_timeout=2", "2")],
                         ids=["bounded by kavo", "the URL's own bound"])
def test_a_server_that_accepts_and_never_answers_is_given_up_and_named_with_its_port(silent_port, query, given):
    dsn = f"postgresql+psycopg://bob@127.0.0.1:{silent_port}/kavo{query}"
    saved = session_module._dsn
    point_session_module_at(dsn)
    waits, outcome = [], []

    def record_the_wait(_dialect, _record, _cargs, cparams):
        waits.append(cparams.get("connect_timeout"))
        cparams["connect_timeout"] = SHORT_CONNECT_TIMEOUT

    def open_the_database():
        try:
            get_session()
        except Exception as error:
            outcome.append(error)

    try:
        sqlalchemy.event.listen(get_engine(), "do_connect", record_the_wait)
        opening = threading.Thread(target=open_the_database)
        opening.start()
        opening.join(workers.WAIT)  # not the 15 s: the wait the driver got is the test's short one
        assert not opening.is_alive(), "the connection attempt is not bounded"
    finally:
        point_session_module_at(saved)
    assert waits == [given]
    (error,) = outcome
    assert isinstance(error, RuntimeError)
    assert str(error).startswith(f"The results database {dsn} of KAVO_DSN could not be reached "
                                 f"(host 127.0.0.1, port {silent_port}: ")
    assert "timeout" in str(error)


@pytest.mark.parametrize("dsn, address", [
    ("postgresql+psycopg://bob@db.example:6543/kavo", "host db.example, port 6543"),
    ("postgresql+psycopg://bob@db.example/kavo", "host db.example, port 5432"),
    ("postgresql+psycopg://bob:s3c@r3t@db.example/kavo", "host db.example, port 5432"),
    ("postgresql+psycopg://bob@/kavo?host=/run/postgresql&port=6000", "host /run/postgresql, port 6000"),
    ("postgresql+psycopg://bob@/kavo", "the local socket, port 5432"),
])
def test_the_server_is_named_by_the_host_and_port_the_driver_connects_to(dsn, address):
    assert session_module._server_address(sqlalchemy.engine.make_url(dsn)) == address


@pytest.mark.skipif(not ON_POSTGRES, reason="needs a PostgreSQL server")
def test_a_server_gone_in_the_middle_of_a_session_is_named_with_the_drivers_reason(fresh_db):
    session = get_session()
    backend = session.execute(text("SELECT pg_backend_pid()")).scalar()
    admin = sqlalchemy.create_engine(BASE_DSN, isolation_level="AUTOCOMMIT")
    try:
        with admin.connect() as connection:
            connection.execute(text("SELECT pg_terminate_backend(:pid)"), {"pid": backend})
    finally:
        admin.dispose()
    with pytest.raises(RuntimeError) as raised:
        session.execute(text("SELECT 1"))
    session.rollback()
    message = str(raised.value)
    assert message.startswith(f"The results database {masked_dsn(fresh_db)} of KAVO_DSN could not be reached (")
    assert "terminating connection due to administrator command" in message
    # a new connection serves the session once the lost one is given up
    assert session.execute(text("SELECT 1")).scalar() == 1


def test_dsn_replaced_before_first_use(fresh_db, database_url):
    # fresh_db has just replaced the module's URL; the engine follows it.
    assert get_engine().url.render_as_string(hide_password=False) == database_url


@sqlite_only
def test_shortuuid_sql_function(fresh_db):
    session = get_session()
    first, second = (session.execute(text("SELECT shortuuid()")).scalar() for _ in range(2))
    assert len(first) == 22 and first != second
    with pytest.raises(OperationalError):
        session.execute(text("SELECT shortuuid(1)"))


@sqlite_only
def test_a_file_busy_with_another_write_is_waited_for(fresh_db):
    session = get_session()
    assert session.execute(text("PRAGMA journal_mode")).scalar() == "wal"
    other = sqlite3.connect(get_engine().url.database, isolation_level=None, check_same_thread=False)
    other.execute("BEGIN IMMEDIATE")
    other.execute("INSERT INTO config (key, value) VALUES ('other', '1')")
    finishing = threading.Timer(1.0, other.commit)
    finishing.start()
    try:
        Config.set(session, "mine", 2)
    finally:
        finishing.join()
        other.close()
    assert [Config.get(session, key) for key in ("other", "mine")] == [1, 2]


def sync_settings():
    with get_engine().connect() as connection:
        return [connection.exec_driver_sql("PRAGMA {}".format(name)).scalar()
                for name in ("journal_mode", "synchronous", "wal_autocheckpoint")]


@sqlite_only
def test_a_connection_syncs_at_each_emptying_of_the_log_and_leaves_the_emptying_to_kavo(fresh_db):
    """NORMAL syncs the log only as it is emptied into the file, which kavo does at the end of each call: SQLite's
    own emptying after a large commit would run within the commit, with its settings."""
    written_by_kavo = ["wal", 1, 0]  # the write-ahead log, synchronous NORMAL, no automatic emptying
    assert sync_settings() == written_by_kavo
    kavo.projects.open("written")
    get_session().remove()
    assert sync_settings() == written_by_kavo


@pytest.fixture
def short_busy_timeout(fresh_db, monkeypatch):
    """SQLite waits a fifth of a second for the write lock; yields a second connection to hold it."""
    monkeypatch.setattr(session_module, "SQLITE_BUSY_TIMEOUT", 0.2)
    point_session_module_at(fresh_db)
    User.get_current_user(get_session())
    other = sqlite3.connect(get_engine().url.database, isolation_level=None, check_same_thread=False)
    yield other
    other.close()


@alone
@sqlite_only
def test_a_write_lock_busy_past_the_timeout_is_asked_for_again(short_busy_timeout):
    short_busy_timeout.execute("BEGIN IMMEDIATE")
    releasing = threading.Timer(0.5, short_busy_timeout.commit)
    releasing.start()
    try:
        project = kavo.projects.open("patient")
    finally:
        releasing.join()
    assert [p.name for p in kavo.projects.get_all_projects()] == [project.name]


def _rename_the_project():
    kavo.projects.get_all_projects()[0].name = "renamed"


def _store_a_setting():
    Config.set(get_session(), "patient", 1)


# Writes that read first and take no lock of their own, and what each leaves stored.
WRITES_AFTER_READS = {
    _rename_the_project: lambda: [project.name for project in kavo.projects.get_all_projects()] == ["renamed"],
    _store_a_setting: lambda: Config.get(get_session(), "patient") == 1,
}


@alone
@sqlite_only
@pytest.mark.parametrize("write", WRITES_AFTER_READS)
def test_a_first_write_after_reads_asks_for_the_busy_write_lock_again(short_busy_timeout, write):
    kavo.projects.open("patient")
    short_busy_timeout.execute("BEGIN IMMEDIATE")
    releasing = threading.Timer(0.5, short_busy_timeout.commit)
    releasing.start()
    try:
        write()
    finally:
        releasing.join()
    get_session().expire_all()
    assert WRITES_AFTER_READS[write]()


@alone
@sqlite_only
def test_a_scan_whose_results_are_ready_waits_for_the_busy_write_lock(short_busy_timeout, bus):
    snapshot = kavo.projects.open("patient").snapshots.create(
        name="ready", dataset=workers.small_dataset(), model=workers.DefaultLogisticRegression(), bias_params=workers.PARAMS
    )
    releasing = threading.Timer(0.5, short_busy_timeout.commit)

    def hold_the_write_lock(*_):
        short_busy_timeout.execute("BEGIN IMMEDIATE")
        releasing.start()

    events.EVENT_HANDLERS[Events.SCAN_FINISHED].insert(0, hold_the_write_lock)
    try:
        snapshot.scan_bias_metrics(workers.THRESHOLDS)
    finally:
        releasing.join()
    assert [scan.status for scan in get_session().get(Snapshot, snapshot.id).scans] == [ScanStatus.COMPLETED]


@alone
@sqlite_only
@pytest.mark.parametrize("write", [lambda: kavo.projects.open("impatient"), *WRITES_AFTER_READS])
def test_a_write_lock_that_stays_busy_gives_advice(short_busy_timeout, write, caplog):
    caplog.set_level(logging.WARNING, logger="kavo")
    kavo.projects.open("patient")
    short_busy_timeout.execute("BEGIN IMMEDIATE")
    with pytest.raises(RuntimeError, match="stayed locked by other writers .* set KAVO_DSN to a PostgreSQL database"):
        write()
    assert discarded_work_warnings(caplog) == []  # the work discarded was kavo's own
    short_busy_timeout.rollback()
    get_session().rollback()
    assert [project.name for project in kavo.projects.get_all_projects()] == ["patient"]
    assert Config.get(get_session(), "patient") is None


DISCARDED_WORK_WARNING = ("1 object(s) added, changed or deleted in the session were not stored: the session was "
                          "rolled back after a failed database call. Make those changes again, then commit.")


def discarded_work_warnings(caplog):
    return [record.getMessage() for record in caplog.records if "were not stored" in record.getMessage()]


@alone
@sqlite_only
def test_a_write_whose_flush_fails_tells_of_the_callers_work_it_discards(short_busy_timeout, caplog):
    project = kavo.projects.open("patient")
    session = get_session()  # the caller's
    session.add(Config(key="mine", value=1))
    short_busy_timeout.execute("BEGIN IMMEDIATE")
    with caplog.at_level(logging.WARNING, logger="kavo"):
        with pytest.raises(RuntimeError, match="stayed locked by other writers"):
            project.name = "renamed"  # the caller's setting is flushed first, and waits for the lock in vain
    short_busy_timeout.rollback()
    assert discarded_work_warnings(caplog) == [DISCARDED_WORK_WARNING]
    session.commit()
    assert Config.get(session, "mine") is None
    assert [p.name for p in kavo.projects.get_all_projects()] == ["patient"]


# kavo's next call after the caller's own flush failed, and what it gives
CALLS_AFTER_THE_CALLERS_FAILED_FLUSH = {
    "a write": (lambda: kavo.projects.open("after").name, "after"),
    "a read": (lambda: [project.name for project in kavo.projects.get_all_projects()], ["before"]),
    "the session asked for": (lambda: Config.get(get_session(), "mine"), None),
}


@pytest.mark.parametrize("call", CALLS_AFTER_THE_CALLERS_FAILED_FLUSH)
@pytest.mark.parametrize("savepoint", [False, True], ids=["", "in-a-savepoint"])
def test_the_callers_failed_flush_is_rolled_back_by_kavos_next_call(db, caplog, call, savepoint):
    kavo.projects.open("before")
    session = get_session()  # the caller's
    if savepoint:
        session.begin_nested()
    session.add(Config(key="mine", value=1))
    session.add(User(username=User.get_current_user(session).username))
    with pytest.raises(sqlalchemy.exc.IntegrityError):
        session.flush()
    kavo_call, result = CALLS_AFTER_THE_CALLERS_FAILED_FLUSH[call]
    with caplog.at_level(logging.WARNING, logger="kavo"):
        if savepoint:  # the caller's to roll back: a rollback by kavo would end the caller's whole transaction
            with pytest.raises(sqlalchemy.exc.PendingRollbackError):
                kavo_call()
            session.rollback()
        assert kavo_call() == result
    assert discarded_work_warnings(caplog) == ([] if savepoint else
                                               [DISCARDED_WORK_WARNING.replace("1 object(s)", "2 object(s)")])
    session.commit()
    assert session.query(User).count() == 1 and Config.get(session, "mine") is None


IN_MEMORY_FORMS = ["sqlite://", "sqlite:///:memory:", "sqlite:///:memory:?cache=shared",
                   "sqlite:///file:umem?mode=memory&uri=true", "sqlite:///file:umem?mode=memory&uri=true&cache=shared",
                   "sqlite:///file::memory:?cache=shared&uri=true", "sqlite:///file::memory:?uri=true",
                   "sqlite:///file::memory:"]


@pytest.fixture(params=[*IN_MEMORY_FORMS, pytest.param("sqlite://", id="sqlite://-where-SQLite-has-no-memdb")])
def in_memory(request, monkeypatch):
    """The session module pointed at a database in memory, as KAVO_DSN may name it."""
    if "no-memdb" in request.node.callspec.id:
        monkeypatch.setattr(sqlite_file_module, "_keep_in_memory", lambda _name: None)
    saved = session_module._dsn
    point_session_module_at(request.param)
    yield request.param
    point_session_module_at(saved)


IN_MEMORY_THREADS, IN_MEMORY_CYCLES = 5, 15


def test_a_database_in_memory_is_one_for_every_thread(in_memory, run_in_threads):
    User.get_current_user(get_session())

    def work(thread):
        session = get_session()
        for cycle in range(IN_MEMORY_CYCLES):
            kavo.projects.open("thread-{}-{}".format(thread, cycle))
            session.add(Config(key="discarded-{}-{}".format(thread, cycle), value=1))
            session.rollback()  # undoes this thread's work alone

    assert run_in_threads(work, IN_MEMORY_THREADS) == []
    session = get_session()
    assert session.query(Project).count() == IN_MEMORY_THREADS * IN_MEMORY_CYCLES
    assert not os.path.exists("file::memory:")  # SQLite's name for memory, not a file in the working folder
    assert session.query(Config).filter(Config.key.like("discarded-%")).count() == 0


def test_a_thread_rolling_back_leaves_another_threads_transaction_alone(in_memory, run_in_threads):
    session = get_session()
    Config.set(session, "committed", 1)
    session.add(Config(key="flushed", value=2))
    session.flush()  # this thread's transaction is open, holding the write

    def roll_back_work_of_its_own(_):
        other = get_session()
        other.execute(text("SELECT 1"))
        other.add(Config(key="rolled back", value=3))
        other.rollback()

    assert run_in_threads(roll_back_work_of_its_own, 1) == []
    session.commit()
    found = []
    assert run_in_threads(lambda _: found.extend(Config.get(get_session(), key) for key in
                                                 ("committed", "flushed", "rolled back")), 1) == []
    assert found == [1, 2, None]


def test_without_memdb_the_database_in_memory_is_a_private_file_gone_at_exit(tmp_path):
    out = _run_python(
        """
        import os, stat
        import kavo.db.models.sqlite_file as f, kavo.projects
        f._keep_in_memory = lambda _name: None
        kavo.projects.open("kept")
        folder = f._in_memory_folder[0]
        print(folder, oct(stat.S_IMODE(os.stat(folder).st_mode)), [p.name for p in kavo.projects.get_all_projects()])
        """,
        dict(os.environ, KAVO_DSN="sqlite://", TMPDIR=str(tmp_path)),
    )
    folder, mode, projects = out.split(maxsplit=2)
    assert os.path.dirname(folder) == str(tmp_path) and mode == "0o700" and projects.strip() == "['kept']"
    assert os.listdir(tmp_path) == []


@alone
def test_a_forked_child_writing_to_the_database_in_memory_is_warned_once(in_memory, caplog):
    kavo.projects.open("parent")
    with multiprocessing.get_context("fork").Pool(1) as pool:
        in_the_child = pool.apply_async(workers.warnings_of_storing, (["child", "child again"],)).get(workers.WAIT)
    with caplog.at_level(logging.WARNING, logger="kavo"):
        kavo.projects.open("parent again")
    assert caplog.records == []
    if session_module._in_memory_keeper is None:
        # the stand-in file is one database for the children too
        assert in_the_child == [] and len(kavo.projects.get_all_projects()) == 4
        return
    assert len(in_the_child) == 1 and in_the_child[0].startswith(
        "This process is a fork of the one whose results database {} of KAVO_DSN is in memory: what it stores goes "
        "into its own copy".format(in_memory))
    assert sorted(project.name for project in kavo.projects.get_all_projects()) == ["parent", "parent again"]


def test_close_session_on_unused_database(fresh_db):
    close_session()
    assert getattr(session_module, "__migrated") is True
    assert Config.get(get_session(), Config.UUID)


def _run_python(code, env):
    result = run_python_child(code, env)
    assert result.returncode == 0, result.stderr
    return result.stdout


@sqlite_only
@pytest.mark.parametrize("umask", [0o022, 0o000, 0o277])
def test_default_location_is_owner_only_whatever_the_umask(tmp_path, umask):
    env = {k: v for k, v in os.environ.items() if k != "KAVO_DSN"}
    env["XDG_DATA_HOME"] = str(tmp_path / "deep" / "data")
    out = _run_python(
        f"""
        import os
        os.umask({umask})
        import kavo.db.models.session as s
        print(os.path.exists(s.USER_DATA_DIR))
        s.get_session()
        print(s._dsn == "sqlite:///" + s.SQLITE_DB_PATH, s.SQLITE_DB_PATH)
        """,
        env,
    )
    created_at_import, default_dsn, path = out.split()
    assert created_at_import == "False" and default_dsn == "True"
    folder, created = os.path.dirname(path), []
    while folder != str(tmp_path):
        created.append(stat.S_IMODE(os.stat(folder).st_mode))
        folder = os.path.dirname(folder)
    assert len(created) >= 3 and set(created) == {0o700}
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600


@pytest.mark.skipif(ON_POSTGRES, reason="runs on a SQLite file")
def test_elsewhere_dsn_leaves_home_alone(tmp_path):
    env = dict(os.environ, KAVO_DSN="sqlite:///" + str(tmp_path / "other.db"), XDG_DATA_HOME=str(tmp_path / "data"))
    _run_python("import kavo.db.handlers, kavo.db.models.session as s; s.get_session()", env)
    assert not (tmp_path / "data").exists()
    assert stat.S_IMODE(os.stat(tmp_path / "other.db").st_mode) == 0o600


@pytest.fixture
def linked_file(tmp_path):
    """A symbolic link at the database path to a file not made yet; the module pointed at the link."""
    saved, umask = session_module._dsn, os.umask(0o022)
    (tmp_path / "elsewhere").mkdir()
    link, target = tmp_path / "kavocore.db", tmp_path / "elsewhere" / "results.db"
    link.symlink_to(target)
    point_session_module_at("sqlite:///" + str(link))
    yield link, target
    os.umask(umask)
    point_session_module_at(saved)


@sqlite_only
def test_a_link_at_the_database_path_leads_to_a_new_owner_only_file(linked_file):
    link, target = linked_file
    kavo.projects.open("linked")
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
    assert [project.name for project in kavo.projects.get_all_projects()] == ["linked"]
    assert {path.name for path in link.parent.iterdir()} == {"kavocore.db", "elsewhere"}


@sqlite_only
@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
@pytest.mark.parametrize("owned_by_another", ["symbolic link", "file it leads to"])
def test_a_link_of_another_user_or_to_a_file_of_another_user_is_not_followed(linked_file, owned_by_another):
    link, target = linked_file
    if owned_by_another == "symbolic link":
        os.lchown(link, 65534, 65534)
    else:
        target.write_bytes(b"")
        os.chown(target, 65534, 65534)
    with pytest.raises(RuntimeError, match="is a symbolic link, and the {}.*belongs to another user \\(uid 65534\\): it is "
                                           "not followed".format(owned_by_another)):
        get_session()
    # Nothing was made or written where the link leads.
    before = [] if owned_by_another == "symbolic link" else [(target.name, 0)]
    assert [(path.name, os.path.getsize(path)) for path in target.parent.iterdir()] == before


@pytest.mark.skipif(ON_POSTGRES, reason="runs on SQLite files")
@pytest.mark.parametrize(
    "path, reason",
    [
        ("missing-folder/kavo.db", "its folder '{tmp}/missing-folder' does not exist"),
        (".", "a folder, not a file"),
        ("not-a-database.txt", "file is not a database"),
        # read as an empty database until the first write fails
        ("/dev/null", "a character device, not a file"),
        ("a-pipe", "a named pipe, not a file"),
        pytest.param("a" * 300 + ".db", "File name too long", id="a-name-longer-than-the-system-allows"),
        pytest.param("/".join(["a" * 200] * 25) + "/kavo.db", "File name too long", id="a-path-longer-than-the-system-allows"),
    ],
)
def test_unopenable_sqlite_file_names_the_setting_and_the_path(tmp_path, path, reason):
    (tmp_path / "not-a-database.txt").write_text("plain text, long enough to be read as a header " * 4)
    os.mkfifo(tmp_path / "a-pipe")
    target = str(tmp_path / path)
    out = printed_by_a_forked_child(
        """
        import kavo.db.models.session as s
        try:
            s.get_session()
        except RuntimeError as error:
            print(error)
        """,
        "sqlite:///" + target,
    )
    assert out.strip() == (
        f"The results database of KAVO_DSN cannot be opened as a SQLite file: {target!r} ({reason.format(tmp=tmp_path)})"
    )


@pytest.mark.skipif(ON_POSTGRES, reason="runs on a SQLite file")
# a "?" or a "%" in the user's data folder would be read as a URL's
@pytest.mark.parametrize("data", ["data", "what?/data", "100%41/data"])
def test_empty_dsn_means_the_default_location(tmp_path, data):
    env = dict(os.environ, KAVO_DSN="", XDG_DATA_HOME=str(tmp_path / data))
    out = _run_python("import kavo.projects, kavo.db.models.session as s; kavo.projects.open('here'); "
                      "print(s._dsn == s._DEFAULT_DSN, s.get_engine().url.database, s.SQLITE_DB_PATH)", env)
    default, opened, path = out.split()
    assert default == "True" and opened == path and path.startswith(str(tmp_path / data)) and os.path.exists(path)
    assert sorted(os.listdir(tmp_path)) == [data.split("/")[0]]


# What the caller does around the loss, and whether its work is then discarded (with a warning) or kept.
CALLERS_AROUND_A_LOST_CONNECTION = {
    "leaves the session": None,
    "rolls back and adds work": "kept",
    "commits after the failure, then adds work": "discarded",
    "adds work without a rollback": "discarded",
    "had work pending at the loss": "discarded",
}


@pytest.mark.parametrize("caller", CALLERS_AROUND_A_LOST_CONNECTION)
@pytest.mark.parametrize("loss", ["server restarted", "connection terminated"])
def test_calls_after_a_lost_server_connection_reach_the_server_again(own_postgres, loss, caller, caplog):
    kavo.projects.open("before")
    session = get_session()  # held by the caller, as a notebook holds it
    if caller == "had work pending at the loss":
        session.add(Config(key="pending", value=1))
    if loss == "server restarted":
        own_postgres.restart()
    else:
        admin = sqlalchemy.create_engine(own_postgres.dsn, isolation_level="AUTOCOMMIT")
        try:
            with admin.connect() as connection:
                connection.execute(text("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                        "WHERE pid <> pg_backend_pid() AND datname IS NOT NULL"))
        finally:
            admin.dispose()
    with caplog.at_level(logging.WARNING, logger="kavo"):
        with pytest.raises(RuntimeError, match="^The results database .* of KAVO_DSN could not be reached"):
            kavo.projects.open("lost")
        if caller == "rolls back and adds work":
            session.rollback()
        if caller == "commits after the failure, then adds work":
            with pytest.raises(sqlalchemy.exc.PendingRollbackError):
                session.commit()
        if caller != "leaves the session" and caller != "had work pending at the loss":
            session.add(Config(key="pending", value=1))
        assert [kavo.projects.open(name).name for name in ("after", "before")] == ["after", "before"]
        session.commit()
    outcome = CALLERS_AROUND_A_LOST_CONNECTION[caller]
    # the caller's work went in with the next commit, or the caller was told it did not
    assert Config.get(session, "pending") == (1 if outcome == "kept" else None)
    assert discarded_work_warnings(caplog) == ([DISCARDED_WORK_WARNING] if outcome == "discarded" else [])


# seconds: far below the fork guard's own limit, far beyond what a fork that waits for nothing takes
FORK_BOUND = 15


def fork_in_a_thread():
    """A thread that forks a child, which exits at once; the event set once the fork has returned in the
    parent, and the child's process id."""
    forked, children = threading.Event(), []

    def fork():
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        children.append(pid)
        forked.set()

    forking = threading.Thread(target=fork, daemon=True)
    forking.start()
    return forking, forked, children


def wait_until(condition):
    for _ in range(workers.WAIT * 100):
        if condition():
            return
        threading.Event().wait(0.01)
    raise AssertionError("still waiting")


@alone
@sqlite_only
@pytest.mark.parametrize("held", [False, True], ids=["no other thread at work", "another thread inside a write"])
def test_a_fork_waits_for_the_work_of_other_threads_only_as_long_as_it_lasts(db, caplog, held):
    holding, release = threading.Event(), threading.Event()
    holder = threading.Thread(target=workers.hold_a_write, args=(holding, release))
    if held:
        holder.start()
        assert holding.wait(workers.WAIT)
    db.remove()  # the thread of the test holds nothing
    with caplog.at_level(logging.WARNING, logger="kavo"):
        forking, forked, children = fork_in_a_thread()
        try:
            if held:
                wait_until(lambda: fork_guard._gate.forking)
                assert not forked.is_set()  # the write is under way
                release.set()
            assert forked.wait(FORK_BOUND), "the fork waits for what has ended, or for nothing"
        finally:
            release.set()
            forking.join(workers.WAIT)
            if held:
                holder.join(workers.WAIT)
    (child,) = children
    assert os.waitpid(child, 0)[1] == 0
    assert [record.getMessage() for record in caplog.records if record.name.startswith("kavo")] == []
    assert Config.get(get_session(), "held") == (1 if held else None)
