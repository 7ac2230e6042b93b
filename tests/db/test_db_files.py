"""The SQLite file as a user sees it: what a copy holds, read-only folders, damaged and full files,
other users' rights, and files that were not kavo's."""
import contextlib
import json
import logging
import multiprocessing
import os
import random
import resource
import shutil
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from sqlalchemy import create_engine, event, text

import database_workers as workers
import kavo.db.models.session as session_module
import kavo.pipeline
import kavo.projects
from database_helpers import (
    IMPORT_WAIT, ON_POSTGRES, alone, alive_while_waiting, fork_server, point_session_module_at,
    printed_by_a_forked_child, run_python_child, sqlite_only,
)
from kavo.db.models import Config, Project, Scan, ScanStatus, fork_guard, get_session

def file_of(url):
    return url[len("sqlite:///"):]


def run_python(code, url, env=None):
    result = run_python_child(code, dict(os.environ, KAVO_DSN=url, **(env or {})))
    assert result.returncode == 0, result.stderr
    return result.stdout


def rows_of_a_copy(path, tmp_path, table):
    """The rows of `table` in a copy of the database file alone, without the files beside it."""
    copy = tmp_path / "copy" / "kavocore.db"
    copy.parent.mkdir(exist_ok=True)
    shutil.copyfile(path, copy)
    connection = sqlite3.connect(copy)
    try:
        return connection.execute("SELECT name FROM {}".format(table)).fetchall()
    finally:
        connection.close()


def _scanned_snapshot():
    return kavo.projects.open("copied").snapshots.create(
        name="s", dataset=workers.small_dataset(), model=workers.DefaultLogisticRegression(), bias_params=workers.PARAMS
    )


@sqlite_only
@pytest.mark.parametrize("scan", ["completes", "raises"])
def test_a_copy_of_the_file_alone_holds_every_stored_scan(db, bus, fresh_db, tmp_path, monkeypatch, scan):
    snapshot = _scanned_snapshot()
    if scan == "raises":
        monkeypatch.setattr(kavo.pipeline.Pipeline, "run", lambda _pipeline: 1 / 0)
        with pytest.raises(ZeroDivisionError):
            snapshot.scan_bias_metrics(workers.THRESHOLDS)
    else:
        snapshot.scan_bias_metrics(workers.THRESHOLDS)
    # The process still runs, with its connections open.
    copy = tmp_path / "copy.db"
    shutil.copyfile(file_of(fresh_db), copy)
    with sqlite3.connect(copy) as connection:
        stored = connection.execute("SELECT name, status FROM scan").fetchall()
    assert stored == [("Scan 1", "FAILED" if scan == "raises" else "COMPLETED")]


@sqlite_only
@pytest.mark.parametrize("scan", ["scan_bias_sources", "scan_accuracy_metrics_rca", "scan_bias_metrics_rca"])
def test_a_copy_of_the_file_alone_holds_a_small_scan_whose_segments_are_searched_while_they_are(
        db, bus, fresh_db, tmp_path, monkeypatch, scan):
    """Growing segments takes long on the smallest tables too: a process killed meanwhile leaves a file that
    names the scan."""
    snapshot = _scanned_snapshot()
    searching, release, run = threading.Event(), threading.Event(), kavo.pipeline.Pipeline.run

    def searched_once_released(pipeline):
        searching.set()
        release.wait(workers.WAIT)
        return run(pipeline)

    monkeypatch.setattr(kavo.pipeline.Pipeline, "run", searched_once_released)
    scanning = threading.Thread(target=getattr(snapshot, scan))
    scanning.start()
    try:
        assert searching.wait(workers.WAIT)
        stored = rows_of_a_copy(file_of(fresh_db), tmp_path, "scan")
    finally:
        release.set()
        scanning.join(workers.WAIT)
    assert stored == [("Scan 1",)] and not scanning.is_alive()


