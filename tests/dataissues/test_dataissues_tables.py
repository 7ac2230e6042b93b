import inspect

import numpy as np
import pandas as pd
import pytest

from kavo.kavo_dataissues import DataIssue, get_data_issues
from kavo.kavo_dataissues import utils
from kavo import utils as kavo_utils


def issue(name, feature, value):
    return DataIssue(name=name, feature=feature, value=value, segment="all")


def test_category_rules_list_each_value_once_in_order():
    base, comparison = pd.DataFrame({"c": ["a", "b", "c", "a"]}), pd.DataFrame({"c": ["b", "d"]})
    assert utils.categorical_feature_missing(base, comparison, "c") == ["a", "c"]
    assert utils.categorical_feature_unrecognized(base, comparison, "c") == ["d"]
    shuffled = pd.DataFrame({"c": ["c", "a", "b", "b"]})
    assert utils.categorical_feature_missing(base, shuffled, "c") == []
    assert utils.categorical_feature_unrecognized(base, shuffled, "c") == []
    assert utils.categorical_feature_missing(pd.DataFrame({"c": [1, 2]}), pd.DataFrame({"c": [1.0]}), "c") == [2]
    with pytest.raises(KeyError):
        utils.categorical_feature_missing(base, pd.DataFrame({"d": [1]}), "c")


@pytest.mark.parametrize(
    "base, comparison, missing, unrecognized",
    [
        # numbers beside texts sort by type name, then value, instead of failing
        ([1, "b", 3, "a"], [0], [1, 3, "a", "b"], [0]),
        # missing values are one value on both sides, listed last
        (["a", None], ["a", np.nan], [], []),
        (["b", None, "a"], ["c"], ["a", "b", "<missing>"], ["c"]),
    ],
)
def test_category_rules_with_mixed_types_and_missing_values(base, comparison, missing, unrecognized):
    base, comparison = pd.DataFrame({"c": base}), pd.DataFrame({"c": comparison})

    def shown(values):
        return ["<missing>" if utils.is_missing(value) else value for value in values]

    assert shown(utils.categorical_feature_missing(base, comparison, "c")) == missing
    assert shown(utils.categorical_feature_unrecognized(base, comparison, "c")) == unrecognized


@pytest.mark.parametrize(
    "base, comparison, below, above",
    [
        ([0.0, 5.0], [-1.0, 6.0], -1.0, 6.0),
        ([0.0, 5.0], [0.0, 5.0], None, None),
        ([0.0, 5.0], [np.nan, np.nan], None, None),
        ([np.nan, np.nan], [-1.0, 9.0], None, None),
        ([2, 4], [3, 8], None, 8),
    ],
)
def test_range_rules(base, comparison, below, above):
    base, comparison = pd.DataFrame({"x": base}), pd.DataFrame({"x": comparison})
    assert utils.continuous_feature_below_base_min(base, comparison, "x") == below
    assert utils.continuous_feature_above_base_max(base, comparison, "x") == above


@pytest.mark.parametrize(
    "base, comparison, expected",
    [
        (pd.DataFrame({"x": [1, 2, 3]}), pd.DataFrame({"x": [1, 2, 3]}, index=[7, 8, 9]), True),
        (pd.DataFrame({"x": [1, 2, 3]}), pd.DataFrame({"x": [1, 2, 3, 4]}), False),
        (pd.DataFrame({"x": [1.0, np.nan]}), pd.DataFrame({"x": [1.0, np.nan]}), False),
        (pd.DataFrame({"x": []}), pd.DataFrame({"x": []}), True),
        (pd.DataFrame({"x": [1]}), pd.DataFrame({"y": [1]}), False),
        (pd.DataFrame({"x": pd.Categorical(["a"])}), pd.DataFrame({"x": pd.Categorical(["a"], ["a", "b"])}), True),
    ],
)
def test_identical_values(base, comparison, expected):
    assert utils.identical_values(base, comparison, "x") is expected


def test_name_rules():
    assert utils.missing_features(pd.DataFrame(columns=["c", "b", "a"]), pd.DataFrame(columns=["c"])) == ["a", "b"]
    assert utils.unknown_features(pd.DataFrame(columns=["a", "b"]), pd.DataFrame(columns=["b", "a"])) == []


def mixed_tables():
    base = pd.DataFrame({"only_base": [1.0, 2.0], "cat": ["a", "b"], "num": [0.0, 10.0], "same": [1.0, 2.0]})
    comparison = pd.DataFrame({"same": [1.0, 2.0], "num": [-5.0, 20.0], "cat": ["b", "z"], "new": [0, 0]})
    return base, comparison


def test_table_detection_order_and_kinds():
    base, comparison = mixed_tables()
    found = get_data_issues(base, comparison, categorical_features=["cat"], continuous_features=["num", "same"])
    assert found == [
        issue("Missing feature", None, "only_base"),
        issue("Unrecognized feature", None, "new"),
        issue("Missing Value", "cat", "a"),
        issue("Unrecognized Value", "cat", "z"),
        issue("Min value below base", "num", -5.0),
        issue("Max value above base", "num", 20.0),
        issue("Identical values", "same", ""),
    ]


@pytest.mark.parametrize(
    "options, kept",
    [
        (dict(search_for_missing_features=False, search_for_unknown_features=False), {2, 3, 4, 5, 6}),
        (dict(range_feature_filter=[]), {0, 1, 2, 3, 6}),
        (dict(identical_feature_filter=[], missing_category_feature_filter=["num"]), {0, 1, 3, 4, 5}),
        (dict(unknown_category_feature_filter=["cat"]), {0, 1, 2, 3, 4, 5, 6}),
        # a column of the comparison table alone is a column of the tables
        (dict(range_feature_filter=["new"]), {0, 1, 2, 3, 6}),
    ],
)
def test_table_detection_switches_and_filters(options, kept):
    base, comparison = mixed_tables()
    kinds = dict(categorical_features=["cat"], continuous_features=["num", "same"])
    every = get_data_issues(base, comparison, **kinds)
    assert get_data_issues(base, comparison, **kinds, **options) == [every[k] for k in sorted(kept)]


