import numpy as np
import pytest

from kavo.kavo_dataissues import DataIssue, get_abstractdataset_issues


def issue(name, feature, value):
    return DataIssue(name=name, feature=feature, value=value, segment="all")


@pytest.fixture
def pair(make_dataset):
    """A base and a comparison dataset that differ in every way the detection looks at."""
    base = make_dataset(
        {"k": [1, 2, 3], "c": ["a", "b", "c"], "x": [0.0, 1.0, 2.0], "same": [5.0, 6.0, 7.0], "gone": [1, 1, 1]},
        target=[0, 1, 1], cat=["c"], cont=["x", "same", "gone"], ids=["k"],
    )
    comparison = make_dataset(
        {"k": [1, 2, 3], "c": ["b", "d", "b"], "x": [-1.0, 1.0, 3.0], "same": [5.0, 6.0, 7.0], "new": [0, 0, 0]},
        target=[0, 2, 1], cat=["c"], cont=["x", "same", "new"], ids=["k"],
    )
    return base, comparison


def test_every_kind_in_the_specified_order(pair):
    assert get_abstractdataset_issues(*pair) == [
        issue("Missing feature", None, "gone"),
        issue("Unrecognized feature", None, "new"),
        issue("Identical values", "k", ""),
        issue("Missing Value", "c", "a"),
        issue("Missing Value", "c", "c"),
        issue("Unrecognized Value", "c", "d"),
        issue("Min value below base", "x", -1.0),
        issue("Max value above base", "x", 3.0),
        issue("Identical values", "same", ""),
        issue("Unrecognized Value", "target", 2),
    ]


@pytest.mark.parametrize(
    "options, dropped",
    [
        (dict(search_for_missing_features=False, search_for_unknown_features=False), {0, 1}),
        (dict(identical_feature_filter=[]), {2, 8}),
        (dict(range_feature_filter=["same", "nope"]), {6, 7}),
        (dict(missing_category_feature_filter=["x"], unknown_category_feature_filter=["c"]), {3, 4, 9}),
    ],
)
def test_switches_and_filters(pair, options, dropped):
    every = get_abstractdataset_issues(*pair)
    kept = [found for position, found in enumerate(every) if position not in dropped]
    assert get_abstractdataset_issues(*pair, **options) == kept


def test_equal_datasets_give_only_identical_values_with_the_target_last(make_dataset):
    columns = {"k": [1, 2], "d": ["2021-01-01", "2021-01-02"], "c": ["a", "b"], "x": [1.0, 2.0]}
    kinds = dict(cat=["c"], cont=["x"], ids=["k"], dates=["d"])
    found = get_abstractdataset_issues(make_dataset(columns, [0, 1], **kinds), make_dataset(columns, [0, 1], **kinds))
    assert found == [issue("Identical values", name, "") for name in ("k", "d", "c", "x", "target")]


def test_targets_of_other_names_and_kinds(make_dataset):
    base = make_dataset({"x": [0.0, 1.0], "c": [1.0, 2.0]}, [0.0, 1.0], cont=["x"], cat=["c"],
                        target_categorical=False)
    renamed = make_dataset({"x": [0.0, 1.0], "c": [1.0, 2.0]}, [5.0, 9.0], cont=["x"], cat=["c"], target_name="label")
    assert get_abstractdataset_issues(base, renamed, identical_feature_filter=[]) == [
        issue("Missing feature", None, "target"), issue("Unrecognized feature", None, "label"),
    ]
    # a continuous target never gets range checks; a feature of two kinds gets neither kind's checks
    retyped = make_dataset({"x": [0.0, 9.0], "c": [7.0, 8.0]}, [-5.0, 9.0], cat=["x"], cont=["c"],
                           target_categorical=False)
    assert get_abstractdataset_issues(base, retyped) == []


def test_missing_extremes_give_no_range_issue(make_dataset):
    empty = make_dataset({"x": [np.nan, np.nan]}, [0, 1], cont=["x"])
    wide = make_dataset({"x": [-9.0, 9.0]}, [0, 1], cont=["x"])
    assert get_abstractdataset_issues(empty, wide, identical_feature_filter=[]) == []
    assert get_abstractdataset_issues(wide, empty, identical_feature_filter=[]) == []