# An emptying of the log syncs the log and then the file; a commit into an empty log syncs nothing
# itself. A call whose emptying a reader blocks syncs the log itself instead.
SYNCS_PER_CALL = [
    ("the first project", 2),  # and its owner, the user's first record
    ("a new project", 2),
    ("a snapshot of new data", 2),  # and the histograms of its data
    ("a snapshot of known data", 2),
    ("a snapshot with data profiles", 2),
    ("a stored scan", 2),
    ("a small scan that searches segments", 4),  # its start record is settled before its clusters are grown
    # on a long table each step's commits are settled before the next long step computes
    ("a long snapshot", 4),  # the snapshot before its histograms
    ("a long snapshot with data profiles", 6),  # and the histograms before the profiles
    ("a long stored scan", 4),  # its start record before its pipelines
    ("a project listing", 0),
    ("a new project while a reader holds the file", 1),
    ("a listing while the reader holds it", 0),  # tries the emptying once more, in vain
    ("the next listing", 0),  # not again
    ("the listing after it", 0),
    # frames older than the reader's state are copied, which syncs the log but not the file; it syncs the log
    ("a new project while a reader holds the file again", 2),
    ("the next listing again", 2),  # empties the log the reader kept full
    ("the listing after it again", 0),
]


@pytest.fixture(scope="module")
def syncs_per_call(sync_counter, tmp_path_factory):
    dsn = "sqlite:///" + str(tmp_path_factory.mktemp("syncs") / "kavocore.db")
    out = run_python("import database_workers; database_workers.syncs_per_call({!r})".format(dsn), dsn, sync_counter)
    return json.loads(out.strip().splitlines()[-1])


@sqlite_only
@pytest.mark.parametrize("call, syncs", SYNCS_PER_CALL, ids=[call for call, _ in SYNCS_PER_CALL])
def test_each_call_returns_with_its_commits_synced_and_the_log_emptied_once_per_long_step(syncs_per_call, call, syncs):
    assert syncs_per_call[call] == syncs


@sqlite_only
def test_a_process_that_exits_leaves_everything_in_the_file(fresh_db, tmp_path):
    point_session_module_at(fresh_db)  # this process does not hold the file open
    run_python("import kavo.projects; kavo.projects.open('left behind')", fresh_db)
    path = file_of(fresh_db)
    assert not os.path.exists(path + "-wal") or os.path.getsize(path + "-wal") == 0
    assert rows_of_a_copy(path, tmp_path, "project") == [("left behind",)]


@alone
@sqlite_only
@pytest.mark.parametrize("next_step", ["a read", "an opening that writes nothing", "the exit"])
def test_a_log_a_reader_kept_full_is_emptied_at_the_next_call_or_at_the_exit(db, bus, fresh_db, tmp_path, next_step):
    """A notebook or a database browser holds a read transaction while the process stores, then ends it
    and stays connected. The stores do not wait for the reader: it may hold its read for hours."""
    path = file_of(fresh_db)
    reader = sqlite3.connect(path)
    try:
        reader.execute("BEGIN")
        reader.execute("SELECT count(*) FROM project").fetchone()
        # no read after the stores: a read while the reader holds its read takes the one retry of the emptying
        storing = threading.Thread(target=lambda: [
            kavo.projects.open(name).snapshots.create(name=name, dataset=workers.small_dataset(), model=None)
            for name in ("one", "two")])
        storing.start()
        storing.join(session_module.SQLITE_BUSY_TIMEOUT / 2)
        assert not storing.is_alive()
        assert os.path.getsize(path + "-wal") > 0  # the reader's older state of the file was in the way
        reader.commit()
        if next_step == "a read":
            kavo.projects.get_all_projects()
        elif next_step == "the exit":
            session_module._close_at_exit()
        else:
            kavo.projects.open("one")
        assert os.path.getsize(path + "-wal") == 0
        assert sorted(rows_of_a_copy(path, tmp_path, "project")) == [("one",), ("two",)]
        assert sorted(rows_of_a_copy(path, tmp_path, "snapshot")) == [("one",), ("two",)]
    finally:
        reader.close()


def _refuse_the_emptying(dbapi_connection, _connection_record, _connection_proxy):
    """As a damaged file does, the statement that empties the log fails with a DatabaseError."""
    dbapi_connection.set_authorizer(
        lambda action, name, *_: sqlite3.SQLITE_DENY
        if (action, name) == (sqlite3.SQLITE_PRAGMA, "wal_checkpoint") else sqlite3.SQLITE_OK
    )


