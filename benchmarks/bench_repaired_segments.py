"""The evaluate-debias run's segment measuring on the repaired rows, beside scikit-learn's grouped folds.

Run by hand: ``python benchmarks/bench_repaired_segments.py [rows]`` (default 100,000 rows of the planted loan
table, four fifths of them training rows). Three variants of the bias-source scan run: k-means clusters and issue
trees with segments of at least 2 % of the training rows, and issue trees of the pipeline's default 1000 rows; then
the resampling repair and the evaluate-debias pipeline, on the user's model of the segment-fit benchmark (a forest
of 30 trees).

The repair draws rows with replacement, so the repaired training split holds copies of a row. The baseline is what
a user would write to measure a model on rows it never saw: ``cross_val_predict`` of the same model over two
stratified folds grouped by the original row (``StratifiedGroupKFold``). The aims: the evaluation's out-of-fold
fits cost at most 1.1x that baseline, and its median per-segment accuracy after the repair lies within 0.03 of
the baseline's. Beside them, the median that two folds blind to the copies give.

First, the grouped folds alone, on a repaired split of 268,635 rows drawn from 46,925 original rows: the folds the
evaluation assigns beside scikit-learn's ``StratifiedGroupKFold`` on the same rows (aim: at most 500 ms).
"""
import os
import sys
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_segment_fit import USER_FOREST, Clock, timed_ms  # noqa: E402  (also points the database elsewhere)

import logging  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.base import clone  # noqa: E402
from sklearn.model_selection import StratifiedGroupKFold, StratifiedKFold, cross_val_predict  # noqa: E402

import kavo.pipelines.steps as steps  # noqa: E402
from kavo.pipelines.grouped_folds import stratified_group_split  # noqa: E402
from kavo.metrics import accuracy, equal_opportunity  # noqa: E402
from kavo.model import Model  # noqa: E402
from kavo.pipelines import (  # noqa: E402
    DataPipeline,
    DebiasPipeline,
    EvaluateDebiasPipeline,
    IdentifyBiasSources,
    IdentifyBiasSourcesAuto,
    RepairResamplePipeline,
)
from kavo.utils import split_dataset  # noqa: E402
from planted_table import PLANTED_PARAMS, planted_dataset  # noqa: E402

METRICS = [accuracy, equal_opportunity]


def keep_segment_runs():
    """Every FitSegmentStep run's store, in order."""
    stores = []
    original = steps.FitSegmentStep.execute

    def execute(self, log, pipeline):
        original(self, log, pipeline)
        stores.append(pipeline.store)

    steps.FitSegmentStep.execute = execute
    return stores


# (name, issue trees, smallest segment as a share of the training rows; None: the pipeline's default of 1000 rows)
VARIANTS = [("k-means clusters", False, 0.02), ("issue trees", True, 0.02), ("issue trees of 1000 rows", True, None)]


def identify_pipeline(auto, smallest, training_rows):
    options = dict(identify_model=Model(model_architecture=clone(USER_FOREST)), fit_metrics=METRICS)
    if smallest is not None:
        options["min_cluster_size"] = training_rows * smallest
    if auto:
        return IdentifyBiasSourcesAuto(**options)
    return IdentifyBiasSources(nr_groups=20, group_def=["unsupervised"], **options)


def repaired_origins(rows=268_635, originals=46_925, training_rows=80_000, seed=4):
    """(labels, origins) of a repaired split: every original row once, the other rows copies drawn with replacement,
    some originals far more often than others, as a repair draws small cells up; copies share their row's label."""
    rng = np.random.default_rng(seed)
    kept = rng.choice(training_rows, originals, replace=False)
    copies = rng.choice(kept, rows - originals, p=rng.dirichlet(np.ones(originals)))
    origin = rng.permutation(np.concatenate([kept, copies]))
    label_of = (rng.random(training_rows) < 0.25).astype(np.int64)
    return label_of[origin], origin


def grouped_folds_case():
    y, origin = repaired_origins()
    x = np.zeros((len(y), 1))
    baseline_ms, baseline = timed_ms(lambda: list(
        StratifiedGroupKFold(2, shuffle=True, random_state=4).split(x, y, origin)))
    engine_ms = float("inf")
    for _ in range(3):
        ms, folds = timed_ms(lambda: list(stratified_group_split(x, y, origin, 2, 4)))
        engine_ms = min(engine_ms, ms)
    identical = len(folds) == len(baseline) and all(
        np.array_equal(ours, theirs) for fold, other in zip(folds, baseline) for ours, theirs in zip(fold, other))
    _, counts = np.unique(origin, return_counts=True)
    print(f"grouped folds: engine {engine_ms:.0f} ms, baseline {baseline_ms:.0f} ms, ratio "
          f"{engine_ms / baseline_ms:.3f}  (aim: at most 500 ms; baseline: StratifiedGroupKFold(2, shuffle=True, "
          f"random_state=4); folds identical: {identical})")
    print(f"  {len(y)} rows of {len(counts)} original rows, at most {counts.max()} copies of one, "
          f"{100 * np.mean(counts == 1):.0f} % of them drawn once; {100 * y.mean():.0f} % positive labels")


