"""Many processes and threads on one database, a process killed while it writes, a forked pool.

Each test is bounded: every wait has a timeout and every process is killed if it outlives it.
"""
import gc
import logging
import multiprocessing
import os
import signal
import sqlite3
import threading
import traceback

import pytest
from sqlalchemy import text
from sqlalchemy.orm import loading as orm_loading
from sqlalchemy.orm import session as orm_session

import database_workers as workers
import kavo.charting
import kavo.projects
from database_helpers import ON_POSTGRES, alone, alive_while_waiting, fork_server, run_forked_child, sqlite_only, taken_from
from kavo.db.events import Events, handle_event
from kavo.db.models import Config, Data, Project, Scan, ScanStatus, ScanType, Segment, Snapshot, User, fork_guard, get_session

# A stress run with more processes sets KAVO_TEST_PROCESSES.
PROCESSES = int(os.environ.get("KAVO_TEST_PROCESSES", "8"))
FORKED_CHILD_WAIT = 30  # seconds: a child that stores one record and has not exited by then hangs


def run_processes(target, *args):
    """Starts PROCESSES new processes running target(*args, number, start, results), where
    start lines up all their threads; returns the tracebacks of every thread that failed."""
    start = fork_server.Barrier(PROCESSES * workers.THREADS)
    results = fork_server.Queue()
    processes = [fork_server.Process(target=target, args=(*args, number, start, results)) for number in range(PROCESSES)]
    for process in processes:
        process.start()
    try:
        taken = [alive_while_waiting(taken_from(results), processes) for _ in processes]
    finally:
        for process in processes:
            process.join(workers.WAIT)
            if process.is_alive():
                process.kill()
    assert [process.exitcode for process in processes] == [0] * PROCESSES
    assert None not in taken  # each process gave its threads' failures
    return [failure for (failures,) in taken for failure in failures]


def assert_consistent(session):
    if ON_POSTGRES:
        return  # the server checks every reference when it is written
    assert session.execute(text("PRAGMA integrity_check")).scalars().all() == ["ok"]
    assert session.execute(text("PRAGMA foreign_key_check")).all() == []


@alone
def test_processes_first_opening_one_database_store_everything_once(fresh_db):
    failures = run_processes(workers.stress_process, fresh_db)
    session = get_session()
    names = ["{}-{}".format(process, thread) for process in range(PROCESSES) for thread in range(workers.THREADS)]
    completed = session.query(Scan).filter(Scan.status == ScanStatus.COMPLETED).count()
    print("{} processes x {} threads: {} tries, {} failures ({} raw \"locked\"), {} lost".format(
        PROCESSES, workers.THREADS, len(names), len(failures),
        sum("OperationalError" in text and "database is locked" in text for _, text in failures), len(names) - completed))
    assert failures == []
    assert_consistent(session)
    assert [user.username for user in session.query(User)] == ["demo"]
    assert sorted(project.name for project in session.query(Project)) == sorted(["shared"] + ["own-" + n for n in names])
    snapshots = {snapshot.name: snapshot for snapshot in session.query(Snapshot)}
    assert len(snapshots) == session.query(Snapshot).count() == 2 * len(names)
    shared = session.query(Project).filter(Project.name == "shared").one()
    assert {snapshots["shared-" + n].project_id for n in names} == {shared.id}
    assert {snapshots["own-" + n].project.name for n in names} == {"own-" + n for n in names}
    scans = session.query(Scan).all()
    assert sorted(scan.snapshot.name for scan in scans) == sorted("shared-" + n for n in names)
    assert {(scan.name, scan.status) for scan in scans} == {("Scan 1", ScanStatus.COMPLETED)}
    assert session.query(Segment).count() == len(names)
    assert session.query(ScanType).count() == 1
    # One dataset object per process (a nameless dataset is recorded under its own id).
    assert session.query(Data).count() == PROCESSES


@alone
@sqlite_only
def test_processes_opening_a_new_file_at_once_all_switch_it_to_the_write_ahead_log(tmp_path):
    fork = multiprocessing.get_context("fork")
    for attempt in range(10):  # the switch collides in some attempts only
        start, results = fork.Barrier(2 * PROCESSES), fork.Queue()
        path = str(tmp_path / "new-{}.db".format(attempt))
        processes = [fork.Process(target=workers.first_connection_process, args=(path, start, results))
                     for _ in range(2 * PROCESSES)]
        for process in processes:
            process.start()
        modes = [results.get(timeout=workers.WAIT) for _ in processes]
        for process in processes:
            process.join(workers.WAIT)
        assert modes == ["wal"] * len(processes)