@sqlite_only
@pytest.mark.parametrize("write", [
    lambda number: kavo.projects.open("kept {}".format(number)),
    lambda number: Config.set(get_session(), "kept {}".format(number), number),  # the caller's own commit
], ids=["a call of kavo", "the caller's own commit"])
def test_a_log_that_cannot_be_emptied_leaves_the_write_stored_and_its_connection_pooled(db, bus, caplog, write):
    engine, lost = session_module.get_engine(), []
    event.listen(engine, "checkout", _refuse_the_emptying)
    event.listen(engine, "invalidate", lambda *args: lost.append(args))
    try:
        for number in range(2):
            write(number)
        get_session().remove()
    finally:
        event.remove(engine, "checkout", _refuse_the_emptying)
    failures = [record for record in caplog.records if "Could not copy the log" in record.getMessage()]
    assert len(failures) == 1 and "not authorized" in failures[0].exc_text
    assert {project.name for project in get_session().query(Project)} | {
        row.key for row in get_session().query(Config)} >= {"kept 0", "kept 1"}
    assert (lost, fork_guard._gate.working) == ([], {})


@sqlite_only
def test_a_file_with_tables_of_its_own_is_set_up_only_with_a_warning(fresh_db, caplog):
    engine = create_engine(fresh_db)
    with engine.begin() as connection:
        connection.execute(text("CREATE TABLE orders (id INTEGER PRIMARY KEY, total FLOAT)"))
        connection.execute(text("INSERT INTO orders (total) VALUES (9.5)"))
    engine.dispose()
    with caplog.at_level(logging.WARNING, logger="kavo"):
        session = get_session()
    warnings = [record.getMessage() for record in caplog.records if record.levelno == logging.WARNING]
    assert len(warnings) == 1 and "orders" in warnings[0] and file_of(fresh_db) in warnings[0]
    assert session.execute(text("SELECT total FROM orders")).scalar() == 9.5
    caplog.clear()
    point_session_module_at(fresh_db)
    get_session()  # kavo's own database from now on: no second warning
    assert not [record for record in caplog.records if record.levelno >= logging.WARNING]


@pytest.fixture
def read_only_folder(fresh_db):
    """A database holding the project "kept", closed cleanly, in a folder nobody may write."""
    point_session_module_at(fresh_db)
    run_python("import kavo.projects; kavo.projects.open('kept')", fresh_db)
    folder = os.path.dirname(file_of(fresh_db))
    os.chmod(folder, 0o555)
    yield fresh_db
    os.chmod(folder, 0o755)


@sqlite_only
def test_a_read_only_folder_is_read_and_a_write_names_the_file(read_only_folder):
    out = printed_by_a_forked_child(
        """
        import kavo.projects
        print(kavo.projects.open("kept", create_if_missing=False).name)
        try:
            kavo.projects.open("new")
        except RuntimeError as error:
            print(error)
        """,
        read_only_folder,
    )
    kept, refused = out.strip().splitlines()[-2:]
    assert kept == "kept"
    assert refused.startswith("The results database {!r} of KAVO_DSN cannot be written here".format(file_of(read_only_folder)))
    assert sorted(os.listdir(os.path.dirname(file_of(read_only_folder)))) == ["kavocore.db"]


# A child of its own mount namespace, where the folder is mounted again read-only; root's rights do not
# reach through it.
READ_ONLY_MOUNT = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1" && shift && exec "$@"'


def run_on_a_read_only_mount(folder, *command, env=None):
    return subprocess.run(
        ["unshare", "--map-root-user", "--mount", "sh", "-c", READ_ONLY_MOUNT, "sh", folder, *command],
        env=env, capture_output=True, text=True, timeout=IMPORT_WAIT)


