"""Writing one SQLite results file: single calls, and many processes at once, beside a baseline.

Run by hand, from a checkout or anywhere the package is installed::

    python benchmarks/bench_db_writers.py --baseline BASELINE [--processes 8] [--threads 4] [--seconds 240]

The code measured is the kavo this Python imports (the installed package, or the one PYTHONPATH
names). BASELINE is the code it is set against: either a folder holding a kavo package with its
engine built (another checkout's ``src``), put first on PYTHONPATH, or the Python of another
environment where that kavo is installed (``/path/to/env/bin/python``). Both run in turn,
alternating, in processes of their own on a new file each. Run under
``slow-sync MS python benchmarks/bench_db_writers.py ...`` to time them where every sync of the
disk takes MS milliseconds; the syncs per call are then counted too.

- single calls: one process makes each kind of call in turn (a new project, a snapshot create, a
  snapshot with data profiles of new data, a stored scan of a 400-row table, a project listing) and
  then many small scans in a row; the median time per call and the syncs per call (ratio = this /
  baseline; aims: a stored scan at most 1.05x, a snapshot with data profiles and the small scans at
  most 1.1x);
- many writers: every thread of every process loops over a cycle of typical work on the shared file
  (open the shared project, create a snapshot, store a scan on it, list the projects) until the time
  is up. Counted: cycles, failed cycles, "locked" errors among them, and records lost (a snapshot or
  scan reported stored that a fresh process does not find at the end), and the time of each listing.
  Aims: cycles at least 0.9x the baseline's, a listing's median at most 1.2x, 0 failed, 0 lost,
  0 "locked".
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
CALLS = 15  # calls of each kind per round of the single-calls case
SMALL_SCANS = 100  # small scans in a row per round
ROUNDS = 3  # rounds of that case per tree, alternating
THRESHOLDS = {"demographic_parity": (0.0, 0.1)}


def _session_module(dsn):
    import kavo.db.models.session as session_module

    session_module._dsn = dsn
    return session_module


def _syncs() -> int:
    """The syncs slow-sync has counted so far in this run; 0 without it."""
    counts = os.environ.get("SLOW_SYNC_COUNTS")
    if not counts:
        return 0
    with open(counts) as file:
        return sum(int(count) for count in file.read().split())


def _per_call(call, count):
    times, syncs = [], []
    for number in range(count):
        before, start = _syncs(), time.perf_counter()
        call(number)
        times.append((time.perf_counter() - start) * 1000)
        syncs.append(_syncs() - before)
    return {"ms": statistics.median(times), "syncs": statistics.median(syncs)}


def calls_worker(dsn):
    """Prints the median milliseconds and syncs of each kind of call."""
    _session_module(dsn)
    import logging

    import kavo.projects
    from kavo.model import DefaultLogisticRegression

    logging.disable(logging.WARNING)
    project = kavo.projects.open("bench")
    big, small = _dataset(400, bias=True), _dataset(200, bias=True)
    profiled = [_dataset(400, bias=True, seed=100 + number) for number in range(CALLS)]  # new data each time

    def snapshot(name, dataset, **options):
        return project.snapshots.create(name=name, dataset=dataset, model=DefaultLogisticRegression(),
                                        bias_params=_bias_params(), **options)

    scanned, small_scanned = snapshot("scanned", big), snapshot("small", small)
    scanned.scan_bias_metrics(THRESHOLDS)  # the first scan of a dataset stores its histograms too
    small_scanned.scan_bias_metrics(THRESHOLDS)
    figures = {
        "a new project": _per_call(lambda number: kavo.projects.open("new {}".format(number)), CALLS),
        "a snapshot create": _per_call(lambda number: snapshot("created {}".format(number), big), CALLS),
        "a snapshot with data profiles": _per_call(lambda number: snapshot(
            "profiled {}".format(number), profiled[number], generate_data_profiles=True), CALLS),
        "a stored scan": _per_call(lambda _: scanned.scan_bias_metrics(THRESHOLDS), CALLS),
        "a project listing": _per_call(lambda _: kavo.projects.get_all_projects(), CALLS),
    }
    before, start = _syncs(), time.perf_counter()
    for _ in range(SMALL_SCANS):
        small_scanned.scan_bias_metrics(THRESHOLDS)
    figures["small scans in a row"] = {"ms": (time.perf_counter() - start) * 1000 / SMALL_SCANS,
                                       "syncs": (_syncs() - before) / SMALL_SCANS}
    print(json.dumps(figures))


def _bias_params():
    from kavo.biasparams import BiasParams

    return BiasParams("group", 1, 0, 1, 0)


def _dataset(rows=200, bias=False, seed=7):
    import numpy as np
    import pandas as pd
    from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
    from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

    rng = np.random.default_rng(seed)
    table = pd.DataFrame({"x": rng.normal(size=rows), "target": rng.integers(0, 2, rows)})
    if not bias:
        return SimpleDatasetBuilder.from_dataframe(table, target_feature="target").build()
    table["group"] = rng.integers(0, 2, rows)
    return BiasDatasetBuilder.dataset(table, label="target", bias_params=_bias_params())


def writer_worker(dsn, process, threads, seconds):
    """Waits for "go" on stdin, then runs the cycles; prints its counts and the ids it stored."""
    session_module = _session_module(dsn)
    import kavo.projects
    from bench_db import store_one_scan
    from kavo.db.models import User, get_session

    dataset = _dataset()
    User.get_current_user(get_session())
    print("ready", flush=True)
    sys.stdin.readline()
    deadline = time.monotonic() + seconds
    counts = {"cycles": 0, "failed": 0, "locked": 0}
    stored = {"snapshot": [], "scan": []}
    listings = []  # ms
    errors = []
    lock = threading.Lock()

    def cycle(name):
        snapshot = kavo.projects.open("shared").snapshots.create(name=name, dataset=dataset, model=None)
        stored["snapshot"].append(snapshot.id)
        stored["scan"].append(store_one_scan(snapshot).id)
        start = time.perf_counter()
        kavo.projects.get_all_projects()
        listings.append((time.perf_counter() - start) * 1000)

    def loop(thread):
        number = 0
        while time.monotonic() < deadline:
            number += 1
            try:
                cycle("{}-{}-{}".format(process, thread, number))
                outcome = "cycles"
            except Exception:
                text = traceback.format_exc()
                outcome = "failed"
                with lock:
                    counts["locked"] += "locked" in text
                    errors.append(text.strip().splitlines()[-1])
            with lock:
                counts[outcome] += 1
        session_module.get_session().remove()

    workers = [threading.Thread(target=loop, args=(n,)) for n in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    print(json.dumps(dict(counts, stored=stored, listings=listings, errors=errors[:3])))


def check_worker(dsn, ids_file):
    """Prints how many of the ids in the file a fresh process does not find."""
    _session_module(dsn)
    from kavo.db.models import Scan, Snapshot, get_session

    with open(ids_file) as file:
        ids = json.load(file)
    session = get_session()
    found = {"snapshot": {row[0] for row in session.query(Snapshot.id)}, "scan": {row[0] for row in session.query(Scan.id)}}
    print(json.dumps({"lost": sum(len(set(ids[kind]) - found[kind]) for kind in ids)}))


def _run(code, *args, **options):
    """Runs a worker on `code`: None for the kavo this Python imports, else the baseline's folder or Python."""
    python, path = sys.executable, [HERE, *filter(None, os.environ.get("PYTHONPATH", "").split(os.pathsep))]
    if code is not None and os.path.isdir(code):
        path.insert(0, code)
    elif code is not None:
        python = code
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    return subprocess.Popen([python, __file__, *args], env=env, text=True, stdout=subprocess.PIPE, **options)