@alone
def test_concurrent_scans_of_one_snapshot_get_distinct_numbers(fresh_db, bus):
    snapshot = kavo.projects.open("numbered").snapshots.create(name="s", dataset=workers.small_dataset(), model=None)
    failures = run_processes(workers.numbering_process, fresh_db, snapshot.id)
    assert failures == []
    session = get_session()
    names = sorted(scan.name for scan in session.query(Scan).filter(Scan.snapshot_id == snapshot.id))
    assert names == sorted("Scan {}".format(n) for n in range(1, PROCESSES * workers.THREADS + 1))


@alone
def test_process_killed_while_storing_a_scan_leaves_the_database_consistent(fresh_db, bus):
    kavo.projects.open("survivor")
    storing = fork_server.Event()
    process = fork_server.Process(target=workers.storing_process, args=(fresh_db, "survivor", storing))
    process.start()
    try:
        assert storing.wait(workers.WAIT)
        os.kill(process.pid, signal.SIGKILL)
    finally:
        process.join(workers.WAIT)
        if process.is_alive():
            process.kill()
    assert process.exitcode == -signal.SIGKILL
    session = get_session()
    session.rollback()
    assert_consistent(session)
    killed = session.query(Snapshot).filter(Snapshot.name == "killed").one()
    assert [(scan.status, scan.segments, scan.metrics) for scan in killed.scans] == [(ScanStatus.STARTED, [], [])]
    assert session.query(Segment).count() == 0
    # A scan this process is running is left alone by the next process to open the database.
    running = {}
    handle_event(Events.SCAN_STARTED, killed, running, "RUNNING")
    opening = run_forked_child("import kavo.db.models.session as s; s.get_session()", fresh_db)
    assert opening.returncode == 0, opening.stderr
    session.expire_all()
    outcome = sorted((scan.type.name, scan.status, scan.log) for scan in killed.scans)
    assert outcome == [("BIAS METRICS", ScanStatus.FAILED, "interrupted"), ("RUNNING", ScanStatus.STARTED, None)]
    # The database takes writes again at once.
    after = kavo.projects.open("survivor").snapshots.create(
        name="after", dataset=workers.small_dataset(), model=workers.DefaultLogisticRegression(), bias_params=workers.PARAMS
    )
    after.scan_bias_metrics(workers.THRESHOLDS)
    assert [scan.status for scan in session.get(Snapshot, after.id).scans] == [ScanStatus.COMPLETED]


@alone
def test_forked_pool_after_the_parent_used_the_database(db):
    kavo.projects.open("forked")
    # The parent's thread is left inside a transaction on one of its connections.
    kavo.projects.get_all_projects()
    workers.build_before_forking()
    with multiprocessing.get_context("fork").Pool(PROCESSES) as pool:
        stored = pool.map_async(workers.forked_job, range(PROCESSES)).get(workers.WAIT)
    assert all(pid != os.getpid() for _, pid in stored)
    # The parent's own session and connections still work and see every job's records.
    snapshots = db.query(Snapshot).all()
    assert sorted(snapshot.id for snapshot in snapshots) == sorted(snapshot_id for snapshot_id, _ in stored)
    assert [scan.status for snapshot in snapshots for scan in snapshot.scans] == [ScanStatus.COMPLETED] * PROCESSES
    kavo.projects.open("after the fork")
    assert_consistent(db)


