"""Engine-backed measures and metrics against the fastest plain numpy/SciPy on the same data.

Run by hand: python benchmarks/bench_measures.py [--previous SRC]
Each line names its baseline; ratio = baseline time / engine time. With --previous, the same calls are
timed in a subprocess on the package at SRC (a checkout's src folder, say of the previous main) and
printed beside them; a case with a floor prints it too: the least one pass of that work can take.
"""
import argparse
import json
import logging
import os
import subprocess
import sys
import tempfile
import time
from collections import namedtuple
from types import SimpleNamespace

os.environ.setdefault("KAVO_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="kavo-bench-"), "kavo.db"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from scipy import stats  # noqa: E402
from scipy.spatial.distance import jensenshannon  # noqa: E402

from kavo import _engine, drift_measures, measures, metrics  # noqa: E402
from kavo.biasparams import BiasParams  # noqa: E402
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder  # noqa: E402
from kavo.pipelines.identify_metric_issues_pipeline import CalculateBiasMetrics  # noqa: E402
from kavo.projects import Project  # noqa: E402

LARGE = 1_000_000
SMALL = 100
CALLS = 2_000
QUIET = logging.getLogger("kavo-bench")
QUIET.disabled = True
GROUP_METRICS = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]


def best_ms(function, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times) * 1000


def edges_of(expected, new):
    combined = np.concatenate([expected, new])
    bins = max(10, round(1 + 3.322 * np.log10(len(combined))))
    return bins, combined.min(), combined.max()


def numpy_shares(expected, new):
    """Equal-width shares with np.histogram's uniform-bin path."""
    bins, lo, hi = edges_of(expected, new)
    return (np.histogram(expected, bins, range=(lo, hi))[0] / len(expected),
            np.histogram(new, bins, range=(lo, hi))[0] / len(new))


def numpy_psi(expected, new):
    e, a = numpy_shares(expected, new)
    e, a = np.where(e == 0, 0.0001, e), np.where(a == 0, 0.0001, a)
    return np.sum((e - a) * np.log(e / a))


def scipy_jensen_shannon(expected, new):
    return jensenshannon(*numpy_shares(expected, new))


def bincount_cramersv(x, y):
    """The contingency table from one bincount over combined codes."""
    kx, ky = x.max() + 1, y.max() + 1
    table = np.bincount(x * ky + y, minlength=kx * ky).reshape(kx, ky).astype(float)
    table = table[table.sum(axis=1) > 0][:, table.sum(axis=0) > 0]
    expected = np.outer(table.sum(axis=1), table.sum(axis=0)) / table.sum()
    chi2 = ((table - expected) ** 2 / expected).sum()
    return np.sqrt(chi2 / table.sum() / (min(table.shape) - 1))


def scipy_rank_biserial(x, y):
    """Mann-Whitney U of every pair of categories from one rank pass per pair."""
    best = 0.0
    categories = np.unique(x)
    for i, a in enumerate(categories):
        for b in categories[i + 1:]:
            ya, yb = y[x == a], y[x == b]
            u = stats.mannwhitneyu(ya, yb, method="asymptotic").statistic
            r = 2 * u / (len(ya) * len(yb)) - 1
            best = r if abs(r) > abs(best) else best
    return best


def kavo_metric_set(pred, label, protected, params):
    """Seven public calls: three overall metrics, four group differences."""
    keywords = dict(pred=pred, label=label, positive_outcome_label=params.positive_outcome_label,
                    negative_outcome_label=params.negative_outcome_label)
    values = [metrics.accuracy(**keywords), metrics.true_pos_rate(**keywords), metrics.true_neg_rate(**keywords)]
    for metric in (metrics.demographic_parity, metrics.equal_odds_tpr, metrics.equal_odds_tnr,
                   metrics.equal_opportunity):
        values.append(metrics.metric_diff(metric=metric, protected=protected, privileged=params.privileged,
                                          unprivileged=params.unprivileged, **keywords))
    return values