def open_in_a_folder_that_cannot_be_written(folder, url):
    """The message of opening the database at url in the folder, which this process cannot write."""
    if os.geteuid() == 0:
        pytest.skip("root writes a folder whatever its mode: the read-only mount stands for it")
    os.chmod(folder, 0o555)
    point_session_module_at(url)
    try:
        with pytest.raises(RuntimeError) as raised:
            get_session()
    finally:
        os.chmod(folder, 0o755)
    return str(raised.value)


def open_on_a_read_only_mount(folder, url):
    if run_on_a_read_only_mount(folder, "true").returncode != 0:
        pytest.skip("this system lets no user mount a folder in a namespace of its own")
    code = """
        import kavo.projects
        try:
            kavo.projects.open("new")
        except RuntimeError as error:
            print(error)
    """
    out = run_on_a_read_only_mount(folder, sys.executable, "-c", textwrap.dedent(code),
                                   env=dict(os.environ, KAVO_DSN=url))
    assert out.returncode == 0, out.stderr
    return out.stdout.strip().splitlines()[-1]


@sqlite_only
@pytest.mark.parametrize("open_there", [open_in_a_folder_that_cannot_be_written, open_on_a_read_only_mount],
                         ids=["a folder of mode 0555", "a read-only mount"])
def test_a_new_file_in_a_folder_that_cannot_be_written_names_the_folder(tmp_path, open_there):
    folder = tmp_path / "results"
    folder.mkdir()
    path = str(folder / "kavocore.db")
    message = open_there(str(folder), "sqlite:///" + path)
    assert message.startswith("The results database of KAVO_DSN cannot be opened as a SQLite file: {!r} (its folder "
                              "{!r} cannot be written: ".format(path, str(folder)))
    assert message.endswith("Point KAVO_DSN at a file in a folder you may write)")
    assert os.listdir(folder) == []


def damage(path):
    """Every page after the first (the header and the table list) overwritten with noise."""
    size = os.path.getsize(path)
    with open(path, "r+b") as file:
        file.seek(4096)
        file.write(bytes(range(256)) * ((size - 4096) // 256 + 1))


@sqlite_only
def test_a_damaged_file_and_a_full_disk_name_the_file_and_the_setting(fresh_db):
    session = get_session()
    kavo.projects.open("first")
    pages = session.execute(text("PRAGMA page_count")).scalar()
    # The connection may not grow the file: SQLite reports it as a full disk.
    session.connection().exec_driver_sql("PRAGMA max_page_count = {}".format(pages))
    with pytest.raises(RuntimeError) as full:
        Config.set(session, "large", "x" * 100_000)
    session.rollback()
    assert str(full.value).startswith("The results database {!r} of KAVO_DSN could not be written: its disk is full".format(file_of(fresh_db)))
    point_session_module_at(fresh_db)
    damage(file_of(fresh_db))
    with pytest.raises(RuntimeError) as damaged:
        get_session().query(Project).all()
    assert "database disk image is malformed" in str(damaged.value)
    assert str(damaged.value).startswith("The results database {!r} of KAVO_DSN is damaged".format(file_of(fresh_db)))


@contextlib.contextmanager
def file_size_limit(limit):
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))


@sqlite_only
@pytest.mark.parametrize("limit_of", [
    pytest.param(lambda path, page: 32 + 10 * (page + 24), id="the file past it"),  # the log's header and ten frames
    # the write that reaches it is cut short there, part of a frame in the log
    pytest.param(lambda path, page: os.path.getsize(path) + 20 * (page + 24) + 100, id="the log growing into it"),
])
def test_a_file_size_limit_is_named_as_the_disk_full_family(fresh_db, limit_of):
    session = get_session()
    kavo.projects.open("first")
    page = session.execute(text("PRAGMA page_size")).scalar()
    session.commit()
    limit = limit_of(file_of(fresh_db), page)
    with file_size_limit(limit), pytest.raises(RuntimeError) as refused:
        Config.set(session, "large", "x" * 100 * page)
    session.rollback()
    assert str(refused.value).startswith(
        "The results database {!r} of KAVO_DSN could not be written: it reached this process's file-size limit of {} "
        "bytes (ulimit -f).".format(file_of(fresh_db), limit))
    assert str(refused.value).endswith("(disk I/O error).")  # SQLite's own words for it
    Config.set(session, "large", "x" * 100 * page)  # stored once the limit is gone
    assert Config.get(session, "large") == "x" * 100 * page


