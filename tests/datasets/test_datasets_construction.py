import hashlib
import json
import re

import numpy as np
import pandas as pd
import pytest

from kavo.datasets.pandas import SimplePandasDataset
from kavo.datasets.utils import PdEncoder


def reference_checksums(arrays):
    digests, overall = {}, hashlib.md5()
    for key, array in arrays:
        if array is None:
            continue
        text = json.dumps(array.tolist(), cls=PdEncoder).encode("utf-8")
        digests[key] = hashlib.md5(text).hexdigest()
        overall.update(text)
    return digests, overall.hexdigest()


@pytest.mark.parametrize(
    "overrides, message",
    [
        (dict(feature_names=None), "No feature names specified."),
        (dict(categorical_features=["zz"]), 'Categorical feature "zz" not present in features.'),
        (dict(continuous_features=["zz"], date_features=["yy"]), 'Continuous feature "zz" not present in features.'),
        (dict(date_features=["yy"]), 'Date feature "yy" not present in features.'),
        (dict(id_features=["yy"]), 'ID feature" yy" not present in features.'),
        (dict(continuous_features=["a", "b"]), "Features ['a'] are both categorical and continuous."),
        (dict(continuous_features=[], id_features=[]), "Category of features {'b', 'k'} not specified."),
        (dict(x_train=np.zeros((3, 4)), y_train=np.zeros(3)), "Expecting 4 feature names but you provided 3."),
        (dict(x_valid=np.zeros((2, 4))), "Expecting 3 features in validation data but you provided 4."),
        (dict(x_test=np.zeros((2, 2)), y_test=np.zeros(2)), "Expecting 3 features in test data but you provided 2."),
        (dict(y_train=np.array([0, 1])), "Expecting 3 target values in training data but you provided 2."),
        (dict(x_valid=None), "Expecting 0 target values in validation data but you provided 2."),
    ],
)
def test_constructor_refusals(simple, overrides, message):
    with pytest.raises(ValueError) as error:
        simple(**overrides)
    if "{" in message:  # set order is not fixed
        assert re.fullmatch(r"Category of features \{'[bk]', '[bk]'\} not specified\.", str(error.value))
    else:
        assert str(error.value) == message


def test_caller_arrays_become_read_only_even_when_construction_fails(simple):
    x_train, y_train = np.zeros((3, 3)), np.zeros(3)
    with pytest.raises(ValueError):
        simple(x_train=x_train, y_train=y_train, id_features=[])
    with pytest.raises(ValueError):
        x_train[0, 0] = 1.0
    dataset = simple()
    with pytest.raises(ValueError):
        dataset.target_training[0] = 5
    dataset.all_features[0, 0] = 7.0  # the stacked copies stay writeable


@pytest.mark.parametrize(
    "x_train, y_train",
    [
        (np.array([[2**60, 1, 3]], dtype=np.int64), np.array([2**60 + 1], dtype=np.int64)),
        (np.array([[True, False, True]]), np.array([True])),
    ],
)
def test_missing_splits_take_the_element_type_of_given_ones(simple, x_train, y_train):
    dataset = simple(x_train=x_train, y_train=y_train, x_valid=None, y_valid=None)
    assert dataset.all_features.dtype == x_train.dtype and dataset.target.dtype == y_train.dtype
    np.testing.assert_array_equal(dataset.all_features, x_train)
    assert dataset.features_validation.shape == (0, 2) and dataset.number_of_validation_samples == 0


def test_dataset_keeps_its_own_name_lists(simple):
    names, ids = ["a", "b", "k"], ["k"]
    dataset = simple(feature_names=names, id_features=ids)
    names[0], ids[0] = "changed", "changed"
    assert dataset.all_feature_names == ("a", "b", "k") and dataset.id_feature_names == ("k",)


def test_defaults_identity_and_sizes(simple):
    dataset = simple(x_valid=None, y_valid=None, name=None)
    other = simple(x_valid=None, y_valid=None)
    assert dataset.target_name == "target" and dataset.name is None and dataset.history == []
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", dataset.id)
    assert dataset.id != other.id and dataset.checksum == other.checksum
    assert (dataset.number_of_samples, dataset.number_of_training_samples, dataset.number_of_testing_samples) == (3, 3, 0)
    assert (dataset.number_of_features, dataset.number_of_id_features, dataset.number_of_date_features) == (3, 1, 0)
    assert simple(target_name="").target_name == ""
    with pytest.raises(AttributeError):
        dataset.id = "x"


def test_feature_names_only_builds_an_empty_dataset():
    dataset = SimplePandasDataset(feature_names=["a"], continuous_features=["a"])
    assert dataset.all_features.shape == (0, 1) and dataset.target.shape == (0,)
    assert dataset.number_of_samples == 0


