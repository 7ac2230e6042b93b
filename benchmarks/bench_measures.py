"""Engine-backed measures against plain numpy/SciPy/pandas on the same data.

Run by hand: python benchmarks/bench_measures.py
"""
import time

import numpy as np
import pandas as pd
from scipy.spatial.distance import jensenshannon

from kavo import drift_measures, measures, metrics

LARGE = 1_000_000
SMALL = 100
CALLS = 10_000


def best_ms(function, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times) * 1000


def numpy_shares(expected, new):
    combined = np.concatenate([expected, new])
    bins = max(10, round(1 + 3.322 * np.log10(len(combined))))
    lo, hi = combined.min(), combined.max()
    edges = np.arange(bins + 1) / bins * 100 * ((hi - lo) / 100) + lo
    edges[-1] = hi
    return np.histogram(expected, edges)[0] / len(expected), np.histogram(new, edges)[0] / len(new)


def numpy_psi(expected, new):
    e, a = numpy_shares(expected, new)
    e, a = np.where(e == 0, 0.0001, e), np.where(a == 0, 0.0001, a)
    return np.sum((e - a) * np.log(e / a))


def scipy_jensen_shannon(expected, new):
    return jensenshannon(*numpy_shares(expected, new))


def pandas_cramersv(x, y):
    table = pd.crosstab(pd.Series(x, name="x"), pd.Series(y, name="y")).to_numpy(dtype=float)
    expected = np.outer(table.sum(axis=1), table.sum(axis=0)) / table.sum()
    chi2 = ((table - expected) ** 2 / expected).sum()
    return np.sqrt(chi2 / table.sum() / (min(table.shape) - 1))


def engine_metric_set(pred, label):
    keywords = dict(pred=pred, label=label, positive_outcome_label=1, negative_outcome_label=0)
    for metric in metrics.ACCURACY_METRICS[:3] + metrics.BIAS_METRICS[:4]:
        metric(**keywords)


def numpy_rate(pred, label, outcome):
    actual = label == outcome
    return np.sum((pred == label) & actual) / np.sum(actual)


NUMPY_METRICS = [
    lambda pred, label: round((pred == label).mean(), 2),  # accuracy
    lambda pred, label: numpy_rate(pred, label, 1),  # true_pos_rate
    lambda pred, label: numpy_rate(pred, label, 0),  # true_neg_rate
    lambda pred, label: np.sum(pred == 1) / len(pred),  # demographic_parity
    lambda pred, label: numpy_rate(pred, label, 1),  # equal_odds_tpr
    lambda pred, label: numpy_rate(pred, label, 0),  # equal_odds_tnr
    lambda pred, label: numpy_rate(pred, label, 1),  # equal_opportunity
]


def numpy_metric_set(pred, label):
    """Each metric's formula on its own, as the seven metrics are called one by one."""
    for metric in NUMPY_METRICS:
        metric(pred, label)


def cases(rng, size):
    base, comparison = rng.normal(size=size), rng.normal(0.2, 1.1, size=size)
    x, y = rng.integers(0, 6, size), rng.integers(0, 4, size)
    pred, label = rng.integers(0, 2, size), rng.integers(0, 2, size)
    return [
        ("psi", lambda: drift_measures.psi(base, comparison), lambda: numpy_psi(base, comparison)),
        ("jensen_shannon", lambda: drift_measures.jensen_shannon(base, comparison),
         lambda: scipy_jensen_shannon(base, comparison)),
        ("cramersv", lambda: measures.cramersv(x, y), lambda: pandas_cramersv(x, y)),
        ("metric_set", lambda: engine_metric_set(pred, label), lambda: numpy_metric_set(pred, label)),
    ]


def report(name, engine_ms, baseline_ms, size):
    print(f"{name}: engine {engine_ms:.2f} ms, baseline {baseline_ms:.2f} ms, ratio {baseline_ms / engine_ms:.1f}x"
          f"  ({size})")


def main():
    rng = np.random.default_rng(0)
    for name, engine, baseline in cases(rng, LARGE):
        report(name, best_ms(engine, 5), best_ms(baseline, 5), f"{LARGE:,} values")
    for name, engine, baseline in cases(rng, SMALL):
        def many(function):
            return lambda: [function() for _ in range(CALLS)]

        report(f"{name} x{CALLS:,}", best_ms(many(engine), 3), best_ms(many(baseline), 3),
               f"{CALLS:,} calls on {SMALL} values")


if __name__ == "__main__":
    main()
