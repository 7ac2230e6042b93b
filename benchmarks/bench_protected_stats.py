"""Protected statistics per segment: ProtectedStatsStep against plain numpy/SciPy for the same table.

The baseline computes what the step measures, segment by segment: the four outcome cells of the two
groups with np.bincount, and for every feature the proxy and the two group correlations, masked
np.corrcoef for continuous features and Cramer's V from chi2_contingency of an np.bincount cross
table of factorized codes (faster than pd.crosstab) for categorical ones.

Run by hand: python benchmarks/bench_protected_stats.py [rows ...]   (default 10000 100000)
"""
import logging
import sys
import time

import numpy as np
import pandas as pd
from scipy.stats import chi2_contingency

from kavo.biasparams import BiasParams
from kavo.datasets.pandas import BiasPandasDataset
from kavo.pipeline import Pipeline
from kavo.pipelines import ProtectedStatsStep
from kavo.store import Store

N_CONTINUOUS = 20
N_CATEGORICAL = 10


def make_table(rows, seed=0):
    rng = np.random.default_rng(seed)
    group = rng.integers(0, 2, size=rows)
    target = (rng.random(rows) < 0.4 + 0.2 * group).astype(int)
    x = np.empty((rows, N_CONTINUOUS + N_CATEGORICAL), dtype=object)
    for i in range(N_CONTINUOUS):
        x[:, i] = np.round(rng.normal(size=rows) + 0.3 * group * (i == 0), 2)
    for i in range(N_CATEGORICAL):
        x[:, N_CONTINUOUS + i] = rng.choice([f"v{k}" for k in range(3 + i)], size=rows)
    names = [f"x{i}" for i in range(N_CONTINUOUS)] + [f"c{i}" for i in range(N_CATEGORICAL)]
    return x, target, group, names


def pipeline_for(x, target, group, names, segments, rng):
    labels = rng.integers(0, segments, size=len(target))
    dataset = BiasPandasDataset(
        x_train=x, y_train=target, protected_train=group, x_valid=x[:10], y_valid=target[:10],
        protected_valid=group[:10],
        col={"features_col": names, "cat_col": names[N_CONTINUOUS:], "cont_col": names[:N_CONTINUOUS]})
    store = Store()
    store.dataset = dataset
    store.bias_params = BiasParams("group", [1], [0], 1, 0)
    store.segment_masks = {s: labels == s for s in range(segments)}
    store.segment_business_rules = {s: f"segment {s}" for s in range(segments)}
    store.segment_bias_metrics = {s: 0.0 for s in range(segments)}
    return Pipeline(name="bench", steps=[ProtectedStatsStep(group_threshold=100)], store=store)


def cramers_v(a, a_count, b, b_count):
    table = np.bincount(a * b_count + b, minlength=a_count * b_count).reshape(a_count, b_count)
    table = table[table.sum(axis=1) > 0][:, table.sum(axis=0) > 0]
    if min(table.shape) < 2:
        return np.nan
    chi2 = chi2_contingency(table, correction=False)[0]
    return np.sqrt(chi2 / table.sum() / (min(table.shape) - 1))


def correlation(a, b):
    if len(a) < 2:
        return np.nan
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.corrcoef(a, b)[0, 1]


def baseline(x, target, group, names, masks):
    """The same cells, proxies and group correlations in plain numpy/SciPy."""
    continuous = [x[:, i].astype(float) for i in range(N_CONTINUOUS)]
    coded = [pd.factorize(x[:, N_CONTINUOUS + i]) for i in range(N_CATEGORICAL)]
    cells = group * 2 + target
    results = []
    for mask in masks.values():
        counts = np.bincount(cells[mask], minlength=4)
        privileged, unprivileged = mask & (group == 1), mask & (group == 0)
        for values in continuous:
            results.append((counts, correlation(group[mask], values[mask]),
                            correlation(target[privileged], values[privileged]),
                            correlation(target[unprivileged], values[unprivileged])))
        for codes, categories in coded:
            k = len(categories)
            results.append((counts, cramers_v(codes[mask], k, group[mask], 2),
                            cramers_v(codes[privileged], k, target[privileged], 2),
                            cramers_v(codes[unprivileged], k, target[unprivileged], 2)))
    return results


def timed(work, repeats=3):
    """The result and the best time of a few runs, so first-run costs (page faults, caches) do not count."""
    best = np.inf
    for _ in range(repeats):
        start = time.perf_counter()
        result = work()
        best = min(best, (time.perf_counter() - start) * 1000)
    return result, best


def main(sizes, segment_counts=(20, 40)):
    logging.getLogger("kavo").setLevel(logging.WARNING)
    for rows in sizes:
        x, target, group, names = make_table(rows)
        for segments in segment_counts:
            pipeline = pipeline_for(x, target, group, names, segments, np.random.default_rng(1))
            _, engine_ms = timed(pipeline.run)
            reference, baseline_ms = timed(lambda: baseline(x, target, group, names, pipeline.store.segment_masks))
            table = pipeline.store.proxy_dataframe_clean.sort_index()
            same = np.allclose(table["correlation"].to_numpy(dtype=float), [r[1] for r in reference], equal_nan=True)
            print(f"protected stats: engine {engine_ms:.1f} ms, baseline {baseline_ms:.1f} ms, "
                  f"ratio {baseline_ms / engine_ms:.1f}x")
            print(f"  {rows} rows x {len(names)} features x {segments} segments, same proxy values: {same}")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [10_000, 100_000])
