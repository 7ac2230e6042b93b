"""Histogram summaries from the engine against the histograms of the converted ``to_dataframe()`` table.

``table_histogram`` is how every histogram was made before the engine summarised the columns: labels,
counts, their order and their Python types must come out the same.
"""
import json

import numpy as np
import pandas as pd
import pytest

from kavo import _engine
from kavo.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from kavo.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from kavo.datasets.utils import str_index
from kavo.db.serializer import json_serializer, substitute_named_floats

ODD_TEXTS = ["", "10", 'say "hi"', "tab\there", "new\nline", "caf\u00e9", "\u65e5\u672c", "\U0001f600", "\ud800",
             "back\\slash", "nan", "None"]


def table_histogram(dataset, name, bins):
    """The histogram of the table column, as pandas' value_counts and cut give it."""
    table = dataset.to_dataframe()
    column = table.iloc[:, list(table.columns).index(name)]
    if column.dtype.name == "object" or not pd.api.types.is_numeric_dtype(column.dtype):
        counts = column.value_counts(sort=False)
        return [[str_index(index, True) for index in counts.index], [int(count) for count in counts.values]]
    present = column.dropna()
    as_float = present.to_numpy(dtype=float)
    finite = present[np.isfinite(as_float)]
    finite_values = finite.unique()
    below, above = int(np.sum(as_float == -np.inf)), int(np.sum(as_float == np.inf))
    distinct = len(finite_values) + int(len(present) < len(column)) + int(below > 0) + int(above > 0)
    is_encoded = distinct <= 100 and all(value == int(value) for value in finite_values)
    labels, counts = [], []
    if len(finite):
        binned = finite.value_counts(bins=len(finite_values) if is_encoded else bins, sort=False)
        labels = [str_index(interval, is_encoded) for interval in binned.index]
        counts = [int(count) for count in binned.values]
    if below:
        labels, counts = ["-inf"] + labels, [below] + counts
    if above:
        labels, counts = labels + ["inf"], counts + [above]
    return [labels, counts]


def texts(rng, rows, size, missing=0.1):
    """Text drawn from `size` words, each row its own str object; None and NaN for missing."""
    words = ODD_TEXTS + [f"w{k}" for k in range(max(0, size - len(ODD_TEXTS)))]
    values = np.array(["".join(words[k]) for k in rng.integers(0, size, size=rows)], dtype=object)
    values[rng.random(rows) < missing / 2] = None
    values[rng.random(rows) < missing / 2] = np.nan
    return values


def random_table(rows, seed):
    rng = np.random.default_rng(seed)
    missing = lambda: rng.random(rows) < 0.08  # noqa: E731
    real = rng.normal(size=rows) * 10.0 ** rng.integers(-3, 6)
    real[missing()] = np.nan
    real[rng.random(rows) < 0.02] = np.inf
    real[rng.random(rows) < 0.02] = -np.inf
    few_whole = rng.integers(-40, 50, size=rows).astype(float)
    few_whole[missing()] = np.nan
    few_whole[rng.random(rows) < 0.03] = -0.0
    many_whole = rng.integers(0, 400, size=rows).astype(float)
    edge_whole = np.arange(rows, dtype=float) % 99  # 99 values: the missing ones make 100
    edge_whole[missing()] = np.nan
    flags = (rng.random(rows) < 0.4).astype(object)
    flags[missing()] = None
    mixed = np.array([["x", 3, 2.5, True, None][k] for k in rng.integers(0, 5, size=rows)], dtype=object)
    table = pd.DataFrame({
        "real": real,
        "few_whole": few_whole,
        "many_whole": many_whole,
        "edge_whole": edge_whole,
        "single": np.full(rows, 2.5),
        "all_nan": np.full(rows, np.nan),
        "wide": rng.integers(-(2**62), 2**62, size=rows),
        "small": rng.integers(0, 7, size=rows).astype(np.int32),
        "tiny": rng.integers(0, 200, size=rows).astype(np.uint8),
        "flag": rng.random(rows) < 0.3,
        "flag_missing": flags,
        # object columns: pandas 3 would read text as its own text dtype, and an Arrow-backed one cannot hold
        # a lone surrogate
        "words": pd.Series(texts(rng, rows, 30), dtype=object),
        "many_words": pd.Series(texts(rng, rows, 700, missing=0.02), dtype=object),
        "one_word": pd.Series(np.full(rows, "only", dtype=object), dtype=object),
        "mixed": mixed,
        "target": rng.integers(0, 3, size=rows),
    })
    return table