@alone
def test_forks_while_parent_threads_hold_a_write_and_a_description(db, bus):
    """Children forked while other threads hold a write transaction and the lock of the data
    descriptions inherit neither: each job stores its snapshot (described) and its scan."""
    kavo.projects.open("forked")
    writing, describing, release = threading.Event(), threading.Event(), threading.Event()

    def hold_the_description_lock():
        with kavo.charting._describing(workers.small_dataset().overall_checksum):
            describing.set()
            release.wait(workers.WAIT)

    # the write ends by itself: the fork waits for it
    threads = [threading.Thread(target=workers.hold_a_write, args=(writing, release, 1.0)),
               threading.Thread(target=hold_the_description_lock)]
    for thread in threads:
        thread.start()
    try:
        assert writing.wait(workers.WAIT) and describing.wait(workers.WAIT)
        workers.build_before_forking()
        with multiprocessing.get_context("fork").Pool(PROCESSES) as pool:
            stored = pool.map_async(workers.forked_job, range(PROCESSES)).get(workers.WAIT)
    finally:
        release.set()
        for thread in threads:
            thread.join(workers.WAIT)
    db.expire_all()
    snapshots = db.query(Snapshot).filter(Snapshot.id.in_([snapshot_id for snapshot_id, _ in stored])).all()
    assert [scan.status for snapshot in snapshots for scan in snapshot.scans] == [ScanStatus.COMPLETED] * PROCESSES
    assert Config.get(db, "held") == 1
    assert_consistent(db)


def _numbering_lock(numbering):
    return next(cell.cell_contents for cell in numbering.__closure__ if hasattr(cell.cell_contents, "acquire"))


