"""The bias-source scan's phases on the planted loan table, beside the plain scikit-learn and pandas sweep.

Run by hand: ``python benchmarks/bench_segment_fit.py [rows]`` (default 100,000 rows, four fifths of them training
rows). The database is a temporary SQLite file. Both variants run, k-means clusters and issue trees, on a user's
model that is not the default one: a forest of 30 trees.

Phases: the model's fit in the data pipeline, the labelling, the out-of-fold fits and predictions of the segment
measuring, the rest of it (slicing and the segment metrics), the profile and the protected statistics. The
baseline is what a user would write for the same gaps: ``cross_val_predict`` of the same model over the same two
folds, then one pandas group-by of the true positive rate per segment and group over the segments' validation
rows. The aims: each variant measures the user's model (its gaps equal the baseline's), and its out-of-fold fits
cost at most one plain fit of that model on the working split.
"""
import os
import sys
import tempfile
import time
import warnings

os.environ["KAVO_DSN"] = "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="kavo-bench-"), "kavocore.db")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.base import clone  # noqa: E402
from sklearn.ensemble import RandomForestClassifier  # noqa: E402
from sklearn.model_selection import StratifiedKFold, cross_val_predict  # noqa: E402

import kavo.pipelines.steps as steps  # noqa: E402
from kavo.db.events import Events, add_global_handler, remove_global_handler  # noqa: E402
from kavo.model import Model  # noqa: E402
from kavo.pipelines.data_pipeline import DataPipeline  # noqa: E402
from kavo.projects import Project  # noqa: E402
from kavo.utils import split_dataset  # noqa: E402
from planted_table import PLANTED_PARAMS, planted_dataset  # noqa: E402

PHASES = {
    "fit (data pipeline)": (DataPipeline, "run"),
    "labelling": [(steps.GetGroupLabelStep, "execute"), (steps.GetTreeSegmentLabelStep, "execute")],
    "out-of-fold fits": (steps, "_out_of_fold_predictions"),
    "segment metrics": (steps.FitSegmentStep, "execute"),
    "profiling": (steps.ProfilerStep, "execute"),
    "protected statistics": (steps.ProtectedStatsStep, "execute"),
}


class Clock:
    """Wall time per phase; a phase that runs inside another is taken out of the outer one."""

    def __init__(self):
        self.ms = {}
        self._inner = []

    def wrap(self, owner, attribute, phase):
        original = getattr(owner, attribute)
        clock = self

        def timed(*args, **kwargs):
            start = time.perf_counter()
            clock._inner.append(0.0)
            try:
                return original(*args, **kwargs)
            finally:
                spent = (time.perf_counter() - start) * 1000
                inner = clock._inner.pop()
                clock.ms[phase] = clock.ms.get(phase, 0.0) + spent - inner
                if clock._inner:
                    clock._inner[-1] += spent

        setattr(owner, attribute, timed)


# The user's model: smaller than the default forest, so a scan measuring the default shows in its gaps and time.
USER_FOREST = RandomForestClassifier(n_estimators=30, min_samples_leaf=3, max_features=0.5, max_depth=20, n_jobs=-1,
                                     random_state=4)


def out_of_fold(forest, x, y):
    return cross_val_predict(forest, x, y, cv=StratifiedKFold(2, shuffle=True, random_state=4))


def plain_gaps(predictions, y, protected, masks):
    """The baseline's group-by of the true positive rates per segment and group, over out-of-fold predictions."""
    pieces = []
    for label, mask in masks.items():
        rows = np.flatnonzero(mask)
        _, valid, _ = split_dataset(rows, [0.7, 0.3, 0.0], 4)
        pieces.append(pd.DataFrame({"segment": label, "row": rows[list(valid)]}))
    rows = pd.concat(pieces, ignore_index=True)
    rows["privileged"] = protected[rows["row"]] == PLANTED_PARAMS.privileged
    rows["positive"] = y[rows["row"]] == 1
    rows["predicted"] = predictions[rows["row"]] == 1
    rates = rows[rows["positive"]].groupby(["segment", "privileged"])["predicted"].mean().unstack()
    return (rates[True] - rates[False]).where(rates[False] != 0)  # undefined where no unprivileged positive is found


