"""A new interpreter's first kavo calls, made by many threads at once (``threads``), or by a few threads while the
main thread forks children that make calls of their own (``forks``). Prints what happened as JSON.

Run as ``python first_calls.py threads|forks`` with KAVO_DSN set: the test runs it in a new interpreter each time, so
that every call is the process's first use of what it needs.
"""
import faulthandler
import json
import logging
import os
import sys
import threading
import time
import traceback

import numpy as np
import pandas as pd

import kavo
import kavo.db.handlers
import kavo.measures
import kavo.model
import kavo.snapshots
from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder

PARAMS = BiasParams("group", 1, 0, 1, 0)
THRESHOLDS = {"demographic_parity": (0.0, 0.1)}
CHILDREN = 12
FORK_PAUSE = 0.03  # seconds between two forks
CHILD_WAIT = 120  # seconds: a child that has not ended by then hangs

def table(seed, rows=300):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"x": rng.normal(size=rows), "z": rng.normal(size=rows), "group": rng.integers(0, 2, rows)})
    frame["target"] = (frame["x"] + frame["group"] > 0.5).astype(int)
    return frame


def dataset(seed):
    return BiasDatasetBuilder.dataset(table(seed), label="target", bias_params=PARAMS)


# Built before the threads start (``prepare``): the calls are kavo's first uses of the libraries, the data is only data.
BASE = COMPARISON = None


def prepare():
    global BASE, COMPARISON
    # A child inherits a log stream's lock as a parent thread held it: the calls write no log lines.
    logging.getLogger("kavo").setLevel(logging.ERROR)
    BASE, COMPARISON = dataset(1), dataset(2)


def snapshot(name, comparison=None):
    return kavo.projects.open("first calls").snapshots.create(name=name, dataset=BASE, comparison_dataset=comparison,
                                                              model=kavo.model.DefaultLogisticRegression(),
                                                              bias_params=PARAMS)


# Names kavo's modules offer from what they import at first use, each a different road into the libraries.
DEFERRED_NAMES = [
    (kavo.model, "clone_estimator"), (kavo.snapshots, "IdentifyBiasSources"), (kavo.measures, "stats"),
    (kavo.db.handlers, "Session"), (kavo.snapshots, "IdentifyConceptDriftPipeline"), (kavo.model, "Pipeline"),
    (kavo.snapshots, "permutation_importance"), (kavo.db.handlers, "Scan"),
]


def deferred_name(number):
    """One of the deferred names, then a split of a new dataset."""
    module, name = DEFERRED_NAMES[number % len(DEFERRED_NAMES)]
    assert getattr(module, name) is not None
    BiasDatasetBuilder.dataset(table(3), label="target", bias_params=PARAMS, train_valid_test_splits=(0.6, 0.2, 0.2))


FIRST_CALLS = {
    "target drift": lambda name: snapshot(name, COMPARISON).scan_target_drift_metrics({"psi": (0.0, 0.2)}),
    "concept drift": lambda name: snapshot(name, COMPARISON).scan_concept_drift_metrics(
        {"jensen_shannon_distance": (0.0, 0.2)}),
    "feature drift": lambda name: snapshot(name, COMPARISON).scan_drift_metrics({"psi": (0.0, 0.2)}),
    "bias metrics": lambda name: snapshot(name).scan_bias_metrics(THRESHOLDS),
    "accuracy metrics": lambda name: snapshot(name).scan_accuracy_metrics({"accuracy": (0.7, 1.0)}),
    "bias metrics tree": lambda name: snapshot(name).scan_bias_metrics_rca(THRESHOLDS),
    "data issues": lambda name: snapshot(name, COMPARISON).scan_data_issues(),
    "target leakage": lambda name: snapshot(name).scan_target_leakage(),
    "deferred name": lambda name: deferred_name(int(name.rpartition(" ")[2])),
    "projects": lambda name: [kavo.projects.open(name), kavo.projects.get_all_projects()],
    "telemetry": lambda name: kavo.is_telemetry_enabled(),
    "split": lambda name: BiasDatasetBuilder.dataset(table(4), label="target", bias_params=PARAMS),
}


def run_at_once(calls):
    """Each (name, call) in a thread of its own, all started at one instant; the failures' tracebacks."""
    start, failures = threading.Barrier(len(calls)), []

    def run(name, call):
        start.wait()
        try:
            call(name)
        except BaseException:
            failures.append("{}: {}".format(name, traceback.format_exc()))

    threads = [threading.Thread(target=run, args=call) for call in calls]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return failures


def threads():
    kinds = list(FIRST_CALLS.items())
    calls = [("{} {}".format(kinds[n % len(kinds)][0], n), kinds[n % len(kinds)][1]) for n in range(16)]
    calls += [("deferred name {}".format(n), FIRST_CALLS["deferred name"]) for n in range(32)]
    return {"failures": run_at_once(calls)}


def child(number):
    """A forked child's call; it ends the child, which hangs no longer than CHILD_WAIT."""
    faulthandler.dump_traceback_later(CHILD_WAIT / 2, exit=False)
    signal_exit = threading.Timer(CHILD_WAIT, os._exit, args=(3,))
    signal_exit.daemon = True
    signal_exit.start()
    try:
        FIRST_CALLS["bias metrics"]("child {}".format(number))
        code = 0
    except BaseException:
        traceback.print_exc()
        code = 1
    sys.stderr.flush()
    os._exit(code)


def forks():
    """Four threads make their first calls while twelve children are forked, 30 ms apart."""
    outcome = {}

    def fork_children():
        pids = []
        for number in range(CHILDREN):
            time.sleep(FORK_PAUSE)
            pid = os.fork()
            if pid == 0:
                child(number)
            pids.append(pid)
        codes = []
        for pid in pids:
            _, status = os.waitpid(pid, 0)
            codes.append(os.waitstatus_to_exitcode(status))
        outcome["children"] = codes

    calls = [("{} {}".format(name, n), FIRST_CALLS[name]) for n, name in
             enumerate(["bias metrics", "target drift", "accuracy metrics", "projects"])]
    forking = threading.Thread(target=fork_children)
    forking.start()
    outcome["failures"] = run_at_once(calls)
    forking.join()
    return outcome


if __name__ == "__main__":
    prepare()
    print(json.dumps({"threads": threads, "forks": forks}[sys.argv[1]]()))
