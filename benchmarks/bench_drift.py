"""Times the feature-drift and concept-drift scans of a snapshot against plain numpy/SciPy on the same data.

Run by hand: ``python benchmarks/bench_drift.py`` (sizes in BENCH_ROWS, default "100000,1000000").
Base and comparison tables have 25 continuous and 25 categorical features each; the scans run with every
built-in measure. The database is a temporary SQLite file. Ratios are kavo's time over the baseline's: below 1
kavo is faster.

``python benchmarks/bench_drift.py wait DIR [rows] [rounds]``: a user's whole wait for the drift answer after
``read_csv`` (two builds, a snapshot, the drift scan) on the mixed tables of ``bench_mixed_dataset``, by the
installed package and by the code in DIR (a folder holding a built kavo: a pip ``--target`` folder, or a src folder
with its engine built in it), each run in a process of its own, alternating; each beside the fastest plain loop of
the same three measures with the same values on the same tables in the same process (``plain_wait``). Pin it with
``taskset`` for a given number of cores.
"""
import os
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

os.environ["KAVO_DSN"] = "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="kavo-bench-"), "kavocore.db")

import logging  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from scipy.spatial.distance import jensenshannon  # noqa: E402
from scipy.special import rel_entr  # noqa: E402
from scipy.stats import kstwo, ks_2samp, wasserstein_distance  # noqa: E402

from kavo import _engine  # noqa: E402
from kavo.datasets.pandas.simple_pandas_dataset import SimplePandasDataset  # noqa: E402
from kavo.projects import Project  # noqa: E402

SIZES = [int(size) for size in os.environ.get("BENCH_ROWS", "100000,1000000").split(",")]
CONTINUOUS = [f"c{i}" for i in range(25)]
CATEGORICAL = [f"k{i}" for i in range(25)]
MEASURES = ("psi", "jensen_shannon", "kolmogorov_smirnov")
CONCEPT_MEASURES = 3
MAX_BINS = 1000


def make_dataset(rows, seed, shift):
    rng = np.random.default_rng(seed)
    continuous = rng.normal(size=(rows, 25))
    continuous[:, :5] += shift
    categorical = rng.integers(0, 12, size=(rows, 25)).astype(float)
    if shift:
        categorical[:, :5] = np.minimum(categorical[:, :5] + rng.integers(0, 2, size=(rows, 5)), 11)
    target = (continuous[:, 0] + (1 - 2 * shift) * continuous[:, 1] + rng.normal(size=rows) > 0).astype(float)
    names = CONTINUOUS + CATEGORICAL
    return SimplePandasDataset(x_train=np.hstack([continuous, categorical]), y_train=target, feature_names=names,
                               continuous_features=CONTINUOUS, categorical_features=CATEGORICAL)


def timed_ms(function):
    start = time.perf_counter()
    result = function()
    return (time.perf_counter() - start) * 1000, result


def plain_psi(expected, actual):
    expected, actual = np.where(expected == 0, 0.0001, expected), np.where(actual == 0, 0.0001, actual)
    return np.sum((expected - actual) * np.log(expected / actual))


def plain_shares(base, comparison, categorical):
    if categorical:
        codes, categories = pd.factorize(np.concatenate([np.asarray(base), np.asarray(comparison)]),
                                         use_na_sentinel=False)
        return (np.bincount(codes[: len(base)], minlength=len(categories)) / len(base),
                np.bincount(codes[len(base):], minlength=len(categories)) / len(comparison))
    pooled = np.concatenate([base, comparison]).astype(float)
    low, high = np.nanmin(pooled), np.nanmax(pooled)
    bins = min((high - low) / (3.49 * np.nanstd(pooled) / np.count_nonzero(~np.isnan(pooled)) ** (1 / 3)), MAX_BINS)
    edges = np.arange(0, bins + 1) / bins * 100
    edges = edges * ((high - low) / edges[-1]) + low
    return np.histogram(base, edges)[0] / len(base), np.histogram(comparison, edges)[0] / len(comparison)


def plain_feature_drift(features, measures):
    """The drift values a user would compute with numpy, pandas and SciPy, feature by feature.

    ``features``: name -> (base values, comparison values, categorical); text has no KS p-value, missing
    values take no part in it.
    """
    values = {}
    for name, (first, second, categorical) in features.items():
        values[name] = {}
        if {"psi", "jensen_shannon"} & set(measures):
            shares = plain_shares(first, second, categorical)
            if "psi" in measures:
                values[name]["psi"] = plain_psi(*shares)
            if "jensen_shannon" in measures:
                values[name]["jensen_shannon"] = jensenshannon(*shares)
        if "kolmogorov_smirnov" in measures and np.asarray(first).dtype != object:
            first, second = np.asarray(first, dtype=float), np.asarray(second, dtype=float)
            values[name]["kolmogorov_smirnov"] = ks_2samp(first[~np.isnan(first)], second[~np.isnan(second)]).pvalue
    return values


