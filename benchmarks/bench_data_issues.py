"""The data-issue scans against the plain pandas a user would write for the same findings.

Run by hand: python benchmarks/bench_data_issues.py [case ...]
Cases: single, comparison, mixed (table (c): 1,000,000 rows x 20 mixed columns); default all.
"""
import math
import os
import sys
import tempfile
import threading
import time

os.environ["KAVO_DSN"] = "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="kavo-bench-"), "kavocore.db")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from kavo.datasets.builders import SimpleDatasetBuilder  # noqa: E402
from kavo.datasets.pandas import SimplePandasDataset  # noqa: E402
from kavo.kavo_dataissues import DataIssue  # noqa: E402
from kavo.pipeline import DEFAULT_ISSUE_LIMIT  # noqa: E402
from kavo.pipeline_output import Issue  # noqa: E402
from kavo.kavo_dataissues import get_data_issues  # noqa: E402
from kavo.pipelines import IdentifyDataIssuesPipeline, IdentifySoloDatasetIssuesPipeline  # noqa: E402
from kavo.projects import Project  # noqa: E402

# the one generator of the mixed tables
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_mixed_dataset import mixed_table  # noqa: E402

ROWS = 1_000_000
rng = np.random.default_rng(15)


def rss_mb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_rss_added_mb(function):
    """How far the resident memory rises above its level before the call, sampled every millisecond."""
    before, peak, done = rss_mb(), [0.0], threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_mb())
            time.sleep(0.001)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        function()
    finally:
        done.set()
        sampler.join()
    return max(peak[0], rss_mb()) - before


def timed_ms(function):
    start = time.perf_counter()
    function()
    return (time.perf_counter() - start) * 1000.0


def report(case, engine_ms, baseline_ms, size):
    print("{}: engine {:.1f} ms, baseline {:.1f} ms, ratio {:.1f}x".format(case, engine_ms, baseline_ms,
                                                                         baseline_ms / engine_ms))
    print("  data: {}".format(size))