def median_accuracy(predictions, y, masks, parts):
    """The median over the segments of the accuracy of ``predictions`` on each segment's validation part."""
    return float(np.median([np.mean(predictions[mask][list(parts[label])] == y[mask][list(parts[label])])
                            for label, mask in masks.items()]))


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    grouped_folds_case()
    dataset, _ = planted_dataset(rows)
    training_rows = dataset.number_of_training_samples
    clock = Clock()
    clock.wrap(steps, "_out_of_fold_predictions", "out-of-fold fits")
    stores = keep_segment_runs()
    for variant, auto, smallest in VARIANTS:
        data = DataPipeline(dataset=dataset, bias_params=PLANTED_PARAMS, metrics=METRICS,
                            model=Model(model_architecture=clone(USER_FOREST)))
        data.run()
        debias = DebiasPipeline(data_pipeline=data, metrics=METRICS, identify_pipeline=identify_pipeline(
            auto, smallest, training_rows), repair_pipeline=RepairResamplePipeline())
        debias.run()
        evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
        clock.ms = {}
        evaluation_ms, _ = timed_ms(evaluation.run)
        fits_ms = clock.ms["out-of-fold fits"]
        store = stores[-1]
        repaired = debias.get_repaired_dataset()
        x, y, origin = repaired.features_training, repaired.target_training, repaired.training_origin
        masks = {label: np.asarray(mask, dtype=bool) for label, mask in store.segment_masks.items()
                 if label in store.segment_data}
        parts = {label: store.segment_data[label][1] for label in masks}
        # beside the run, as the load of the machine changes
        grouped_ms, grouped = timed_ms(lambda: cross_val_predict(
            clone(USER_FOREST), x, y, groups=origin, cv=StratifiedGroupKFold(2, shuffle=True, random_state=4)))
        blind = cross_val_predict(clone(USER_FOREST), x, y, cv=StratifiedKFold(2, shuffle=True, random_state=4))
        blind_parts = {label: split_dataset(np.flatnonzero(mask), [0.7, 0.3, 0.0], 4)[1]
                       for label, mask in masks.items()}
        evaluated = np.empty(len(y), dtype=grouped.dtype)
        differing, measured = 0, 0
        for label, mask in masks.items():
            predicted = store.segment_data[label][2]
            differing += int(np.count_nonzero(predicted != grouped[mask][list(parts[label])]))
            measured += len(predicted)
            evaluated[np.flatnonzero(mask)[list(parts[label])]] = predicted
        _, inverse, counts = np.unique(origin, return_inverse=True, return_counts=True)
        copied = np.mean(counts[inverse] > 1)
        print(f"\n== {variant}: repaired training split of {len(y)} rows drawn from {len(np.unique(origin))} of "
              f"{training_rows} training rows ({100 * copied:.0f} % of them have a copy); {len(masks)} segments "
              f"measured; evaluation {evaluation_ms:.0f} ms")
        print(f"out-of-fold fits: engine {fits_ms:.0f} ms, baseline {grouped_ms:.0f} ms, ratio "
              f"{fits_ms / grouped_ms:.2f} of the baseline (aim: at most 1.1)  (baseline: cross_val_predict of the "
              "same model over two stratified folds grouped by the original row)")
        # the forest sums its trees' votes in the order its threads finish: a near tie can fall either way
        print(f"per-segment predictions that differ from the baseline's: {differing} of {measured}")
        print(f"median per-segment accuracy after the repair: engine {median_accuracy(evaluated, y, masks, parts):.3f}"
              f", grouped folds {median_accuracy(grouped, y, masks, parts):.3f} (aim: within 0.03), two folds blind "
              f"to the copies {median_accuracy(blind, y, masks, blind_parts):.3f}")
    print(f"\nload average: {' '.join(f'{value:.1f}' for value in os.getloadavg())}")


if __name__ == "__main__":
    logging.disable(logging.WARNING)  # the pipelines' progress lines
    warnings.simplefilter("ignore")
    main()
