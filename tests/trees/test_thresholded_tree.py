import re

import numpy as np
import pandas as pd
import pytest

from kavo.algorithms.abstract_decision_tree import Condition, KavoBaseDecisionTree, TreeNode
from kavo.times import time_text
from tree_helpers import PATHS, MeanTree, mean_tree
from day_dates import dates_of_days


def people(rows=10):
    return pd.DataFrame({
        "sex": (["Female", "Male"] * rows)[:rows],
        "race": (["Asian", "Black", "Native", "Other", "White"] * rows)[:rows],
        "children": ([0, 1, 2] * rows)[:rows],
        "age": np.linspace(20, 60, rows),
        "hours": np.linspace(10, 50, rows),
        "zip": ["10001"] * rows,
        "grade": (["a", "b", "c", "d"] * rows)[:rows],
    })


def typed_tree(**kwargs):
    x = people()
    return MeanTree(x=x, y=pd.DataFrame({"t": np.zeros(len(x))}), categorical=["sex", "race", "children", "grade"],
                    continuous=["age", "hours"], **kwargs)


def conditions(rule):
    return [Condition(f, op, v, v) for f, op, v in rule]


@pytest.mark.parametrize("rule, simplified", [
    ([("sex", "==", "Male"), ("age", "<=", "35.50")], '`age` <= 35.5 and `sex` == "Male"'),
    ([("age", ">", "30.00"), ("hours", "<=", "40.00"), ("age", "<=", "50.00"), ("age", ">", "35.00")],
     "35.0 < `age` <= 50.0 and `hours` <= 40.0"),
    ([("race", "!=", "White")], '`race` != "White"'),
    ([("race", "!=", "White"), ("race", "!=", "Black")], 'not `race` in ["White", "Black"]'),
    ([("race", "!=", "White"), ("race", "!=", "Black"), ("race", "!=", "Other")], '`race` in ["Asian", "Native"]'),
    ([("grade", "!=", "a"), ("grade", "!=", "c")], 'not `grade` in ["a", "c"]'),  # as many left as left out
    ([("race", "!=", v) for v in ("White", "Black", "Other", "Native")], '`race` == "Asian"'),
    ([("children", "!=", "0"), ("children", "!=", "2")], "`children` == 1"),
    ([("sex", "!=", "Female"), ("sex", "!=", "Male")], "`sex` in []"),
    ([("sex", "==", "Female"), ("sex", "!=", "Male")], '`sex` == "Female"'),
    ([("zip", "==", "10001"), ("age", ">", "20.00")], "`age` > 20.0"),
    ([("age", "<=", "30.00"), ("age", ">", "40.00")], "40.0 < `age` <= 30.0"),
    ([("age", "<=", "40.00"), ("age", "<=", "35.00"), ("age", ">", "20.00"), ("age", ">", "25.00")],
     "25.0 < `age` <= 35.0"),
    ([("race", "!=", "White"), ("race", "!=", "White")], '`race` != "White"'),
    ([("age", "<=", "0.00001")], "`age` <= 1e-05"),
])
def test_simplified_rules(rule, simplified):
    assert typed_tree().simplify_conditions(conditions(rule)) == simplified


def test_encoders_quote_numeric_categories():
    tree = typed_tree(encoders={})
    assert tree.simplify_conditions(conditions([("children", "!=", "0"), ("children", "!=", "2")])) == \
        '`children` == "1"'


@pytest.mark.parametrize("value, raw, simplified", [
    ("rock and roll", '`race` == "rock and roll"', '`race` == "rock and roll"'),
    ("o'neil", "`race` == \"o'neil\"", "`race` == \"o'neil\""),
    ('say "hi"', '`race` == "say \\"hi\\""', '`race` == "say \\"hi\\""'),
])
def test_values_with_blanks_and_quotes_survive_rules_and_simplification(value, raw, simplified):
    x = pd.DataFrame({"race": [value, "zother", value, "zother"], "n": [1.0, 2.0, 3.0, 4.0]})
    for path in PATHS:
        tree = mean_tree(path, x, pd.DataFrame({"t": [1.0, 0.0, 1.0, 0.0]}), categorical=["race"],
                         continuous=[], threshold=2.0, max_depth=1)
        tree.build_decision_tree()
        assert tree.nodes[1].segment_name == raw
        assert tree.nodes[1].complexity == 1
        assert list(tree.get_all_segments(include_segments_below_min=True))[2] == simplified
    with pytest.raises(ValueError, match="not a rule"):
        tree.simplify_segment_name("`race` == elsewhere")


