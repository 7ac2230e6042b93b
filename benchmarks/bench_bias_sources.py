"""The bias-source scan of a snapshot end to end, both variants, and where its time goes.

Run by hand: ``python benchmarks/bench_bias_sources.py [training rows]`` (default 100,000 training rows,
a quarter as many validation rows). The database is a temporary SQLite file.

Phases: the model fits and predictions (timed inside the model, wherever they happen), the rest of the data
pipeline (baseline metrics, KPIs, bins), the labelling (k-means clusters or the issue trees), the per-segment
measuring (without the model's own time), the statistics (ranking, profile, protected statistics, the debias
metrics and KPIs), the storing of the results and whatever is left. Every phase but the model's is meant to stay
under a tenth of the scan. The ratio lines set the scan, and the phases that have one, beside the plain
scikit-learn calls a user would make for the same work: the forest's fit and predictions, and k-means.
"""
import os
import sys
import tempfile
import time

os.environ["KAVO_DSN"] = "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="kavo-bench-"), "kavocore.db")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.cluster import KMeans  # noqa: E402
from sklearn.ensemble import RandomForestClassifier  # noqa: E402

import kavo.pipelines.steps as steps  # noqa: E402
import kavo.snapshots  # noqa: E402
from kavo.biasparams import BiasParams  # noqa: E402
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder  # noqa: E402
from kavo.db.events import Events  # noqa: E402
from kavo.model import DefaultRandomForestClassifier  # noqa: E402
from kavo.pipelines.data_pipeline import DataPipeline  # noqa: E402
from kavo.projects import Project  # noqa: E402

PARAMS = BiasParams("group", "a", "b", 1, 0)
NR_GROUPS = 20
FOREST = dict(n_estimators=100, min_samples_leaf=3, max_features=0.5, max_depth=30, n_jobs=-1, random_state=4)


def make_table(rows, seed=11):
    """Eight numeric features, a proxy of the group, a category, and approvals skewed against group b."""
    rng = np.random.default_rng(seed)
    group = rng.choice(["a", "b"], rows, p=[0.55, 0.45])
    table = pd.DataFrame(rng.normal(size=(rows, 8)), columns=[f"x{i}" for i in range(8)])
    table["proxy"] = (group == "a") + rng.normal(scale=0.5, size=rows)
    table["region"] = rng.integers(0, 4, rows)
    table["group"] = group
    score = table["x0"] + 0.5 * table["x1"] + np.where(group == "a", 0.8, -0.8) + rng.normal(size=rows)
    table["target"] = (score > 0).astype(int)
    return table


class Clock:
    """Wall time per phase. The model's own time is counted apart and taken out of the phase it ran in."""

    def __init__(self):
        self.ms = {}
        self.model_ms = 0.0

    def wrap(self, owner, attribute, phase, only=None):
        original = getattr(owner, attribute)
        clock = self

        def timed(*args, **kwargs):
            if only is not None and not only(*args):
                return original(*args, **kwargs)
            start, model_before = time.perf_counter(), clock.model_ms
            try:
                return original(*args, **kwargs)
            finally:
                spent = (time.perf_counter() - start) * 1000 - (clock.model_ms - model_before)
                clock.ms[phase] = clock.ms.get(phase, 0.0) + spent

        setattr(owner, attribute, timed)

    def wrap_model(self, owner, attribute):
        original = getattr(owner, attribute)
        clock = self

        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                clock.model_ms += (time.perf_counter() - start) * 1000

        setattr(owner, attribute, timed)


def plain_ms(function):
    start = time.perf_counter()
    function()
    return (time.perf_counter() - start) * 1000


def line(case, engine, baseline, note):
    print(f"{case}: engine {engine:.1f} ms, baseline {baseline:.1f} ms, ratio {baseline / engine:.2f}x  ({note})")


def main():
    training_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    validation_rows = training_rows // 4
    rows = training_rows + validation_rows
    dataset = BiasDatasetBuilder.dataset(make_table(rows), label="target", bias_params=PARAMS,
                                         train_valid_test_splits=(training_rows / rows, validation_rows / rows, 0.0))
    x_train, y_train = dataset.features_training, dataset.target_training
    x_valid = dataset.features_validation

    clock = Clock()
    for attribute in ("fit", "predict"):
        clock.wrap_model(DefaultRandomForestClassifier, attribute)
    clock.wrap(DataPipeline, "run", "data pipeline")
    for name in ("GetGroupLabelStep", "GetTreeSegmentLabelStep"):
        clock.wrap(getattr(steps, name), "execute", "labelling")
    clock.wrap(steps.FitSegmentStep, "execute", "per-segment measuring")
    for name in ("RankBiasedSegmentsStep", "ProfilerStep", "ProtectedStatsStep", "DebiasPipelineKPIsStep"):
        clock.wrap(getattr(steps, name), "execute", "statistics")
    # the debias pipeline's own metrics; the data pipeline's are inside its run
    clock.wrap(steps.CalculateMetricsStep, "execute", "statistics",
               only=lambda step, log, pipeline: not isinstance(pipeline, DataPipeline))
    clock.wrap(kavo.snapshots, "handle_event", "storing", only=lambda event, *args: event == Events.SCAN_FINISHED)

    print(f"data: {training_rows} training rows, {validation_rows} validation rows, {x_train.shape[1]} features")
    plain = {
        "forest fit": plain_ms(lambda: RandomForestClassifier(**FOREST).fit(x_train, y_train)),
        "k-means": plain_ms(lambda: KMeans(n_clusters=NR_GROUPS, random_state=4).fit(x_train)),
    }
    fitted = RandomForestClassifier(**FOREST).fit(x_train, y_train)
    plain["forest predictions"] = plain_ms(lambda: fitted.predict(x_valid))
    project = Project("benchmark")
    for auto in (False, True):
        clock.ms, clock.model_ms = {}, 0.0
        snapshot = project.snapshots.create(name=f"auto={auto}", dataset=dataset,
                                            model=DefaultRandomForestClassifier(), bias_params=PARAMS)
        start = time.perf_counter()
        segments, issues, _ = snapshot.scan_bias_sources(auto=auto, nr_groups=NR_GROUPS)
        total = (time.perf_counter() - start) * 1000
        variant = "issue trees" if auto else f"{NR_GROUPS} k-means clusters"
        print(f"\n== {variant}: {len(segments)} segments, {len(issues)} issues")
        phases = {"model fits and predictions": clock.model_ms, **clock.ms}
        phases["other"] = total - sum(phases.values())
        for phase, ms in phases.items():
            print(f"  {phase}: {ms:.1f} ms, {100 * ms / total:.1f} % of the scan")
        baseline = plain["forest fit"] + plain["forest predictions"] + (0.0 if auto else plain["k-means"])
        line("whole scan", total, baseline,
             "baseline: the forest's fit and validation predictions" + ("" if auto else " and k-means"))
        if not auto:
            line("labelling", clock.ms["labelling"], plain["k-means"], "baseline: scikit-learn KMeans, 20 clusters")
        line("model fits and predictions", clock.model_ms, plain["forest fit"] + plain["forest predictions"],
             "baseline: one plain fit and predict of the same forest")
    print(f"\nload average: {' '.join(f'{value:.1f}' for value in os.getloadavg())}")


if __name__ == "__main__":
    main()