@pytest.mark.skipif(not ON_POSTGRES, reason="a PostgreSQL server's error")
def test_a_full_disk_of_the_server_names_the_database_and_the_setting(db, database_url):
    # The server reports a full disk as it does when a table cannot grow.
    db.execute(text("""
        CREATE FUNCTION disk_is_full() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN RAISE EXCEPTION 'could not extend file: No space left on device' USING ERRCODE = 'disk_full'; END $$;
        CREATE TRIGGER disk_is_full BEFORE INSERT ON project FOR EACH ROW EXECUTE FUNCTION disk_is_full();
    """))
    db.commit()
    with pytest.raises(RuntimeError) as full:
        kavo.projects.open("first")
    assert str(full.value).startswith(
        "The results database {!r} of KAVO_DSN could not be written: the database server's disk is full.".format(database_url)
    )
    assert "No space left on device" in str(full.value)
    db.rollback()
    assert db.query(Project).count() == 0


@sqlite_only
def test_a_file_others_may_write_gets_one_warning(fresh_db, caplog):
    get_session()
    path = file_of(fresh_db)
    point_session_module_at(fresh_db)
    os.chmod(path, 0o664)
    with caplog.at_level(logging.WARNING, logger="kavo"):
        for _ in range(3):
            get_session().query(Project).all()
            kavo.projects.open("again")
    warnings = [record.getMessage() for record in caplog.records if record.levelno == logging.WARNING]
    assert len(warnings) == 1 and path in warnings[0] and "0o664" in warnings[0]


@sqlite_only
@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
def test_a_file_of_another_user_gets_a_warning(fresh_db, caplog):
    get_session()
    point_session_module_at(fresh_db)
    os.chown(file_of(fresh_db), 65534, 65534)
    with caplog.at_level(logging.WARNING, logger="kavo"):
        get_session()
    assert ["owner uid 65534" in record.getMessage() for record in caplog.records if record.levelno == logging.WARNING] == [True]


def test_a_scan_left_started_by_a_process_that_is_gone_is_marked_interrupted(db, bus, fresh_db):
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    snapshot = kavo.projects.open("left").snapshots.create(name="s", dataset=workers.small_dataset(), model=None)
    here = {"host": socket.gethostname()}
    metas = {
        "gone": {"storing-process": dict(here, pid=gone.pid)},
        "running": {"storing-process": dict(here, pid=os.getpid())},
        "elsewhere": {"storing-process": {"host": "another-host", "pid": gone.pid}},
        "unmarked": None,
    }
    db.add_all([Scan(name=name, snapshot_id=snapshot.id, status=ScanStatus.STARTED, meta=meta) for name, meta in metas.items()])
    db.commit()
    point_session_module_at(fresh_db)
    session = get_session()
    outcome = {scan.name: (scan.status, scan.log) for scan in session.query(Scan)}
    assert outcome == {
        "gone": (ScanStatus.FAILED, "interrupted"),
        "running": (ScanStatus.STARTED, None),
        "elsewhere": (ScanStatus.STARTED, None),
        "unmarked": (ScanStatus.STARTED, None),
    }


def _process_state(pid):
    with open("/proc/{}/stat".format(pid)) as status:
        return status.read().rpartition(")")[2].split()[0]


@pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="the process states are read from /proc")
def test_a_scan_left_started_by_a_killed_process_not_yet_reaped_is_marked_interrupted(db, bus, fresh_db):
    """A killed process answers signals until its parent reaps it: the open right after the kill sees it gone."""
    killed = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)"])
    try:
        killed.kill()
        deadline = time.monotonic() + workers.WAIT
        while _process_state(killed.pid) != "Z" and time.monotonic() < deadline:
            time.sleep(0.01)
        snapshot = kavo.projects.open("killed").snapshots.create(name="s", dataset=workers.small_dataset(), model=None)
        meta = {"storing-process": {"host": socket.gethostname(), "pid": killed.pid}}
        db.add(Scan(name="killed", snapshot_id=snapshot.id, status=ScanStatus.STARTED, meta=meta))
        db.commit()
        point_session_module_at(fresh_db)
        scan = get_session().query(Scan).filter(Scan.name == "killed").one()
        assert (_process_state(killed.pid), scan.status, scan.log) == ("Z", ScanStatus.FAILED, "interrupted")
    finally:
        killed.kill()
        killed.wait()


