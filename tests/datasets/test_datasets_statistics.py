import gc
import json
from collections import Counter

import numpy as np
import pandas as pd
import pytest

from kavo.dataprofile import FeatureType
from kavo.datasets import calculate_conditional_probs
from kavo.datasets.pandas import SimplePandasDataset
from kavo.datasets.utils import PdEncoder, calculate_conditionals_from_counter, str_index


def one_column(values, kind="continuous", target=None, **extra):
    values = np.asarray(values)
    target = np.zeros(len(values)) if target is None else np.asarray(target)
    return SimplePandasDataset(x_train=values.reshape(-1, 1), y_train=target, feature_names=["v"],
                               **{kind + "_features": ["v"]}, **extra)


@pytest.mark.parametrize(
    "values, atype, expected",
    [
        ([1.0, 2.0, 2.0, 1.0], FeatureType.Continuous, (4, 1.0, 2.0, 0)),
        ([1.0, np.nan, 3.0, 3.0], FeatureType.Categorical, (2, np.nan, np.nan, 1)),
        (np.array(["a", "b", None, "a"], dtype=object), FeatureType.Categorical, (2, np.nan, np.nan, 1)),
        (np.array([7, 7, 8, 9]), FeatureType.ID, (3, np.nan, np.nan, 0)),
        (np.array([1, None, 3.5, 2], dtype=object), FeatureType.Continuous, (4, 1, 3.5, 1)),
        (np.array([pd.Timestamp("1970-01-01 00:00:01"), pd.NaT, pd.Timestamp("1970-01-02")], dtype=object),
         FeatureType.Date, (2, 10**9, 86400 * 10**9, 1)),
        (np.array(["1970-01-01T00:00:01", "NaT", "1970-01-02"], dtype="datetime64[ns]"), FeatureType.Date,
         (2, 10**9, 86400 * 10**9, 1)),
    ],
)
def test_feature_profile(values, atype, expected):
    dataset = one_column(np.zeros(4))
    profile = dataset.get_feature_profile("v", np.asarray(values), atype)
    distinct, minimum, maximum, missing = expected
    assert (profile.feature, profile.type, profile.distinct_values, profile.missing_values) == ("v", atype, distinct, missing)
    assert profile.missing_values_percentage == missing / 4
    np.testing.assert_equal((profile.minimum, profile.maximum), (minimum, maximum))


def objects(*values):
    return np.array(values, dtype=object)


NUMBER_OBJECTS = [
    objects(1.5, None, np.nan, -0.0, 0.0, 2.5, 1.5),
    objects(np.nan, 3.0, None),
    objects(3, -(2**62), 7, 3),
    objects(3, None, 7),
    objects(2**70, 1),
    objects(1, 2.5, None),
]
OTHER_OBJECTS = [
    objects(True, None, False, np.nan, True),
    objects("b", None, "a", np.nan, "b", "caf\u00e9"),
    objects("a", 1),
    objects(None, None),
    objects(pd.Timestamp("2020-01-01"), None),
]


@pytest.mark.parametrize(
    "values, atype",
    [(values, FeatureType.Categorical) for values in NUMBER_OBJECTS + OTHER_OBJECTS]
    + [(values, FeatureType.Continuous) for values in NUMBER_OBJECTS],
)
def test_feature_profile_of_object_columns_as_pandas_reads_them(values, atype):
    profile = one_column(np.zeros(len(values))).get_feature_profile("v", values, atype)
    missing = pd.isnull(values)
    assert profile.missing_values == missing.sum()
    if atype == FeatureType.Continuous:
        present = values[~missing].tolist()
        assert profile.distinct_values == len(values)
        assert (profile.minimum, profile.maximum) == (min(present), max(present))
        assert (type(profile.minimum), type(profile.maximum)) == (type(min(present)), type(max(present)))
    else:
        assert profile.distinct_values == pd.Series(values).nunique()


def test_data_profile_of_a_bias_dataset(bias):
    dataset = bias(name="loans")
    profile = dataset.generate_data_profile()
    assert (profile.name, profile.hash) == ("loans", dataset.overall_checksum)
    assert [(p.feature, p.type) for p in profile.feature_profiles] == [
        ("a", FeatureType.Categorical), ("b", FeatureType.Continuous),
        ("target", FeatureType.Categorical), ("protected", FeatureType.Categorical)]
    assert profile.feature_profiles[1].distinct_values == dataset.number_of_samples
    assert dataset.generate_data_profile() == profile and dataset.generate_data_profile() is not profile
    with pytest.raises(ValueError, match='A profile for "target" already exists.'):
        bias(protected_name="target").generate_data_profile()