def bincount_metric_set(pred, label, protected, params):
    """The same seven values from one np.bincount over the codes of (group, label, prediction)."""
    cells = np.bincount(protected * 4 + label * 2 + pred, minlength=12).reshape(3, 2, 2)  # group, label, pred

    def rates(c):
        tpr, tnr = c[1, 1] / c[1].sum(), c[0, 0] / c[0].sum()
        return c[:, 1].sum() / c.sum(), tpr, tnr, tpr

    total = cells.sum(axis=0)
    overall = [round((total[0, 0] + total[1, 1]) / total.sum(), 2), total[1, 1] / total[1].sum(),
               total[0, 0] / total[0].sum()]
    return overall + [p - u for p, u in zip(rates(cells[params.privileged]), rates(cells[params.unprivileged]))]


def bias_metric_step(pred, label, protected, params):
    """The bias scan's metric step on the four group metrics."""
    step = CalculateBiasMetrics(metric_filter=GROUP_METRICS, x=np.empty((len(pred), 0)), pred=pred, label=label,
                                bias_params=params)
    # x has no feature columns, so the stand-in dataset names none
    dataset = SimpleNamespace(protected_validation=protected, feature_names=())
    pipeline = SimpleNamespace(store=SimpleNamespace(dataset=dataset))
    step.execute(QUIET, pipeline)
    return pipeline.store.metrics


def bincount_group_metrics(pred, label, protected, params):
    return [abs(v) for v in bincount_metric_set(pred, label, protected, params)[3:]]


def kavo_metric_diff(metric, pred, label, protected, params):
    return metrics.metric_diff(metric=metric, pred=pred, label=label, protected=protected,
                               privileged=params.privileged, unprivileged=params.unprivileged,
                               positive_outcome_label=params.positive_outcome_label,
                               negative_outcome_label=params.negative_outcome_label)


def bincount_metric_diff(metric, pred, label, protected, params):
    return bincount_metric_set(pred, label, protected, params)[3 + GROUP_METRICS.index(metric.__name__)]


def read_pass(*arrays):
    """One numpy read of every input: the least any count over them can take."""
    return [array.max() for array in arrays]


def protected_dataset(rng, size):
    table = pd.DataFrame({"a": rng.normal(size=size), "b": rng.integers(0, 5, size),
                          "group": rng.integers(0, 3, size), "y": rng.integers(0, 2, size)})
    params = BiasParams("group", 0, 1, 1, 0)
    return BiasDatasetBuilder.dataset(table, label="y", bias_params=params), params


def snapshot_create(project, dataset, params):
    """A snapshot of a dataset with an integer protected column; its summaries were made by an earlier one."""
    return lambda: project.snapshots.create(name="protected", dataset=dataset, model=None, bias_params=params)


Case = namedtuple("Case", "name engine baseline named floor floor_named", defaults=(None, None))


def cases(rng, size):
    base, comparison = rng.normal(size=size), rng.normal(0.2, 1.1, size=size)
    x, y = rng.integers(0, 6, size), rng.integers(0, 4, size)
    codes3, scores = rng.integers(0, 3, size), rng.normal(size=size) + rng.integers(0, 3, size)
    pred, label, protected = rng.integers(0, 2, size), rng.integers(0, 2, size), rng.integers(0, 3, size)
    params = BiasParams("group", 0, 1, 1, 0)
    got, want = kavo_metric_set(pred, label, protected, params), bincount_metric_set(pred, label, protected, params)
    np.testing.assert_allclose([next(iter(v.values())) for v in got], want)
    group_cells = "one np.bincount of (group, label, pred)"
    confusion_pass = (lambda: _engine.confusion_counts(pred, label, 1.0, 0.0)), "the engine's two-array confusion pass"
    listed = [
        Case("psi", lambda: drift_measures.psi(base, comparison), lambda: numpy_psi(base, comparison),
             "np.histogram(range=) shares"),
        Case("jensen_shannon", lambda: drift_measures.jensen_shannon(base, comparison),
             lambda: scipy_jensen_shannon(base, comparison), "np.histogram(range=) + scipy jensenshannon"),
        Case("wasserstein", lambda: drift_measures.earth_mover_distance(base, comparison),
             lambda: stats.wasserstein_distance(base, comparison), "scipy.stats.wasserstein_distance"),
        Case("spearman", lambda: measures.spearmans(base, comparison), lambda: stats.spearmanr(base, comparison),
             "scipy.stats.spearmanr"),
        Case("rank_biserial", lambda: measures.rankbiserial(codes3, scores),
             lambda: scipy_rank_biserial(codes3, scores), "scipy.stats.mannwhitneyu per category pair"),
        Case("cramersv", lambda: measures.cramersv(x, y), lambda: bincount_cramersv(x, y), "np.bincount table",
             lambda: read_pass(x, y), "one numpy read of x and y"),
        Case("metric_set", lambda: kavo_metric_set(pred, label, protected, params),
             lambda: bincount_metric_set(pred, label, protected, params), group_cells,
             lambda: read_pass(pred, label, protected), "one numpy read of pred, label and group"),
        Case("bias scan metric step", lambda: bias_metric_step(pred, label, protected, params),
             lambda: bincount_group_metrics(pred, label, protected, params), group_cells, *confusion_pass),
    ]
    for metric in (metrics.demographic_parity, metrics.equal_odds_tpr, metrics.equal_odds_tnr,
                   metrics.equal_opportunity):
        listed.append(Case(f"metric_diff {metric.__name__}",
                           lambda metric=metric: kavo_metric_diff(metric, pred, label, protected, params),
                           lambda metric=metric: bincount_metric_diff(metric, pred, label, protected, params),
                           group_cells, *confusion_pass))
    return listed


