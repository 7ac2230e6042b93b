"""The drift run of table (b), from its two DataFrames to the scan's tables, and its drift and concept-drift scans,
against plain pandas/SciPy computing the same drift values from the DataFrames.

Run by hand: python benchmarks/bench_drift_cold.py [rows]   (default 1,000,000 rows per table)
Table (b) is bench_mixed_dataset's table (a) twice, with drift planted in a few columns. Each case runs in a
fresh process, so its peak memory is its own: the peak resident memory with the two tables in memory, the
generator's own peak forgotten. Cases:
- cold drift run: both datasets built, a project and a snapshot (with its histogram summaries), then
  scan_drift_metrics; the phases are timed one by one.
- drift scan / concept-drift scan: the scan alone, on datasets built beforehand and not scanned yet.
Baselines: bench_drift's plain_feature_drift (pandas factorize and bincount for categories, numpy histograms over
Scott's bins, SciPy's ks_2samp and jensenshannon) and plain_concept_drift (quantile bins or factorized classes,
bincount, SciPy's distances), both over the DataFrames' columns.
"""
import gc
import os
import subprocess
import sys
import tempfile
import time

os.environ["KAVO_DSN"] = "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="kavo-bench-"), "kavocore.db")

import logging  # noqa: E402

import pandas as pd  # noqa: E402

from bench_drift import flagged_features, plain_concept_drift, plain_feature_drift  # noqa: E402
from bench_mixed_dataset import drifted_pair  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
CASES = ("cold drift run", "drift scan", "concept-drift scan")
CONCEPT_LIMIT = 0.2  # the concept-drift scan's default upper threshold


def build(table):
    from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

    return SimpleDatasetBuilder.dataset(table, label="target", train_valid_test_splits=(1.0, 0.0, 0.0))


def snapshot_of(base, comparison):
    from kavo.projects import Project

    project = Project("cold drift")
    return project.snapshots.create(name="b", dataset=base, comparison_dataset=comparison, model=None)


def plain_column(column: pd.Series):
    """The column as a user would hand it to numpy: numbers as numbers, text as it is."""
    if column.dtype == object:
        try:
            return pd.to_numeric(column).to_numpy()
        except (TypeError, ValueError):
            pass
    return column.to_numpy()


def plain_features(base_table, comparison_table, categorical):
    return {name: (plain_column(base_table[name]), plain_column(comparison_table[name]), name in categorical)
            for name in base_table.columns if name != "target"}


def peak_gb():
    """The process's peak resident memory since it started or since the last reset_peak()."""
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM")) / 1e6


def reset_peak():
    """Forgets the generator's own peak, so the figure is the run's with the two tables in memory (Linux)."""
    gc.collect()
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def timed(phases, name, work):
    start = time.perf_counter()
    result = work()
    phases[name] = (time.perf_counter() - start) * 1000, peak_gb()
    return result


def print_line(case, engine_ms, baseline_ms, baseline):
    print(f"{case}: engine {engine_ms:.0f} ms, baseline {baseline_ms:.0f} ms, ratio {baseline_ms / engine_ms:.2f}x"
          f" (baseline: {baseline})")


def run_case(case):
    import kavo  # noqa: F401  (imported before the clock starts)

    logging.getLogger().setLevel(logging.ERROR)
    base_table, comparison_table = drifted_pair(ROWS)
    reset_peak()
    tables_gb = peak_gb()
    phases = {}
    if case == "cold drift run":
        start = time.perf_counter()
        base = timed(phases, "build base", lambda: build(base_table))
        comparison = timed(phases, "build comparison", lambda: build(comparison_table))
        snapshot = timed(phases, "project and snapshot", lambda: snapshot_of(base, comparison))
        _, issues, _ = timed(phases, "scan_drift_metrics", snapshot.scan_drift_metrics)
        engine_ms = (time.perf_counter() - start) * 1000
    else:
        base, comparison = build(base_table), build(comparison_table)
        snapshot = snapshot_of(base, comparison)
        start = time.perf_counter()
        if case == "drift scan":
            _, issues, _ = snapshot.scan_drift_metrics()
        else:
            _, issues, _ = snapshot.scan_concept_drift_metrics(thresholds=None)
        engine_ms = (time.perf_counter() - start) * 1000
    peak = peak_gb()
    features = plain_features(base_table, comparison_table, set(base.categorical_features))
    start = time.perf_counter()
    if case == "concept-drift scan":
        plain = plain_concept_drift(base_table["target"].to_numpy(), comparison_table["target"].to_numpy(), features)
        baseline = "bench_drift.plain_concept_drift over the DataFrames' columns"
    else:
        plain = plain_feature_drift(features, ("psi", "jensen_shannon", "kolmogorov_smirnov"))
        baseline = "bench_drift.plain_feature_drift over the DataFrames' columns"
    baseline_ms = (time.perf_counter() - start) * 1000
    if case == "concept-drift scan":
        flagged = {name for name, values in plain.items() if max(values) > CONCEPT_LIMIT}
    else:
        flagged = flagged_features(plain)
    assert set(issues["feature"]) == flagged, (sorted(set(issues["feature"])), sorted(flagged))
    print_line(case, engine_ms, baseline_ms, baseline)
    if phases:
        print("  phases (time, peak memory so far): " +
              ", ".join(f"{name} {ms:.0f} ms {gb:.2f} GB" for name, (ms, gb) in phases.items()))
    print(f"  data: 2 x {ROWS} x 50 (25 float, 15 text, 5 int, 5 bool, 5% missing), drifting: {sorted(flagged)};"
          f" peak memory {peak:.2f} GB ({tables_gb:.2f} GB with the two tables alone)")


if __name__ == "__main__":
    if len(sys.argv) > 2:
        run_case(sys.argv[2])
    else:
        for case in CASES:
            subprocess.run([sys.executable, __file__, str(ROWS), case], check=True)
