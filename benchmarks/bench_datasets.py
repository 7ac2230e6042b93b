"""Dataset kernels against the plain numpy/pandas/json way of doing the same work.

Run by hand: python benchmarks/bench_datasets.py [histograms]
(``histograms``: that case alone, to run beside another checkout's src on PYTHONPATH)
"""
import hashlib
import json
import time

import numpy as np
import pandas as pd

from kavo.dataprofile import FeatureDataProfile, FeatureType
from kavo.datasets import calculate_conditional_probs
from kavo.datasets.builders import SimpleDatasetBuilder
from kavo.datasets.checksum import checksums
from kavo.datasets.pandas import SimplePandasDataset
from kavo.datasets.utils import PdEncoder

ROWS = 1_000_000
rng = np.random.default_rng(11)


def best_ms(function, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append((time.perf_counter() - start) * 1000.0)
    return min(times)


def report(case, engine, baseline, size, named, repeats=3):
    engine_ms, baseline_ms = best_ms(engine, repeats), best_ms(baseline, 1)
    print("{}: engine {:.1f} ms, baseline {:.1f} ms, ratio {:.1f}x  (baseline: {})".format(
        case, engine_ms, baseline_ms, baseline_ms / engine_ms, named.__doc__.strip()))
    print("  data: {}".format(size))


def with_missing(values, share=0.05):
    values = values.astype(float)
    values[rng.random(values.shape) < share] = np.nan
    return values


def bench_checksum():
    table = rng.normal(size=(ROWS, 20)) * 10.0 ** rng.integers(-3, 6, size=(ROWS, 20))

    def baseline():
        """json.dumps of tolist() + hashlib.md5"""
        return hashlib.md5(json.dumps(table.tolist()).encode("utf-8")).hexdigest()

    assert checksums([("x", table)])[0]["x"] == baseline()
    report("checksum", lambda: checksums([("x", table)]), baseline, "{} x 20 float64".format(ROWS), baseline)


def bench_split_checksums(rows=ROWS // 4):
    import io

    from bench_mixed_dataset import mixed_table

    # read back from CSV, as a user's table comes: text cells as pandas' reader gives them
    table = pd.read_csv(io.StringIO(mixed_table(rows).to_csv(index=False)))
    dataset = SimpleDatasetBuilder.dataset(table, label="target", train_valid_test_splits=(0.8, 0.2, 0.0))
    arrays = dataset._checksum_arrays()

    def baseline():
        """json.dumps of each split's tolist() + hashlib.md5, the split matrices as the dataset gives them"""
        splits = [(key, dataset._matrix(position // 2) if key.startswith("x") else array)
                  for position, (key, array) in enumerate(arrays)]
        texts = [json.dumps(array.tolist(), cls=PdEncoder).encode("utf-8") for _, array in splits]
        return ({key: hashlib.md5(text).hexdigest() for (key, _), text in zip(splits, texts)},
                hashlib.md5(b"".join(texts)).hexdigest())

    assert checksums(arrays) == baseline()
    report("checksum of a mixed build's splits", lambda: checksums(arrays), baseline,
           "{} x {} read back from CSV (25 float, 15 text, 5 int, 5 bool columns), split 0.8/0.2".format(
               rows, table.shape[1] - 1), baseline)


def mixed_dataset():
    continuous = with_missing(rng.normal(size=(ROWS, 25)))
    categorical = with_missing(rng.integers(0, 20, size=(ROWS, 20)))
    ids = rng.permutation(ROWS * 5).reshape(ROWS, 5).astype(float)
    names = ["c{}".format(i) for i in range(25)] + ["k{}".format(i) for i in range(20)] + ["i{}".format(i) for i in range(5)]
    return SimplePandasDataset(
        x_train=np.hstack([continuous, categorical, ids]), y_train=rng.integers(0, 2, size=ROWS),
        feature_names=names, continuous_features=names[:25], categorical_features=names[25:45],
        id_features=names[45:],
    )


def baseline_profile(dataset):
    """pandas isnull / nunique and numpy nanmin / nanmax per column"""
    rows = dataset.number_of_samples
    profiles = []
    columns = [(name, dataset.feature(name)) for name in dataset.all_feature_names] + [("target", dataset.target)]
    for name, values in columns:
        missing = pd.isnull(values)
        if dataset.is_continuous_feature(name):
            kind, distinct = FeatureType.Continuous, rows
            minimum, maximum = np.nanmin(values), np.nanmax(values)
        else:
            kind = FeatureType.ID if dataset.is_id_feature(name) else FeatureType.Categorical
            distinct, minimum, maximum = pd.Series(values).nunique(), np.nan, np.nan
        count = int(np.count_nonzero(missing))
        profiles.append(FeatureDataProfile(name, kind, distinct, minimum, maximum, count, count / rows))
    return profiles


def bench_profile():
    dataset = mixed_dataset()
    engine_profiles = dataset.generate_data_profile().feature_profiles
    assert [p.distinct_values for p in engine_profiles] == [p.distinct_values for p in baseline_profile(dataset)]
    report("data profile", dataset.generate_data_profile, lambda: baseline_profile(dataset),
           "{} x 50 (25 continuous, 20 categorical, 5 id columns, 5% missing)".format(ROWS), baseline_profile)


def baseline_duplicates(dataset):
    """pandas groupby(...).transform("count") over all columns"""
    table = pd.DataFrame(dataset.all_features, columns=list(dataset.all_feature_names))
    table[dataset.target_name] = dataset.target
    subset = list(dataset.all_feature_names)
    table["duplicate_count"] = table.groupby(by=subset)[subset[0]].transform("count")
    kept = table.loc[table["duplicate_count"] > 1].copy()
    kept["duplicate_record_id"] = kept.index
    return kept.drop("duplicate_count", axis=1).iterrows()


def bench_duplicates():
    values = rng.integers(0, 1000, size=(ROWS, 10)).astype(float)
    copies = rng.integers(0, ROWS, size=2000)
    values[rng.integers(0, ROWS, size=2000)] = values[copies]
    names = ["f{}".format(i) for i in range(10)]
    dataset = SimplePandasDataset(x_train=values, y_train=np.zeros(ROWS), feature_names=names,
                                  categorical_features=names)
    engine_rows = [label for label, _ in dataset.check_duplicate_row_violations()]
    assert engine_rows == [label for label, _ in baseline_duplicates(dataset)]
    report("duplicate rows", dataset.check_duplicate_row_violations, lambda: baseline_duplicates(dataset),
           "{} x 10 float64, {} duplicated rows".format(ROWS, len(engine_rows)), baseline_duplicates)


def two_datasets():
    names = ["f{}".format(i) for i in range(20)]
    made = []
    for shift in (0.0, 0.3):
        continuous = rng.normal(loc=shift, size=(ROWS, 10))
        categorical = rng.integers(0, 8, size=(ROWS, 10)).astype(float)
        made.append(SimplePandasDataset(
            x_train=np.hstack([continuous, categorical]), y_train=rng.integers(0, 3, size=ROWS),
            feature_names=names, continuous_features=names[:10], categorical_features=names[10:],
        ))
    return made


def baseline_conditionals(base, comparison, number_of_bins=10):
    """np.quantile + np.digitize + pd.crosstab per feature"""
    result = {}
    targets = [pd.Series(base.target), pd.Series(comparison.target)]
    for name in base.feature_names:
        values = [base.feature(name), comparison.feature(name)]
        if name not in base.categorical_features:
            cut = np.quantile(np.concatenate(values), np.arange(number_of_bins) / number_of_bins)
            values = [np.digitize(v, cut) for v in values]
        classes = np.unique(np.concatenate(values))
        matrices = []
        for target, feature in zip(targets, values):
            counts = pd.crosstab(target, pd.Categorical(feature, classes), dropna=False)
            with np.errstate(all="ignore"):
                matrices.append((counts / counts.sum(axis=0)).to_numpy())
        result[name] = tuple(matrices)
    return result


def bench_conditionals():
    base, comparison = two_datasets()
    engine_result = calculate_conditional_probs(base, comparison)
    baseline_result = baseline_conditionals(base, comparison)
    for name in engine_result:
        for got, want in zip(engine_result[name], baseline_result[name]):
            np.testing.assert_allclose(got, want, equal_nan=True)
    report("conditional probabilities", lambda: calculate_conditional_probs(base, comparison),
           lambda: baseline_conditionals(base, comparison),
           "two datasets of {} rows x 20 features (10 continuous, 10 categorical), 3 target classes".format(ROWS),
           baseline_conditionals)


def table_of_13_features():
    columns = {"real{}".format(k): with_missing(rng.normal(size=ROWS)) for k in range(8)}
    columns.update({"count{}".format(k): rng.integers(0, 50, ROWS) for k in range(4)})
    columns["city"] = pd.Series(np.array(["north", "south", "east", "west"], dtype=object)[rng.integers(0, 4, ROWS)],
                                dtype=object)
    columns["label"] = rng.integers(0, 2, ROWS)
    return pd.DataFrame(columns)


def date_columns():
    """A date column of each kind users hold: ten years of days, 5% missing."""
    import pyarrow

    days = pd.Series(pd.Timestamp("2015-01-01") + pd.to_timedelta(rng.integers(0, 3650, ROWS), unit="D"))
    days[rng.random(ROWS) < 0.05] = pd.NaT
    objects = np.where(days.isna(), None, np.asarray(days.dt.date, dtype=object))
    return {
        "datetime64": days,
        "Arrow date32": pd.Series(pyarrow.array(objects, pyarrow.date32()), dtype=pd.ArrowDtype(pyarrow.date32())),
        "datetime.date objects": pd.Series(objects, dtype=object),
        "Arrow timestamp": days.astype("timestamp[ns][pyarrow]"),
        "datetime.datetime objects": pd.Series(np.where(days.isna(), None, days.dt.to_pydatetime()), dtype=object),
    }


def bench_histograms(rows=20_000, columns=42):
    """A histogram of each column, then of each with other bins, then with edges: a dashboard's calls."""
    table = pd.DataFrame({f"c{i}": with_missing(rng.normal(size=rows) * 10.0 ** (i % 5)) for i in range(columns)})
    table["label"] = rng.integers(0, 2, size=rows)
    dataset = SimpleDatasetBuilder.dataset(table, label="label")
    names = [f"c{i}" for i in range(columns)]
    edges = [-100.0, -1.0, 0.0, 1.0, 100.0]

    def engine():
        return [dataset.histogram(name, bins) for bins in (15, 4, edges) for name in names]

    def baseline():
        """np.histogram of each column's finite values, three bin choices"""
        return [np.histogram(values[np.isfinite(values)], bins) for bins in (15, 4, edges)
                for values in (table[name].to_numpy() for name in names)]

    first_ms = best_ms(engine, 1)  # the first calls summarise the columns
    report("histograms, repeated calls", engine, baseline, "{} rows x {} float64".format(rows, columns), baseline)
    print("  first calls: {:.1f} ms".format(first_ms))


def turns_ms(first, second, repeats=5):
    """The best times of two calls made in turns, so that both meet the same load of the machine."""
    times = ([], [])
    for _ in range(repeats):
        for call, taken in zip((first, second), times):
            taken.append(best_ms(call, 1))
    return min(times[0]), min(times[1])


def bench_date_build():
    table = table_of_13_features()
    # a category column keeps the rows in one object matrix: every number is boxed, with or without the dates
    with_category = table.assign(grade=pd.Categorical(np.array(["a", "b", "c"])[rng.integers(0, 3, ROWS)]))
    dates = date_columns()
    cases = [("one {} column".format(kind), table, column) for kind, column in dates.items()]
    cases.append(("one datetime64 column, a category column beside", with_category, dates["datetime64"]))

    def build(frame):
        return SimpleDatasetBuilder.dataset(frame, label="label", date_col=["opened"] if "opened" in frame else None)

    for case, without, column in cases:
        dated = without.assign(opened=column)
        dated_ms, without_ms = turns_ms(lambda: build(dated), lambda: build(without))
        print("build with {}: engine {:.1f} ms, baseline {:.1f} ms, ratio {:.2f}x  (baseline: the same build without "
              "the date column; aim at most 1.5x)".format(case, dated_ms, without_ms, dated_ms / without_ms))
    print("  data: {} rows x 13 features (8 float64 with 5% missing, 4 int64, 1 text) and a target; the date column: "
          "3650 distinct days, 5% missing".format(ROWS))


if __name__ == "__main__":
    import sys

    if sys.argv[1:] == ["histograms"]:
        bench_histograms()
        sys.exit()
    bench_checksum()
    bench_split_checksums()
    bench_profile()
    bench_duplicates()
    bench_conditionals()
    bench_date_build()
    bench_histograms()