def assert_same_histograms(dataset, names, bins_options=(15, 4)):
    for bins in bins_options:
        for name in names:
            assert repr(dataset.histogram(name, bins)) == repr(table_histogram(dataset, name, bins)), (name, bins)


@pytest.mark.parametrize("seed, rows, splits",
                         [(1, 400, (0.6, 0.2, 0.2)), (2, 3000, (0.5, 0.5, 0.0)), (3, 1, (1, 0, 0))])
def test_datasets_from_tables_give_the_table_histograms(seed, rows, splits):
    table = random_table(rows, seed)
    dataset = SimpleDatasetBuilder.dataset(table, label="target", train_valid_test_splits=splits)
    assert dataset._columns is not None
    assert_same_histograms(dataset, (*dataset.all_feature_names, "target"))
    assert dataset._matrices is None  # summarised from the typed columns


@pytest.mark.parametrize("kind", ["float64", "int64", "bool", "object"])
def test_datasets_from_matrices_give_the_table_histograms(kind):
    rng = np.random.default_rng(4)
    if kind == "object":
        matrix = random_table(500, 4)[["real", "words", "mixed", "flag_missing"]].to_numpy()
    elif kind == "bool":
        matrix = rng.random((500, 3)) < 0.5
    else:
        matrix = (rng.integers(-5, 300, size=(500, 3)) * (1.5 if kind == "float64" else 1)).astype(kind)
    names = [f"c{i}" for i in range(matrix.shape[1])]
    target = np.array(["yes", "no", None], dtype=object)[rng.integers(0, 3, size=500)]
    dataset = SimplePandasDataset(x_train=matrix[:300], y_train=target[:300], x_test=matrix[300:],
                                  y_test=target[300:], feature_names=names, categorical_features=names)
    assert_same_histograms(dataset, (*names, "target"), bins_options=(15, 3, [-1000.0, 0.0, 10.0, np.inf]))


def matrix_dataset(rows=400):
    matrix = random_table(rows, 6)[["real", "words", "mixed"]].to_numpy()
    return SimplePandasDataset(x_train=matrix, y_train=np.arange(rows) % 2, feature_names=["real", "words", "mixed"],
                               categorical_features=["words", "mixed"], continuous_features=["real"])


@pytest.mark.parametrize("made", [
    lambda: SimpleDatasetBuilder.dataset(random_table(400, 6), label="target", train_valid_test_splits=(0.5, 0.5, 0)),
    matrix_dataset,
], ids=["typed columns", "object matrix"])
def test_each_call_gives_the_histogram_of_its_own_bins(made):
    dataset = made()
    calls = [15, 4, [-5e3, 0.0, 5e3], [-1e4, -100.0, 100.0, 1e4], (-1e4, 1e4), 4, 15, [-5e3, 0.0, 5e3], np.int64(7)]
    for bins in calls:
        expected = table_histogram(dataset, "real", bins)
        assert repr(dataset.histogram("real", bins)) == repr(expected), bins
    assert len(dataset.histogram("real", 4)[1]) == 4 + 2  # and the two infinities
    assert len(dataset.histogram("real", [-1e4, -100.0, 100.0, 1e4])[1]) == 3 + 2


def test_a_histogram_summarises_only_its_own_column(monkeypatch):
    dataset = SimpleDatasetBuilder.dataset(random_table(400, 7), label="target", train_valid_test_splits=(1, 0, 0))
    summarised = []
    summaries = _engine.number_summaries

    def counted(columns, most_distinct):
        summarised.append(len(columns))
        return summaries(columns, most_distinct)

    monkeypatch.setattr(_engine, "number_summaries", counted)
    for bins in (15, [0.0, 1.0], 4):
        dataset.histogram("real", bins)
    assert summarised == [1, 1, 1]
    dataset.histogram("real", 15)  # kept
    assert summarised == [1, 1, 1]


