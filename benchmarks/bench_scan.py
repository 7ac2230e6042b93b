"""Times a bias metric scan on 100,000 validation rows and shows where the time goes.

Run by hand: ``python benchmarks/bench_scan.py``. The database is a temporary SQLite file.
Phases: the model fit, the predictions with the bias metrics, the threshold test and the storage of the results, each
against the fastest plain numpy/pandas/scikit-learn computation of the same thing on the same data (named in the
output; ratio = baseline time / engine time). BENCH_ROWS sets the number of validation rows.
"""
import os
import sqlite3
import tempfile
import time

os.environ["KAVO_DSN"] = "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="kavo-bench-"), "kavocore.db")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.ensemble import RandomForestClassifier  # noqa: E402
from sklearn.neighbors import NearestNeighbors  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402

import kavo.pipelines.identify_metric_issues_pipeline as scan_module  # noqa: E402
import kavo.snapshots  # noqa: E402
from kavo import metrics  # noqa: E402
from kavo.biasparams import BiasParams  # noqa: E402
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder  # noqa: E402
from kavo.db.events import Events, add_global_handler  # noqa: E402
from kavo.model import DefaultRandomForestClassifier  # noqa: E402
from kavo.pipelines.steps import FitModelStep  # noqa: E402
from kavo.projects import Project  # noqa: E402

VALIDATION_ROWS = int(os.environ.get("BENCH_ROWS", 100_000))
TRAINING_ROWS = 100_000
PARAMS = BiasParams("group", "a", "b", 1, 0)
THRESHOLDS = {"demographic_parity": (0.0, 0.1), "equal_opportunity": (0.0, 0.1)}


def make_table(rows, seed=11):
    rng = np.random.default_rng(seed)
    group = rng.choice(["a", "b"], rows, p=[0.55, 0.45])
    table = pd.DataFrame(rng.normal(size=(rows, 8)), columns=[f"x{i}" for i in range(8)])
    table["proxy"] = (group == "a") + rng.normal(scale=0.5, size=rows)
    table["group"] = group
    score = table["x0"] + 0.5 * table["x1"] + np.where(group == "a", 0.8, -0.8) + rng.normal(size=rows)
    table["target"] = (score > 0).astype(int)
    return table


class Timer:
    """Wall time per phase of one scan, gathered by wrapping the phase's entry point."""

    def __init__(self):
        self.ms = {}

    def wrap(self, owner, attribute, phase, only=None):
        original = getattr(owner, attribute)

        def timed(*args, **kwargs):
            if only is not None and not only(*args):
                return original(*args, **kwargs)
            start = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                self.ms[phase] = self.ms.get(phase, 0.0) + (time.perf_counter() - start) * 1000

        setattr(owner, attribute, timed)


def baseline_ms(function):
    start = time.perf_counter()
    function()
    return (time.perf_counter() - start) * 1000


def plain_fit(x, y):
    RandomForestClassifier(
        n_estimators=100, min_samples_leaf=3, max_features=0.5, max_depth=30, n_jobs=-1, random_state=4
    ).fit(x, y)


def plain_consistency(x, pred):
    """individual_fairness with scikit-learn's multi-threaded brute-force neighbour search."""
    scaled = StandardScaler().fit_transform(x)
    nearest = NearestNeighbors(n_neighbors=10, algorithm="brute", n_jobs=-1).fit(scaled).kneighbors(
        scaled, return_distance=False)
    return round(1 - np.abs(pred - pred[nearest[:, :5]].mean(axis=1)).mean(), 2)


def plain_bias_metrics(x, y, pred, protected):
    """The four group differences from one np.bincount, consistency per group as above."""
    group = (protected == "b").astype(np.int64)
    cells = np.bincount(group * 4 + y * 2 + pred, minlength=8).reshape(2, 2, 2)  # group, label, pred
    values = {"demographic_parity": abs(cells[0, :, 1].sum() / cells[0].sum() - cells[1, :, 1].sum() / cells[1].sum())}
    tpr = cells[:, 1, 1] / cells[:, 1].sum(axis=1)
    tnr = cells[:, 0, 0] / cells[:, 0].sum(axis=1)
    values["equal_odds_tpr"] = values["equal_opportunity"] = abs(tpr[0] - tpr[1])
    values["equal_odds_tnr"] = abs(tnr[0] - tnr[1])
    consistency = [plain_consistency(x[protected == g], pred[protected == g]) for g in ("a", "b")]
    values["individual_fairness"] = abs(consistency[0] - consistency[1])
    return values