@pytest.mark.parametrize(
    "values, bins, labels, counts",
    [
        ([0, 1, 2, 1], 15, ["0", "1", "2"], [1, 2, 1]),
        ([1, 2, 10, 1], 15, ["2", "6", "8"], [3, 0, 1]),
        ([0.0, 2.5, 5.0], 2, ["-0.01", "2.5"], [2, 1]),
        ([1.0, np.nan, 3.0, 2.0], 15, ["1", "2", "3"], [1, 1, 1]),
        ([-np.inf, 1.0, np.inf, 3.0], 15, ["-inf", "1", "2", "inf"], [1, 1, 1, 1]),
        ([np.nan, np.nan], 15, [], []),
        (np.array(["x", None, "y", "x"], dtype=object), 15, ["x", "y"], [2, 1]),
    ],
)
def test_histogram(values, bins, labels, counts):
    dataset = one_column(np.asarray(values), kind="categorical")
    assert dataset.histogram("v", bins) == [labels, counts]
    assert all(type(count) is int for count in counts)


def pandas_histogram(values, bins):
    """value_counts as pandas gives it, for columns without missing values or infinities."""
    column = pd.Series(values).convert_dtypes()
    unique_values = column.unique()
    is_encoded = len(unique_values) <= 100 and all(x == int(x) for x in unique_values)
    counts = column.value_counts(bins=len(unique_values) if is_encoded else bins, sort=False)
    return [[str_index(index, is_encoded) for index in counts.index], [int(count) for count in counts.values]]


_random = np.random.default_rng(9)


@pytest.mark.parametrize(
    "values, bins",
    [
        (_random.normal(size=5000) * 1e3, 15),
        (_random.exponential(size=3000), 7),
        (_random.integers(-40, 40, size=4000).astype(float), 15),
        (_random.integers(0, 1000, size=4000).astype(float), 15),
        (np.full(10, -2.5), 15),
        (np.full(4, 3.0), 15),
        (np.array([0.0, 0.0, 1e-9]), 3),
    ],
)
def test_numeric_histogram_matches_pandas_value_counts(values, bins):
    assert one_column(values).histogram("v", bins) == pandas_histogram(values, bins)


def test_histogram_summarises_the_table_once_and_knows_its_columns(bias):
    dataset = bias()
    assert dataset.histogram("protected") == [["0", "1"], [2, 4]]
    summaries = dataset._histograms
    assert dataset.histogram("target")[1] == [3, 3] and dataset._histograms is summaries
    with pytest.raises(ValueError, match="No feature, protected feature or target nope in dataset."):
        dataset.histogram("nope")


def test_whole_numbers_above_one_hundred_values_take_bins():
    labels, counts = one_column(np.arange(101.0)).histogram("v")
    assert len(labels) == 15 and sum(counts) == 101 and labels[1] == "6.67"
    assert len(one_column(np.arange(100.0)).histogram("v")[0]) == 100


@pytest.mark.parametrize(
    "extra, labels",
    [
        ([np.nan], 99),  # missing values count as one more distinct value
        ([np.nan, 99.0], 15),
        ([np.inf], 100),  # 99 values and "inf"
        ([np.inf, -np.inf], 17),
        ([np.inf, np.nan], 16),
    ],
)
def test_missing_values_and_infinities_count_towards_one_hundred_values(extra, labels):
    assert len(one_column(np.concatenate([np.arange(99.0), extra])).histogram("v")[0]) == labels


@pytest.mark.parametrize(
    "interval, use_int_bins, text",
    [(pd.Interval(0.5, 1.5), True, "1"), (pd.Interval(0.5, 1.5), False, "0.5"), (pd.Interval(0.123, 1), False, "0.12"),
     (pd.Interval(5.0, 6.0), True, "6"), (7, True, "7"), ("red", False, "red")],
)
def test_str_index(interval, use_int_bins, text):
    assert str_index(interval, use_int_bins) == text


@pytest.mark.parametrize(
    "values, expected",
    [
        ([3.0, 1.0, 2.0, 1.0], (1.0, 2.0, 3.0)),
        ([2.0, np.nan, 1.0, np.nan], (1.0, 2.0, np.nan)),
        (np.array(["b", None, "a"], dtype=object), ("a", "b", None)),
    ],
)
def test_categories_put_one_missing_category_last(values, expected):
    categories = one_column(np.asarray(values), kind="categorical").get_feature_categories("v")
    np.testing.assert_equal(categories, expected)