def _kavo_of(code) -> str:
    return _result(_run(code, "where"))["kavo"]


def _result(process):
    out, _ = process.communicate()
    assert process.returncode == 0, "a worker failed"
    return json.loads(out.strip().splitlines()[-1])


def _new_dsn():
    return "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="kavo-bench-"), "kavocore.db")


def many_writers(code, processes, threads, seconds):
    dsn = _new_dsn()
    workers = [_run(code, "writer", dsn, str(n), str(threads), str(seconds), stdin=subprocess.PIPE)
               for n in range(processes)]
    for worker in workers:
        assert worker.stdout.readline().strip() == "ready", "a worker did not start"
    for worker in workers:
        worker.stdin.write("go\n")
        worker.stdin.flush()
    results = [_result(worker) for worker in workers]
    totals = {key: sum(result[key] for result in results) for key in ("cycles", "failed", "locked")}
    listings = sorted(ms for result in results for ms in result["listings"])
    totals["listing"] = {"median": statistics.median(listings) if listings else float("nan"),
                         "p99": listings[int(0.99 * (len(listings) - 1))] if listings else float("nan")}
    ids = {kind: [i for result in results for i in result["stored"][kind]] for kind in ("snapshot", "scan")}
    ids_file = os.path.join(os.path.dirname(dsn[len("sqlite:///"):]), "stored.json")
    with open(ids_file, "w") as file:
        json.dump(ids, file)
    totals["lost"] = _result(_run(code, "check", dsn, ids_file))["lost"]
    totals["errors"] = sorted({error for result in results for error in result["errors"]})[:3]
    return totals


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--processes", type=int, default=8)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=240)
    parser.add_argument("--baseline", required=True, help="the code to compare with: a folder holding its kavo "
                        "package, its engine built, or the Python of an environment where it is installed")
    parser.add_argument("--skip-calls", action="store_true", help="only the many-writers case")
    parser.add_argument("--skip-writers", action="store_true", help="only the single-calls case")
    options = parser.parse_args()
    codes = {"this": None, "baseline": options.baseline}
    for name, code in codes.items():
        print("{}: {}".format(name, _kavo_of(code)))
    counted = "SLOW_SYNC_MS" in os.environ
    delay = os.environ["SLOW_SYNC_MS"] + " ms" if counted else "none (run under slow-sync to count and delay syncs)"
    if not options.skip_calls:
        rounds = {name: [] for name in codes}
        for round_number in range(ROUNDS):
            for name in (list(codes) if round_number % 2 == 0 else list(reversed(codes))):
                rounds[name].append(_result(_run(codes[name], "calls", _new_dsn())))
        print("single calls (SQLite; median of {} rounds; delay per sync: {}):".format(ROUNDS, delay))
        for case in rounds["this"][0]:
            this, baseline = ({key: statistics.median(figures[case][key] for figures in rounds[name])
                               for key in ("ms", "syncs")} for name in codes)
            syncs = [", {:g} syncs".format(side["syncs"]) if counted else "" for side in (this, baseline)]
            print("  {}: this {:.2f} ms{}; baseline {:.2f} ms{}; ratio {:.2f}".format(
                case, this["ms"], syncs[0], baseline["ms"], syncs[1], this["ms"] / baseline["ms"]))
    if options.skip_writers:
        return 0
    figures = {name: many_writers(code, options.processes, options.threads, options.seconds)
               for name, code in codes.items()}
    for name, totals in figures.items():
        print("many writers, {} ({} processes x {} threads, {:.0f} s): {cycles} cycles, {failed} failed, "
              "{locked} \"locked\", {lost} lost; a listing {median:.1f} ms median, {p99:.1f} ms p99{}".format(
                  name, options.processes, options.threads, options.seconds,
                  "; e.g. " + " | ".join(totals["errors"]) if totals["errors"] else "", **totals, **totals["listing"]))
    print("many writers: cycles this/baseline {:.2f} (aim: at least 0.9); listing median this/baseline {:.2f} "
          "(aim: at most 1.2)".format(figures["this"]["cycles"] / max(figures["baseline"]["cycles"], 1),
                                      figures["this"]["listing"]["median"] / figures["baseline"]["listing"]["median"]))
    return 0


def where_worker():
    import kavo

    print(json.dumps({"kavo": os.path.dirname(kavo.__file__)}))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in ("calls", "writer", "check", "where"):
        role, arguments = sys.argv[1], sys.argv[2:]
        if role == "calls":
            calls_worker(*arguments)
        elif role == "writer":
            writer_worker(arguments[0], arguments[1], int(arguments[2]), float(arguments[3]))
        elif role == "check":
            check_worker(*arguments)
        else:
            where_worker()
        sys.exit(0)
    sys.exit(main())
