import numpy as np
import pandas as pd
import pytest

from kavo.datasets.builders import SimpleDatasetBuilder
from kavo.datasets.pandas import SimplePandasDataset


@pytest.fixture
def orders():
    """start/end columns, id features customer and visit; 3 training and 2 validation rows."""
    x_train = np.array([[5.0, 3.0, 17.0, 3.0], [1.0, 1.0, 18.0, 1.0], [np.nan, 0.0, 19.0, 2.0]])
    x_valid = np.array([[4.0, 2.0, 20.0, 5.0], [0.0, 9.0, 21.0, 6.0]])
    return SimplePandasDataset(
        x_train=x_train, y_train=np.array([9.0, 0.0, 0.0]), x_valid=x_valid, y_valid=np.array([0.0, 0.0]),
        feature_names=["start", "end", "customer", "visit"], continuous_features=["start", "end"],
        id_features=["customer", "visit"],
    )


def pairs(iterator):
    return [(label, row.to_dict()) for label, row in iterator]


@pytest.mark.parametrize(
    "ids, expected_ids",
    [(None, ["customer=17.0|visit=3.0", "customer=20.0|visit=5.0"]), ((), [0, 3]),
     (("visit", "visit"), ["visit=3.0|visit=3.0", "visit=5.0|visit=5.0"])],
)
def test_ordering_violations(orders, ids, expected_ids):
    found = pairs(orders.check_column_ordering_violations(gt_feature="end", lt_feature="start", ids=ids))
    assert [label for label, _ in found] == [0, 3]
    assert [row["order_violation_id"] for _, row in found] == expected_ids
    assert list(found[0][1]) == ["order_violation_id", "start", "end"] and found[1][1]["start"] == 4.0


def test_ordering_with_the_target_and_the_same_column(orders):
    found = pairs(orders.check_column_ordering_violations(gt_feature="start", lt_feature="target", ids=()))
    assert [label for label, _ in found] == [0]
    assert pairs(orders.check_column_ordering_violations("start", "start")) == []


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(gt_feature="nope", lt_feature="bad"), "Feature or target nope does not exist."),
        (dict(gt_feature="end", lt_feature="bad"), "Feature or target bad does not exist."),
        (dict(gt_feature="end", lt_feature="start", ids=("customer", "start")), "start is not a valid id feature."),
        (dict(gt_feature="end", lt_feature="start", ids=("target",)), "target is not a valid id feature."),
    ],
)
def test_ordering_refusals(orders, arguments, message):
    with pytest.raises(ValueError) as error:
        orders.check_column_ordering_violations(**arguments)
    assert str(error.value) == message


def test_bias_ordering_accepts_the_protected_column_and_writes_named_ids(bias):
    dataset = bias(col={"features_col": ["a", "b"], "cat_col": ["a"], "cont_col": []}, id_features=["b"])
    found = pairs(dataset.check_column_ordering_violations(gt_feature="protected", lt_feature="a"))
    assert [label for label, _ in found] == [1, 2, 3, 4, 5]
    assert found[0][1] == {"order_violation_id": "b=20.0", "a": 2.0, "protected": 0.0}


def duplicates_table():
    x = np.array([[1.0, 2.0, 7.0], [1.0, 2.0, 8.0], [3.0, 4.0, 9.0], [1.0, 2.0, 10.0], [1.0, np.nan, 11.0],
                  [3.0, 5.0, 12.0]])
    return SimplePandasDataset(x_train=x[:4], y_train=np.array([0, 1, 0, 1]), x_test=x[4:], y_test=np.array([0, 1]),
                               feature_names=["p", "q", "i"], categorical_features=["p", "q"], id_features=["i"])


@pytest.mark.parametrize(
    "subset, ids, labels, record_ids",
    [
        (("p", "q"), (), [0, 1, 3], [0, 1, 3]),
        (("q", "p", "q"), None, [0, 1, 3], ["i=7.0", "i=8.0", "i=10.0"]),
        (("p",), (), [0, 1, 2, 3, 4, 5], [0, 1, 2, 3, 4, 5]),
        (("p", "target"), (), [0, 1, 3, 4], [0, 1, 3, 4]),
        (None, None, [], []),
    ],
)
def test_duplicate_rows(subset, ids, labels, record_ids):
    found = pairs(duplicates_table().check_duplicate_row_violations(duplicate_features_subset=subset, ids=ids))
    assert [label for label, _ in found] == labels
    assert [row["duplicate_record_id"] for _, row in found] == record_ids
    if found:
        assert list(found[0][1]) == ["p", "q", "i", "target", "duplicate_record_id"]


def test_duplicates_of_text_columns_and_refusals():
    x = np.array([["a", 1], ["b", 2], ["a", 1], [None, 1], [None, 1]], dtype=object)
    dataset = SimplePandasDataset(x_train=x, y_train=np.zeros(5), feature_names=["s", "n"],
                                  categorical_features=["s", "n"])
    assert [label for label, _ in dataset.check_duplicate_row_violations()] == [0, 2]
    with pytest.raises(ValueError, match="n is not a valid id feature."):
        dataset.check_duplicate_row_violations(ids=("n",))
    with pytest.raises(KeyError):
        dataset.check_duplicate_row_violations(duplicate_features_subset=("nope",))


def test_duplicates_keep_large_integer_ids_exact():
    x = np.array([[2**60, 1], [2**60 + 1, 1], [2**60, 1]], dtype=np.int64)
    dataset = SimplePandasDataset(x_train=x, y_train=np.zeros(3, dtype=np.int64), feature_names=["big", "n"],
                                  categorical_features=["n"], id_features=["big"])
    found = pairs(dataset.check_duplicate_row_violations())
    assert [row["duplicate_record_id"] for _, row in found] == ["big=1152921504606846976"] * 2