def found_by_a_new_process(dsn):
    """What a new process opening `dsn` finds: SQLite's checks of the file, the projects and snapshots."""
    found = printed_by_a_forked_child("""
        import json, sqlalchemy, kavo.db.models.session, kavo.projects
        from kavo.db.models import Snapshot
        session = kavo.db.models.session.get_session()
        print(json.dumps({
            "integrity": session.execute(sqlalchemy.text("PRAGMA integrity_check")).scalar(),
            "foreign keys": len(session.execute(sqlalchemy.text("PRAGMA foreign_key_check")).all()),
            "projects": sorted(project.name for project in kavo.projects.get_all_projects()),
            "snapshots": sorted(snapshot.name for snapshot in session.query(Snapshot)),
        }))
    """, dsn)
    return json.loads(found.strip().splitlines()[-1])


def files_held_open(file):
    """The descriptors of this process open on `file` (its device and inode), wherever it is now."""
    held = []
    for descriptor in os.listdir("/proc/self/fd"):
        try:
            details = os.stat("/proc/self/fd/" + descriptor)
        except OSError:  # the listing's own descriptor, closed since
            continue
        if (details.st_dev, details.st_ino) == (file.st_dev, file.st_ino):
            held.append(descriptor)
    return held


@sqlite_only
@pytest.mark.parametrize("move", ["removed", "replaced by another file", "removed, then made again by another process"])
def test_a_file_moved_away_under_a_running_process_takes_nothing_more_from_it(fresh_db, tmp_path, run_in_threads, move):
    path = file_of(fresh_db)
    kavo.projects.open("before")
    run_in_threads(lambda _: kavo.projects.get_all_projects(), 4)  # connections left idle in the pool
    kavo.projects.get_all_projects()  # the thread's session stays in its transaction after a read
    other = "sqlite:///" + str(tmp_path / "other.db")
    printed_by_a_forked_child("import kavo.projects; kavo.projects.open('theirs')", other)
    old_file, kept = os.stat(path), str(tmp_path / "kept.db")
    if move == "replaced by another file":
        os.rename(path, kept)
        os.rename(file_of(other), path)
    else:
        os.remove(path)
    if move.endswith("another process"):
        printed_by_a_forked_child("import kavo.projects; kavo.projects.open('theirs')", fresh_db)
    refused_as = "removed" if move == "removed" else "replaced by another file"
    refusals = []

    def call(work, *args):
        with pytest.raises(RuntimeError) as raised:
            work(*args)
        refusals.append(str(raised.value))

    # a read first, while the pool holds connections to the old file
    assert run_in_threads(lambda _: call(kavo.projects.get_all_projects), 1) == []
    call(kavo.projects.open, "after, in the thread that read")
    assert files_held_open(old_file) == []
    opening = kavo.projects.open
    assert run_in_threads(lambda thread: [call(opening, "after-{}-{}".format(thread, n)) for n in range(3)], 5) == []
    assert len(refusals) == 17 and set(refusals) == {
        "The results database {} of KAVO_DSN cannot be used any more: its file {!r} was {} while this process held "
        "it open. Nothing was stored; {}.".format(fresh_db, path, refused_as, "start a new process to store results at "
        "that path" if move == "removed" else "the file now at that path is left as it is: start a new process to use it")
    }
    assert os.path.exists(path) == (move != "removed")
    # None of the old file's rows, those of its log included, reaches the file a new process opens there.
    found = found_by_a_new_process(fresh_db)
    assert (found["integrity"], found["projects"]) == ("ok", [] if move == "removed" else ["theirs"])
    if move == "replaced by another file":
        # and the old file, kept elsewhere, holds all that was stored before the move and nothing after it
        assert rows_of_a_copy(kept, tmp_path, "project") == [("before",)]