def test_bias_datasets_and_names_shared_with_the_target():
    table = random_table(600, 5)
    table["group"] = np.array(["a", "b", "c\u00e9"], dtype=object)[np.arange(600) % 3]
    dataset = BiasDatasetBuilder.from_dataframe(x=table, target_feature="target", protected_feature="group",
                                                train_valid_test_splits=(0.5, 0.5, 0.0)).build()
    assert_same_histograms(dataset, ("group", "target", "words", "real"))
    shared = SimplePandasDataset(x_train=np.array([[1.0, 2.0], [3.0, 4.0]]), y_train=np.array(["p", "q"], dtype=object),
                                 feature_names=["a", "y"], continuous_features=["a", "y"], target_name="y")
    assert shared.histogram("y") == [["p", "q"], [1, 1]] == table_histogram(shared, "y", 15)


def test_a_dataset_without_rows():
    dataset = SimplePandasDataset(x_train=np.empty((0, 2)), y_train=np.empty(0), feature_names=["a", "b"],
                                  continuous_features=["a", "b"])
    assert dataset.histogram("a") == [[], []] == table_histogram(dataset, "a", 15)


def test_histograms_are_new_lists_and_forgotten_after_a_refresh():
    nothing = np.array([], dtype=object)
    dataset = BiasPandasDataset(x_train=np.array([["u", 1.0], ["v", 2.0]], dtype=object), y_train=np.array([0, 1]),
                                protected_train=np.array(["a", "a"], dtype=object), protected_valid=nothing,
                                protected_test=nothing, protected_name="p",
                                col={"features_col": ["t", "n"], "cat_col": ["t", "n"], "cont_col": []})
    first = dataset.histogram("p")
    first[0].append("edited")
    assert dataset.histogram("p") == [["a"], [2]]
    dataset._replace_protected(np.array(["b", "c"], dtype=object), nothing.copy(), nothing.copy())
    assert dataset.histogram("p") == [["b", "c"], [1, 1]]


# --- the kernels against numpy ---------------------------------------------------------------------------------

def summary_reference(values, most_distinct):
    floats = values.astype(np.float64)
    finite = floats[np.isfinite(floats)]
    distinct = len(np.unique(values[np.isfinite(floats)] + (0.0 if values.dtype.kind == "f" else 0)))
    whole = bool(np.all(finite == np.trunc(finite)))
    return (int(np.isnan(floats).sum()), int((floats == -np.inf).sum()), int((floats == np.inf).sum()), len(finite),
            finite.min() if len(finite) else np.nan, finite.max() if len(finite) else np.nan,
            distinct if whole and distinct <= most_distinct else -1)


def summary_columns():
    rng = np.random.default_rng(11)
    real = rng.normal(size=200_000)
    real[rng.random(len(real)) < 0.1] = np.nan
    real[:3] = [np.inf, -np.inf, -0.0]
    whole = rng.integers(-50, 50, size=150_000).astype(float)
    whole[rng.random(len(whole)) < 0.05] = np.nan
    whole[7] = -0.0
    hundred = np.arange(300_000) % 100
    return [real, whole, whole[::3], hundred, hundred + (np.arange(300_000) == 299_999), rng.random(70_000) < 0.5,
            np.array([], dtype=np.float64), np.full(5, np.nan), np.array([2**62, -(2**62), 2**62], dtype=np.int64),
            np.array([1e300, -1e300, 4.0])]


@pytest.mark.parametrize("most_distinct", [100, 3])
def test_number_summaries_match_numpy(most_distinct):
    columns = summary_columns()
    found = _engine.number_summaries(columns, most_distinct)
    for position, values in enumerate(columns):
        expected = summary_reference(values, most_distinct)
        got = tuple(figure[position] for figure in found)
        np.testing.assert_equal(got, expected, err_msg=str(position))