def flagged_features(values):
    """The features whose values cross the scan's default thresholds."""
    return {feature for feature, measures in values.items()
            if measures.get("psi", 0) > 0.2 or measures.get("jensen_shannon", 0) > 0.2
            or measures.get("kolmogorov_smirnov", 1) < 0.05}


def plain_classes(base, comparison, categorical, bins=10):
    """Classes shared by both samples: categories (missing values one of them), or quantile bins."""
    pooled = np.concatenate([np.asarray(base), np.asarray(comparison)])
    if categorical:
        classes, categories = pd.factorize(pooled, use_na_sentinel=False)
        count = len(categories)
    else:
        pooled = pooled.astype(float)
        classes = np.digitize(pooled, np.nanquantile(pooled, np.arange(bins) / bins))  # NaN: a class of its own
        count = bins + 1
    return classes[: len(base)], classes[len(base):], count


def plain_conditional(target, classes, target_count, count):
    joint = np.bincount(target * count + classes, minlength=target_count * count).reshape(target_count, count)
    with np.errstate(invalid="ignore"):
        return joint / joint.sum(axis=0)


def plain_wasserstein(p, q):
    """The first Wasserstein distance of every column pair, each column a sample of the values it holds.

    Samples of one size: the mean distance of their sorted values, all columns at once.
    """
    if p.shape[0] == q.shape[0]:
        return np.mean(np.abs(np.sort(p, axis=0) - np.sort(q, axis=0)), axis=0)
    return np.array([wasserstein_distance(p[:, c], q[:, c]) if np.isfinite(p[:, c]).all() and
                     np.isfinite(q[:, c]).all() else np.nan for c in range(p.shape[1])])


def plain_concept_drift(base_target, comparison_target, features):
    """The concept-drift values a user would compute with numpy, pandas and SciPy.

    ``features``: name -> (base values, comparison values, categorical). The distances of all class
    columns at once, from SciPy's elementwise relative entropy (each column of p and q sums to 1).
    """
    base_codes, comparison_codes, target_count = plain_classes(base_target, comparison_target, True)
    values = {}
    for name, (base, comparison, categorical) in features.items():
        first, second, count = plain_classes(base, comparison, categorical)
        p = plain_conditional(base_codes, first, target_count, count)
        q = plain_conditional(comparison_codes, second, target_count, count)
        middle = (p + q) / 2
        with np.errstate(invalid="ignore", divide="ignore"):
            values[name] = [np.nanmax(plain_wasserstein(p, q)),
                            np.nanmax(np.sqrt((rel_entr(p, middle) + rel_entr(q, middle)).sum(axis=0) / 2)),
                            np.nanmax(rel_entr(p, q).sum(axis=0))]
    return values


def dataset_features(base, comparison):
    return {name: (base.feature(name), comparison.feature(name), name in CATEGORICAL)
            for name in CONTINUOUS + CATEGORICAL}


def line(case, engine_ms, baseline_ms):
    print(f"{case}: engine {engine_ms:.1f} ms, baseline {baseline_ms:.1f} ms, ratio {engine_ms / baseline_ms:.2f}")


