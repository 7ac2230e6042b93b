"""Root-cause scans on continuous features, as a user runs them from a snapshot.

Run by hand: python benchmarks/bench_rca_scans.py [drift_rows,...] [bias_rows,...]
(default 50000,250000,1000000 and 20000,250000), with KAVO_NUM_THREADS set to the cores it runs on.

Two tables of 8 normal features, one categorical of 5 values and a binary target; the first feature
is shifted by 0.3 in the comparison table. Each line compares a scan with a cheaper twin on the same
snapshot, run in the same process, and ends with a digest of the scan's three tables, so that two
builds can be checked for the same results:

- scan_drift_metrics_rca with Kolmogorov-Smirnov only, and with its defaults (every registered measure),
  beside its PSI-only twin; scan_target_drift_metrics_rca and scan_concept_drift_metrics_rca beside the
  same PSI-only drift scan.
- scan_bias_metrics_rca for each bias metric, and with its defaults, beside the demographic-parity-only
  twin; a threshold model of one's own, handed fitted, on a gender column. Individual fairness searches
  the neighbours of every row of both sides of every candidate split, so it runs at the smallest size only.
"""
import hashlib
import logging
import sys
import time
import warnings

import numpy as np
import pandas as pd

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.projects import Project

logging.disable(logging.WARNING)
warnings.simplefilter("ignore")

PARAMS = BiasParams("gender", "male", "female", 1, 0)


class ThresholdModel:
    """A model of one's own: positive where the first feature is above zero."""

    def fit(self, x, y):
        return self

    def predict(self, x):
        return (np.asarray(x)[:, 0] > 0).astype(int)


def _table(rows, seed, shift):
    rng = np.random.default_rng(seed)
    table = pd.DataFrame({f"f{k}": rng.normal(shift if k == 0 else 0.0, 1.0, rows) for k in range(8)})
    table["cat"] = rng.choice(list("abcde"), rows)
    table["gender"] = rng.choice(["male", "female"], rows)
    table["y"] = ((table["f0"] + rng.normal(0.0, 1.0, rows)) > 0).astype(int)
    return table


def _cell(value):
    # the same text for the same content: sets sorted, functions by name, arrays by their bytes
    if isinstance(value, (set, frozenset)):
        return tuple(sorted(value, key=str))
    if callable(value):
        return value.__name__
    if isinstance(value, np.ndarray):
        return hashlib.md5(np.ascontiguousarray(value).tobytes()).hexdigest()
    return value


def _digest(tables):
    digest = hashlib.md5()
    for table in tables:
        digest.update(table.apply(lambda column: column.map(_cell)).to_csv(index=False).encode())
    return digest.hexdigest()[:12]


def _timed(scan):
    start = time.perf_counter()
    tables = scan()
    return (time.perf_counter() - start) * 1000, _digest(tables)


def _line(case, engine, baseline, rows):
    (engine_ms, digest), (baseline_ms, _) = engine, baseline
    print(f"{case}: engine {engine_ms:.0f} ms, baseline {baseline_ms:.0f} ms, ratio {engine_ms / baseline_ms:.2f}"
          f" (digest {digest})")
    print(f"  {rows} rows a table")


def bench_drift(rows):
    base, comparison = _table(rows, 0, 0.0), _table(rows, 1, 0.3)
    datasets = [SimpleDatasetBuilder.from_dataframe(t.drop(columns="gender"), target_feature="y",
                                                    cat_features=["cat"]).build() for t in (base, comparison)]
    snapshot = Project("bench rca scans").snapshots.create(name=f"drift {rows}", dataset=datasets[0],
                                                            comparison_dataset=datasets[1], model=None)
    psi_only = _timed(lambda: snapshot.scan_drift_metrics_rca(drift_measures=["psi"]))
    _line("drift rca kolmogorov_smirnov vs psi", _timed(
        lambda: snapshot.scan_drift_metrics_rca(drift_measures=["kolmogorov_smirnov"])), psi_only, rows)
    _line("drift rca defaults vs psi", _timed(snapshot.scan_drift_metrics_rca), psi_only, rows)
    _line("target drift rca vs drift rca psi", _timed(snapshot.scan_target_drift_metrics_rca), psi_only, rows)
    _line("concept drift rca vs drift rca psi", _timed(snapshot.scan_concept_drift_metrics_rca), psi_only, rows)


def bench_bias(rows, with_individual_fairness):
    dataset = BiasDatasetBuilder.dataset(_table(rows, 2, 0.0).drop(columns="cat"), label="y", bias_params=PARAMS)
    snapshot = Project("bench rca scans").snapshots.create(name=f"bias {rows}", dataset=dataset,
                                                            model=ThresholdModel(), bias_params=PARAMS)
    parity = _timed(lambda: snapshot.scan_bias_metrics_rca(metric_filter=["demographic_parity"]))
    metrics = ["equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"] + (["individual_fairness"] if with_individual_fairness else [])
    for metric in metrics:
        _line(f"bias rca {metric} vs demographic_parity", _timed(
            lambda: snapshot.scan_bias_metrics_rca(metric_filter=[metric])), parity, rows)
    if with_individual_fairness:
        _line("bias rca defaults vs demographic_parity", _timed(snapshot.scan_bias_metrics_rca), parity, rows)


def _sizes(position, default):
    return [int(size) for size in (sys.argv[position] if len(sys.argv) > position else default).split(",")]


if __name__ == "__main__":
    for drift_rows in _sizes(1, "50000,250000,1000000"):
        bench_drift(drift_rows)
    bias_sizes = _sizes(2, "20000,250000")
    for bias_rows in bias_sizes:
        bench_bias(bias_rows, with_individual_fairness=bias_rows == min(bias_sizes))
