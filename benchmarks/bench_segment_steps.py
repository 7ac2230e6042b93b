"""Segment steps (labelling, per-segment fitting, ranking, profiling, binning, nearest neighbours) against the
plain numpy/scikit-learn a user would write for the same numbers.

Run by hand: python benchmarks/bench_segment_steps.py [rows]

The segment pipeline cuts 100,000 rows x 20 features into 20 k-means segments, refits the default random forest
on every segment, ranks and profiles the segments. Its time is split into phases: labelling (k-means), fits and
predictions (timed inside the model), metrics (the rest of the per-segment step: splits, masks, group metrics),
ranking and profiling. The baseline runs the same computations as plain calls and its results are checked equal.
"""
import sys
import time

import numpy as np
import pandas as pd
from scipy.stats import entropy
from sklearn.base import clone
from sklearn.cluster import KMeans
from sklearn.model_selection import train_test_split
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from kavo.biasparams import BiasParams
from kavo.datasets.pandas import BiasPandasDataset
from kavo.model import DefaultRandomForestClassifier
from kavo.pipeline import Pipeline
from kavo.pipelines import (BinningStep, FitSegmentStep, GetGroupLabelStep, NearestNeighborsStep, ProfilerStep,
                            RankBiasedSegmentsStep)

SEGMENTS = 20
FEATURES = 20
CATEGORICAL = 4
SEED = 4
PARAMS = BiasParams("group", 1, 0, 1, 0)


class TimedForest(DefaultRandomForestClassifier):
    """The default forest, with its fit and predict time added up (copies share the clock)."""

    clock = {"fit": 0.0, "predict": 0.0}

    def fit(self, x, y):
        start = time.perf_counter()
        super().fit(x, y)
        self.clock["fit"] += time.perf_counter() - start

    def predict(self, x):
        start = time.perf_counter()
        try:
            return super().predict(x)
        finally:
            self.clock["predict"] += time.perf_counter() - start


def make_dataset(rows):
    rng = np.random.default_rng(SEED)
    continuous = rng.normal(size=(rows, FEATURES - CATEGORICAL)) * rng.uniform(0.5, 5, FEATURES - CATEGORICAL)
    categorical = rng.integers(0, 5, size=(rows, CATEGORICAL)).astype(float)
    x = np.column_stack([continuous, categorical])
    group = rng.integers(0, 2, rows)
    target = (x[:, 0] + 0.5 * x[:, 1] * (group + 0.5) + rng.normal(size=rows) > 0).astype(int)
    names = ["c{}".format(i) for i in range(FEATURES - CATEGORICAL)] + ["k{}".format(i) for i in range(CATEGORICAL)]
    col = {"features_col": names, "cat_col": names[FEATURES - CATEGORICAL:], "cont_col": names[:FEATURES - CATEGORICAL]}
    cut = rows * 4 // 5
    return BiasPandasDataset(
        x_train=x[:cut], y_train=target[:cut], protected_train=group[:cut],
        x_valid=x[cut:], y_valid=target[cut:], protected_valid=group[cut:],
        x_test=x[:0], y_test=target[:0], protected_test=group[:0], col=col)


def seconds(function):
    start = time.perf_counter()
    result = function()
    return result, time.perf_counter() - start


def run_pipeline(dataset):
    TimedForest.clock.update(fit=0.0, predict=0.0)
    pipeline = Pipeline(name="bench", steps=[], record_to_db=False)
    pipeline.random_seed = SEED
    pipeline.store.dataset = dataset
    pipeline.store.bias_params = PARAMS
    phases = {}
    steps = [
        ("labelling", GetGroupLabelStep(nr_groups=SEGMENTS, group_def=["unsupervised"])),
        ("segment fitting", FitSegmentStep(TimedForest(), train_model_segment=True)),
        ("ranking", RankBiasedSegmentsStep()),
        ("profiling", ProfilerStep(group_threshold=1000)),
    ]
    for phase, step in steps:
        phases[phase] = seconds(lambda: step.execute(pipeline.log, pipeline))[1]
    fitting = phases.pop("segment fitting")
    phases["fits"] = TimedForest.clock["fit"]
    phases["predictions"] = TimedForest.clock["predict"]
    phases["metrics"] = fitting - phases["fits"] - phases["predictions"]
    return pipeline.store, phases


def tpr(pred, label):
    positives = label == 1
    return np.mean(pred[positives] == 1) if positives.any() else np.nan