def report(case, engine_ms, baseline_ms, size, previous_ms=None, floor_ms=None):
    previous = "" if previous_ms is None else f", previous main {previous_ms:.3f} ms ({previous_ms / engine_ms:.2f}x)"
    print(f"{case.name}: engine {engine_ms:.3f} ms, baseline {baseline_ms:.3f} ms, ratio {baseline_ms / engine_ms:.2f}x"
          f"{previous}  (baseline: {case.named})")
    if floor_ms is not None:
        print(f"  floor: {floor_ms:.3f} ms, engine / floor {engine_ms / floor_ms:.2f}x  ({case.floor_named})")
    print(f"  data: {size}")


def snapshot_ms(rng):
    dataset, params = protected_dataset(rng, LARGE)
    create = snapshot_create(Project("bench measures"), dataset, params)
    create()
    return best_ms(create, 5)


def engine_times():
    """The engine side of every large case and of the snapshot, in ms, as the package on sys.path runs them."""
    rng = np.random.default_rng(0)
    times = {case.name: best_ms(case.engine, 5) for case in cases(rng, LARGE)}
    times["snapshot create"] = snapshot_ms(rng)
    return times


def previous_times(source):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([source, os.path.dirname(os.path.abspath(__file__))]))
    run = subprocess.run([sys.executable, os.path.abspath(__file__), "--engine-times"], env=environment,
                         capture_output=True, text=True, check=True)
    return json.loads(run.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--previous", help="src folder of the package to time beside this one")
    parser.add_argument("--engine-times", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    logging.disable(logging.INFO)
    if arguments.engine_times:
        print(json.dumps(engine_times()))
        return
    previous = previous_times(arguments.previous) if arguments.previous else {}
    rng = np.random.default_rng(0)
    for case in cases(rng, LARGE):
        # one after the other, so that the load of a shared machine weighs on all three alike
        engine_ms, floor_ms = best_ms(case.engine, 5), None if case.floor is None else best_ms(case.floor, 9)
        baseline_ms = best_ms(case.baseline, 3 if case.name == "rank_biserial" else 5)
        report(case, engine_ms, baseline_ms, f"{LARGE:,} values", previous.get(case.name), floor_ms)
    if previous:
        name, ours = "snapshot create", snapshot_ms(rng)
        print(f"{name}: engine {ours:.1f} ms, previous main {previous[name]:.1f} ms, "
              f"engine / previous main {ours / previous[name]:.2f}x")
        print(f"  data: {LARGE:,} rows (a float, an int and an int protected column, int target), summaries made")
    for case in cases(rng, SMALL):
        def many(function):
            return lambda: [function() for _ in range(CALLS)]

        report(case._replace(name=f"{case.name} per call"), best_ms(many(case.engine), 3) / CALLS,
               best_ms(many(case.baseline), 3) / CALLS, f"{CALLS:,} calls on {SMALL} values")


if __name__ == "__main__":
    main()
