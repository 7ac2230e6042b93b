"""What the processes of the concurrency tests do.

The stress, numbering and kill tests fork their processes from the fork server, so each one is a new
process that opens the database for the first time; the test of kills on a disk of slow syncs forks
them from an interpreter of its own, which preloads the sync counter; the fork tests fork the test process.
"""
import ctypes
import faulthandler
import gc
import json
import logging
import multiprocessing
import multiprocessing.connection
import os
import sqlite3
import time
from types import SimpleNamespace

import numpy as np
import pandas as pd
from sqlalchemy import event
from sqlalchemy.orm import Session

import kavo.charting
import kavo.db.models.session as session_module
import kavo.pipeline
import kavo.projects
from database_helpers import IMPORT_WAIT, WAIT, run_in_threads
from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.db.events import Events, handle_event
from kavo.db.handlers import LONG_WORK_CELLS
from kavo.db.models import Config, Scan, User, get_session
from kavo.db.writing import lock_database
from kavo.model import DefaultLogisticRegression

THREADS = 4
PARAMS = BiasParams("group", 1, 0, 1, 0)
THRESHOLDS = {"demographic_parity": (0.0, 0.1)}


def hold_a_write(holding, release, seconds=WAIT):
    """Keeps a write transaction open until ``release`` is set, ``seconds`` at most, then commits it."""
    session = get_session()
    lock_database(session, "kavo.test-held-write")
    session.add(Config(key="held", value=1))
    session.flush()
    holding.set()
    release.wait(seconds)
    session.commit()
    session.remove()


def small_dataset(seed=7, rows=200):
    rng = np.random.default_rng(seed)
    table = pd.DataFrame({"x": rng.normal(size=rows), "group": rng.integers(0, 2, rows)})
    table["target"] = (table["x"] + table["group"] > 0.5).astype(int)
    return BiasDatasetBuilder.dataset(table, label="target", bias_params=PARAMS)


