"""Times the results database with 1,000 and 10,000 scans in one snapshot.

Run by hand: ``python benchmarks/bench_db.py``. The database is a temporary SQLite file, or, when
KAVO_DSN names a PostgreSQL server, a database made on that server for the run and dropped after.
Cases, per scan: storing one more scan through the library's handlers (five metrics, three segments,
two issues, one aggregate), listing the snapshot's scans, and loading every scan's metrics the way a
user walks them (``scan.metrics`` of each of ``snapshot.scans``). Each is set against the same work
done with plain SQL on the driver's own connection (ratio = baseline time / engine time), and the
10,000-scan figure per scan against the 1,000-scan one (aim: within 1.5x).
"""
import os
import statistics
import sys
import tempfile
import time
import uuid

DSN = os.environ.get("KAVO_DSN", "")
ON_POSTGRES = DSN.startswith("postgresql")

import numpy as np  # noqa: E402
from sqlalchemy import create_engine, insert, text  # noqa: E402
from sqlalchemy.engine import make_url  # noqa: E402

import kavo.db.models.session as session_module  # noqa: E402
from kavo.db.events import Events, handle_event  # noqa: E402
from kavo.db.models import Metric, Scan, ScanStatus, ScanType, Segment, Snapshot, get_session  # noqa: E402
from kavo.db.models.scan import Issue, IssueAggregate as IssueAggregateRecord, ScanConfig  # noqa: E402
from kavo.pipeline import Pipeline, PipelineState  # noqa: E402
from kavo.pipeline_output import IssueAggregate, IssueBuilder, SegmentBuilder  # noqa: E402
from kavo.projects import Project  # noqa: E402

try:
    from kavo.db.writing import kavo_call  # noqa: E402
except ImportError:  # code from before the log was emptied once per call
    from contextlib import nullcontext as kavo_call  # noqa: E402

SIZES = (1_000, 10_000)
STORES = 20  # scans stored per size; the median is shown
METRICS, SEGMENTS, ISSUES = 5, 3, 2


def accuracy(**kwargs):
    return {"accuracy": 1.0}


def finished_pipeline():
    """A completed pipeline holding the results of one scan."""
    pipeline = Pipeline(name="bench", steps=[])
    pipeline.state = PipelineState.COMPLETE
    pipeline.segments = [
        SegmentBuilder().add_name(f"s{n}").add_business_rule(f"age > {n}").add_mask(np.arange(8) > n)
        .add_tag({"accuracy"}).build()
        for n in range(SEGMENTS)
    ]
    builder = IssueBuilder()
    pipeline.issues = [
        builder.reset().add_issue_name("accuracy_below_threshold").add_metric(accuracy, 0.4).add_segment(f"s{n}")
        .add_threshold((0.5, 1.0)).build()
        for n in range(ISSUES)
    ]
    pipeline.aggregate_issues = [IssueAggregate("accuracy_below_threshold", metric=accuracy, features={"age"},
                                                segments={"s0"}, total_issues_tested=3, issues_found=ISSUES)]
    pipeline.store.metrics = {f"m{n}": 0.5 + n for n in range(METRICS)}
    return pipeline


def fill(snapshot_id, count):
    """`count` completed scans with their results, written in bulk."""
    session = get_session()
    scantype = session.query(ScanType).filter(ScanType.name == "BENCH").one_or_none() or ScanType(name="BENCH")
    session.add(scantype)
    session.flush()
    for start in range(0, count, 1000):
        ids = [uuid.uuid4().hex for _ in range(start, min(count, start + 1000))]
        session.execute(insert(Scan), [dict(id=i, name=f"Scan {start + n + 1}", snapshot_id=snapshot_id,
                                            scantype_id=scantype.id, status=ScanStatus.COMPLETED)
                                       for n, i in enumerate(ids)])
        session.execute(insert(Metric), [dict(id=uuid.uuid4().hex, scan_id=i, name=f"m{n}", value=0.5)
                                         for i in ids for n in range(METRICS)])
        session.execute(insert(Segment), [dict(id=uuid.uuid4().hex, scan_id=i, name=f"s{n}", business_rule="x")
                                          for i in ids for n in range(SEGMENTS)])
        session.execute(insert(Issue), [dict(id=uuid.uuid4().hex, scan_id=i, issue="a") for i in ids for _ in range(ISSUES)])
        session.execute(insert(IssueAggregateRecord), [dict(id=uuid.uuid4().hex, scan_id=i, issue_name="a") for i in ids])
        session.execute(insert(ScanConfig), [dict(id=uuid.uuid4().hex, scan_id=i, config={}) for i in ids])
    session.commit()


def store_one_scan(snapshot):
    """Returns the scan's record; the two events are one call, as in a scan's method."""
    scan_ref = {}
    with kavo_call():
        handle_event(Events.SCAN_STARTED, snapshot, scan_ref, "BENCH")
        handle_event(Events.SCAN_FINISHED, snapshot, scan_ref["scan"], [finished_pipeline()])
    return scan_ref["scan"]