def test_categories_of_names_and_their_cache(simple, bias):
    dataset = simple()
    assert dataset.get_feature_categories("target") == (0, 1) and dataset.get_feature_categories("nope") == ()
    first = dataset.get_feature_categories("a")
    assert dataset.get_feature_categories("a") is first and simple().get_feature_categories("a") is not first
    for other in range(32):
        dataset.get_feature_categories(("other", other))
    assert dataset.get_feature_categories("a") is not first and dataset.get_feature_categories("a") == first
    assert bias().get_feature_categories("protected") == (0, 1)
    with pytest.raises(TypeError):
        one_column(np.array(["a", 1], dtype=object), kind="categorical").get_feature_categories("v")


def test_categories_cache_does_not_keep_datasets_alive(simple):
    dataset = simple()
    dataset.get_feature_categories("a")
    before = type(dataset).get_feature_categories.cache_len()
    del dataset
    gc.collect()
    assert type(simple()).get_feature_categories.cache_len() == before - 1


@pytest.mark.parametrize(
    "values, expected_min, expected_max",
    [([1.0, np.nan, 3.0], 1.0, 3.0), (np.array([5, 2, 9]), 2, 9),
     (np.array(["b", None, "a"], dtype=object), "a", "b")],
)
def test_min_and_max_skip_missing_values(values, expected_min, expected_max):
    dataset = one_column(np.asarray(values), kind="categorical")
    assert (dataset.feature_min("v"), dataset.feature_max("v")) == (expected_min, expected_max)


def test_ranges_of_target_protected_and_unknown_names(bias):
    dataset = bias(protected_train=np.array([1.0, np.nan, 4.0]))
    assert (dataset.feature_min("target"), dataset.feature_max("target")) == (0, 1)
    assert (dataset.feature_min("protected"), dataset.feature_max("protected")) == (0.0, 4.0)
    with pytest.raises(ValueError):
        dataset.feature_min("nope")
    with pytest.raises(ValueError):
        one_column(np.empty(0)).feature_max("v")


def test_combined_std(simple):
    first = one_column(np.array([1.0, 2.0]), target=[0.0, 1.0])
    second = one_column(np.array([3.0, 4.0]), target=[5.0, 9.0], target_name="other")
    assert first.feature_combined_std(second, "v") == pytest.approx(np.sqrt(1.25))
    assert first.feature_combined_std(second, "target") == pytest.approx(np.std([0.0, 1.0, 5.0, 9.0]))
    assert np.isnan(one_column(np.array([1.0, np.nan])).feature_combined_std(first, "v"))

    class OtherBackend:
        data_backend = "elsewhere"

    with pytest.raises(ValueError, match="Incompatible dataset backends"):
        first.feature_combined_std(OtherBackend(), "nope")


def test_compare_feature(simple, bias):
    dataset = simple()
    assert dataset.compare_feature(simple(), "a") and dataset.compare_feature(dataset, "target")
    assert not dataset.compare_feature(simple(x_valid=None, y_valid=None), "nope")
    moved = simple(x_train=np.vstack([dataset._x_train, dataset._x_valid]), y_train=dataset.target, x_valid=None,
                   y_valid=None)
    assert dataset.compare_feature(moved, "b") and dataset.compare_feature(moved, "target")
    with_nan = one_column(np.array([1.0, np.nan]))
    assert with_nan.compare_feature(with_nan, "v") is False
    assert bias().compare_feature(bias(), "protected") is True
    assert not bias().compare_feature(bias(protected_test=np.array([0, 1])), "protected")
    with pytest.raises(ValueError):
        dataset.compare_feature(simple(feature_names=["a", "b", "z"], id_features=["z"]), "k")


@pytest.mark.parametrize("build", ["simple", "bias"])
def test_the_pair_scan_compares_the_split_orders_once_per_pair(build, monkeypatch, copying_on_write):
    from kavo.biasparams import BiasParams
    from kavo.datasets import columns
    from kavo.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
    from kavo.kavo_dataissues import get_abstractdataset_issues

    rng = np.random.default_rng(3)
    table = pd.DataFrame({"f": rng.normal(size=200), "n": rng.integers(0, 9, size=200),
                          "t": rng.choice(["x", "y", "z"], size=200).astype(object),
                          "grp": rng.integers(0, 2, size=200), "target": rng.integers(0, 2, size=200)})
    changed = table.assign(f=table["f"] + 1.0)
    if build == "simple":
        pair = [SimpleDatasetBuilder.dataset(frame, label="target") for frame in (table, changed)]
    else:
        pair = [BiasDatasetBuilder.dataset(frame, label="target", bias_params=BiasParams("grp", 1, 0, 1, 0))
                for frame in (table, changed)]
    assert pair[0]._columns.order is not pair[1]._columns.order  # two builds, two equal orders
    compared = []
    monkeypatch.setattr(columns, "orders_equal", lambda first, second: compared.append(1) or
                        bool(np.array_equal(first, second)))
    for _ in range(3):
        issues = get_abstractdataset_issues(pair[0], pair[1])
    identical = {issue.feature for issue in issues if issue.name == "Identical values"}
    assert {"n", "t"} <= identical and "f" not in identical
    assert len(compared) == 1