def plain_threshold_test(metrics):
    return [name for name, value in metrics.items() if not value <= THRESHOLDS.get(name, (0.5, 1.0))[1]]


def plain_storage(pipeline):
    rows = [(i.name, i.metric.__name__, i.metric_value) for i in pipeline.get_issues_output()]
    rows += [(name, name, value) for name, value in pipeline.store.metrics.items()]
    with sqlite3.connect(os.path.join(tempfile.mkdtemp(), "plain.db")) as connection:
        connection.execute("create table result (name text, metric text, value real)")
        connection.executemany("insert into result values (?, ?, ?)", rows)


def main():
    dataset = BiasDatasetBuilder.dataset(
        make_table(TRAINING_ROWS + VALIDATION_ROWS), label="target", bias_params=PARAMS,
        train_valid_test_splits=(TRAINING_ROWS / (TRAINING_ROWS + VALIDATION_ROWS),
                                 VALIDATION_ROWS / (TRAINING_ROWS + VALIDATION_ROWS), 0.0)
    )
    x_train, y_train = np.asarray(dataset.features_training, float), dataset.target_training
    x_valid, y_valid = np.asarray(dataset.features_validation, float), dataset.target_validation
    protected = np.asarray(dataset.protected_validation)

    timer = Timer()
    timer.wrap(FitModelStep, "execute", "fit")
    timer.wrap(scan_module.CalculateBiasMetrics, "execute", "metrics")
    timer.wrap(scan_module.TestMetricIssue, "execute", "threshold test")
    timer.wrap(kavo.snapshots, "handle_event", "storage", only=lambda event, *args: event == Events.SCAN_FINISHED)
    finished = []
    add_global_handler(lambda event, *args: finished.extend(args[2]) if event == Events.SCAN_FINISHED else None)

    snapshot = Project("benchmark").snapshots.create(
        name="bias", dataset=dataset, model=DefaultRandomForestClassifier(), bias_params=PARAMS
    )
    start = time.perf_counter()
    snapshot.scan_bias_metrics(THRESHOLDS)
    total_ms = (time.perf_counter() - start) * 1000
    (pipeline,) = finished
    fitted = snapshot.model.model_fitted

    pred = fitted.predict(x_valid)
    baselines = {
        "fit": baseline_ms(lambda: plain_fit(x_train, y_train)),
        # The scan's metric step predicts first, so the baseline does too.
        "metrics": baseline_ms(lambda: plain_bias_metrics(x_valid, y_valid, fitted.predict(x_valid), protected)),
        "threshold test": baseline_ms(lambda: plain_threshold_test(pipeline.store.metrics)),
        "storage": baseline_ms(lambda: plain_storage(pipeline)),
    }
    named = {"fit": "scikit-learn RandomForestClassifier, same settings",
             "metrics": "predict + one np.bincount + NearestNeighbors(brute, n_jobs=-1) per group",
             "threshold test": "a list comprehension", "storage": "sqlite3 executemany"}
    print(f"data: {len(y_train)} training rows, {len(y_valid)} validation rows, {x_valid.shape[1]} features")
    for phase, baseline in baselines.items():
        engine = timer.ms[phase]
        print(f"{phase}: engine {engine:.1f} ms, baseline {baseline:.1f} ms, ratio {baseline / engine:.2f}x"
              f"  (baseline: {named[phase]})")
    accounted = sum(timer.ms[phase] for phase in baselines)
    print(f"whole scan: {total_ms:.1f} ms, of which fit+metrics+test+storage {accounted:.1f} ms")

    for g in ("a", "b"):
        rows = protected == g
        start = time.perf_counter()
        got = metrics.individual_fairness(data=x_valid[rows], pred=pred[rows])["individual_fairness"]
        engine = (time.perf_counter() - start) * 1000
        start = time.perf_counter()
        want = plain_consistency(x_valid[rows], pred[rows])
        baseline = (time.perf_counter() - start) * 1000
        assert got == want
        print(f"individual_fairness, group {g}: engine {engine:.1f} ms, baseline {baseline:.1f} ms,"
              f" ratio {baseline / engine:.2f}x  (baseline: StandardScaler + NearestNeighbors(brute, n_jobs=-1))")
        print(f"  data: {rows.sum()} rows x {x_valid.shape[1]} features")


if __name__ == "__main__":
    main()