@alone
@pytest.mark.parametrize("numbering", [orm_loading._new_runid, orm_session._new_sessionid], ids=["loads", "sessions"])
def test_forks_while_a_parent_thread_numbers_a_load_or_a_session(db, numbering):
    """SQLAlchemy numbers every load of rows and every session under a lock: children forked while a parent thread
    holds it store their records all the same."""
    kavo.projects.open("forked")
    workers.build_before_forking()
    with _numbering_lock(numbering):
        with multiprocessing.get_context("fork").Pool(PROCESSES // 2) as pool:
            stored = pool.map_async(workers.forked_job, range(PROCESSES // 2)).get(workers.WAIT)
    db.expire_all()
    snapshots = db.query(Snapshot).filter(Snapshot.id.in_([snapshot_id for snapshot_id, _ in stored])).all()
    statuses = [scan.status for snapshot in snapshots for scan in snapshot.scans]
    assert statuses == [ScanStatus.COMPLETED] * (PROCESSES // 2)


@alone
def test_a_child_hands_no_connection_of_the_parent_threads_back_to_their_pool(db):
    """A child forked while one parent thread's session holds a connection and another thread is
    inside the pool (holding its lock) opens its own connections and stores its records."""
    kavo.projects.open("forked")
    reading, in_the_pool, release = threading.Event(), threading.Event(), threading.Event()

    def read_and_keep_the_connection():
        get_session().query(Project).all()
        reading.set()
        release.wait(workers.WAIT)
        get_session().remove()

    def stay_inside_the_pool():
        with db.get_bind().pool._pool.mutex:
            in_the_pool.set()
            release.wait(workers.WAIT)

    threads = [threading.Thread(target=read_and_keep_the_connection), threading.Thread(target=stay_inside_the_pool)]
    for thread in threads:
        thread.start()
    try:
        assert reading.wait(workers.WAIT) and in_the_pool.wait(workers.WAIT)
        child = multiprocessing.get_context("fork").Process(target=workers.collect_then_store, args=("child",))
        child.start()
        child.join(FORKED_CHILD_WAIT)
        if child.is_alive():
            child.kill()
            child.join()
    finally:
        release.set()
        for thread in threads:
            thread.join(workers.WAIT)
    assert child.exitcode == 0
    db.expire_all()
    assert {project.name for project in db.query(Project)} == {"forked", "child"}


FORK_ROUNDS = 6
PARENT_THREADS = 4


@alone
def test_forks_while_parent_threads_store_scans(db, bus, request):
    """Pools forked again and again while parent threads store scans: nothing fails, nothing is lost."""
    # Python's own stream buffers are not reset in a child: one that a parent thread was writing
    # a log line to at the fork stays locked there. The scans write no log lines here.
    kavo_log = logging.getLogger("kavo")
    request.addfinalizer(lambda level=kavo_log.level: kavo_log.setLevel(level))
    kavo_log.setLevel(logging.ERROR)
    kavo.projects.open("forked")
    workers.build_before_forking()
    stop, failures, parent_jobs = threading.Event(), [], []

    def store_until_stopped(thread):
        while not stop.is_set():
            number = "parent-{}-{}".format(thread, len(parent_jobs))
            parent_jobs.append(number)
            try:
                workers.store_a_scan(number, workers.small_dataset())
            except Exception:
                failures.append(traceback.format_exc())
        get_session().remove()

    threads = [threading.Thread(target=store_until_stopped, args=(n,)) for n in range(PARENT_THREADS)]
    for thread in threads:
        thread.start()
    child_jobs = []
    try:
        for round_number in range(FORK_ROUNDS):
            jobs = range(round_number * PROCESSES, (round_number + 1) * PROCESSES)
            with multiprocessing.get_context("fork").Pool(PROCESSES // 2) as pool:
                child_jobs += pool.map_async(workers.forked_job, jobs).get(workers.WAIT)
    finally:
        stop.set()
        for thread in threads:
            thread.join(workers.WAIT)
    db.expire_all()
    completed = {snapshot.name for snapshot in db.query(Snapshot)
                 if [scan.status for scan in snapshot.scans] == [ScanStatus.COMPLETED]}
    expected = {"job-{}".format(n) for n in list(range(FORK_ROUNDS * PROCESSES)) + parent_jobs}
    print("fork under load: {} tries, {} failures, {} lost".format(
        len(expected), len(failures) + FORK_ROUNDS * PROCESSES - len(child_jobs), len(expected - completed)))
    assert failures == [] and len(child_jobs) == FORK_ROUNDS * PROCESSES
    assert expected <= completed
    assert_consistent(db)



@sqlite_only
@pytest.mark.parametrize("finish", [
    pytest.param(lambda cursor: cursor.fetchall(), id="steps through the rows"),
    pytest.param(lambda cursor: cursor.close(), id="closes the cursor"),
    pytest.param(lambda cursor: cursor.connection.close(), id="closes the connection"),
])
def test_work_after_a_statement_waits_for_a_fork(db, finish):
    """Stepping through rows and closing a cursor or a SQLite file take SQLite's process-wide locks,
    which a fork must not copy half-held."""
    kavo.projects.open("listed")
    connection = db.get_bind().raw_connection()
    cursor = connection.dbapi_connection.cursor()
    cursor.execute("SELECT name FROM sqlite_master")
    assert_waits_for_a_fork(lambda: finish(cursor))
    connection.invalidate()


def assert_waits_for_a_fork(work):
    """``work``, run by another thread while a fork is under way, ends only once the fork has."""
    finished = threading.Event()
    worker = threading.Thread(target=lambda: (work(), finished.set()))
    fork_guard._before_fork()
    try:
        worker.start()
        assert not finished.wait(0.3)
    finally:
        fork_guard._after_fork_in_parent()
    assert finished.wait(workers.WAIT)
    worker.join(workers.WAIT)


def _dropped_unclosed(held):
    del held[:]  # the last reference but its statement cache's, which refers back to it
    gc.collect()


@sqlite_only
@pytest.mark.parametrize("work", [
    pytest.param(lambda held: held[0].execute("SELECT name FROM sqlite_master").fetchall(), id="executes on the connection"),
    pytest.param(lambda held: held[0].executemany("INSERT INTO numbers VALUES (?)", [(1,), (2,)]), id="executes many"),
    pytest.param(_dropped_unclosed, id="drops it unclosed, collected"),
])
def test_sqlite_work_outside_a_cursor_waits_for_a_fork(db, work):
    """The connection's own statements and the closing of one collected take SQLite's process-wide locks too."""
    held = [sqlite3.connect(db.get_bind().url.database, check_same_thread=False, factory=fork_guard.GuardedConnection)]
    held[0].execute("CREATE TEMP TABLE numbers (n)")
    assert_waits_for_a_fork(lambda: work(held))
    for connection in held:
        connection.close()


@sqlite_only
@pytest.mark.parametrize("read_to_the_end", [
    pytest.param(lambda cursor: cursor.fetchall(), id="fetches all"),
    pytest.param(lambda cursor: list(cursor), id="iterates"),
    pytest.param(lambda cursor: [*iter(cursor.fetchone, None)], id="fetches one by one"),
    pytest.param(lambda cursor: cursor.close(), id="closes the cursor"),
])
def test_a_fork_waits_for_a_statement_whose_rows_are_not_all_read(db, read_to_the_end):
    """The statement reads the file, holding a read lock of the log that SQLite notes for the whole process:
    a child forked meanwhile would read as if it held it."""
    kavo.projects.open("listed")
    connection = db.get_bind().raw_connection()
    cursor = connection.dbapi_connection.cursor()
    executed, release, forked = threading.Event(), threading.Event(), threading.Event()

    def read():
        cursor.execute("SELECT name FROM sqlite_master")
        executed.set()
        release.wait(workers.WAIT)
        read_to_the_end(cursor)

    reader = threading.Thread(target=read)
    reader.start()
    assert executed.wait(workers.WAIT)
    forked_all = threading.Event()

    def fork():  # both halves in one thread, as a fork runs them
        fork_guard._before_fork()
        forked.set()
        forked_all.wait(workers.WAIT)
        fork_guard._after_fork_in_parent()

    forking = threading.Thread(target=fork)
    forking.start()
    try:
        assert not forked.wait(0.3)
        release.set()
        assert forked.wait(workers.WAIT)
    finally:
        release.set()
        forked_all.set()
        forking.join(workers.WAIT)
        reader.join(workers.WAIT)
    connection.invalidate()


class _WatchedLock:
    """The gate's lock, telling when a thread finds it held and waits."""

    def __init__(self, waited):
        self._lock, self._waited = threading.RLock(), waited
        # what a condition waiting on the lock takes of it
        self._is_owned, self._release_save, self._acquire_restore = (
            self._lock._is_owned, self._lock._release_save, self._lock._acquire_restore)

    def acquire(self, blocking=True, timeout=-1):
        if self._lock.acquire(False):
            return True
        self._waited.set()
        return self._lock.acquire(blocking, timeout)

    def release(self):
        self._lock.release()

    __enter__ = acquire

    def __exit__(self, *_):
        self.release()


class _WatchedWork(dict):
    """The gate's threads at work, noting whether the log was in use as each one stopped."""

    def __init__(self, log_in_use):
        super().__init__()
        self.log_in_use, self.in_use_as_stopped = log_in_use, []

    def __delitem__(self, thread):
        self.in_use_as_stopped.append(self.log_in_use())
        super().__delitem__(thread)


@sqlite_only
def test_an_unread_cursor_dropped_while_a_fork_is_under_way_is_closed_after_it_inside_the_gate(db, monkeypatch):
    """Closing a statement under way takes SQLite's process-wide locks: the thread that drops the cursor closes
    it once the fork is done, and counts as at work until it has."""
    kavo.projects.open("listed")
    connection = db.get_bind().raw_connection()  # which empties the log
    checker = sqlite3.connect(db.get_bind().url.database, timeout=0, check_same_thread=False)

    def log_in_use():
        return checker.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()[0] == 1

    gate, waited = fork_guard._Gate(), threading.Event()
    gate.condition, gate.working = threading.Condition(_WatchedLock(waited)), _WatchedWork(log_in_use)
    monkeypatch.setattr(fork_guard, "_gate", gate)
    try:
        checker.execute("CREATE TABLE scratch (n)")  # frames in the log, which the statement reads
        checker.commit()
        held = [connection.dbapi_connection.cursor()]
        held[0].execute("SELECT name FROM sqlite_master")
        dropping = threading.Thread(target=_dropped_unclosed, args=(held,))
        fork_guard._before_fork()
        try:
            dropping.start()
            assert waited.wait(workers.WAIT)
            in_use_during_the_fork = log_in_use()
        finally:
            fork_guard._after_fork_in_parent()
            dropping.join(workers.WAIT)
        assert (in_use_during_the_fork, gate.working.in_use_as_stopped, log_in_use()) == (True, [False], False)
    finally:
        checker.close()
        connection.invalidate()


WRITER_THREADS = 128
WRITER_CYCLES = 4


@alone
@sqlite_only
def test_many_writer_threads_on_one_file(db, run_in_threads, monkeypatch):
    User.get_current_user(db)
    # Most threads wait for one of the pool's connections, for as long as the others' writes take:
    # on a busy machine longer than the pool's own time-out.
    monkeypatch.setattr(db.get_bind().pool, "_timeout", workers.WAIT)

    def work(thread):
        for cycle in range(WRITER_CYCLES):
            kavo.projects.open("writer-{}-{}".format(thread, cycle))

    failures = run_in_threads(work, WRITER_THREADS)
    stored = db.query(Project).count()
    print("writer threads: {} tries, {} failures, {} lost".format(
        WRITER_THREADS * WRITER_CYCLES, len(failures), WRITER_THREADS * WRITER_CYCLES - stored))
    assert failures == []
    assert stored == WRITER_THREADS * WRITER_CYCLES