@pytest.mark.parametrize("categorical, continuous, expected_categorical, expected_continuous", [
    (["a"], None, ["a"], ["b", "c"]),
    (None, ["b"], ["a", "c"], ["b"]),
    ([""], ["b"], ["a", "c"], ["b"]),
    (["a"], ["b"], ["a"], ["b"]),
])
def test_feature_typing(categorical, continuous, expected_categorical, expected_continuous):
    x = pd.DataFrame({"a": ["p", "q"] * 5, "b": np.arange(10.0), "c": np.arange(10)})
    tree = MeanTree(x=x, y=x, categorical=categorical, continuous=continuous)
    assert sorted(tree.categorical) == expected_categorical and sorted(tree.continuous) == expected_continuous
    assert set(tree.cat_sets) == set(expected_categorical) & set(x.columns)
    assert tree.num_dtypes == ["b", "c"]


MIXED = pd.DataFrame({"a": np.linspace(0, 1, 12), "o": ["p", None, "q"] * 4,
                      "d": pd.date_range("2020-01-01", periods=12), "m": ["x", 1, 2.5] * 4})


@pytest.mark.parametrize("columns, settings, error, message", [
    (["a"], dict(continuous=["z"]), ValueError, r"columns x does not hold: \['z'\]"),
    (["a"], dict(categorical=["a", "z"]), ValueError, r"columns x does not hold: \['z'\]"),
    (["a", "m"], dict(categorical=["m"]), TypeError, "categorical column 'm' mixes values"),
    (["a", "m"], {}, TypeError, "categorical column 'm' mixes values"),
    (["a", "d"], dict(continuous=["a", "d"]), None, None),  # a date splits as its time
    (["a", "o"], dict(categorical=["o"]), None, None),
    (["a", "o", "d"], {}, None, None),
])
def test_unusable_columns_give_one_clear_error_on_every_path(columns, settings, error, message):
    y = pd.DataFrame({"t": [1.0, 0.0, 0.0] * 4})
    trees = []
    for path in PATHS:
        if error is not None:
            with pytest.raises(error, match=message):
                mean_tree(path, MIXED[columns], y, min_samples=2, threshold=2.0, **settings).build_decision_tree()
            continue
        tree = mean_tree(path, MIXED[columns], y, min_samples=2, threshold=2.0, **settings)
        tree.build_decision_tree()
        trees.append([(node.segment_name, node.score, node.x_int_mask.tolist()) for node in tree.nodes])
    assert all(tree == trees[0] and len(tree) > 1 for tree in trees)


def test_guessed_types_keep_non_text_labels():
    x = pd.DataFrame({0: ["u", "v"] * 1000, 1: np.arange(2000.0), 2: np.zeros(2000, dtype=int)})
    tree = MeanTree(x=x, y=pd.DataFrame({"t": np.zeros(2000)}))
    assert tree.categorical == [0, 2] and tree.continuous == [1]
    assert tree.is_categorical(0) and tree.is_continuous(1)


class Codes:
    def inverse_transform(self, codes):
        return ["code{}".format(code) for code in codes]


def test_encoders_name_categories_and_continuous_values_show_two_decimals():
    x = pd.DataFrame({"k": [0, 1, 2, 1], "v": [0.5, 1.5, 2.5, 3.5]})
    tree = MeanTree(x=x, y=x, categorical=["k"], continuous=["v"], encoders={"k": Codes(), "v": Codes()})
    assert tree.cat_sets["k"] == {"code0", "code1", "code2"}
    assert tree.get_real_name("k", 2.9) == "code2"
    assert [tree.get_real_name("v", value) for value in (0.001, -0.001, 5)] == ["0.00", "-0.00", "5.00"]
    with pytest.raises(ValueError):
        tree.get_real_name("v", np.nan)
    plain = MeanTree(x=x, y=x, categorical=["k"], continuous=["v"], encoders=None)
    assert [plain.get_real_name("k", value) for value in (3, 3.0, "text")] == ["3", "3.0", "text"]
    assert plain.get_real_name("v", np.nan) == "nan"