@sqlite_only
def test_a_process_ending_after_its_file_was_replaced_leaves_none_of_its_rows_at_the_path(fresh_db, tmp_path):
    point_session_module_at(fresh_db)  # this process does not hold the file open
    other = str(tmp_path / "other.db")
    printed_by_a_forked_child("import kavo.projects; kavo.projects.open('theirs')", "sqlite:///" + other)
    ending = run_python_child("""
        import os, kavo.projects, kavo.db.models.session as s
        kavo.projects.open("before")
        os.replace({!r}, s.get_engine().url.database)
    """.format(other), dict(os.environ, KAVO_DSN=fresh_db))
    assert (ending.returncode, ending.stdout + ending.stderr) == (0, "")
    found = found_by_a_new_process(fresh_db)
    assert (found["integrity"], found["projects"]) == ("ok", ["theirs"])


def waited(event, process):
    """Whether `event` was set, not waited for past the end of the `process` that sets it."""
    return alive_while_waiting(event.wait, [process]) or event.is_set()


def replace_by_a_copy(path):
    """As restores and sync tools do: the copy is moved over the path."""
    shutil.copyfile(path, path + ".cp")
    os.replace(path + ".cp", path)


@sqlite_only
@pytest.mark.parametrize("action", ["calls", "ends", pytest.param("is killed", marks=alone)])
@pytest.mark.parametrize("replacement", ["another database", "a copy of itself"])
def test_a_process_whose_file_was_replaced_takes_nothing_from_the_next_process_there(fresh_db, tmp_path, replacement, action):
    """The old process stores, its file is replaced, a new process stores at the path; whatever the old
    process does next (a call, its end, a kill -9 before the replace), the new one keeps its record."""
    path = file_of(fresh_db)
    other = "sqlite:///" + str(tmp_path / "other.db")
    printed_by_a_forked_child("import kavo.projects; kavo.projects.open('theirs')", other)
    point_session_module_at(fresh_db)  # this process does not hold the file open
    stored, go, results = fork_server.Event(), fork_server.Event(), fork_server.Queue()
    old = fork_server.Process(target=workers.replaced_file_process, args=(fresh_db, "old", stored, go, action, results))
    new_stored, new_go, listed = fork_server.Event(), fork_server.Event(), fork_server.Queue()
    new = fork_server.Process(target=workers.project_listing_process, args=(fresh_db, "new", new_stored, new_go, listed))
    old.start()
    try:
        assert waited(stored, old)
        if action == "is killed":
            os.kill(old.pid, signal.SIGKILL)
            old.join(workers.WAIT)
        if replacement == "another database":
            os.replace(file_of(other), path)
        else:
            replace_by_a_copy(path)
        new.start()
        assert waited(new_stored, new)
        if action != "is killed":  # a sleeper killed in its wait would keep the event from being set
            go.set()
        if action == "calls":
            assert "was replaced by another file while this process held it open" in results.get(timeout=workers.WAIT)
        old.join(workers.WAIT)
        new_go.set()
        own_listing = listed.get(timeout=workers.WAIT)
        new.join(workers.WAIT)
    finally:
        for process in (old, new):
            if process.is_alive():
                process.kill()
    expected = ["new", "theirs"] if replacement == "another database" else ["new", "old"]
    assert own_listing == expected
    assert found_by_a_new_process(fresh_db) == {
        "integrity": "ok", "foreign keys": 0, "projects": expected,
        "snapshots": [] if replacement == "another database" else ["scanned", "unscanned"],
    }


KILLS = 3


def checks_and_rows(path):
    """SQLite's checks of the file at ``path`` and every row it holds, as SQL."""
    connection = sqlite3.connect(path)
    try:
        return (connection.execute("PRAGMA integrity_check").fetchall(),
                connection.execute("PRAGMA foreign_key_check").fetchall(), list(connection.iterdump()))
    finally:
        connection.close()