def bench(rows, project):
    base, comparison = make_dataset(rows, 1, 0.0), make_dataset(rows, 2, 0.1)
    snapshot = project.snapshots.create(name=f"bench {rows}", dataset=base, comparison_dataset=comparison, model=None)
    features = len(CONTINUOUS) + len(CATEGORICAL)
    snapshot.scan_drift_metrics()  # warm up
    engine_ms, (_, issues, _) = timed_ms(snapshot.scan_drift_metrics)
    columns = dataset_features(base, comparison)
    baseline_ms, plain = timed_ms(lambda: plain_feature_drift(columns, MEASURES))
    assert set(issues["feature"]) == flagged_features(plain), "the scan and the plain computation disagree"
    line(f"scan_drift_metrics {rows:,} rows", engine_ms, baseline_ms)
    line(f"  per feature ({features} features)", engine_ms / features, baseline_ms / features)
    line(f"  per feature and measure ({features * len(MEASURES)} values)", engine_ms / features / len(MEASURES),
         baseline_ms / features / len(MEASURES))
    for measure in MEASURES:
        engine_ms, _ = timed_ms(lambda: snapshot.scan_drift_metrics(drift_measures=[measure]))
        baseline_ms, _ = timed_ms(lambda: plain_feature_drift(columns, (measure,)))
        line(f"  {measure} alone, per feature", engine_ms / features, baseline_ms / features)
    engine_ms, _ = timed_ms(lambda: snapshot.scan_concept_drift_metrics(thresholds=None))
    baseline_ms, _ = timed_ms(lambda: plain_concept_drift(base.target, comparison.target, columns))
    line(f"scan_concept_drift_metrics {rows:,} rows", engine_ms, baseline_ms)
    line(f"  per feature and measure ({features * CONCEPT_MEASURES} values)",
         engine_ms / features / CONCEPT_MEASURES, baseline_ms / features / CONCEPT_MEASURES)
    print(f"data: {rows:,} base rows vs {rows:,} comparison rows x {features} features "
          f"({len(CONTINUOUS)} continuous, {len(CATEGORICAL)} categorical), {_engine.thread_count()} engine threads")


def sorted_numbers(values):
    """The column's numbers (flags as 1 and 0) without its missing values, sorted."""
    values = pd.to_numeric(pd.Series(values), errors="coerce").to_numpy(dtype=float, na_value=np.nan)
    return np.sort(values[~np.isnan(values)])


def ks_pvalue_of_sorted(first, second):
    """``ks_2samp(first, second).pvalue`` of two sorted samples, without sorting them again."""
    if max(len(first), len(second)) <= 10_000:  # where ks_2samp's exact distribution applies
        return ks_2samp(first, second).pvalue
    pooled = np.concatenate([first, second])
    gaps = (np.searchsorted(first, pooled, side="right") / len(first)
            - np.searchsorted(second, pooled, side="right") / len(second))
    larger, smaller = sorted([float(len(first)), float(len(second))], reverse=True)
    return float(np.clip(kstwo.sf(max(np.clip(-gaps.min(), 0, 1), gaps.max()),
                                  np.round(larger * smaller / (larger + smaller))), 0, 1))


def shares_of_sorted(first, second, base_rows, comparison_rows):
    """The shares of a number column's rows over the scan's bins, from its sorted numbers: Scott's width of the
    numbers' spread over the count of all rows, missing ones too; np.histogram's counts of explicit edges are these
    searches."""
    low, high = min(first[0], second[0]), max(first[-1], second[-1])
    spread = np.std(np.concatenate([first, second]))
    bins = min((high - low) / (3.49 * spread / (base_rows + comparison_rows) ** (1 / 3)), MAX_BINS)
    edges = np.arange(0, bins + 1) / bins * 100
    edges = edges * ((high - low) / edges[-1]) + low

    def counts(values):
        return np.diff(np.concatenate([values.searchsorted(edges[:-1], "left"),
                                       values.searchsorted(edges[-1:], "right")]))
    return counts(first) / base_rows, counts(second) / comparison_rows


def category_shares(first: pd.Series, second: pd.Series):
    """The share of each category (missing values one of them) in both samples, on their joint categories."""
    counts = pd.concat([first.value_counts(dropna=False), second.value_counts(dropna=False)], axis=1).fillna(0)
    return counts.iloc[:, 0].to_numpy() / len(first), counts.iloc[:, 1].to_numpy() / len(second)


def plain_column_drift(first: pd.Series, second: pd.Series, categorical: bool, numbers: bool):
    """psi, jensen_shannon and kolmogorov_smirnov of one feature as the scan measures them: each number column
    sorted once, its missing values dropped, for both the bins and the KS statistic."""
    values = {}
    if numbers:
        first_sorted, second_sorted = sorted_numbers(first), sorted_numbers(second)
        values["kolmogorov_smirnov"] = ks_pvalue_of_sorted(first_sorted, second_sorted)
    shares = (category_shares(first, second) if categorical
              else shares_of_sorted(first_sorted, second_sorted, len(first), len(second)))
    values["psi"] = plain_psi(*shares)
    values["jensen_shannon"] = jensenshannon(*shares)
    return values