@pytest.mark.parametrize("maximize, first, second, better", [
    (True, None, None, False), (True, None, 0.7, False), (True, 0.2, None, True), (True, 0.5, 0.5, False),
    (True, 0.6, 0.5, True), (True, 0.4, 0.5, False), (False, 0.6, 0.5, False), (False, 0.4, 0.5, True),
    (True, float("nan"), 0.5, False), (True, 0.5, float("nan"), False), (True, float("nan"), None, True),
])
def test_better_split_score(maximize, first, second, better):
    assert bool(typed_tree(maximize=maximize).better_split_score(first, second)) == better


@pytest.mark.parametrize("settings, score, rows, depth, stops", [
    ({}, None, 10, 0, True),
    ({}, 0.1, 1, 0, True),
    ({}, 0.1, 2, 0, False),
    ({"min_samples": 0}, 0.1, 0, 0, False),
    ({"max_depth": 3}, 0.1, 10, 2, False),
    ({"max_depth": 3}, 0.1, 10, 3, True),
    ({"maximize": False}, float("inf"), 10, 0, True),
    ({"maximize": False, "find_most_granular": True}, -float("inf"), 10, 0, False),
    ({"maximize": False}, -float("inf"), 10, 0, True),
    ({}, float("nan"), 10, 0, True),
    ({}, 0.5, 10, 0, False),
    ({}, 0.8, 10, 0, True),
    ({"find_most_granular": True}, 0.8, 10, 0, False),
])
def test_stop_rules_on_both_paths(settings, score, rows, depth, stops):
    tree = typed_tree(**settings)
    made = TreeNode(x_mask=np.arange(12) < rows, depth=depth)
    made.score = score
    assert bool(tree.stop_split(made)) == stops
    if rows >= 2 and depth == 0:
        assert _root_stops_in_the_engine(tree, score, rows) == stops


class FixedScores:
    """Scores the root with a given score and every other side 0."""

    def __init__(self, rows, score):
        self.rows, self.score = rows, score

    def node_score(self, x_rows, y_rows):
        return self.score if len(x_rows) == self.rows else 0.0

    def split_score(self, *sides):
        return 1.0


def _root_stops_in_the_engine(tree, score, rows):
    x = pd.DataFrame({"a": np.arange(float(rows))})
    grown = MeanTree(x=x, y=x, continuous=["a"], categorical=[], threshold=tree.threshold, maximize=tree.maximize,
                     min_samples=tree.min_samples, max_depth=tree.max_depth,
                     find_most_granular=tree.find_most_granular)
    grown.tree_scorer = lambda: FixedScores(rows, score)
    grown.build_decision_tree()
    return len(grown.nodes) == 1


def test_threshold_segments_and_valid_children():
    tree = typed_tree(min_samples=3)
    scores = [0.1, 0.2, 0.3, 0.9, None, 0.95]
    sizes = [10, 6, 4, 3, 1, 2]  # node 3 holds exactly min_samples rows, node 5 one fewer
    tree.nodes = []
    for score, size in zip(scores, sizes):
        made = TreeNode(x_mask=np.arange(10) < size)
        made.score = score
        tree.nodes.append(made)
    tree.nodes[0].child_indices = [1, 2]
    tree.nodes[1].child_indices = [3, 4]
    tree.nodes[2].child_indices = [5]
    assert [bool(tree.exceeds_threshold(n)) for n in tree.nodes] == [False, False, False, True, False, False]
    assert tree.has_valid_children(tree.nodes[0]) and tree.has_valid_children(tree.nodes[1])
    assert not tree.has_valid_children(tree.nodes[3])  # a leaf
    assert not tree.has_valid_children(tree.nodes[2])  # children, none of them valid
    tree.threshold = 0.95
    assert not tree.exceeds_threshold(tree.nodes[3])


def test_equal_best_scores_keep_the_first_candidate():
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [1.0, 2.0, 3.0, 4.0]})
    y = pd.DataFrame({"t": [1.0, 1.0, 0.0, 0.0]})
    for path in PATHS:
        tree = mean_tree(path, x, y, continuous=["a", "b"], categorical=[], threshold=2.0, max_depth=1)
        tree.build_decision_tree()
        assert tree.nodes[1].segment_name == "`a` <= 2.50"


