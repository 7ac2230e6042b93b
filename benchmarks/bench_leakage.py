"""Target and demographic leakage scans against plain numpy/SciPy for the same table.

The scans run as a user calls them, from a snapshot: one segment of every row, a measure per kind of
column pair. The baseline measures the same pairs: np.corrcoef of every continuous feature against
the target (or the groups), and Cramer's V from chi2_contingency of an np.bincount cross table of
the codes for every categorical feature.

Run by hand: python benchmarks/bench_leakage.py [rows ...]   (default 20000 200000)
"""
import logging
import os
import sys
import tempfile
import time

os.environ.setdefault("KAVO_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(), "bench.db"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from scipy.stats import chi2_contingency  # noqa: E402

from kavo.biasparams import BiasParams  # noqa: E402
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder  # noqa: E402
from kavo.projects import Project  # noqa: E402

N_CONTINUOUS = 70
N_CATEGORICAL = 30
PARAMS = BiasParams("group", 1, 0, 1, 0)


def make_table(rows, seed=0):
    rng = np.random.default_rng(seed)
    group = rng.integers(0, 2, size=rows)
    target = (rng.random(rows) < 0.4 + 0.2 * group).astype(int)
    columns = {"group": group}
    for i in range(N_CONTINUOUS):
        columns[f"x{i}"] = np.round(rng.normal(size=rows) + 0.5 * target * (i == 0), 2)
    for i in range(N_CATEGORICAL):
        columns[f"c{i}"] = rng.integers(0, 3 + i % 6, size=rows)
    columns["approved"] = target
    return pd.DataFrame(columns)


def cramers_v(a, b):
    a_codes, a_values = pd.factorize(a)
    b_codes, b_values = pd.factorize(b)
    table = np.bincount(a_codes * len(b_values) + b_codes, minlength=len(a_values) * len(b_values))
    table = table.reshape(len(a_values), len(b_values))
    chi2 = chi2_contingency(table, correction=False)[0]
    return np.sqrt(chi2 / table.sum() / (min(table.shape) - 1))


def baseline(x: np.ndarray, reference: np.ndarray, categorical: list):
    values = []
    for i in range(x.shape[1]):
        column = x[:, i]
        values.append(cramers_v(column, reference) if categorical[i] else np.corrcoef(reference, column)[0, 1])
    return values


def timed(work):
    start = time.perf_counter()
    result = work()
    return result, (time.perf_counter() - start) * 1000


def main(sizes):
    logging.getLogger("kavo").setLevel(logging.WARNING)
    logging.getLogger().setLevel(logging.WARNING)
    project = Project("leakage-benchmark")
    categorical_names = [f"c{i}" for i in range(N_CATEGORICAL)]
    for rows in sizes:
        table = make_table(rows)
        dataset = BiasDatasetBuilder.dataset(table, label="approved", bias_params=PARAMS,
                                             cat_col=categorical_names,
                                             cont_col=[f"x{i}" for i in range(N_CONTINUOUS)],
                                             train_valid_test_splits=(1.0, 0.0, 0.0))
        snapshot = project.snapshots.create(name=f"rows {rows}", dataset=dataset, model=None, bias_params=PARAMS)
        x = np.asarray(dataset.features_training, dtype=float)
        categorical = [name in dataset.categorical_features for name in dataset.feature_names]
        for scan, reference in (("scan_target_leakage", dataset.target_training),
                                ("scan_demographic_leakage", dataset.protected_training)):
            (_, issues, _), engine_ms = timed(lambda: getattr(snapshot, scan)(leakage_threshold=0.2))
            _, baseline_ms = timed(lambda: baseline(x, np.asarray(reference), categorical))
            print(f"{scan}: engine {engine_ms:.1f} ms, baseline {baseline_ms:.1f} ms, "
                  f"ratio {baseline_ms / engine_ms:.2f}x")
            print(f"  {rows} rows x {x.shape[1]} features, 1 segment, {len(issues)} issues")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [20_000, 200_000])