def plain_wait(base_table, comparison_table, categorical, threads):
    """The three measures of every feature of the two tables read back from CSV, the columns spread over
    ``threads`` workers (numpy's sorts and searches and pandas' counts let go of the GIL). ``categorical``: the
    features measured by their categories; text has no KS p-value."""
    def measure(name):
        first, second = base_table[name], comparison_table[name]
        numbers = pd.api.types.infer_dtype(first, skipna=True) != "string"
        return name, plain_column_drift(first, second, name in categorical, numbers)

    names = [name for name in base_table.columns if name != "target"]
    with ThreadPoolExecutor(max_workers=threads) as pool:
        return dict(pool.map(measure, names))


def measured_alike(plain, issues):
    """Whether the plain loop flags what the scan flags, with the values the scan reports for them."""
    flagged = {(feature, measure) for feature, values in plain.items() for measure, value in values.items()
               if (value < 0.05 if measure == "kolmogorov_smirnov" else value > 0.2)}
    reported = {(row.feature, row.measure.__name__): row.measure_value for row in issues.itertuples()}
    return flagged == set(reported) and all(np.isclose(plain[feature][measure], value, rtol=1e-9, atol=1e-300)
                                            for (feature, measure), value in reported.items())


def wait_child(base_path, comparison_path):
    """One run of the wait: milliseconds of kavo's and of the plain loop's, as JSON."""
    import json

    from kavo.datasets.builders import SimpleDatasetBuilder

    tables = [pd.read_csv(path) for path in (base_path, comparison_path)]

    def kavo_wait():
        base, comparison = (SimpleDatasetBuilder.dataset(table, label="target", train_valid_test_splits=(0.8, 0.2, 0.0))
                            for table in tables)
        snapshot = Project("drift wait").snapshots.create(name="wait", dataset=base, comparison_dataset=comparison,
                                                          model=None)
        return base.categorical_features, snapshot.scan_drift_metrics()

    engine_ms, (categorical, (_, issues, _)) = timed_ms(kavo_wait)
    threads = int(os.environ.get("KAVO_NUM_THREADS", _engine.thread_count()))
    baseline_ms, plain = timed_ms(lambda: plain_wait(*tables, set(categorical), threads))
    print(json.dumps({"engine": engine_ms, "baseline": baseline_ms, "alike": measured_alike(plain, issues)}),
          flush=True)


def wait_beside(other_src, rows=1_000_000, rounds=3):
    import json
    import subprocess
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    from bench_mixed_dataset import drifted_pair

    paths = [os.path.join(tempfile.mkdtemp(prefix="kavo-bench-"), name + ".csv") for name in ("base", "comparison")]
    for table, path in zip(drifted_pair(rows), paths):
        table.to_csv(path, index=False)
    from baselines import child_environment

    sources = {"this": None, "other": other_src}
    runs = {name: [] for name in sources}
    for turn in range(rounds):
        for name in (("this", "other") if turn % 2 == 0 else ("other", "this")):
            environment = child_environment(sources[name])
            environment["PYTHONPATH"] = os.pathsep.join(filter(None, [environment.get("PYTHONPATH"), here]))
            out = subprocess.run([sys.executable, __file__, "--wait-child", *paths], env=environment, check=True,
                                 text=True, stdout=subprocess.PIPE).stdout
            runs[name].append(json.loads(out.strip().splitlines()[-1]))
    for this, other in zip(runs["this"], runs["other"]):
        print(f"drift wait {rows:,} rows: engine {this['engine']:.0f} ms, baseline {this['baseline']:.0f} ms, ratio "
              f"{this['engine'] / this['baseline']:.2f} (baseline: the plain loop of the same three measures, the "
              f"same values: {this['alike']}); the other checkout {other['engine']:.0f} ms beside its plain loop's "
              f"{other['baseline']:.0f} ms, this one's wait {this['engine'] / other['engine']:.2f}x the other's",
              flush=True)
    print(f"data: two tables of {rows:,} rows x 50 columns (25 float, 15 text, 5 int, 5 flags) read back from CSV; "
          f"{os.environ.get('KAVO_NUM_THREADS', 'all')} engine threads and as many workers of the plain loop")
    for path in paths:
        os.remove(path)


def main():
    logging.getLogger().setLevel(logging.WARNING)
    project = Project("drift benchmark")
    for rows in SIZES:
        bench(rows, project)


if __name__ == "__main__":
    import sys

    if sys.argv[1:2] == ["--wait-child"]:
        wait_child(*sys.argv[2:4])
    elif sys.argv[1:2] == ["wait"]:
        wait_beside(sys.argv[2], *(int(value) for value in sys.argv[3:5]))
    else:
        main()