def store_one_scan_plain(connection, snapshot_id, number):
    """The same rows as one stored scan, by plain SQL in one transaction."""
    cursor = connection.cursor()
    mark = "%s" if ON_POSTGRES else "?"
    cursor.execute(f"SELECT count(*) FROM scan WHERE snapshot_id = {mark}", (snapshot_id,))
    cursor.fetchone()
    scan_id = uuid.uuid4().hex
    cursor.execute(f"INSERT INTO scan (id, name, snapshot_id, status) VALUES ({mark}, {mark}, {mark}, 'COMPLETED')",
                   (scan_id, f"Plain {number}", snapshot_id))
    rows = [(uuid.uuid4().hex, scan_id, f"m{n}", 0.5) for n in range(METRICS)]
    cursor.executemany(f"INSERT INTO metric (id, scan_id, name, value) VALUES ({mark}, {mark}, {mark}, {mark})", rows)
    rows = [(uuid.uuid4().hex, scan_id, f"s{n}") for n in range(SEGMENTS)]
    cursor.executemany(f"INSERT INTO segment (id, scan_id, name) VALUES ({mark}, {mark}, {mark})", rows)
    rows = [(uuid.uuid4().hex, scan_id, "a") for _ in range(ISSUES)]
    cursor.executemany(f"INSERT INTO issue (id, scan_id, issue) VALUES ({mark}, {mark}, {mark})", rows)
    cursor.execute(f"INSERT INTO issueaggregate (id, scan_id, issue_name) VALUES ({mark}, {mark}, 'a')",
                   (uuid.uuid4().hex, scan_id))
    connection.commit()


def timed(work, repeats=1):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def measure(project, count):
    session = get_session()
    record = Snapshot(name=f"bench-{count}", project_id=project.id)
    session.add(record)
    session.commit()
    snapshot_id = record.id
    fill(snapshot_id, count)
    snapshot = type("SnapshotInHand", (), {"id": snapshot_id})()
    raw = session_module.get_engine().raw_connection()
    figures = {}
    try:
        number = iter(range(STORES))
        figures["store one more scan"] = (
            timed(lambda: store_one_scan(snapshot), STORES),
            timed(lambda: store_one_scan_plain(raw.driver_connection, snapshot_id, next(number)), STORES),
            1,
        )

        def listed():
            session.expire_all()
            return session.get(Snapshot, snapshot_id).scans

        def listed_plain():
            cursor = raw.driver_connection.cursor()
            mark = "%s" if ON_POSTGRES else "?"
            cursor.execute(f"SELECT * FROM scan WHERE snapshot_id = {mark} ORDER BY created", (snapshot_id,))
            return cursor.fetchall()

        def metrics():
            session.expire_all()
            return [metric.value for scan in session.get(Snapshot, snapshot_id).scans for metric in scan.metrics]

        def metrics_plain():
            cursor = raw.driver_connection.cursor()
            mark = "%s" if ON_POSTGRES else "?"
            cursor.execute(f"SELECT metric.* FROM metric JOIN scan ON metric.scan_id = scan.id "
                           f"WHERE scan.snapshot_id = {mark}", (snapshot_id,))
            return cursor.fetchall()

        scans = len(listed())
        figures["list the scans"] = (timed(listed, 3), timed(listed_plain, 3), scans)
        figures["load every scan's metrics"] = (timed(metrics, 1), timed(metrics_plain, 3), scans)
        session.rollback()
    finally:
        raw.close()
    return figures


def main():
    admin, name = None, None
    if ON_POSTGRES:
        name = "kavo_bench_" + uuid.uuid4().hex[:8]
        admin = create_engine(DSN, isolation_level="AUTOCOMMIT")
        with admin.connect() as connection:
            connection.execute(text(f'CREATE DATABASE "{name}"'))
        session_module._dsn = make_url(DSN).set(database=name).render_as_string(hide_password=False)
    else:
        session_module._dsn = "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="kavo-bench-"), "kavocore.db")
    try:
        project = Project("bench")
        results = {count: measure(project, count) for count in SIZES}
    finally:
        if admin is not None:
            session_module.get_session().remove()
            session_module.get_engine().dispose()
            with admin.connect() as connection:
                connection.execute(text(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)'))
            admin.dispose()
    database = "PostgreSQL" if ON_POSTGRES else "SQLite"
    for count, figures in results.items():
        for case, (engine_ms, baseline_ms, scans) in figures.items():
            print(f"{case} ({database}, {count} scans): engine {engine_ms:.2f} ms, baseline {baseline_ms:.2f} ms, "
                  f"ratio {baseline_ms / engine_ms:.2f}")
            print(f"    size: {count} scans in the snapshot, {scans} handled; baseline: plain SQL on the driver")
    small, large = SIZES
    for case in results[small]:
        per_scan = [results[count][case][0] / results[count][case][2] for count in SIZES]
        print(f"{case} ({database}) per scan: {large} scans {per_scan[1]:.3f} ms, {small} scans {per_scan[0]:.3f} ms, "
              f"growth {per_scan[1] / per_scan[0]:.2f}x (aim: within 1.5x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