def baseline(dataset):
    x, y, group = dataset.features_training, dataset.target_training, dataset.protected_training
    phases = {}
    start = time.perf_counter()
    # k-means on the columns at zero mean and unit variance, as the labelling step clusters them
    labels = KMeans(n_clusters=SEGMENTS, random_state=SEED).fit(StandardScaler().fit_transform(x)).labels_
    masks = [labels == value for value in np.unique(labels)]
    phases["labelling"] = time.perf_counter() - start

    fits = predictions = 0.0
    start = time.perf_counter()
    estimator = DefaultRandomForestClassifier().model_architecture
    fit_start = time.perf_counter()
    whole = clone(estimator).fit(x, y)
    fits += time.perf_counter() - fit_start
    bias = {}
    for label, mask in enumerate(masks):
        xs, ys, gs = x[mask], y[mask], group[mask]
        train, valid = train_test_split(np.arange(len(xs)), test_size=0.3, random_state=4)
        fit_start = time.perf_counter()
        try:
            model = clone(estimator).fit(xs[train], ys[train])
        except ValueError:
            model = whole
        fits += time.perf_counter() - fit_start
        predict_start = time.perf_counter()
        pred = model.predict(xs[valid])
        predictions += time.perf_counter() - predict_start
        yv, gv = ys[valid], gs[valid]
        np.round(np.mean(pred == yv), 2), np.round(np.mean((pred == yv)[gv == 1]), 2)
        np.round(np.mean((pred == yv)[gv == 0]), 2), tpr(pred, yv)
        bias[label] = tpr(pred[gv == 1], yv[gv == 1]) - tpr(pred[gv == 0], yv[gv == 0])
    phases["fits"], phases["predictions"] = fits, predictions
    phases["metrics"] = time.perf_counter() - start - fits - predictions

    start = time.perf_counter()
    values = sorted((v, -k, k) for k, v in bias.items() if not np.isnan(v))[::-1][:int(len(bias) * 0.4)]
    [k for v, _, k in values if v > 0]
    phases["ranking"] = time.perf_counter() - start

    start = time.perf_counter()
    means = x.mean(axis=0)
    entropy(x, axis=0)
    rows = []
    for label, mask in enumerate(masks):
        segment = x[mask]
        entropy(segment, axis=0)
        segment_means = segment.mean(axis=0)
        index = np.trunc(100 * (1 + (segment_means - means) / np.where(means == 0, 0.1, means))).astype(int)
        rows.append(pd.DataFrame({"segment": label, "feature_name": list(dataset.feature_names),
                                  "feature_all_statistic": means, "feature_segment_statistic": segment_means,
                                  "feature_segment_index": index, "feature_index_ranking": np.abs(index - 100),
                                  "group_volume": len(segment)}))
    profile = pd.concat(rows, ignore_index=True)
    profile["comparison_with_average"] = np.select(
        [profile["feature_segment_index"] > 120, profile["feature_segment_index"] < 80],
        ["above_average", "below_average"], "within_avg_interval")
    profile["rank_index"] = profile.groupby("segment")["feature_index_ranking"].rank(ascending=False)
    profile["equal_opp_diff"] = profile["segment"].map(bias)
    profile = profile.sort_values(["segment", "rank_index"], ascending=False)
    clean = profile[profile["group_volume"] >= 1000]
    clean.to_json(orient="split")
    clean.sort_values(["segment", "rank_index"]).groupby("segment").head(5).to_json(orient="records")
    phases["profiling"] = time.perf_counter() - start
    return bias, clean, phases


def binning_baseline(dataset):
    splits = [dataset.features_training, dataset.features_validation, dataset.features_testing]
    cont = [i for i, name in enumerate(dataset.feature_names) if name in dataset.continuous_features]
    edges = np.quantile(splits[0][:, cont], np.linspace(0, 0.9, 10), axis=0)
    binned = [split.astype(float) for split in splits]
    for j, i in enumerate(cont):
        for split, out in zip(splits, binned):
            out[:, i] = np.searchsorted(edges[:, j], split[:, i], side="left")
    return binned


def neighbours_baseline(dataset):
    scaled = StandardScaler().fit_transform(dataset.features_training)
    return NearestNeighbors(n_neighbors=10, algorithm="brute", n_jobs=-1).fit(scaled).kneighbors(scaled)


def line(case, engine, base, size):
    print("{}: engine {:.1f} ms, baseline {:.1f} ms, ratio {:.2f}x  {}".format(
        case, engine * 1000, base * 1000, base / engine, size))


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    dataset = make_dataset(rows)
    size = "({} rows x {} features, {} training rows, {} segments)".format(
        rows, FEATURES, dataset.number_of_training_samples, SEGMENTS)

    store, phases = run_pipeline(dataset)
    bias, clean, base_phases = baseline(dataset)
    got = np.array([store.segment_bias_metrics[k] for k in sorted(store.segment_bias_metrics)])
    assert np.allclose(got, [bias[k] for k in sorted(bias)], equal_nan=True), "bias values differ"
    assert np.array_equal(store.profiler_dataframe_clean["feature_segment_index"].to_numpy(),
                          clean["feature_segment_index"].to_numpy()), "profile indices differ"
    total = sum(phases.values())
    print("baseline: StandardScaler + KMeans, clone(RandomForest).fit/predict per train_test_split part, numpy group rates, "
          "numpy column means and scipy entropy per segment, one pandas table")
    for phase in ("labelling", "fits", "predictions", "metrics", "ranking", "profiling"):
        line("segments {} ({:.1%} of the pipeline)".format(phase, phases[phase] / total), phases[phase],
             base_phases[phase], size)
    line("segments pipeline", total, sum(base_phases.values()), size)
    over = [p for p in phases if p != "fits" and phases[p] > total / 10]
    print("phases other than fits above a tenth of the total: {}".format(", ".join(over) or "none"))

    pipeline = Pipeline(name="bench", steps=[], record_to_db=False)
    pipeline.store.dataset = dataset
    engine = seconds(lambda: BinningStep().execute(pipeline.log, pipeline))[1]
    binned, base = seconds(lambda: binning_baseline(dataset))
    assert np.array_equal(pipeline.store.binned_dataset.features_validation, binned[1]), "bins differ"
    line("binning step (baseline: np.quantile + np.searchsorted per column)", engine, base, size)

    engine = seconds(lambda: NearestNeighborsStep().execute(pipeline.log, pipeline))[1]
    (distances, indices), base = seconds(lambda: neighbours_baseline(dataset))
    assert np.array_equal(pipeline.store.nearest_neighbors["indxs"], indices), "neighbours differ"
    # brute force measures by the expanded square, a few ulps of the squared norms off near 0
    assert np.allclose(pipeline.store.nearest_neighbors["distances"], distances, atol=1e-6), "distances differ"
    line("nearest neighbours step (baseline: StandardScaler + NearestNeighbors(brute, n_jobs=-1))",
         engine, base, size)


if __name__ == "__main__":
    main()