@pytest.mark.parametrize("form", [lambda names: (name for name in names), tuple, set, np.array, pd.Index, pd.Series],
                         ids=["generator", "tuple", "set", "array", "Index", "Series"])
def test_table_detection_takes_names_of_any_iterable(form):
    base, comparison = mixed_tables()
    names = dict(categorical_features=["cat"], continuous_features=["num", "same"], range_feature_filter=["num"],
                 identical_feature_filter=["same"], missing_category_feature_filter=["cat"],
                 unknown_category_feature_filter=["cat"])
    expected = get_data_issues(base, comparison, **names)
    assert len(expected) == 7
    assert get_data_issues(base, comparison, **{name: form(value) for name, value in names.items()}) == expected


def test_table_detection_kinds_guessed_or_completed():
    base = pd.DataFrame({"num": np.arange(100, dtype=float), "text": ["a"] * 99 + ["b"]})
    comparison = pd.DataFrame({"num": np.arange(100), "text": ["c"] * 100})
    guessed = get_data_issues(base, comparison, identical_feature_filter=[])
    assert [(found.name, found.feature) for found in guessed] == [
        ("Missing Value", "text"), ("Missing Value", "text"), ("Unrecognized Value", "text"),
    ]
    numbers = pd.DataFrame({"x": [1.0, 2.0], "y": [1.0, 5.0]}), pd.DataFrame({"x": [9.0, 9.0], "y": [0.0, 1.0]})
    # one kind list given: the other kind is every other base column
    only_continuous = get_data_issues(*numbers, continuous_features=["x"])
    assert [(found.name, found.feature) for found in only_continuous] == [
        ("Max value above base", "x"), ("Missing Value", "y"), ("Unrecognized Value", "y"),
    ]
    only_categorical = get_data_issues(*numbers, categorical_features=["x"])
    assert [(found.name, found.feature, found.value) for found in only_categorical] == [
        ("Missing Value", "x", 1.0), ("Missing Value", "x", 2.0), ("Unrecognized Value", "x", 9.0),
        ("Min value below base", "y", 0.0),
    ]


def test_a_column_in_both_kind_lists_gets_both_checks_and_unnamed_columns_only_the_identical_one():
    base, comparison = pd.DataFrame({"x": [1.0, 2.0], "u": [1, 2]}), pd.DataFrame({"x": [0.0, 3.0], "u": [1, 2]})
    found = get_data_issues(base, comparison, categorical_features=["x"], continuous_features=["x"])
    assert [found_issue.name for found_issue in found] == [
        "Missing Value", "Missing Value", "Unrecognized Value", "Unrecognized Value",
        "Min value below base", "Max value above base", "Identical values",
    ]
    assert found[-1].feature == "u"


def test_guessed_kinds_keep_labels_that_are_not_text():
    rng = np.random.default_rng(0)
    base = pd.DataFrame(rng.integers(0, 3, (5000, 2)).astype(float))
    base[2] = rng.normal(0, 1, 5000)
    comparison = base.copy()
    comparison.iloc[0, 0], comparison.iloc[1, 2] = 7.0, 99.0
    found = [(found.name, found.feature, found.value) for found in get_data_issues(base, comparison)]
    assert ("Unrecognized Value", 0, 7.0) in found and ("Max value above base", 2, 99.0) in found


@pytest.mark.parametrize("base, comparison, parameter, kind", [
    (np.zeros((2, 2)), pd.DataFrame({"a": [1]}), "base_dataset", "ndarray"),
    (pd.DataFrame({"a": [1]}), [[1]], "comparison_dataset", "list"),
])
def test_only_tables_are_compared(base, comparison, parameter, kind):
    with pytest.raises(TypeError, match=f"^get_data_issues compares two pandas DataFrames; {parameter} is {kind}. "):
        get_data_issues(base, comparison)


@pytest.mark.parametrize("options, error, message", [
    (dict(categorical_features=["contrct"]), ValueError,
     "Unknown column name(s) in categorical_features: 'contrct'. Valid names: 'only_base', 'cat', 'num', 'same', "
     "'new'."),
    (dict(continuous_features=["num", "nm"]), ValueError, "Unknown column name(s) in continuous_features: 'nm'."),
    (dict(unknown_category_feature_filter=["cat", "nope"]), ValueError,
     "Unknown column name(s) in unknown_category_feature_filter: 'nope'."),
    (dict(identical_feature_filter="same"), TypeError, "identical_feature_filter must be a list of column names, not str."),
])
def test_column_lists_name_columns_of_the_tables(options, error, message):
    with pytest.raises(error) as caught:
        get_data_issues(*mixed_tables(), **options)
    assert message in str(caught.value)


def test_the_rules_module_ends_with_the_column_kind_guess():
    functions = [name for name, value in vars(utils).items()
                 if inspect.isfunction(value) and value.__module__ == utils.__name__]
    assert functions[-1] == "guess_cont_cat_col"
    table = pd.DataFrame({"region": ["n", "s"] * 50, "income": np.arange(100.0), "code": ["x"] * 100})
    guessed = utils.guess_cont_cat_col(table, table.columns)
    assert [list(names) for names in guessed] == [["region", "code"], ["income"]]
    assert all(np.array_equal(mine, theirs)
               for mine, theirs in zip(guessed, kavo_utils.guess_cont_cat_col(table, table.columns)))