def test_conditionals_from_counter():
    result = calculate_conditionals_from_counter(Counter({1: 7, 0: 1}), Counter({"b": 1, "a": 3}),
                                                 [0, 1, 1, 0], ["a", "a", "b", "a"])
    np.testing.assert_allclose(result, [[2 / 3, 0], [1 / 3, 1]])
    with np.errstate(all="ignore"):
        absent = calculate_conditionals_from_counter({0: 1}, {"a": 1, "z": 0}, [0], ["a"])
    assert absent[0, 0] == 1 and np.isnan(absent[0, 1])
    assert calculate_conditionals_from_counter({}, {}, [], []).shape == (0, 0)
    with pytest.raises(ValueError):
        calculate_conditionals_from_counter({0: 1}, {"a": 1}, [1], ["a"])


def reference_conditionals(base_target, base_feature, comparison_target, comparison_feature, categorical, bins=10):
    """Shared classes by pandas: quantile bins of the non-missing values, missing values last."""
    def classes(base, comparison):
        combined = pd.Series(np.concatenate((base, comparison)))
        if not categorical:
            cut = np.quantile(combined.dropna(), np.arange(bins) / bins)
            combined = pd.Series(np.where(combined.isna(), np.nan, np.digitize(combined, cut)))
        order = sorted(combined.dropna().unique()) + ([None] if combined.isna().any() else [])
        position = combined.map({value: i for i, value in enumerate(order)}).fillna(len(order) - 1).astype(int)
        return position[: len(base)].to_numpy(), position[len(base):].to_numpy(), len(order)

    target_b, target_c, target_k = classes(base_target, comparison_target)
    feature_b, feature_c, feature_k = classes(base_feature, comparison_feature)

    def matrix(target, feature):
        counts = pd.crosstab(pd.Categorical(target, range(target_k)), pd.Categorical(feature, range(feature_k)),
                             dropna=False).to_numpy().astype(float)
        with np.errstate(all="ignore"):
            return counts / counts.sum(axis=0)

    return matrix(target_b, feature_b), matrix(target_c, feature_c)


@pytest.mark.parametrize("categorical", [True, False])
def test_conditional_probs_match_a_pandas_reference(categorical):
    rng = np.random.default_rng(3)
    features = [rng.integers(0, 6, size=n).astype(float) for n in (500, 300)]
    features[0][::17] = np.nan
    targets = [rng.integers(0, 3, size=500), rng.integers(0, 2, size=300)]
    kind = "categorical" if categorical else "continuous"
    base = one_column(features[0], kind=kind, target=targets[0])
    comparison = one_column(features[1] * 1.5, kind=kind, target=targets[1])
    result = calculate_conditional_probs(base, comparison)
    expected = reference_conditionals(targets[0], features[0], targets[1], features[1] * 1.5, categorical)
    assert list(result) == ["v"]
    for got, want in zip(result["v"], expected):
        np.testing.assert_allclose(got, want, equal_nan=True)


def test_conditional_probs_share_bins_between_datasets():
    base = one_column(np.arange(1.0, 51.0), target=np.arange(50) % 2)
    comparison = one_column(np.arange(51.0, 101.0), target=np.arange(50) % 2)
    base_matrix, comparison_matrix = calculate_conditional_probs(base, comparison)["v"]
    assert base_matrix.shape == comparison_matrix.shape == (2, 10)
    assert np.isnan(base_matrix[:, 5:]).all() and np.isnan(comparison_matrix[:, :5]).all()
    with pytest.raises(ValueError):
        calculate_conditional_probs(base, SimplePandasDataset(feature_names=["w"], continuous_features=["w"]))


def test_pd_encoder():
    text = json.dumps([pd.Timestamp("2021-03-04"), pd.NaT, 1, float("nan")], cls=PdEncoder)
    assert text == '["2021-03-04 00:00:00", "NaT", 1, NaN]'
    with pytest.raises(TypeError):
        json.dumps([np.datetime64("NaT")], cls=PdEncoder)


def test_categories_of_mixed_types_are_refused_naming_the_column():
    dataset = one_column(np.array(["a", 1, "b", 2], dtype=object), kind="categorical")
    with pytest.raises(TypeError, match="^The categories of 'v' cannot be put in order: the column mixes int and str "
                                        r"values\. Convert it to one type first"):
        dataset.get_feature_categories("v")
    assert one_column(np.array(["a", "1", None], dtype=object), kind="categorical").get_feature_categories("v") == (
        "1", "a", None)
