"""A drift scan stored while logged in to a dashboard, for the client tests and the dashboard benchmark.

As a script, ``python scan_with_dashboard.py SERVER TIME_OUT RESULT_FILE`` logs in to SERVER with
the stand-in's token, every request bounded by TIME_OUT seconds, makes a snapshot and scans it twice and
writes the wall time, the time spent waiting for the dashboard's answers and the statuses of the scans stored
locally to RESULT_FILE as JSON: the process's standard output and error are the library's alone.
"""
import json
import sys
import time

import kavo
import kavo.saas
from dashboard_server import VALID_TOKEN
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.db.models import Scan, get_session


def drift_datasets(rows=300):
    tables = [kavo.load_sample(name).drop(columns=["loan_id", "application_date"]).head(rows)
              for name in ("loans.csv", "loans_comparison.csv")]
    return [SimpleDatasetBuilder.dataset(table, label="approved") for table in tables]


def drift_scan(base, comparison, project="drift", scans=1):
    """Open the project, make a snapshot and scan it ``scans`` times: every step stores records."""
    snapshot = kavo.projects.open(project).snapshots.create(
        name="s", dataset=base, comparison_dataset=comparison, model=None)
    for _ in range(scans):
        snapshot.scan_drift_metrics()
    return snapshot


def timed_scan(server, base, comparison, project="drift"):
    """Log in to ``server``, make a snapshot and scan it twice, log out; returns the wall time and the snapshot."""
    kavo.login(server, VALID_TOKEN)
    try:
        start = time.perf_counter()
        snapshot = drift_scan(base, comparison, project, scans=2)
        return time.perf_counter() - start, snapshot
    finally:
        kavo.logout()


def timing_the_posts():
    """Every request to the dashboard goes through ``kavo.saas.post_json``: the seconds spent in it, so far."""
    waited = [0.0]
    post = kavo.saas.post_json

    def timed(*args, **kwargs):
        start = time.perf_counter()
        try:
            return post(*args, **kwargs)
        finally:
            waited[0] += time.perf_counter() - start

    kavo.saas.post_json = timed
    return waited


def main(server, time_out, result_file):
    kavo.saas.TIMEOUT = (time_out, time_out)
    posting = timing_the_posts()
    elapsed, snapshot = timed_scan(server, *drift_datasets())
    stored = get_session().query(Scan).filter_by(snapshot_id=snapshot.id).all()
    with open(result_file, "w") as result:
        json.dump({"seconds": elapsed, "seconds posting": posting[0],
                   "stored scans": [scan.status.name for scan in stored]}, result)


if __name__ == "__main__":
    main(sys.argv[1], float(sys.argv[2]), sys.argv[3])