@pytest.mark.parametrize(
    "id_feature, primary_ids, labels, record_ids",
    [
        ("a", None, [1, 3], ["b=20.0", "b=nan"]),
        ("a", [], [1, 3], [1, 3]),
        ("b", ["a", "c"], [3], ["a=nan|c=4.0"]),
        ("c", None, [], []),
    ],
)
def test_missing_ids(id_feature, primary_ids, labels, record_ids):
    x = np.array([[1.0, 10.0, 1.0], [np.nan, 20.0, 2.0], [3.0, 30.0, 3.0], [np.nan, np.nan, 4.0]])
    dataset = SimplePandasDataset(x_train=x[:2], y_train=np.zeros(2), x_valid=x[2:], y_valid=np.zeros(2),
                                  feature_names=["a", "b", "c"], continuous_features=["c"], id_features=["a", "b"])
    found = pairs(dataset.check_missing_ids(id_feature, primary_ids=primary_ids))
    assert [label for label, _ in found] == labels
    assert [row["missing_record_id"] for _, row in found] == record_ids
    if found:
        assert list(found[0][1]) == ["a", "b", "c", "missing_record_id"]


def test_missing_ids_of_text_columns_and_unknown_names():
    x = np.array([["u1", pd.NaT], [None, pd.Timestamp("2021-01-01")], ["", None]], dtype=object)
    dataset = SimplePandasDataset(x_train=x, y_train=np.zeros(3), feature_names=["user", "seen"],
                                  id_features=["user"], date_features=["seen"])
    assert [label for label, _ in dataset.check_missing_ids("user")] == [1]
    assert [label for label, _ in dataset.check_missing_ids("seen", primary_ids=["user"])] == [0, 2]
    with pytest.raises(KeyError):
        dataset.check_missing_ids("target")
    with pytest.raises(KeyError):
        dataset.check_missing_ids("user", primary_ids=["nope"])


def test_checks_report_values_as_stored():
    x = np.array([["u1", pd.NaT, 1], [None, pd.Timestamp("2021-01-01"), 2], ["", None, 3], [None, None, 1],
                  [np.nan, pd.NaT, 5]], dtype=object)
    dataset = SimplePandasDataset(x_train=x, y_train=np.zeros(5), feature_names=["user", "seen", "n"],
                                  id_features=["user"], date_features=["seen"], continuous_features=["n"])

    def cells(found):
        return [(row["user"], row["seen"]) for _, row in found]

    missing_users = pairs(dataset.check_missing_ids("user", primary_ids=["seen"]))
    assert [label for label, _ in missing_users] == [1, 3, 4]
    # is-comparisons: None must not come back as NaN, nor NaT as None.
    assert [type(user) for user, _ in cells(missing_users)] == [type(None), type(None), float]
    assert cells(missing_users)[1][1] is None and cells(missing_users)[2][1] is pd.NaT
    assert [row["missing_record_id"] for _, row in missing_users] == [
        "seen=2021-01-01 00:00:00", "seen=None", "seen=NaT"]
    duplicates = pairs(dataset.check_duplicate_row_violations(duplicate_features_subset=["n"], ids=["user"]))
    assert cells(duplicates) == [("u1", pd.NaT), (None, None)] and cells(duplicates)[1][1] is None


def test_findings_count_all_rows_and_build_only_the_slice_asked_for(orders):
    checks = [
        (orders.find_column_ordering_violations, orders.check_column_ordering_violations, ("end", "start")),
        (duplicates_table().find_duplicate_row_violations, duplicates_table().check_duplicate_row_violations,
         (("p",), ())),
        (orders.find_missing_ids, orders.check_missing_ids, ("start", [])),
    ]
    for find, check, arguments in checks:
        findings = find(*arguments)
        every = pairs(check(*arguments))
        assert len(findings) == len(every) and list(findings.positions) == [label for label, _ in every]
        assert pairs(findings.rows(1, 3)) == every[1:3]
        assert findings.table(len(findings)).empty and list(findings.table().columns) == list(every[0][1])


@pytest.mark.parametrize("subset", [None, ["t"], ["t", "m"], ["f", "n", "m"], ["m", "target"]])
def test_duplicates_of_a_table_kept_in_another_order_match_pandas(subset, copying_on_write):
    rng = np.random.default_rng(3)
    rows = 3000
    table = pd.DataFrame({"f": rng.integers(0, 4, rows).astype(float), "n": rng.integers(0, 3, rows),
                          "m": rng.integers(0, 1000, rows),
                          "t": np.array(["a", "b", None, "c"], dtype=object)[rng.integers(0, 4, rows)],
                          "target": rng.integers(0, 2, rows)})
    table.loc[rng.random(rows) < 0.05, "f"] = np.nan
    dataset = SimpleDatasetBuilder.dataset(table, label="target", train_valid_test_splits=(0.8, 0.2, 0.0))
    assert dataset.storage.order is not None  # the numbers are the table's, the rows are the splits'
    keys = dataset.to_dataframe()[subset or ["f", "n", "m", "t"]]
    expected = keys.duplicated(keep=False) & keys.notna().all(axis=1)
    assert 0 < expected.sum() < len(keys)
    found = dataset.find_duplicate_row_violations(subset)
    np.testing.assert_array_equal(found.positions, np.flatnonzero(expected.to_numpy()))