def long_dataset(seed=7):
    """The smallest table of the small dataset's three columns whose work is long."""
    return small_dataset(seed, rows=LONG_WORK_CELLS // 3 + 1)


def first_connection_process(path, start, results):
    """Opens a new SQLite file at the same moment as the other processes."""
    start.wait(IMPORT_WAIT)  # the others may still be importing
    try:
        connection = sqlite3.connect(path, timeout=session_module.SQLITE_BUSY_TIMEOUT)
        session_module._use_write_ahead_log(connection)
        results.put(connection.execute("PRAGMA journal_mode").fetchone()[0])
    except Exception as error:
        results.put(repr(error))


def stress_process(dsn, process, start, results):
    """Every thread first-opens the database at the same moment as every thread of the other
    processes, then makes a user, two projects (one shared by all), two snapshots and a scan."""
    session_module._dsn = dsn
    dataset = small_dataset()

    def work(thread):
        name = "{}-{}".format(process, thread)
        start.wait(IMPORT_WAIT)  # the others may still be importing
        User.get_current_user(get_session())
        shared = kavo.projects.open("shared")
        own = kavo.projects.open("own-" + name)
        own.snapshots.create(name="own-" + name, dataset=dataset, model=None)
        snapshot = shared.snapshots.create(
            name="shared-" + name, dataset=dataset, model=DefaultLogisticRegression(), bias_params=PARAMS
        )
        snapshot.scan_bias_metrics(THRESHOLDS)

    results.put(run_in_threads(work, THREADS))


def numbering_process(dsn, snapshot_id, _process, start, results):
    """Every thread starts a scan of the same snapshot at the same moment."""
    session_module._dsn = dsn
    get_session()

    def work(_thread):
        start.wait(IMPORT_WAIT)  # the others may still be importing
        handle_event(Events.SCAN_STARTED, SimpleNamespace(id=snapshot_id), {}, "NUMBERING")

    results.put(run_in_threads(work, THREADS))


def storing_process(dsn, project_name, storing):
    """Runs a scan and stops dead while its results are written but not yet committed."""
    session_module._dsn = dsn
    snapshot = kavo.projects.open(project_name).snapshots.create(
        name="killed", dataset=small_dataset(), model=DefaultLogisticRegression(), bias_params=PARAMS
    )

    @event.listens_for(Session, "after_flush")
    def stop_in_the_middle(session, _flush_context):
        if any(isinstance(record, Scan) and record.segments for record in session.dirty):
            storing.set()
            time.sleep(WAIT)

    snapshot.scan_bias_metrics(THRESHOLDS)


def store_a_scan(number, dataset):
    """A project, a snapshot and a scan; returns the snapshot's id and the process's."""
    snapshot = kavo.projects.open("forked").snapshots.create(
        name="job-{}".format(number), dataset=dataset, model=DefaultLogisticRegression(), bias_params=PARAMS
    )
    snapshot.scan_bias_metrics(THRESHOLDS)
    return snapshot.id, os.getpid()


def collect_then_store(project_name):
    """In a forked child: the parent threads' sessions are collected, then a project is stored."""
    gc.collect()
    kavo.projects.open(project_name)


# The forked jobs' dataset, built by the parent before it forks: a child building its own would take the
# locks of pandas and pyarrow, which a parent thread may have held at the fork, for ever, in the child.
_dataset_of_forked_jobs = None


def build_before_forking():
    global _dataset_of_forked_jobs
    _dataset_of_forked_jobs = small_dataset()


def forked_job(number):
    """A job of a forked pool. One that hangs shows where in the test's output before the pool gives up on it."""
    faulthandler.dump_traceback_later(WAIT / 2, exit=False)
    try:
        return store_a_scan(number, _dataset_of_forked_jobs)
    finally:
        faulthandler.cancel_dump_traceback_later()


def replaced_file_process(dsn, project_name, stored, go, action, results):
    """Stores a scanned snapshot and one more without a scan in its own project, then, told to go,
    makes one more call (which may be refused) or ends."""
    session_module._dsn = dsn
    project = kavo.projects.open(project_name)
    snapshot = project.snapshots.create(
        name="scanned", dataset=small_dataset(), model=DefaultLogisticRegression(), bias_params=PARAMS
    )
    snapshot.scan_bias_metrics(THRESHOLDS)
    project.snapshots.create(name="unscanned", dataset=small_dataset(), model=None)
    stored.set()
    go.wait(WAIT)
    if action == "calls":
        try:
            kavo.projects.open(project_name + " again")
            results.put("stored")
        except RuntimeError as error:
            results.put(str(error))


def project_listing_process(dsn, project_name, stored, go, results):
    """Stores a project, then, told to go, lists the projects it finds."""
    session_module._dsn = dsn
    kavo.projects.open(project_name)
    stored.set()
    go.wait(WAIT)
    results.put(sorted(project.name for project in kavo.projects.get_all_projects()))


def warnings_of_storing(project_names):
    """Stores a project of each name; returns the warnings kavo logged meanwhile."""
    logged = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = lambda record: logged.append(record.getMessage())
    logging.getLogger("kavo").addHandler(handler)
    try:
        for name in project_names:
            kavo.projects.open(name)
    finally:
        logging.getLogger("kavo").removeHandler(handler)
    return logged


def _synced_so_far():
    """The syncs of this process so far, counted by the preloaded sync counter."""
    counter = ctypes.CDLL(None).synced_so_far
    counter.restype = ctypes.c_long
    return counter()


def syncs_per_call(dsn):
    """Makes each kind of call in turn on a new file, a reader holding an older state of it at times;
    prints the syncs of each call."""
    session_module._dsn = dsn
    syncs = {}

    def count(name, call):
        before = _synced_so_far()
        call()
        syncs[name] = _synced_so_far() - before

    datasets = [small_dataset(seed) for seed in (1, 2)]
    get_session()  # the file made and set up
    count("the first project", lambda: kavo.projects.open("first"))
    project = kavo.projects.open("first")
    count("a new project", lambda: kavo.projects.open("second"))
    created = {}
    count("a snapshot of new data", lambda: created.setdefault("scanned", project.snapshots.create(
        name="scanned", dataset=datasets[0], model=DefaultLogisticRegression(), bias_params=PARAMS)))
    count("a snapshot of known data", lambda: project.snapshots.create(name="again", dataset=datasets[0], model=None))
    count("a snapshot with data profiles", lambda: project.snapshots.create(
        name="profiled", dataset=datasets[1], model=None, generate_data_profiles=True))
    count("a stored scan", lambda: created["scanned"].scan_bias_metrics(THRESHOLDS))
    count("a small scan that searches segments", created["scanned"].scan_bias_sources)
    long_datasets = [long_dataset(seed) for seed in (3, 4)]
    count("a long snapshot", lambda: created.setdefault("long", project.snapshots.create(
        name="long", dataset=long_datasets[0], model=DefaultLogisticRegression(), bias_params=PARAMS)))
    count("a long snapshot with data profiles", lambda: project.snapshots.create(
        name="long profiled", dataset=long_datasets[1], model=None, generate_data_profiles=True))
    count("a long stored scan", lambda: created["long"].scan_bias_metrics(THRESHOLDS))
    count("a project listing", kavo.projects.get_all_projects)
    reader = sqlite3.connect(session_module.get_engine().url.database)
    for episode in ("", " again"):
        reader.execute("BEGIN")
        reader.execute("SELECT count(*) FROM project").fetchone()
        count("a new project while a reader holds the file" + episode,
              lambda: kavo.projects.open("read over" + episode))
        if not episode:
            count("a listing while the reader holds it", kavo.projects.get_all_projects)
        reader.commit()
        count("the next listing" + episode, kavo.projects.get_all_projects)
        count("the listing after it" + episode, kavo.projects.get_all_projects)
    reader.close()
    print(json.dumps(syncs))


# What a killed process computes at its kill, after what it stored: a scan's pipelines after its start record,
# a snapshot's histograms after its record, its data profiles after its histograms.
KILLED_INSIDE = {"a scan": (kavo.pipeline.Pipeline, "run"),
                 "a snapshot": (kavo.charting, "generate_summary_histograms"),
                 "a snapshot's data profiles": (kavo.charting, "generate_data_profile")}


def killed_while_computing_process(dsn, computing, inside):
    """Computes on, on a long table, until it is killed: the work ``inside`` (a key of KILLED_INSIDE) is set
    to compute for long."""
    session_module._dsn = dsn
    project = kavo.projects.open("killed")
    owner, name = KILLED_INSIDE[inside]
    work = getattr(owner, name)

    def computing_for_long(*args):
        computing.set()
        time.sleep(WAIT)
        return work(*args)

    dataset = long_dataset()
    if inside == "a scan":
        snapshot = project.snapshots.create(name="killed", dataset=dataset, model=DefaultLogisticRegression(),
                                            bias_params=PARAMS)
        setattr(owner, name, computing_for_long)
        snapshot.scan_bias_metrics(THRESHOLDS)
    else:
        setattr(owner, name, computing_for_long)
        project.snapshots.create(name="killed", dataset=dataset, model=None,
                                 generate_data_profiles=inside == "a snapshot's data profiles")


def fork_killed_processes(connection, computing):
    """Forks a process computing on for each (dsn, inside) it is sent, until it is sent None; kills it (SIGKILL)
    once sent "kill", and gives its exit code then, or as soon as it ends by itself. The sender clears
    ``computing`` before each."""
    fork = multiprocessing.get_context("fork")
    for dsn, inside in iter(connection.recv, None):
        child = fork.Process(target=killed_while_computing_process, args=(dsn, computing, inside))
        child.start()
        multiprocessing.connection.wait([connection, child.sentinel])
        child.kill()  # not reaped yet: its process id is still its own
        child.join()
        connection.send(child.exitcode)
        assert connection.recv() == "kill"
