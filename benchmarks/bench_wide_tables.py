"""Wide tables: building a dataset, a snapshot with data profiles and the data-issue scans, at 10,000 and
100,000 columns, beside pandas' describe of the same table; each should grow about tenfold.

Run by hand: python benchmarks/bench_wide_tables.py [rows] [columns ...]
Default: 100 rows, 10,000 and 100,000 columns (half float, 30 % text of 10 categories, 10 % int, 10 % bool,
5 % of the floats missing). The database is a temporary SQLite file.
"""
import os
import sys
import tempfile
import time

os.environ["KAVO_DSN"] = "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="kavo-bench-"), "kavocore.db")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder  # noqa: E402
from kavo.projects import Project  # noqa: E402

BASELINE = "pandas describe(include='all') of the same table"


def wide_table(rows, columns, seed):
    rng = np.random.default_rng(seed)
    words = np.array([f"w{k}" for k in range(10)], dtype=object)
    made = {}
    for i in range(columns):
        kind = i % 10
        if kind < 5:
            values = rng.normal(size=rows) * 10.0 ** (i % 4)
            values[rng.random(rows) < 0.05] = np.nan
        elif kind < 8:
            values = words[rng.integers(0, len(words), size=rows)]
        elif kind == 8:
            values = rng.integers(-100, 100, size=rows)
        else:
            values = rng.random(rows) < 0.3
        made[f"c{i}"] = values
    table = pd.DataFrame(made)
    table["target"] = rng.integers(0, 2, size=rows)
    return table


def timed_ms(work):
    start = time.perf_counter()
    result = work()
    return (time.perf_counter() - start) * 1000, result


def measure(rows, columns):
    """Milliseconds of the baseline and of each case on one table (and another drawn alike)."""
    base_table, comparison_table = wide_table(rows, columns, seed=1), wide_table(rows, columns, seed=2)
    baseline_ms, _ = timed_ms(lambda: base_table.describe(include="all"))
    build_ms, base = timed_ms(lambda: SimpleDatasetBuilder.dataset(base_table, label="target"))
    comparison = SimpleDatasetBuilder.dataset(comparison_table, label="target")
    project = Project(f"wide {columns}")
    snapshot_ms, single = timed_ms(lambda: project.snapshots.create(
        name="single", dataset=base, model=None, generate_data_profiles=True))
    issues_ms, _ = timed_ms(single.scan_data_issues)
    paired = project.snapshots.create(name="paired", dataset=base, comparison_dataset=comparison, model=None)
    compared_ms, _ = timed_ms(paired.scan_data_issues)
    return baseline_ms, {
        "build": build_ms,
        "snapshot with profiles": snapshot_ms,
        "data-issue scan": issues_ms,
        "data-issue scan, comparison": compared_ms,
    }


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    widths = [int(width) for width in sys.argv[2:]] or [10_000, 100_000]
    measured = {columns: measure(rows, columns) for columns in widths}
    for columns, (baseline_ms, cases) in measured.items():
        for case, engine_ms in cases.items():
            print(f"{case}: engine {engine_ms:.0f} ms, baseline {baseline_ms:.0f} ms,"
                  f" ratio {baseline_ms / engine_ms:.2f}x (baseline: {BASELINE})")
            print(f"  data: {rows} x {columns:,} (half float, 30 % text, 10 % int, 10 % bool)")
    narrow, wide = widths[0], widths[-1]
    if wide != narrow:
        (narrow_baseline, narrow_cases), (wide_baseline, wide_cases) = measured[narrow], measured[wide]
        print(f"growth from {narrow:,} to {wide:,} columns ({wide / narrow:.0f}x):"
              f" baseline {wide_baseline / narrow_baseline:.1f}x")
        for case in narrow_cases:
            print(f"  {case}: {wide_cases[case] / narrow_cases[case]:.1f}x")


if __name__ == "__main__":
    main()
