"""Root-cause scans on continuous features, as a user runs them from a snapshot.

Run by hand: python benchmarks/bench_rca_scans.py [drift_rows,...] [bias_rows,...] [metric_rows,...]
(default 50000,250000,1000000, 20000,250000,1000000 and 20000; "-" runs none of a kind), with
KAVO_NUM_THREADS set to the cores it runs on.

Each line compares a scan with a cheaper twin on the same snapshot, run in the same process, and ends
with a digest of the scan's three tables, so that two builds can be checked for the same results:

- scan_drift_metrics_rca with Kolmogorov-Smirnov only, and with its defaults (every registered measure),
  beside its PSI-only twin; scan_target_drift_metrics_rca and scan_concept_drift_metrics_rca beside the
  same PSI-only drift scan. On two kinds of table pairs: 8 normal features, a categorical of 5 letters
  and a target following the first feature; and 8 normal features, a 0-4 integer categorical and a
  random target. The first feature is shifted by 0.3 in the comparison table.
- scan_bias_metrics_rca with its defaults beside its demographic-parity-only twin, on one bias dataset
  of 8 normal features and a 0-4 integer categorical with a planted bias segment (the unprivileged rows
  of a segment get fewer positive predictions); a threshold model of one's own, handed fitted.
- at the metric sizes, scan_bias_metrics_rca for each bias metric alone beside the same twin.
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


def _coded_table(rows, seed, shift):
    rng = np.random.default_rng(seed)
    table = pd.DataFrame({f"f{k}": rng.normal(shift if k == 0 else 0.0, 1.0, rows) for k in range(8)})
    table["cat"] = rng.integers(0, 5, rows)
    table["y"] = rng.integers(0, 2, rows)
    return table


def _bias_table(rows, seed):
    rng = np.random.default_rng(seed)
    table = pd.DataFrame({f"f{k}": rng.normal(0.0, 1.0, rows) for k in range(8)})
    table["cat"] = rng.integers(0, 5, rows)
    table["gender"] = rng.choice(["male", "female"], rows)
    # the planted segment: its unprivileged rows sit lower on the feature the model reads
    planted = (table["f1"] > 0.5) & (table["cat"] == 2) & (table["gender"] == "female")
    table.loc[planted, "f0"] -= 1.0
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


def bench_drift(rows, kind):
    if kind == "letters":
        tables = [_table(rows, 0, 0.0).drop(columns="gender"), _table(rows, 1, 0.3).drop(columns="gender")]
    else:
        tables = [_coded_table(rows, 0, 0.0), _coded_table(rows, 1, 0.3)]
    datasets = [SimpleDatasetBuilder.from_dataframe(t, target_feature="y", cat_features=["cat"]).build() for t in tables]
    snapshot = Project("bench rca scans").snapshots.create(name=f"drift {kind} {rows}", dataset=datasets[0],
                                                            comparison_dataset=datasets[1], model=None)
    psi_only = _timed(lambda: snapshot.scan_drift_metrics_rca(drift_measures=["psi"]))
    _line(f"drift rca kolmogorov_smirnov vs psi, {kind}", _timed(
        lambda: snapshot.scan_drift_metrics_rca(drift_measures=["kolmogorov_smirnov"])), psi_only, rows)
    _line(f"drift rca defaults vs psi, {kind}", _timed(snapshot.scan_drift_metrics_rca), psi_only, rows)
    _line(f"target drift rca vs drift rca psi, {kind}", _timed(snapshot.scan_target_drift_metrics_rca), psi_only, rows)
    _line(f"concept drift rca vs drift rca psi, {kind}", _timed(snapshot.scan_concept_drift_metrics_rca), psi_only, rows)


def bench_bias(rows, each_metric):
    dataset = BiasDatasetBuilder.dataset(_bias_table(rows, 2), label="y", bias_params=PARAMS)
    snapshot = Project("bench rca scans").snapshots.create(name=f"bias {rows}", dataset=dataset,
                                                            model=ThresholdModel(), bias_params=PARAMS)
    parity = _timed(lambda: snapshot.scan_bias_metrics_rca(metric_filter=["demographic_parity"]))
    if each_metric:
        for metric in ["equal_opportunity", "equal_odds_tpr", "equal_odds_tnr", "individual_fairness"]:
            _line(f"bias rca {metric} vs demographic_parity", _timed(
                lambda: snapshot.scan_bias_metrics_rca(metric_filter=[metric])), parity, rows)
    _line("bias rca defaults vs demographic_parity", _timed(snapshot.scan_bias_metrics_rca), parity, rows)


def _sizes(position, default):
    text = sys.argv[position] if len(sys.argv) > position else default
    return [] if text == "-" else [int(size) for size in text.split(",")]


if __name__ == "__main__":
    for drift_rows in _sizes(1, "50000,250000,1000000"):
        for kind in ("letters", "codes"):
            bench_drift(drift_rows, kind)
    metric_sizes = _sizes(3, "20000")
    for bias_rows in _sizes(2, "20000,250000,1000000"):
        bench_bias(bias_rows, each_metric=bias_rows in metric_sizes)