def single_table():
    """20 float columns: an id (0.1 % missing), start <= end but in 0.1 % of rows, 17 more features;
    5 % of the rows copy the features of another row."""
    features = np.round(rng.normal(size=(ROWS, 19)), 3)
    features[:, 1] = features[:, 0] + np.abs(features[:, 1])
    flipped = rng.random(ROWS) < 0.001
    features[flipped, 1] = features[flipped, 0] - 1.0
    copies = rng.choice(ROWS, size=ROWS // 20, replace=False)
    features[copies] = features[rng.integers(0, ROWS, size=len(copies))]
    ids = np.arange(ROWS, dtype=float)
    ids[rng.random(ROWS) < 0.001] = np.nan
    names = ["id", "start", "end"] + ["f{}".format(i) for i in range(17)]
    return np.column_stack([ids, features]), names


def solo_baseline(x, names, limit):
    table = pd.DataFrame(x, columns=names)
    subset = names[1:]
    found = [
        ("order_violation", "start", np.flatnonzero((table["start"] > table["end"]).to_numpy())),
        ("missing_id", "id", np.flatnonzero(table["id"].isna().to_numpy())),
        ("duplicate_record", None, np.flatnonzero(table.duplicated(subset=subset, keep=False).to_numpy())),
    ]
    issues, counts = [], {}
    for name, feature, positions in found:
        counts[name] = len(positions)
        room = max(limit - len(issues), 0)
        rows = table.iloc[positions[:room]]
        records = ["id={}".format(value) for value in rows["id"]] if name != "missing_id" else list(positions[:room])
        if name == "order_violation":
            values = rows["start"].tolist()
        elif name == "missing_id":
            values = [None] * len(rows)
        else:
            values = list(rows[subset].itertuples(index=False, name=None))
        issues += [Issue(name=name, feature=feature, segment="all", value=value, threshold=(math.nan, math.nan),
                         record=record) for value, record in zip(values, records)]
    return issues, counts


def bench_single_dataset_scan():
    x, names = single_table()
    dataset = SimplePandasDataset(x_train=x, y_train=rng.integers(0, 2, size=ROWS), feature_names=names,
                                  continuous_features=names[1:], id_features=["id"])
    data_mb = x.nbytes / 2**20

    def engine():
        pipeline = IdentifySoloDatasetIssuesPipeline(dataset, orderings=[("start", "end")])
        pipeline.run()
        return pipeline

    extra_mb = peak_rss_added_mb(engine)  # the first run, with nothing cached
    pipeline = engine()
    baseline_issues, baseline_counts = solo_baseline(x, names, DEFAULT_ISSUE_LIMIT)
    counts = {aggregate.name: aggregate.issues_found for aggregate in pipeline.get_aggregate_issues()}
    assert counts == baseline_counts, (counts, baseline_counts)
    assert len(pipeline.get_issues_output()) == len(baseline_issues) == DEFAULT_ISSUE_LIMIT
    engine_ms = min(timed_ms(engine) for _ in range(3))
    baseline_ms = timed_ms(lambda: solo_baseline(x, names, DEFAULT_ISSUE_LIMIT))
    report("single-dataset scan", engine_ms, baseline_ms,
           "{} rows x 20 float64 ({:.0f} MB), {} order violations, {} missing ids, {} duplicate rows; "
           "peak memory added by the first scan {:.0f} MB".format(
               ROWS, data_mb, counts["order_violation"], counts["missing_id"], counts["duplicate_record"],
               extra_mb))


def comparison_tables():
    """A 100,000-category text column, a 5-category one and four continuous columns; the comparison
    drops 1,000 categories, brings 1,000 new ones and widens two ranges."""
    categories = np.array(["c{:06d}".format(k) for k in range(101_000)], dtype=object)
    tables = []
    for first, shift in ((0, 0.0), (1_000, 0.5)):
        table = pd.DataFrame({
            "cat": categories[first + rng.integers(0, 100_000, size=ROWS)],
            "region": np.array(["north", "south", "east", "west", "centre"], dtype=object)[rng.integers(0, 5, ROWS)],
        })
        for k in range(4):
            table["x{}".format(k)] = rng.normal(size=ROWS) + (shift if k < 2 else 0.0)
        tables.append(table)
    return tables


def comparison_dataset(table):
    return SimplePandasDataset(x_train=table.to_numpy(dtype=object), y_train=rng.integers(0, 2, size=ROWS),
                               feature_names=list(table.columns), categorical_features=["cat", "region"],
                               continuous_features=["x0", "x1", "x2", "x3"])


def typed_comparison_dataset(table):
    """The same dataset built from the table, each column kept in its own dtype."""
    return SimpleDatasetBuilder.dataset(table.assign(target=rng.integers(0, 2, size=ROWS)), label="target",
                                        cat_col=["cat", "region"], train_valid_test_splits=(1.0, 0.0, 0.0))


def present(values):
    return values[~pd.isna(values)]


def comparison_baseline(base, comparison, categorical=None):
    """The comparison's findings with pandas, the target left out; the categorical columns are the given
    ones, else the non-numeric ones. Missing values are no category, and a column holding one is never
    identical."""
    found = []
    for name in base.columns.drop("target", errors="ignore"):
        if name in categorical if categorical is not None else not pd.api.types.is_numeric_dtype(base[name]):
            base_values, comparison_values = (set(present(pd.unique(table[name]))) for table in (base, comparison))
            found += [DataIssue("Missing Value", name, value, "all")
                      for value in sorted(base_values - comparison_values)]
            found += [DataIssue("Unrecognized Value", name, value, "all")
                      for value in sorted(comparison_values - base_values)]
        else:
            if comparison[name].min() < base[name].min():
                found.append(DataIssue("Min value below base", name, comparison[name].min(), "all"))
            if comparison[name].max() > base[name].max():
                found.append(DataIssue("Max value above base", name, comparison[name].max(), "all"))
        if base[name].equals(comparison[name]) and base[name].notna().all():
            found.append(DataIssue("Identical values", name, "", "all"))
    return found


def bench_comparison(make_dataset, stored_as):
    base_table, comparison_table = comparison_tables()
    times, pipeline = [], None
    for _ in range(2):  # fresh datasets each time: their categories are cached per dataset
        base, comparison = make_dataset(base_table), make_dataset(comparison_table)
        pipeline = IdentifyDataIssuesPipeline(datasets=[base, comparison])
        times.append(timed_ms(pipeline.run))
    baseline_found = comparison_baseline(base_table, comparison_table)
    found = [issue for issue in pipeline.get_dataissues_output() if issue.feature != "target"]
    assert found == baseline_found, (len(found), len(baseline_found))
    baseline_ms = timed_ms(lambda: comparison_baseline(base_table, comparison_table))
    report("comparison of two datasets", min(times), baseline_ms,
           "2 x {} rows x 6 columns ({}), a 100,000-category column; {} data issues".format(
               ROWS, stored_as, len(found)))


MIXED_FLOATS = ["f{}".format(i) for i in range(9)]
MIXED_TEXTS = ["t{}".format(i) for i in range(6)]
MIXED_CATEGORICAL = MIXED_TEXTS + ["b0", "b1"]
MIXED_COLUMNS = ["id"] + MIXED_FLOATS + MIXED_TEXTS + ["n0", "n1", "b0", "b1"]
MIXED_ORDERING = ("f0", "f1")


def mixed_issue_table(seed, comparison=False):
    """Table (c): an id (0.1 % missing), 9 float, 6 text, 2 int and 2 bool columns taken from the
    mixed table; f0 <= f1 but in 0.1 % of rows; 5 % of the rows copy the other columns of another row.
    The comparison brings a new category to t0 and a value above the base's range to f2."""
    local = np.random.default_rng(seed)
    table = mixed_table(ROWS, seed)[MIXED_COLUMNS[1:]].copy()
    table["f1"] = table["f0"] + table["f1"].abs()
    flipped = local.random(ROWS) < 0.001
    table.loc[flipped, "f1"] = table.loc[flipped, "f0"] - 1.0
    copies = local.choice(ROWS, size=ROWS // 20, replace=False)
    sources = local.integers(0, ROWS, size=len(copies))
    for name in table.columns:
        values = table[name].to_numpy(copy=True)
        values[copies] = values[sources]
        table[name] = pd.Series(values, dtype=table[name].dtype)
    ids = np.arange(ROWS, dtype=float)
    ids[local.random(ROWS) < 0.001] = np.nan
    table.insert(0, "id", ids)
    if comparison:
        values = table["t0"].to_numpy(dtype=object, copy=True)
        values[local.choice(ROWS, size=100, replace=False)] = "new category"
        table["t0"] = pd.Series(values, dtype=table["t0"].dtype)
        table.loc[local.integers(0, ROWS), "f2"] = table["f2"].max() * 10.0 + 1.0
    table["target"] = local.integers(0, 2, size=ROWS)
    return table


def mixed_dataset(table):
    return SimpleDatasetBuilder.dataset(table, label="target", cat_col=MIXED_CATEGORICAL, id_col=["id"],
                                        train_valid_test_splits=(1.0, 0.0, 0.0))


def mixed_solo_baseline(table, limit):
    """The same findings as the single-dataset scan, with pandas: rows with a missing key are no duplicates."""
    subset = MIXED_COLUMNS[1:]
    first, second = MIXED_ORDERING
    keys = table[subset]
    present = keys.notna().all(axis=1).to_numpy()
    duplicated = np.zeros(len(table), dtype=bool)
    duplicated[present] = keys[present].duplicated(keep=False).to_numpy()
    found = [
        ("order_violation", np.flatnonzero((table[first] > table[second]).to_numpy())),
        ("missing_id", np.flatnonzero(table["id"].isna().to_numpy())),
        ("duplicate_record", np.flatnonzero(duplicated)),
    ]
    counts, shown = {}, []
    for name, positions in found:
        counts[name] = len(positions)
        rows = table.iloc[positions[:max(limit - len(shown), 0)]]
        records = ["id={}".format(value) for value in rows["id"]] if name != "missing_id" else list(rows.index)
        if name == "duplicate_record":
            values = list(rows[subset].itertuples(index=False, name=None))
        else:
            values = rows[first].tolist()
        shown += list(zip(values, records))
    return counts


def _without_target(issues):
    return [issue for issue in issues if issue.feature != "target"]


def bench_mixed():
    base_table, comparison_table = mixed_issue_table(21), mixed_issue_table(22, comparison=True)
    size = "{} rows x 20 columns (id, 9 float, 6 text, 2 int, 2 bool; 5 % missing), 5 % copied rows".format(ROWS)

    dataset = mixed_dataset(base_table)

    def solo():
        pipeline = IdentifySoloDatasetIssuesPipeline(dataset, orderings=[MIXED_ORDERING])
        pipeline.run()
        return pipeline

    first_ms = timed_ms(solo)  # nothing cached yet: the codes of the text columns are made here
    counts = {aggregate.name: aggregate.issues_found for aggregate in solo().get_aggregate_issues()}
    baseline_counts = mixed_solo_baseline(base_table, DEFAULT_ISSUE_LIMIT)
    assert counts == baseline_counts, (counts, baseline_counts)
    solo_baseline_ms = min(timed_ms(lambda: mixed_solo_baseline(base_table, DEFAULT_ISSUE_LIMIT)) for _ in range(2))
    report("single-dataset scan of (c), first run", first_ms, solo_baseline_ms,
           "{}; {} order violations, {} missing ids, {} duplicate rows; baseline: pandas comparison, isna, "
           "duplicated(keep=False) and the rows of the first 10000 findings".format(
               size, counts["order_violation"], counts["missing_id"], counts["duplicate_record"]))

    baseline_found = comparison_baseline(base_table, comparison_table, MIXED_CATEGORICAL)
    times, found = [], None
    for _ in range(2):  # fresh datasets each time: their codes and categories are cached per dataset
        base, comparison = mixed_dataset(base_table), mixed_dataset(comparison_table)
        pipeline = IdentifyDataIssuesPipeline(datasets=[base, comparison])
        times.append(timed_ms(pipeline.run))
        found = _without_target(pipeline.get_dataissues_output())
    assert found == baseline_found, (found, baseline_found)
    baseline_ms = min(timed_ms(lambda: comparison_baseline(base_table, comparison_table, MIXED_CATEGORICAL))
                      for _ in range(2))
    report("two-dataset scan of (c)", min(times), baseline_ms,
           "2 x {}; {} data issues; baseline: pandas unique/set difference, min/max, equals".format(size, len(found)))

    snapshots = Project("benchmark").snapshots
    solo_snapshot = snapshots.create(name="solo", dataset=mixed_dataset(base_table), model=None)
    engine_ms = timed_ms(lambda: solo_snapshot.scan_data_issues(orderings=[MIXED_ORDERING]))
    report("single-dataset scan of (c), Snapshot.scan_data_issues, stored", engine_ms, solo_baseline_ms,
           "{}; a fresh dataset; baseline: as the single-dataset scan's".format(size))
    pair_snapshot = snapshots.create(name="pair", dataset=mixed_dataset(base_table),
                                     comparison_dataset=mixed_dataset(comparison_table), model=None)
    engine_ms = timed_ms(pair_snapshot.scan_data_issues)
    report("two-dataset scan of (c), Snapshot.scan_data_issues, stored", engine_ms, baseline_ms,
           "2 x {}; fresh datasets; baseline: as the two-dataset scan's".format(size))

    def tables():
        return get_data_issues(base_table, comparison_table, categorical_features=MIXED_CATEGORICAL + ["target"])

    found = _without_target(tables())
    assert found == baseline_found, (found, baseline_found)
    engine_ms = min(timed_ms(tables) for _ in range(2))
    report("get_data_issues on two tables (c)", engine_ms, baseline_ms,
           "2 x {}; {} data issues; baseline: as above".format(size, len(found)))


if __name__ == "__main__":
    cases = sys.argv[1:] or ["single", "comparison", "mixed"]
    if "single" in cases:
        bench_single_dataset_scan()
    if "comparison" in cases:
        bench_comparison(comparison_dataset, "object matrix")
        bench_comparison(typed_comparison_dataset, "typed columns, built from the tables")
    if "mixed" in cases:
        bench_mixed()