@pytest.fixture(scope="module")
def slow_sync_server(sync_counter):
    """A new interpreter, its sync counter preloaded and its syncs slow, that forks the processes the test kills:
    each one opens the database for the first time, without an interpreter's imports of its own. Yields its
    connection, its process and the event a child sets as it computes (see fork_killed_processes)."""
    spawn = multiprocessing.get_context("spawn")
    computing, (connection, theirs) = spawn.Event(), spawn.Pipe()
    with pytest.MonkeyPatch.context() as patch:
        for variable, value in dict(sync_counter, KAVO_TEST_SYNC_MS="3").items():
            patch.setenv(variable, value)
        server = spawn.Process(target=workers.fork_killed_processes, args=(theirs, computing))
        server.start()
    try:
        yield connection, server, computing
    finally:
        connection.send(None)
        server.join(workers.WAIT)
        if server.is_alive():
            server.kill()


@alone
@sqlite_only
@pytest.mark.parametrize("inside", list(workers.KILLED_INSIDE))
def test_a_file_moved_over_the_path_of_a_process_killed_inside_long_work_is_left_whole(fresh_db, tmp_path,
                                                                                      slow_sync_server, inside):
    """A scan or a snapshot of a long table is killed at a random moment of its computing, on a disk of slow
    syncs; a file moved over the path then (a backup restored, a synced copy) reads nothing of the killed
    process's log."""
    path = file_of(fresh_db)
    other = str(tmp_path / "other.db")
    printed_by_a_forked_child("""
        import kavo.projects
        for name in ("theirs", "more of theirs"):
            kavo.projects.open(name).snapshots.create(name=name, dataset=__import__("database_workers").small_dataset(),
                                                      model=None)
    """, "sqlite:///" + other)
    theirs = checks_and_rows(other)[2]
    point_session_module_at(fresh_db)  # this process does not hold the file open
    connection, server, computing = slow_sync_server
    rng = random.Random(5)
    for _ in range(KILLS):
        computing.clear()  # set by the last child
        connection.send((fresh_db, inside))
        try:
            # until the child computes, or the server says it ended; the server's imports may take minutes
            assert alive_while_waiting(lambda seconds: computing.wait(seconds) or connection.poll(0), [server])
            assert computing.is_set()
            time.sleep(rng.uniform(0, 0.2))
        finally:
            connection.send("kill")
        assert connection.poll(workers.WAIT)
        connection.recv()  # its exit code: it is gone
        shutil.copyfile(other, path + ".restored")
        os.replace(path + ".restored", path)
        assert checks_and_rows(path) == ([("ok",)], [], theirs)


@sqlite_only
def test_threads_storing_on_a_file_then_replaced_by_a_copy_of_itself_lose_nothing(db, bus, fresh_db, run_in_threads):
    project, stored = kavo.projects.open("threads"), []

    def store(thread):
        for number in range(2):
            snapshot = project.snapshots.create(name="{}-{}".format(thread, number), dataset=workers.small_dataset(),
                                                model=None)
            stored.append(snapshot.name)

    assert run_in_threads(store, 5) == []
    replace_by_a_copy(file_of(fresh_db))
    with pytest.raises(RuntimeError, match="was replaced by another file"):
        kavo.projects.open("after the copy")
    found = found_by_a_new_process(fresh_db)
    assert (found["integrity"], found["snapshots"]) == ("ok", sorted(stored))
    assert len(stored) == 10


@sqlite_only
def test_a_relative_path_names_the_same_file_after_a_change_of_folder(tmp_path, monkeypatch):
    """Notebooks change folder often: the file opened first is still the one written and read."""
    monkeypatch.chdir(tmp_path)
    saved = session_module._dsn
    point_session_module_at("sqlite:///relative.db")
    try:
        kavo.projects.open("before")
        (tmp_path / "elsewhere").mkdir()
        os.chdir(tmp_path / "elsewhere")
        kavo.projects.open("after")
        assert sorted(project.name for project in kavo.projects.get_all_projects()) == ["after", "before"]
    finally:
        point_session_module_at(saved)
    assert not os.path.exists(tmp_path / "elsewhere" / "relative.db")
