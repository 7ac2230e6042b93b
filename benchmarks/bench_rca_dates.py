"""Root-cause scans on a table with dates beside its twin with the dates as day numbers.

Run by hand: KAVO_NUM_THREADS=2 python benchmarks/bench_rca_dates.py [rows] [repeats]

The table: two date columns, two categorical columns of numbers (floats), an integer categorical column and
four continuous ones; its twin holds the same dates as float day numbers. Cases, each on the dated table
against its twin in the same process, run alternated:

- scan_drift_metrics_rca (psi, every feature) of a base and a comparison dataset of ``rows`` rows each;
- scan_accuracy_metrics_rca of ``rows`` validation rows with precomputed predictions;
- scan_accuracy_metrics_rca of the same rows with a model handed fitted, which reads the feature matrix.

The rules of both must be identical but for how a date's bound is shown (a date against a day number), and
so must the rows of every segment; a mismatch is printed and the run exits 1.
"""
import logging
import os
import re
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

os.environ.setdefault("KAVO_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(), "bench_rca_dates.db"))

from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder  # noqa: E402
from kavo.model import PrecalculatedModel  # noqa: E402
from kavo.projects import Project  # noqa: E402

logging.disable(logging.INFO)
warnings.simplefilter("ignore")

DATES = ("d1", "d2")
CATEGORICAL = ["b1", "b2", "k"]
DAY = np.timedelta64(1, "D")


def _table(rng, rows, shift):
    b1 = rng.integers(0, 6, rows).astype(float)
    table = pd.DataFrame({
        "b1": b1,
        "b2": rng.integers(0, 4, rows) * 0.5,
        "k": rng.integers(0, 5, rows),
        "x1": rng.normal(0, 1, rows) + shift * (b1 == 3),
        "x2": np.round(rng.normal(0, 1, rows), 2),
        "x3": rng.lognormal(0, 1, rows),
        "x4": rng.normal(0, 1, rows),
    })
    start = np.datetime64("2019-01-01")
    table["d1"] = start + rng.integers(0, 1500, rows) * DAY + (shift > 0) * 90 * DAY
    table["d2"] = start + rng.integers(0, 700, rows) * DAY
    table["label"] = (table["x4"] + rng.normal(0, 1, rows) > 0).astype(int)
    return table


def _day_numbers(table):
    twin = table.copy()
    for name in DATES:
        twin[name] = (table[name].to_numpy() - np.datetime64("1970-01-01")) / DAY
    return twin


def _dataset(table):
    return SimpleDatasetBuilder.dataset(table, label="label", cat_col=CATEGORICAL)


def _drift_snapshots(rows):
    rng = np.random.default_rng(0)
    base, comparison = _table(rng, rows, 0.0), _table(rng, rows, 1.5)
    snapshots = {}
    for kind, convert in (("dates", lambda table: table), ("day numbers", _day_numbers)):
        snapshots[kind] = Project("bench rca dates").snapshots.create(
            name=f"drift {kind}", dataset=_dataset(convert(base)), comparison_dataset=_dataset(convert(comparison)),
            model=None)
    return snapshots


class _FittedRule:
    """A fitted model of the numbers beside the dates, so that both tables get the same predictions from it: wrong
    more often where b1 is 2 and x1 above 0.5."""

    def __init__(self):
        self.classes_ = np.array([0, 1])

    def fit(self, x, y):
        return self

    def predict(self, x):
        b1, x1, x4 = (np.asarray(x[:, position], dtype=float) for position in (0, 3, 6))
        return ((x4 > 0) != ((b1 == 2) & (x1 > 0.5))).astype(int)


def _metric_snapshots(rows, fitted=False):
    rng = np.random.default_rng(1)
    table = _table(rng, rows, 0.0)
    hard = (table["b1"] == 2) & (table["x1"] > 0.5)
    table["prediction"] = np.where(rng.random(rows) < np.where(hard, 0.55, 0.9), table["label"], 1 - table["label"])
    snapshots = {}
    for kind, convert in (("dates", lambda table: table), ("day numbers", _day_numbers)):
        converted = convert(table)
        # the validation split holds every row; the training split a few
        dataset = SimpleDatasetBuilder.from_split_dataframes(
            training=converted.drop(columns="prediction").iloc[:100],
            validation=converted.drop(columns="prediction"), target_feature="label", cat_features=CATEGORICAL,
        ).build()
        model = _FittedRule() if fitted else PrecalculatedModel(converted.drop(columns="label"), "prediction")
        snapshots[kind] = Project("bench rca dates").snapshots.create(name=f"metric {kind}", dataset=dataset,
                                                                      model=model)
    return snapshots


_DATE_TOKEN = "`(?:" + "|".join(DATES) + ")`"


def _bounds_hidden(rule):
    """The rule with every bound of a date column shown as #: a date against its day number."""
    rule = re.sub(r"\S+ < (" + _DATE_TOKEN + ")", r"# < \1", rule)
    return re.sub("(" + _DATE_TOKEN + r") (<=|>) \S+", r"\1 \2 #", rule)


def _findings(segments, issues):
    rules = [_bounds_hidden(rule) for rule in segments["business_rule"]]
    rows = [tuple(np.flatnonzero(np.asarray(mask, dtype=bool))) for mask in segments["mask"]]
    return rules, rows, len(issues)


def _timed(scan):
    start = time.perf_counter()
    segments, issues, _ = scan()
    return (time.perf_counter() - start) * 1000, _findings(segments, issues)


def bench(case, snapshots, scan, repeats):
    """Times the scan on both tables alternated; returns whether their findings agree."""
    times = {"dates": [], "day numbers": []}
    found, failed = {}, {}
    for turn in range(repeats):
        order = ("dates", "day numbers") if turn % 2 == 0 else ("day numbers", "dates")
        for kind in order:
            if kind in failed:
                continue
            try:
                elapsed, found[kind] = _timed(lambda: scan(snapshots[kind]))
            except Exception as error:  # an older kavo that cannot scan dates: the twin's time still shows
                failed[kind] = f"{type(error).__name__}: {str(error)[:160]}"
                continue
            times[kind].append(elapsed)
    for kind, error in failed.items():
        print(f"{case}: {kind} failed: {error}")
    if failed:
        for kind in times:
            if times[kind]:
                print(f"  {kind}: {', '.join(f'{t:.0f}' for t in times[kind])} ms")
        return False
    engine, baseline = np.median(times["dates"]), np.median(times["day numbers"])
    spread = ", ".join(f"{a:.0f}/{b:.0f}" for a, b in zip(times["dates"], times["day numbers"]))
    print(f"{case}: engine {engine:.0f} ms, baseline {baseline:.0f} ms, ratio {engine / baseline:.2f}")
    dated, twin = found["dates"], found["day numbers"]
    print(f"  dates against day numbers, median of {repeats} alternated runs (each pair: {spread}); "
          f"{len(dated[0])} segments, {dated[2]} issues")
    if dated == twin:
        return True
    differing = [(a, b) for a, b in zip(dated[0], twin[0]) if a != b][:3]
    rows_differ = dated[1] != twin[1]
    print(f"  MISMATCH: rules differ from the twin's {differing}; rows differ: {rows_differ}; "
          f"{len(dated[0])} against {len(twin[0])} segments, {dated[2]} against {twin[2]} issues")
    return False


def metric_scan(bound):
    # a bound between the accuracy of the whole table and that of its segment where the model errs more
    return lambda snapshot: snapshot.scan_accuracy_metrics_rca({"accuracy": (bound, 1.0)}, metric_filter=["accuracy"])


if __name__ == "__main__":
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    print(f"{rows} rows, two date columns, KAVO_NUM_THREADS={os.environ.get('KAVO_NUM_THREADS', 'unset')}")

    agreed = [
        bench("scan_drift_metrics_rca", _drift_snapshots(rows),
              lambda snapshot: snapshot.scan_drift_metrics_rca(drift_measures=["psi"]), repeats),
        bench("scan_accuracy_metrics_rca, precalculated", _metric_snapshots(rows), metric_scan(0.8), repeats),
        bench("scan_accuracy_metrics_rca, handed fitted", _metric_snapshots(rows, fitted=True),
              metric_scan(0.7), repeats),
    ]
    sys.exit(0 if all(agreed) else 1)
