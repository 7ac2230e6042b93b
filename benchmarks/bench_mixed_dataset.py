"""A mixed-type table built as a dataset, profiled and summarised in histograms, against pandas and json doing the same work.

Run by hand: python benchmarks/bench_mixed_dataset.py [rows]
Each phase runs in a fresh process, so its peak memory is its own.
"""
import hashlib
import json
import resource
import subprocess
import sys
import time

import numpy as np
import pandas as pd

def mixed_table(rows, seed=5):
    """25 float, 15 text (10 to 100,000 categories), 5 int, 5 bool columns and an int target, 5% of the
    feature values missing."""
    rng = np.random.default_rng(seed)
    columns = {}
    for i in range(25):
        values = rng.normal(size=rows) * 10.0 ** rng.integers(-2, 4)
        values[rng.random(rows) < 0.05] = np.nan
        columns[f"f{i}"] = values
    odd_words = ["caf\u00e9", "a \"quote\"", "tab\there", "\u65e5\u672c"]
    for i, size in enumerate(np.geomspace(10, 100_000, 15).round().astype(int)):
        words = np.array(odd_words + [f"word{k}" for k in range(size - len(odd_words))], dtype=object)
        values = words[rng.integers(0, len(words), size=rows)]
        values[rng.random(rows) < 0.05] = None
        columns[f"t{i}"] = values
    for i in range(5):
        columns[f"n{i}"] = rng.integers(-1000, 1000, size=rows)
    for i in range(5):
        values = (rng.random(rows) < 0.3).astype(object)
        values[rng.random(rows) < 0.05] = None
        columns[f"b{i}"] = values
    table = pd.DataFrame(columns)
    table["target"] = rng.integers(0, 2, size=rows)
    return table


def drifted_pair(rows, seed=5):
    """Table (b): base and comparison tables of the mixed kind, the comparison drifted in f0, f1, t0, n0 and b0,
    and its target following f2 (concept drift).

    Both halves of one table, so that their columns share the scales drawn for them.
    """
    table = mixed_table(2 * rows, seed)
    base = table.iloc[:rows].reset_index(drop=True).copy()  # copies, not views keeping both halves alive
    comparison = table.iloc[rows:].reset_index(drop=True).copy()
    del table
    rng = np.random.default_rng(seed + 2)
    comparison["f0"] += 3 * comparison["f0"].std()
    comparison["f1"] *= 2.0
    favoured = rng.random(rows) < 0.3
    comparison.loc[favoured & comparison["t0"].notna().to_numpy(), "t0"] = "word0"
    comparison["n0"] += 200
    flags = (rng.random(rows) < 0.6).astype(object)
    flags[comparison["b0"].isna().to_numpy()] = None
    comparison["b0"] = flags
    comparison["target"] = (comparison["f2"].fillna(0.0) > 0).astype(int)
    return base, comparison


DEFAULT_SPLITS = (0.8, 0.2, 0.0)  # the builder's own default: rows drawn at random into two parts


def build(table, splits=(1.0, 0.0, 0.0)):
    from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

    return SimpleDatasetBuilder.dataset(table, label="target", train_valid_test_splits=splits)


def baseline_build(table, splits=(1.0, 0.0, 0.0)):
    """What building stores, done with pandas and json: the feature matrix in parts and the MD5 of their JSON text."""
    features = table.drop(columns="target").to_numpy()
    rows = np.random.default_rng(2).permutation(len(features)) if splits[0] < 1 else np.arange(len(features))
    ends = np.cumsum([0] + [round(share * len(rows)) for share in splits])
    return [hashlib.md5(json.dumps(features[rows[start:stop]].tolist()).encode("utf-8")).hexdigest()
            for start, stop in zip(ends[:-1], ends[1:])]


def baseline_profile(table):
    """Missing counts, distinct counts and ranges of every column, with pandas."""
    missing = table.isna().sum()
    distinct = table.nunique()
    numeric = table.select_dtypes("number")
    return missing, distinct, numeric.min(), numeric.max()


def histograms(dataset):
    """The histogram summaries a snapshot stores: every feature and the target."""
    return [dataset.histogram(name) for name in (*dataset.all_feature_names, dataset.target_name)]


def baseline_histograms(table):
    """Counts per value of text columns, 15 equal-width bins of numeric ones, with pandas and numpy."""
    summary = []
    for name, column in table.items():
        if pd.api.types.is_numeric_dtype(column.dtype) and column.dtype != bool:
            values = column.to_numpy(dtype=float)
            summary.append(np.histogram(values[~np.isnan(values)], bins=15))
        else:
            summary.append(column.value_counts(sort=False))
    return summary


BASELINES = {
    "dataset build": "to_numpy + json.dumps + md5",
    "dataset build, split (0.8, 0.2, 0.0)": "to_numpy + permutation take + json.dumps + md5 per part",
    "profile": "pandas isna/nunique/min/max",
    "histograms": "pandas value_counts + numpy histogram",
}


def run_phase(phase, rows):
    import kavo  # noqa: F401  (imported before the clock starts: the phases time the work, not the import)

    table = mixed_table(rows)
    data_bytes = table.memory_usage(deep=True).sum()
    if phase == "profile":
        dataset = build(table)
        work, baseline = dataset.generate_data_profile, lambda: baseline_profile(table)
    elif phase == "histograms":
        dataset = build(table)
        work, baseline = lambda: histograms(dataset), lambda: baseline_histograms(table)
    elif phase == "dataset build":
        work, baseline = lambda: build(table), lambda: baseline_build(table)
    else:
        work, baseline = lambda: build(table, DEFAULT_SPLITS), lambda: baseline_build(table, DEFAULT_SPLITS)
    before_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    work()
    engine_ms = (time.perf_counter() - start) * 1000
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    baseline()
    baseline_ms = (time.perf_counter() - start) * 1000
    print(f"{phase}: engine {engine_ms:.0f} ms, baseline {baseline_ms:.0f} ms, ratio {baseline_ms / engine_ms:.2f}x"
          f" (baseline: {BASELINES[phase]})")
    print(f"  data: {rows} x 50 (25 float, 15 text of 10 to 100,000 categories, 5 int, 5 bool, 5% missing), {data_bytes / 1e6:.0f} MB;"
          f" peak memory {max(peak_kb, before_kb) * 1024 / data_bytes:.1f}x the data"
          f" (growth during the phase {(peak_kb - before_kb) * 1024 / data_bytes:.1f}x)")


if __name__ == "__main__":
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    if len(sys.argv) > 2:
        run_phase(sys.argv[2], rows)
    else:
        for phase in BASELINES:
            subprocess.run([sys.executable, __file__, str(rows), phase], check=True)