@pytest.mark.parametrize(
    "x_train, y_train",
    [
        (np.array([[1.5, 2.0], [3.0, np.nan]]), np.array([0, 1])),
        (np.array([[1e16, -0.0], [1e-7, np.inf]]), np.array([0.0, 1.0])),
        (np.arange(4, dtype=np.int32).reshape(2, 2), np.array([True, False])),
        (np.random.default_rng(5).normal(size=(70000, 2)), np.arange(70000)),  # written in several blocks
        (np.array([["é", 'q"'], [None, 1]], dtype=object), np.array(["x", "y"], dtype=object)),
        (np.array([[pd.Timestamp("2021-03-04"), pd.NaT], [pd.Timestamp("2021-03-04 01:02:03.5", tz="UTC"), 1]],
                  dtype=object), np.array([0, 1])),
    ],
)
def test_simple_checksums_follow_the_json_text_of_each_split(x_train, y_train):
    dataset = SimplePandasDataset(x_train=x_train, y_train=y_train, feature_names=["p", "q"],
                                  categorical_features=["p", "q"])
    digests, overall = reference_checksums(
        [("x_train", x_train), ("y_train", y_train), ("x_valid", dataset._x_valid), ("y_valid", dataset._y_valid),
         ("x_test", dataset._x_test), ("y_test", dataset._y_test)]
    )
    assert dataset.checksum == digests and list(dataset.checksum) == list(digests)
    assert dataset.overall_checksum == overall and dataset.get_dataset_checksum() is dataset.checksum


@pytest.mark.parametrize("pending_bytes", [0, 1 << 25])  # each piece digested before the next is written, or not
def test_large_splits_digest_alike_on_the_threaded_path(simple, monkeypatch, pending_bytes):
    from kavo.datasets import checksum

    expected = simple()
    monkeypatch.setattr(checksum, "_THREADED_BYTES", 0)
    monkeypatch.setattr(checksum, "_PENDING_BYTES", pending_bytes)
    threaded = simple()
    assert threaded.checksum == expected.checksum and threaded.overall_checksum == expected.overall_checksum


def test_integer_and_float_targets_digest_differently(simple):
    assert simple(y_train=np.array([0, 1, 0])).checksum["y_train"] != simple(y_train=np.array([0.0, 1.0, 0.0])).checksum["y_train"]


def test_unserialisable_values_fail_construction():
    with pytest.raises(TypeError):
        SimplePandasDataset(x_train=np.array([[{1}]], dtype=object), y_train=np.array([0]), feature_names=["a"],
                            categorical_features=["a"])


def test_bytes_values_are_refused_with_what_to_do():
    from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

    table = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0] * 5, "code": [b"x", b"y", b"x", b"z"] * 5, "t": [0, 1] * 10})
    with pytest.raises(TypeError, match=r"bytes values such as b'[xyz]': decode them to text first"):
        SimpleDatasetBuilder.dataset(table, label="t")


def test_a_missing_arrow_timestamp_is_digested_as_nan():
    from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

    # Arrow gives a missing timestamp to the object matrix as pd.NA, written as NaN like a missing number
    days = pd.Series(pd.to_datetime(["2024-01-01", None, "2024-01-03", "2024-01-04"] * 5))
    table = pd.DataFrame({"when": days.astype("timestamp[us][pyarrow]"), "a": np.arange(20.0), "t": [0, 1] * 10})
    as_objects = table.assign(when=pd.Series([np.nan if pd.isna(day) else day for day in days], dtype=object))
    built, expected = (SimpleDatasetBuilder.dataset(each, label="t", date_col=["when"]) for each in (table, as_objects))
    assert built.checksum == expected.checksum


# more rows in the training split than the checksum writes at once
DAYS = pd.Series(pd.to_datetime(["2024-01-01 00:00", None, "2024-02-29 13:45:07.250", "2023-12-31 00:00"] * 5000,
                                format="ISO8601"))


def arrow_dates():
    pyarrow = pytest.importorskip("pyarrow")
    return pd.Series(pyarrow.array(DAYS.dt.date.where(DAYS.notna(), None), pyarrow.date32()),
                     dtype=pd.ArrowDtype(pyarrow.date32()))