@pytest.mark.parametrize("x", [
    pd.DataFrame({"a": np.array([], dtype=float), "c": np.array([], dtype=object)}),
    pd.DataFrame({"a": [1.0], "c": ["p"]}),
    pd.DataFrame({"a": [np.nan] * 6, "c": [None] * 6}),
    pd.DataFrame({"a": [2.0] * 6, "c": ["p"] * 6}),
])
@pytest.mark.parametrize("path", PATHS)
def test_degenerate_tables_grow_the_root_alone(x, path):
    tree = mean_tree(path, x, pd.DataFrame({"t": np.ones(len(x))}), continuous=["a"], categorical=["c"],
                     threshold=2.0, min_samples=0)
    tree.build_decision_tree()
    assert len(tree.nodes) == 1 and tree.nodes[0].child_indices == []
    assert tree.nodes[0].number_of_samples == len(x)


def test_a_separate_table_without_a_split_column_is_a_clear_error():
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0]})
    tree = MeanTree(x=x, y=pd.DataFrame({"b": [1.0, 2.0]}), continuous=["a"], categorical=[], disjoint_mask=True,
                    threshold=2.0)
    tree.path = "native"
    with pytest.raises(ValueError):
        tree.build_decision_tree()


@pytest.mark.parametrize("time, zone, text", [
    (pd.Timestamp("2021-06-01").value, None, "2021-06-01"),
    (pd.Timestamp("2021-06-01 12:30:00.4").value, None, "2021-06-01T12:30:00"),  # to the second
    (pd.Timestamp("2021-06-01", tz="Europe/Amsterdam").value, "Europe/Amsterdam", "2021-06-01"),  # its own midnight
    (pd.Timestamp("2021-06-01").value, "Europe/Amsterdam", "2021-06-01T02:00:00+02:00"),
    (float(pd.Timestamp("2021-06-01").value) + 300.0, None, "2021-06-01"),  # a float's rounding is no time of day
    (np.nan, None, "NaT"),
])
def test_a_time_reads_as_its_date(time, zone, text):
    assert time_text(time, zone) == text


@pytest.mark.parametrize("form", [
    dates_of_days,
    lambda days: pd.Series(list(dates_of_days(days)), dtype=object),
    lambda days: dates_of_days(days).dt.tz_localize("UTC").dt.tz_convert("Asia/Tokyo"),
], ids=["datetime64", "timestamps", "zoned"])
@pytest.mark.parametrize("path", PATHS)
def test_a_date_splits_as_its_days_and_its_rules_show_dates(form, path):
    rng = np.random.default_rng(8)
    days = pd.Series(rng.integers(18000, 18400, 200).astype(float)).where(rng.random(200) > 0.05)
    y = pd.DataFrame({"t": (days > 18200).astype(float) + rng.normal(0, 0.1, 200)})
    twin = mean_tree(path, pd.DataFrame({"opened": days}), y, min_samples=10, threshold=0.9, max_depth=3)
    dated = mean_tree(path, pd.DataFrame({"opened": form(days)}), y, min_samples=10, threshold=0.9, max_depth=3)
    assert dated.continuous == ["opened"]
    for tree in (twin, dated):
        tree.build_decision_tree()
    assert [node.x_int_mask.tolist() for node in dated.nodes] == [node.x_int_mask.tolist() for node in twin.nodes]
    zone = "Asia/Tokyo" if "Tokyo" in str(form(days[:1]).dtype) else None
    for node, twin_node in zip(dated.nodes[1:], twin.nodes[1:]):
        condition = node.conditions[-1]
        threshold = twin_node.conditions[-1].value
        # naive, the dates are whole days, and a split between two reads as the earlier one; in Tokyo, the
        # UTC midnights fall at 09:00
        shown = time_text(threshold * 864e11, zone) if zone else str(pd.Timestamp(0) + pd.Timedelta(
            days=np.floor(threshold)))[:10]
        assert node.segment_name.split(" and ")[-1] == "`opened` {} {}".format(condition.operator, shown)
        if zone is None:  # the day shown splits the days where the threshold does
            assert (days <= np.floor(threshold)).tolist() == (days <= threshold).tolist()
        assert shown in dated.as_dot()
    rules = list(dated.get_segments())
    assert rules and all(re.fullmatch(r"(\S+ < )?`opened` (<=|>) \S+", rule) for rule in rules)
