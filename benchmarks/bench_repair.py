"""Resampling repair of a large training set: sampling, refit and change statistics, each beside the plain
numpy / scikit-learn a user would write for the same result.

Run by hand: python benchmarks/bench_repair.py [n_training_rows] [logistic|forest]
The forest is the library's default model; the logistic regression shows the aim against a fast refit.
"""
import logging
import sys
import time

import numpy as np
from sklearn.base import clone
from sklearn.linear_model import LogisticRegression

from kavo.biasparams import BiasParams
from kavo.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from kavo.metrics import predictions_changed
from kavo.model import DefaultRandomForestClassifier, Model
from kavo.pipelines.steps import (
    CalculatePipelineChangeStatsStep,
    FitRepairedModelStep,
    ResampleUnbiasedSegmentsStep,
    make_repaired_dataset,
)
from kavo.store import Store

PARAMS = BiasParams("group", 1, 0, 1, 0)
N_FEATURES = 8
N_SEGMENTS = 10
SEED = 4
LOG = logging.getLogger("bench")
LOG.setLevel(logging.WARNING)


def make_dataset(n_train, n_valid, seed=0):
    rng = np.random.default_rng(seed)

    def split(n):
        x = rng.normal(size=(n, N_FEATURES))
        protected = (rng.random(n) < 0.55).astype(np.int64)
        score = x[:, 0] + 0.5 * x[:, 1] + 0.8 * protected - 0.4 + rng.normal(scale=0.5, size=n)
        return x, (score > 0).astype(np.int64), protected

    (xt, yt, pt), (xv, yv, pv) = split(n_train), split(n_valid)
    names = [f"f{i}" for i in range(N_FEATURES)]
    col = {"features_col": names, "cat_col": [], "cont_col": names}
    return BiasPandasDataset(x_train=xt, y_train=yt, protected_train=pt, x_valid=xv, y_valid=yv, protected_valid=pv,
                             x_test=xv, y_test=yv, protected_test=pv, col=col)


class Host:
    def __init__(self, store, model):
        self.store, self.model, self.random_seed, self.name = store, model, SEED, "bench"

    def add_tag(self, tag):
        self.store.set_default("tags", [])
        self.store.tags.append(tag)

    def get_model(self):
        return self.model


def timed(function, repeat=3):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best * 1000, result


def baseline_resample(x, y, protected, masks):
    """Per segment: the four group/outcome cells, each outcome's pair drawn to the larger count."""
    parts = []
    for mask in masks:
        xs, ys, ps = x[mask], y[mask], protected[mask]
        rng = np.random.default_rng(SEED)
        rows = []
        for outcome in (1, 0):
            cells = [np.flatnonzero((ps == group) & (ys == outcome)) for group in (0, 1)]
            size = max(len(cell) for cell in cells)
            if min(len(cell) for cell in cells) > 0:
                cells = [rng.choice(cell, size=size) for cell in cells]
            rows += cells
        rows = np.concatenate(rows)
        parts.append((xs[rows], ys[rows], ps[rows]))
    return [np.concatenate(arrays) for arrays in zip(*parts)]


def main(n_train, model_kind):
    n_valid = n_train // 4
    dataset = make_dataset(n_train, n_valid)
    segment_of = np.random.default_rng(1).integers(0, N_SEGMENTS, n_train)
    masks = {label: segment_of == label for label in range(N_SEGMENTS)}
    model = Model(LogisticRegression(max_iter=200)) if model_kind == "logistic" else DefaultRandomForestClassifier()
    model.fit(dataset.features_training, dataset.target_training)

    def store():
        s = Store()
        s.dataset, s.bias_params, s.segment_masks = dataset, PARAMS, masks
        s.all_segment_labels, s.biased_segment_labels = list(masks), []
        return s

    host = Host(store(), model)
    build_ms, _ = timed(lambda: make_repaired_dataset(
        dataset, dataset.features_training, dataset.target_training, dataset.protected_training,
        dataset.features_validation, dataset.target_validation, dataset.protected_validation,
        dataset.features_testing, dataset.protected_testing, dataset.target_testing, dataset.col, "copy"))
    engine_ms, _ = timed(lambda: ResampleUnbiasedSegmentsStep().execute(LOG, Host(store(), model)))
    x, y, p = dataset.features_training, dataset.target_training, dataset.protected_training
    base_ms, _ = timed(lambda: baseline_resample(x, y, p, list(masks.values())))
    print(f"sampling (ResampleUnbiasedSegmentsStep vs numpy cells + default_rng.choice): engine {engine_ms:.1f} ms, "
          f"baseline {base_ms:.1f} ms, ratio {engine_ms / base_ms:.2f}")
    print(f"  {n_train} training rows, {N_SEGMENTS} segments, {N_FEATURES} features; of the step's time, "
          f"building a dataset of this size (checksums included) takes {build_ms:.1f} ms")

    ResampleUnbiasedSegmentsStep().execute(LOG, host)
    repaired = host.store.repaired_datasets[-1]
    refit_ms, _ = timed(lambda: FitRepairedModelStep().execute(LOG, host), repeat=1)
    xr, yr = repaired.features_training, repaired.target_training
    base_refit_ms, _ = timed(lambda: clone(model.model_architecture).fit(xr, yr), repeat=1)
    print(f"refit (FitRepairedModelStep vs sklearn clone + fit): engine {refit_ms:.1f} ms, "
          f"baseline {base_refit_ms:.1f} ms, ratio {refit_ms / base_refit_ms:.2f}")
    print(f"  {len(yr)} repaired training rows, {type(model.model_architecture).__name__}")

    baseline_pipeline = Host(host.store, model)
    change_ms, _ = timed(lambda: CalculatePipelineChangeStatsStep(baseline_pipeline).execute(LOG, host))
    repaired_model = host.store.repaired_model.model_fitted

    def baseline_change():
        predi = model.model_fitted.predict(dataset.features_validation)
        predf = repaired_model.predict(repaired.features_validation)
        return predictions_changed(predi, predf, 1, 0)

    base_change_ms, _ = timed(baseline_change)
    print(f"change statistics (CalculatePipelineChangeStatsStep vs two sklearn predicts + numpy counts): "
          f"engine {change_ms:.1f} ms, baseline {base_change_ms:.1f} ms, ratio {change_ms / base_change_ms:.2f}")
    print(f"  {n_valid} validation rows")
    print(f"aim, everything but the refit within a tenth of it: sampling {engine_ms / refit_ms:.3f}, "
          f"change statistics {change_ms / refit_ms:.3f} of the refit")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000, sys.argv[2] if len(sys.argv) > 2 else "logistic")
