"""Root-cause trees: the accuracy root-cause scan and the drift tree with psi.

Run by hand: python benchmarks/bench_rca.py [scan_rows] [drift_rows] [ks_rows] [fairness_rows]

- scan_accuracy_metrics_rca over validation rows x 50 features with precomputed
  predictions, at scan_rows and a tenth of it; baseline: the same tree grown by the
  plain numpy split search (the tree's Python hooks), on the smaller size only, as
  it takes minutes on the larger.
- the drift tree with psi (fixed bins, as the drift scans pass them) over
  drift_rows base and drift_rows comparison rows x 20 features: native scorer
  against the same psi called back from the engine for every candidate.
- the drift tree with the Kolmogorov-Smirnov p-value over ks_rows base and ks_rows
  comparison rows: the native scorer (one sort per node) against the same test
  called back from the engine for every candidate (a sort per side).
- the metric tree with individual fairness over fairness_rows rows x 4 numeric
  features: the native scorer against the metric called back for every candidate.
"""
import logging
import sys
import time
import warnings

import numpy as np
import pandas as pd

from kavo.algorithms import KavoDriftDecisionTree, KavoMetricDecisionTree
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo import metrics
from kavo.drift_measures import kolmogorov_smirnov, psi
from kavo.model import PrecalculatedModel
from kavo.projects import Project

logging.disable(logging.INFO)
warnings.simplefilter("ignore")


def _features(rng, rows, columns, shift=0.0):
    data = {}
    for k in range(columns):
        if k % 2:
            data[f"c{k}"] = rng.integers(0, 6, rows)
        else:
            data[f"x{k}"] = np.round(rng.normal(shift * (k % 4 == 0), 1, rows), 2)
    return pd.DataFrame(data)


def _scan_snapshot(rows, seed=0):
    rng = np.random.default_rng(seed)
    table = _features(rng, rows, 50)
    label = (rng.random(rows) < 0.6).astype(int)
    hard = (table["c1"] == 2) & (table["x0"] > 0.5)
    prediction = np.where(rng.random(rows) < np.where(hard, 0.55, 0.9), label, 1 - label)
    table["label"] = label
    categorical = [c for c in table.columns if c.startswith("c")]
    continuous = [c for c in table.columns if c.startswith("x")]
    dataset = SimpleDatasetBuilder.from_split_dataframes(
        training=table.iloc[:100], validation=table, target_feature="label", cat_features=categorical,
        cont_features=continuous,
    ).build()
    features = table.drop(columns="label").assign(prediction=prediction)
    model = PrecalculatedModel(features, "prediction")
    snapshot = Project("bench rca").snapshots.create(name=f"rows {rows}", dataset=dataset, model=model)
    return snapshot, dataset, prediction


def _timed(function):
    start = time.perf_counter()
    result = function()
    return (time.perf_counter() - start) * 1000, result


def _hooks_tree(dataset, prediction):
    class Hooks(KavoMetricDecisionTree):
        def tree_scorer(self):
            return None

    x = pd.DataFrame(dataset.features_validation, columns=dataset.feature_names)
    y = pd.DataFrame(dataset.target_validation, columns=[dataset.target_name])
    tree = Hooks(x=x, y=y, predictions=prediction, maximize=False, threshold=0.5, max_depth=5,
                 min_samples=np.ceil(0.02 * len(x)), categorical=sorted(dataset.categorical_features),
                 continuous=sorted(dataset.continuous_features))
    tree.build_decision_tree()
    return tree


def bench_scan(rows, with_baseline):
    snapshot, dataset, prediction = _scan_snapshot(rows)
    engine_ms, _ = _timed(lambda: snapshot.scan_accuracy_metrics_rca({"accuracy": (0.8, 1.0)},
                                                                     metric_filter=["accuracy"]))
    baseline = "n/a"
    ratio = "n/a"
    if with_baseline:
        baseline_ms, _ = _timed(lambda: _hooks_tree(dataset, prediction))
        baseline, ratio = f"{baseline_ms:.0f}", f"{baseline_ms / engine_ms:.1f}"
    per_second = rows * 50 / (engine_ms / 1000)
    print(f"scan_accuracy_metrics_rca: engine {engine_ms:.0f} ms, baseline {baseline} ms, ratio {ratio}")
    print(f"  {rows} validation rows x 50 features, {per_second:,.0f} row-features per second")


