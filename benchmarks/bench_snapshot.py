"""Taking a snapshot of a base and a comparison dataset (the histogram summaries of both stored), against
pandas and numpy making and storing the same summaries.

Run by hand: python benchmarks/bench_snapshot.py [rows]
The tables are the drifted pair of the mixed table (bench_mixed_dataset.py): 1,000,000 x 50 each by default.
The database is a temporary SQLite file.
"""
import json
import os
import sqlite3
import sys
import tempfile
import time

DIRECTORY = tempfile.mkdtemp(prefix="kavo-bench-")
os.environ["KAVO_DSN"] = "sqlite:///" + os.path.join(DIRECTORY, "kavocore.db")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from bench_mixed_dataset import build, drifted_pair  # noqa: E402
from kavo.projects import Project  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
BASELINE = "pandas value_counts / numpy histogram per column, json.dumps, sqlite3 insert"


def summaries(dataset):
    """The histogram summaries a snapshot stores: every feature and the target."""
    return {name: dataset.histogram(name) for name in (*dataset.all_feature_names, dataset.target_name)}


def plain_summary(column):
    """Counts per value of text and flag columns, 15 equal-width bins of numbers, as lists."""
    if pd.api.types.is_numeric_dtype(column.dtype) and column.dtype != bool:
        values = column.to_numpy(dtype=float)
        counts, edges = np.histogram(values[~np.isnan(values)], bins=15)
        return [edges[:-1].round(2).astype(str).tolist(), counts.tolist()]
    counts = column.value_counts(sort=False)
    return [counts.index.astype(str).tolist(), counts.tolist()]


def baseline(tables):
    """What a user would write to keep the same summaries of both tables in a database."""
    with sqlite3.connect(os.path.join(DIRECTORY, "baseline.db")) as connection:
        connection.execute("CREATE TABLE IF NOT EXISTS summary (hash TEXT, summary TEXT)")
        for position, table in enumerate(tables):
            summary = {name: plain_summary(column) for name, column in table.items()}
            connection.execute("INSERT INTO summary VALUES (?, ?)", (str(position), json.dumps(summary)))


def forget_summaries(dataset):
    """Empties the dataset's histogram cache, so each case starts cold (older code kept a table instead)."""
    for attribute in ("_histograms", "_dataframe"):
        if hasattr(dataset, attribute):
            setattr(dataset, attribute, None)


def timed_ms(work):
    start = time.perf_counter()
    work()
    return (time.perf_counter() - start) * 1000


def main():
    tables = drifted_pair(ROWS)
    base, comparison = (build(table) for table in tables)
    project = Project("bench snapshot")
    snapshot_ms = timed_ms(lambda: project.snapshots.create(name="drifted", dataset=base,
                                                            comparison_dataset=comparison, model=None))
    baseline_ms = timed_ms(lambda: baseline(tables))
    for dataset in (base, comparison):
        forget_summaries(dataset)
    histograms_ms = timed_ms(lambda: [summaries(dataset) for dataset in (base, comparison)])
    plain_ms = timed_ms(lambda: [{name: plain_summary(column) for name, column in table.items()} for table in tables])
    size = (f"  data: base and comparison, {ROWS} x 50 each (25 float, 15 text of 10 to 100,000 categories, 5 int,"
            f" 5 bool, 5% missing), drift in f0, f1, t0, n0, b0")
    print(f"snapshot: engine {snapshot_ms:.0f} ms, baseline {baseline_ms:.0f} ms,"
          f" ratio {baseline_ms / snapshot_ms:.2f}x (baseline: {BASELINE})")
    print(size)
    print(f"histogram summaries: engine {histograms_ms:.0f} ms, baseline {plain_ms:.0f} ms,"
          f" ratio {plain_ms / histograms_ms:.2f}x (baseline: pandas value_counts / numpy histogram per column)")
    print(size)


if __name__ == "__main__":
    main()