def test_number_summaries_refuse_other_columns():
    with pytest.raises(ValueError, match="float64, int64 or bool"):
        _engine.number_summaries([np.zeros(3, dtype=np.float32)], 100)
    with pytest.raises(ValueError, match="most_distinct"):
        _engine.number_summaries([np.zeros(3)], 128)


def text_reference(values):
    counts, first_rows = {}, {}
    for row, value in enumerate(values):
        if value is None or (isinstance(value, float) and np.isnan(value)):
            continue
        counts[value] = counts.get(value, 0) + 1
        first_rows.setdefault(value, row)
    return list(counts.values()), list(first_rows.values())


def test_text_counts_match_first_seen_order():
    rng = np.random.default_rng(12)
    columns = [texts(rng, 20_000, size) for size in (3, 40, 5000)]
    columns += [columns[1][::-2], np.array([None, np.nan, None], dtype=object), np.array([], dtype=object),
                np.array(["a", "b", 1], dtype=object), np.array(["a", np.str_("b")], dtype=object)]
    columns += [columns[0]] * 9  # more columns than the pool counts at once
    found = _engine.text_counts(columns)
    assert found[6] is None and found[7] is None
    for values, result in zip(columns, found):
        if result is not None:
            counts, first_rows = result
            assert (counts.tolist(), first_rows.tolist()) == text_reference(values)


@pytest.mark.parametrize("edges", [np.linspace(-3.0, 3.0, 16), np.array([-3.0, -2.9, 0.0, 0.1, 2.0, 3.0]),
                                   np.array([-np.inf, 0.0, np.inf]), np.array([1.0, 1.0]), np.array([0.5])])
def test_interval_counts_match_searchsorted(edges):
    rng = np.random.default_rng(13)
    values = np.concatenate([rng.normal(size=100_000), edges, [np.nan, np.inf, -np.inf, -5.0, 5.0]])
    expected = np.zeros(max(len(edges) - 1, 0), dtype=np.int64)
    if len(expected):
        inside = (values >= edges[0]) & (values <= edges[-1])
        np.add.at(expected, np.maximum(np.searchsorted(edges, values[inside], side="left"), 1) - 1, 1)
    np.testing.assert_array_equal(_engine.interval_counts(values, edges), expected)


@pytest.mark.parametrize("record", [
    {"a": [["x", "1"], [1, 2]], "b": ([np.int64(3)], np.float64(2.5))},
    {"a": [1.0, float("nan"), {"c": (float("inf"), -np.inf)}]},
])
def test_json_text_is_that_of_the_substituted_record(record):
    assert json_serializer(record) == json.dumps(substitute_named_floats(record), default=lambda o: o.item(),
                                                 allow_nan=False)


@pytest.mark.parametrize("values, bins", [
    ([-1e308, 1e308, *np.linspace(-3e307, 5e307, 200)], 15),
    ([0.0, 1.7e308, *np.linspace(1.0, 1e300, 200)], 15),
    ([-np.finfo(float).max, 1.0, *np.linspace(-1e306, 0.5, 200)], 15),  # the lowest edge lies beyond the largest float
    ([-1e308, 0.0, 1e308] * 10, 3),  # a few whole numbers: one bin per value, named by its middle
], ids=["-1e308 to 1e308", "to 1.7e308", "from the lowest float", "three whole numbers"])
def test_the_largest_floats_are_binned_as_the_same_values_scaled_down_by_a_power_of_two(values, bins):
    scale = 2.0 ** 16
    dataset = SimpleDatasetBuilder.dataset(pd.DataFrame({"v": values, "y": np.arange(len(values)) % 2}), label="y",
                                           cont_col=["v"])
    labels, counts = dataset.histogram("v", 15)
    # pandas' own bins of the values scaled down, where nothing overflows, scaled back
    binned = pd.Series(values).div(scale).value_counts(bins=bins, sort=False)
    left, right = binned.index.left * scale, binned.index.right * scale
    with np.errstate(over="ignore"):
        expected = ([str(round(low + (high - low) / 2)) for low, high in zip(left, right)] if bins == 3
                    else [str(round(float(low), 2)) for low in left])
    assert labels == expected and counts == binned.tolist()
