"""Engine-backed measures and metrics against the fastest plain numpy/SciPy on the same data.

Run by hand: python benchmarks/bench_measures.py
Each line names its baseline; ratio = baseline time / engine time.
"""
import logging
import time
from types import SimpleNamespace

import numpy as np
from scipy import stats
from scipy.spatial.distance import jensenshannon

from kavo import drift_measures, measures, metrics
from kavo.biasparams import BiasParams
from kavo.pipelines.identify_metric_issues_pipeline import CalculateBiasMetrics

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


def cases(rng, size):
    base, comparison = rng.normal(size=size), rng.normal(0.2, 1.1, size=size)
    x, y = rng.integers(0, 6, size), rng.integers(0, 4, size)
    codes3, scores = rng.integers(0, 3, size), rng.normal(size=size) + rng.integers(0, 3, size)
    pred, label, protected = rng.integers(0, 2, size), rng.integers(0, 2, size), rng.integers(0, 3, size)
    params = BiasParams("group", 0, 1, 1, 0)
    got, want = kavo_metric_set(pred, label, protected, params), bincount_metric_set(pred, label, protected, params)
    np.testing.assert_allclose([next(iter(v.values())) for v in got], want)
    return [
        ("psi", lambda: drift_measures.psi(base, comparison), lambda: numpy_psi(base, comparison),
         "np.histogram(range=) shares"),
        ("jensen_shannon", lambda: drift_measures.jensen_shannon(base, comparison),
         lambda: scipy_jensen_shannon(base, comparison), "np.histogram(range=) + scipy jensenshannon"),
        ("wasserstein", lambda: drift_measures.earth_mover_distance(base, comparison),
         lambda: stats.wasserstein_distance(base, comparison), "scipy.stats.wasserstein_distance"),
        ("spearman", lambda: measures.spearmans(base, comparison), lambda: stats.spearmanr(base, comparison),
         "scipy.stats.spearmanr"),
        ("rank_biserial", lambda: measures.rankbiserial(codes3, scores), lambda: scipy_rank_biserial(codes3, scores),
         "scipy.stats.mannwhitneyu per category pair"),
        ("cramersv", lambda: measures.cramersv(x, y), lambda: bincount_cramersv(x, y), "np.bincount table"),
        ("metric_set", lambda: kavo_metric_set(pred, label, protected, params),
         lambda: bincount_metric_set(pred, label, protected, params), "one np.bincount of (group, label, pred)"),
        ("bias scan metric step", lambda: bias_metric_step(pred, label, protected, params),
         lambda: bincount_group_metrics(pred, label, protected, params), "one np.bincount of (group, label, pred)"),
    ]


def report(name, engine_ms, baseline_ms, baseline, size):
    print(f"{name}: engine {engine_ms:.3f} ms, baseline {baseline_ms:.3f} ms, ratio {baseline_ms / engine_ms:.2f}x"
          f"  (baseline: {baseline})")
    print(f"  data: {size}")


def main():
    rng = np.random.default_rng(0)
    for name, engine, baseline, named in cases(rng, LARGE):
        report(name, best_ms(engine, 5), best_ms(baseline, 3 if name == "rank_biserial" else 5), named,
               f"{LARGE:,} values")
    for name, engine, baseline, named in cases(rng, SMALL):
        def many(function):
            return lambda: [function() for _ in range(CALLS)]

        report(f"{name} per call", best_ms(many(engine), 3) / CALLS, best_ms(many(baseline), 3) / CALLS, named,
               f"{CALLS:,} calls on {SMALL} values")


if __name__ == "__main__":
    main()
