"""Many processes writing one SQLite results file, and storing one scan, beside today's code.

Run by hand: ``python benchmarks/bench_db_writers.py [--processes 8] [--threads 4] [--seconds 240]
--today DIR``. Each code tree (``--today``, and this checkout's ``src``) runs in turn,
alternating, in processes of its own on a new file:

- storing one scan: one process stores scans through the library's handlers; the median time per
  scan (ratio = this checkout / today's, aim: at most 1.2);
- many writers: every thread of every process loops over a cycle of typical work on the shared file
  (open the shared project, create a snapshot, store a scan on it, list the projects) until the time
  is up. Counted: cycles, failed cycles, "locked" errors among them, and records lost (a snapshot or
  scan reported stored that a fresh process does not find at the end). Aims: cycles at least 0.8x
  today's, 0 failed, 0 lost, 0 "locked".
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
THIS_TREE = os.path.join(os.path.dirname(HERE), "src")
STORES = 40  # scans stored per round of the single-process case
ROUNDS = 3  # rounds of that case per tree, alternating


def _session_module(dsn):
    import kavo.db.models.session as session_module

    session_module._dsn = dsn
    return session_module


def store_worker(dsn):
    """Prints the median milliseconds of storing one scan."""
    _session_module(dsn)
    import kavo.projects
    from bench_db import store_one_scan
    from kavo.db.handlers import register_db_handlers

    register_db_handlers()
    snapshot = kavo.projects.open("bench").snapshots.create(name="bench", dataset=_dataset(), model=None)
    times = []
    for _ in range(STORES):
        start = time.perf_counter()
        store_one_scan(snapshot)
        times.append((time.perf_counter() - start) * 1000)
    print(json.dumps({"ms": statistics.median(times)}))


def _dataset():
    import numpy as np
    import pandas as pd
    from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

    rng = np.random.default_rng(7)
    table = pd.DataFrame({"x": rng.normal(size=200), "target": rng.integers(0, 2, 200)})
    return SimpleDatasetBuilder.from_dataframe(table, target_feature="target").build()


def writer_worker(dsn, process, threads, seconds):
    """Waits for "go" on stdin, then runs the cycles; prints its counts and the ids it stored."""
    session_module = _session_module(dsn)
    import kavo.projects
    from bench_db import store_one_scan
    from kavo.db.handlers import register_db_handlers
    from kavo.db.models import User, get_session

    register_db_handlers()
    dataset = _dataset()
    User.get_current_user(get_session())
    print("ready", flush=True)
    sys.stdin.readline()
    deadline = time.monotonic() + seconds
    counts = {"cycles": 0, "failed": 0, "locked": 0}
    stored = {"snapshot": [], "scan": []}
    errors = []
    lock = threading.Lock()

    def cycle(name):
        snapshot = kavo.projects.open("shared").snapshots.create(name=name, dataset=dataset, model=None)
        stored["snapshot"].append(snapshot.id)
        stored["scan"].append(store_one_scan(snapshot).id)
        kavo.projects.get_all_projects()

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
    print(json.dumps(dict(counts, stored=stored, errors=errors[:3])))


def check_worker(dsn, ids_file):
    """Prints how many of the ids in the file a fresh process does not find."""
    _session_module(dsn)
    from kavo.db.models import Scan, Snapshot, get_session

    with open(ids_file) as file:
        ids = json.load(file)
    session = get_session()
    found = {"snapshot": {row[0] for row in session.query(Snapshot.id)}, "scan": {row[0] for row in session.query(Scan.id)}}
    print(json.dumps({"lost": sum(len(set(ids[kind]) - found[kind]) for kind in ids)}))


def _run(tree, *args, **options):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tree, HERE]))
    return subprocess.Popen([sys.executable, __file__, *args], env=env, text=True, stdout=subprocess.PIPE, **options)


def _result(process):
    out, _ = process.communicate()
    assert process.returncode == 0, "a worker failed"
    return json.loads(out.strip().splitlines()[-1])


def _new_dsn():
    return "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="kavo-bench-"), "kavocore.db")


def many_writers(tree, processes, threads, seconds):
    dsn = _new_dsn()
    workers = [_run(tree, "writer", dsn, str(n), str(threads), str(seconds), stdin=subprocess.PIPE)
               for n in range(processes)]
    for worker in workers:
        assert worker.stdout.readline().strip() == "ready", "a worker did not start"
    for worker in workers:
        worker.stdin.write("go\n")
        worker.stdin.flush()
    results = [_result(worker) for worker in workers]
    totals = {key: sum(result[key] for result in results) for key in ("cycles", "failed", "locked")}
    ids = {kind: [i for result in results for i in result["stored"][kind]] for kind in ("snapshot", "scan")}
    ids_file = os.path.join(os.path.dirname(dsn[len("sqlite:///"):]), "stored.json")
    with open(ids_file, "w") as file:
        json.dump(ids, file)
    totals["lost"] = _result(_run(tree, "check", dsn, ids_file))["lost"]
    totals["errors"] = sorted({error for result in results for error in result["errors"]})[:3]
    return totals


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--processes", type=int, default=8)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=240)
    parser.add_argument("--today", required=True, help="the src folder of today's code, its engine built in it")
    parser.add_argument("--skip-store", action="store_true", help="only the many-writers case")
    options = parser.parse_args()
    trees = {"today": options.today, "this": THIS_TREE}
    if not options.skip_store:
        times = {name: [] for name in trees}
        for round_number in range(ROUNDS):
            for name in (list(trees) if round_number % 2 == 0 else list(reversed(trees))):
                times[name].append(_result(_run(trees[name], "store", _new_dsn()))["ms"])
        today, this = (statistics.median(times[name]) for name in trees)
        print("storing one scan (SQLite, {} scans x {} rounds): this {:.2f} ms, today {:.2f} ms, ratio {:.2f} "
              "(aim: at most 1.2)".format(STORES, ROUNDS, this, today, this / today))
    figures = {name: many_writers(tree, options.processes, options.threads, options.seconds)
               for name, tree in trees.items()}
    for name, totals in figures.items():
        print("many writers, {} ({} processes x {} threads, {:.0f} s): {cycles} cycles, {failed} failed, "
              "{locked} \"locked\", {lost} lost{}".format(
                  name, options.processes, options.threads, options.seconds,
                  "; e.g. " + " | ".join(totals["errors"]) if totals["errors"] else "", **totals))
    print("many writers: cycles this/today {:.2f} (aim: at least 0.8)".format(
        figures["this"]["cycles"] / max(figures["today"]["cycles"], 1)))
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in ("store", "writer", "check"):
        role, arguments = sys.argv[1], sys.argv[2:]
        if role == "store":
            store_worker(*arguments)
        elif role == "writer":
            writer_worker(arguments[0], arguments[1], int(arguments[2]), float(arguments[3]))
        else:
            check_worker(*arguments)
        sys.exit(0)
    sys.exit(main())