# date columns, each with a missing cell, and the datetimes the build converted them to before
@pytest.mark.parametrize("dates, converted", [
    (lambda: DAYS, None),
    (lambda: DAYS.astype("datetime64[s]"), None),
    (lambda: DAYS.dt.tz_localize("America/New_York"), None),
    pytest.param(lambda: DAYS.astype("timestamp[ns][pyarrow]"), None, marks=pytest.mark.skipif(
        int(pd.__version__.split(".")[0]) < 3,
        reason="under pandas 2 the build writes these as their integers, as it always has")),
    (lambda: DAYS.dt.tz_localize("UTC").astype("timestamp[us, tz=UTC][pyarrow]"), None),
    (arrow_dates, lambda dates: pd.to_datetime(dates.astype(object))),
    (lambda: pd.Series([None if pd.isna(day) else day.date() for day in DAYS], dtype=object), pd.to_datetime),
])
@pytest.mark.parametrize("category", [False, True])  # a category column keeps the rows in one object matrix
@pytest.mark.parametrize("parts", [False, True])  # the table cut by ratio, or given as three parts
def test_a_date_column_is_digested_as_its_table_rows_with_each_date_written_once(monkeypatch, dates, converted,
                                                                                  category, parts):
    from kavo.datasets import checksum
    from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

    rows = len(DAYS)
    table = pd.DataFrame({"row": np.arange(rows), "a": np.linspace(0.0, 1.0, rows), "when": dates(),
                          "t": np.arange(rows) % 2})
    if category:
        table.insert(1, "grade", pd.Categorical(np.array(["x", "y", "z"])[np.arange(rows) % 3]))
    written = []
    monkeypatch.setattr(checksum, "_dumps", lambda value: written.append(value) or PdEncoder().encode(value))
    if parts:
        dataset = SimpleDatasetBuilder.datasets(table.iloc[:12000], None, table.iloc[12000:16000], None,
                                                table.iloc[16000:], None, label="t", date_col=["when"])
    else:
        dataset = SimpleDatasetBuilder.dataset(table, label="t", date_col=["when"])
    # the rows of each split, as pandas' matrix of the table holds them
    features = table.drop(columns="t")
    matrix = features.assign(when=converted(features["when"])).to_numpy() if converted else features.to_numpy()
    arrays = []
    for x, y, rows_of_split in [("x_train", "y_train", dataset.features_training),
                                ("x_valid", "y_valid", dataset.features_validation),
                                ("x_test", "y_test", dataset.features_testing)]:
        at = rows_of_split[:, 0].astype(np.int64)
        arrays += [(x, matrix[at]), (y, table["t"].to_numpy()[at])]
    digests, overall = reference_checksums(arrays)
    assert dataset.checksum == digests and dataset.overall_checksum == overall
    # three dates and the missing cell, once in all splits or once in each split's matrix
    assert len(written) <= (3 if category else 1) * 4


def test_simple_history_is_the_given_list(simple):
    history = [("i", "n", {})]
    assert simple(history=history).history is history


@pytest.mark.parametrize(
    "overrides, error, message",
    [
        (dict(col=None, x_train=None), ValueError, "col must not be None"),
        (dict(x_train=None), ValueError, "x_train must not be None"),
        (dict(y_train=None), ValueError, "y_train must not be None"),
        (dict(col={"features_col": ["a", "b"], "cat_col": ["a"]}), KeyError, "'cont_col'"),
        (dict(protected_valid=np.array([0, 1])), ValueError,
         "Expecting 1 protected values in validation data but you provided 2."),
    ],
)
def test_bias_constructor_refusals(bias, overrides, error, message):
    with pytest.raises(error) as raised:
        bias(**overrides)
    assert str(raised.value) == message


def test_bias_checksums_history_and_protected_arrays(bias):
    protected_train = np.array([1, 0, 1])
    history = [("parent", "p", {})]
    dataset = bias(protected_train=protected_train, protected_valid=None, protected_test=None, history=history,
                   name="b")
    assert list(dataset.checksum) == ["x_train", "y_train", "protected_train", "x_valid", "y_valid", "x_test", "y_test"]
    digests, overall = reference_checksums(
        [("x_train", dataset._x_train), ("y_train", dataset._y_train), ("protected_train", protected_train),
         ("x_valid", dataset._x_valid), ("y_valid", dataset._y_valid), ("x_test", dataset._x_test),
         ("y_test", dataset._y_test)]
    )
    assert dataset.checksum == digests and dataset.overall_checksum == overall
    assert len(history) == 1 and dataset.history[0] is history[0]
    assert dataset.history[1] == (dataset.id, "b", dataset.checksum) and dataset.history[1][2] is dataset.checksum
    with pytest.raises(ValueError):
        protected_train[0] = 5
    assert bias().protected_name == "protected" and bias(protected_name="").protected_name == ""


def test_bias_protected_reads_are_fresh_copies(bias):
    dataset = bias()
    copy = dataset.protected_validation
    copy[0] = 9
    assert dataset.protected_validation[0] == 0 and dataset.protected_validation is not dataset.protected_validation
    np.testing.assert_array_equal(dataset.protected, [1, 0, 1, 0, 1, 1])