def bench_drift(rows):
    rng = np.random.default_rng(1)
    base, comparison = _features(rng, rows, 20), _features(rng, rows, 20, shift=0.3)
    edges = np.quantile(np.concatenate([base["x0"], comparison["x0"]]), np.linspace(0, 1, 11))
    categorical = [c for c in base.columns if c.startswith("c")]
    continuous = [c for c in base.columns if c.startswith("x")]
    settings = dict(x=base, y=comparison, score_feature="x0", categorical=categorical, continuous=continuous,
                    threshold=10.0, min_samples=rows // 50, max_depth=2, is_categorical=False, breakpoints=edges)

    def called_back(expected, new, **options):
        return psi(expected, new, **options)

    def grow(measure):
        tree = KavoDriftDecisionTree(measure=measure, **settings)
        tree.build_decision_tree()
        return tree

    engine_ms, native = _timed(lambda: grow(psi))
    baseline_ms, callback = _timed(lambda: grow(called_back))
    assert native.get_all_segments().keys() == callback.get_all_segments().keys()
    print(f"drift tree psi native vs callback: engine {engine_ms:.0f} ms, baseline {baseline_ms:.0f} ms, "
          f"ratio {baseline_ms / engine_ms:.1f}")
    print(f"  {rows} base and {rows} comparison rows x 20 features, depth 2, {len(native.nodes)} nodes")


def _native_and_called_back(tree_class, **settings):
    class CalledBack(tree_class):
        def _native_scorer(self, *args):
            return None

    def grow(cls):
        tree = cls(**settings)
        tree.build_decision_tree()
        return tree

    engine_ms, native = _timed(lambda: grow(tree_class))
    baseline_ms, callback = _timed(lambda: grow(CalledBack))
    assert native.get_all_segments().keys() == callback.get_all_segments().keys()
    return engine_ms, baseline_ms, native


def bench_ks(rows):
    rng = np.random.default_rng(2)
    base, comparison = _features(rng, rows, 8), _features(rng, rows, 8, shift=0.3)
    engine_ms, baseline_ms, native = _native_and_called_back(
        KavoDriftDecisionTree, x=base, y=comparison, score_feature="x0", measure=kolmogorov_smirnov,
        categorical=[c for c in base.columns if c.startswith("c")],
        continuous=[c for c in base.columns if c.startswith("x")], maximize=False, threshold=1e-300,
        min_samples=rows // 50, max_depth=2)
    print(f"drift tree kolmogorov_smirnov native vs callback: engine {engine_ms:.0f} ms, baseline {baseline_ms:.0f} ms,"
          f" ratio {baseline_ms / engine_ms:.1f}")
    print(f"  {rows} base and {rows} comparison rows x 8 features, depth 2, {len(native.nodes)} nodes")


def bench_fairness(rows):
    rng = np.random.default_rng(3)
    x = pd.DataFrame({"age": rng.integers(18, 70, rows).astype(float), "income": np.round(rng.normal(50, 15, rows)),
                      "plan": rng.integers(0, 4, rows), "years": rng.integers(0, 30, rows).astype(float)})
    prediction = (rng.random(rows) < 0.4 + 0.3 * (x["plan"] == 2)).astype(int)
    engine_ms, baseline_ms, native = _native_and_called_back(
        KavoMetricDecisionTree, x=x, y=pd.DataFrame({"label": prediction}), metric=metrics.individual_fairness,
        predictions=prediction, categorical=["plan"], continuous=["age", "income", "years"], maximize=False,
        threshold=0.5, min_samples=rows // 50, max_depth=2, positive_outcome_label=1)
    print(f"metric tree individual_fairness native vs callback: engine {engine_ms:.0f} ms, baseline {baseline_ms:.0f}"
          f" ms, ratio {baseline_ms / engine_ms:.1f}")
    print(f"  {rows} rows x 4 features, depth 2, {len(native.nodes)} nodes")


if __name__ == "__main__":
    scan_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    drift_rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    bench_scan(scan_rows // 10, with_baseline=True)
    bench_scan(scan_rows, with_baseline=False)
    ks_rows = int(sys.argv[3]) if len(sys.argv) > 3 else 100_000
    fairness_rows = int(sys.argv[4]) if len(sys.argv) > 4 else 20_000
    bench_drift(drift_rows)
    bench_ks(ks_rows)
    bench_fairness(fairness_rows)
