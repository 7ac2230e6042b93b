"""Many processes and threads on one database, a process killed while it writes, a forked pool.

Each test is bounded: every wait has a timeout and every process is killed if it outlives it.
"""
import multiprocessing
import os
import signal

from sqlalchemy import text

import database_workers as workers
import kavo.projects
from database_helpers import ON_POSTGRES, sqlite_only
from kavo.db.models import Data, Project, Scan, ScanStatus, ScanType, Segment, Snapshot, User, get_session

PROCESSES = 8
spawn = multiprocessing.get_context("spawn")


def run_processes(target, *args):
    """Starts PROCESSES new interpreters running target(*args, number, start, results), where
    start lines up all their threads; returns the tracebacks of every thread that failed."""
    start = spawn.Barrier(PROCESSES * workers.THREADS)
    results = spawn.Queue()
    processes = [spawn.Process(target=target, args=(*args, number, start, results)) for number in range(PROCESSES)]
    for process in processes:
        process.start()
    try:
        failures = [failure for _ in processes for failure in results.get(timeout=workers.WAIT)]
    finally:
        for process in processes:
            process.join(workers.WAIT)
            if process.is_alive():
                process.kill()
    assert [process.exitcode for process in processes] == [0] * PROCESSES
    return failures


def assert_consistent(session):
    if ON_POSTGRES:
        return  # the server checks every reference when it is written
    assert session.execute(text("PRAGMA integrity_check")).scalars().all() == ["ok"]
    assert session.execute(text("PRAGMA foreign_key_check")).all() == []


def test_processes_first_opening_one_database_store_everything_once(fresh_db):
    failures = run_processes(workers.stress_process, fresh_db)
    assert failures == []
    session = get_session()
    assert_consistent(session)
    names = ["{}-{}".format(process, thread) for process in range(PROCESSES) for thread in range(workers.THREADS)]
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


def test_concurrent_scans_of_one_snapshot_get_distinct_numbers(fresh_db, bus):
    snapshot = kavo.projects.open("numbered").snapshots.create(name="s", dataset=workers.small_dataset(), model=None)
    failures = run_processes(workers.numbering_process, fresh_db, snapshot.id)
    assert failures == []
    session = get_session()
    names = sorted(scan.name for scan in session.query(Scan).filter(Scan.snapshot_id == snapshot.id))
    assert names == sorted("Scan {}".format(n) for n in range(1, PROCESSES * workers.THREADS + 1))


def test_process_killed_while_storing_a_scan_leaves_the_database_consistent(fresh_db, bus):
    kavo.projects.open("survivor")
    storing = spawn.Event()
    process = spawn.Process(target=workers.storing_process, args=(fresh_db, "survivor", storing))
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
    # The database takes writes again at once.
    after = kavo.projects.open("survivor").snapshots.create(
        name="after", dataset=workers.small_dataset(), model=workers.DefaultLogisticRegression(), bias_params=workers.PARAMS
    )
    after.scan_bias_metrics(workers.THRESHOLDS)
    assert [scan.status for scan in session.get(Snapshot, after.id).scans] == [ScanStatus.COMPLETED]


def test_forked_pool_after_the_parent_used_the_database(db):
    kavo.projects.open("forked")
    # The parent's thread is left inside a transaction on one of its connections.
    kavo.projects.get_all_projects()
    with multiprocessing.get_context("fork").Pool(PROCESSES) as pool:
        stored = pool.map_async(workers.forked_job, range(PROCESSES)).get(workers.WAIT)
    assert all(pid != os.getpid() for _, pid in stored)
    # The parent's own session and connections still work and see every job's records.
    snapshots = db.query(Snapshot).all()
    assert sorted(snapshot.id for snapshot in snapshots) == sorted(snapshot_id for snapshot_id, _ in stored)
    assert [scan.status for snapshot in snapshots for scan in snapshot.scans] == [ScanStatus.COMPLETED] * PROCESSES
    kavo.projects.open("after the fork")
    assert_consistent(db)