def timed_ms(function):
    start = time.perf_counter()
    result = function()
    return (time.perf_counter() - start) * 1000, result


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    dataset, planted = planted_dataset(rows)
    x, y, protected = dataset.features_training, dataset.target_training, dataset.protected_training
    print(f"data: {len(y)} training rows, {x.shape[1]} features, planted segment {planted.sum()} rows")
    clock = Clock()
    for phase, targets in PHASES.items():
        for owner, attribute in targets if isinstance(targets, list) else [targets]:
            clock.wrap(owner, attribute, phase)
    project = Project("benchmark")
    for auto in (False, True):
        clock.ms = {}
        finished = []
        handler = lambda event, *args: finished.append(args) if event == Events.SCAN_FINISHED else None  # noqa: E731
        add_global_handler(handler)
        snapshot = project.snapshots.create(name=f"auto={auto}", dataset=dataset,
                                            model=Model(model_architecture=clone(USER_FOREST)),
                                            bias_params=PLANTED_PARAMS)
        with warnings.catch_warnings(record=True) as caught:
            scan_ms, _ = timed_ms(lambda: snapshot.scan_bias_sources(auto=auto))
        parallel_warnings = sum("sklearn.utils.parallel.delayed" in str(warning.message) for warning in caught)
        remove_global_handler(handler)
        store = finished[0][2][1].store
        masks = {label: np.asarray(mask, dtype=bool) for label, mask in store.segment_masks.items()}
        # beside the scan, as the load of the machine changes
        cross_ms, predictions = timed_ms(lambda: out_of_fold(clone(USER_FOREST), x, y))
        group_ms, gaps = timed_ms(lambda: plain_gaps(predictions, y, protected, masks))
        one_fit_ms, _ = timed_ms(lambda: clone(USER_FOREST).fit(x, y))
        scan_gaps = pd.Series(store.segment_bias_metrics).reindex(gaps.index)
        same = np.allclose(scan_gaps, gaps, equal_nan=True)
        variant = "issue trees" if auto else "k-means clusters"
        print(f"\n== {variant}: {len(masks)} segments, scan {scan_ms:.0f} ms, gaps equal to the baseline's: {same}, "
              f"{parallel_warnings} scikit-learn parallel warnings")
        for phase in PHASES:
            ms = clock.ms.get(phase, 0.0)
            print(f"  {phase}: {ms:.0f} ms, {100 * ms / scan_ms:.1f} % of the scan")
        other = scan_ms - sum(clock.ms.values())
        print(f"  other (debias pipeline, ranking, storing): {other:.0f} ms, {100 * other / scan_ms:.1f} % of the scan")
        measuring = clock.ms.get("out-of-fold fits", 0.0) + clock.ms.get("segment metrics", 0.0)
        plain_ms = cross_ms + group_ms
        print(f"segment measuring: engine {measuring:.0f} ms, baseline {plain_ms:.0f} ms, "
              f"ratio {plain_ms / measuring:.2f}x  (baseline: cross_val_predict over two folds and a pandas group-by)")
        fits_ms = clock.ms.get("out-of-fold fits", 0.0)
        print(f"out-of-fold fits: engine {fits_ms:.0f} ms, baseline {cross_ms:.0f} ms, ratio {cross_ms / fits_ms:.2f}x"
              "  (baseline: cross_val_predict of the same model over the same two folds)")
        print(f"  = {fits_ms / one_fit_ms:.2f} plain fits of the same model on the working split "
              f"(one plain fit {one_fit_ms:.0f} ms; aim: at most 1)")
    print(f"\nload average: {' '.join(f'{value:.1f}' for value in os.getloadavg())}")


if __name__ == "__main__":
    main()
