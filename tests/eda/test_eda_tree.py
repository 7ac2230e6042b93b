"""The exploratory tree: growth, split search, rules and their simplification, the demographic
summary, and the engine's search against the Python hooks."""
import logging

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

from kavo.algorithms.abstract_decision_tree import Condition
from kavo.eda_decisiontree import KavoEDADecisionTree, containing_pairs
from kavo.pipelines.eda_pipeline import hellinger_distance

from eda_tree_helpers import PythonSearchTree, nodes_of, random_table

KINDS = dict(categorical=["kind", "code"], continuous=["age", "level"])


def grow(cls, x, y, metric, seed=13, **options):
    np.random.seed(seed)
    return cls(x=x, y=y, distance_metric=metric, **KINDS, **options)


def described(tree, capsys):
    nodes = [(n.segment_name, n.score, n.significance, n.split_column, n.number_of_samples, n.mask.tobytes())
             for n in nodes_of(tree)]
    tree.tree_traversal()
    return nodes, tree.get_segments(simplify=False).keys(), list(tree.get_segments()), capsys.readouterr().out


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("metric", [ks_2samp, hellinger_distance])
def test_engine_and_python_searches_grow_the_same_tree(seed, metric, capsys):
    x = random_table(seed, 160)
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 3, len(x)) if metric is ks_2samp else rng.choice(["p", "q", "r"], len(x))
    options = dict(min_samples=int(rng.integers(2, 12)), threshold=0.2)
    engine = grow(KavoEDADecisionTree, x, y, metric, **options)
    assert engine._split_search() is not None
    python = grow(PythonSearchTree, x, y, metric, **options)
    assert python._split_search() is None
    assert len(nodes_of(engine)) > 3
    assert described(engine, capsys) == described(python, capsys)
    summaries = []
    for tree in (engine, python):
        np.random.seed(seed)
        summaries.append(tree.get_demographic_summary().drop(columns="segment_mask"))
    pd.testing.assert_frame_equal(*summaries)


def test_an_exact_tie_of_kolmogorov_smirnov_scores_goes_to_the_first_candidate_on_both_searches(capsys):
    # a <= 0.8 and c == "p" both score 0.3; the engine once made the second 0.30000000000000004
    x = pd.DataFrame({
        "a": [0.3, -1.0, 0.8, 0.9, -2.0, -1.3, 0.1, -0.3, -0.0, -0.9, 0.9, 0.8, 0.1, 1.1, 0.5, -0.9, 0.4, -1.0, 0.9, -0.0],
        "b": [1, 6, 5, 2, 0, 7, 3, 7, 5, 6, 6, 1, 2, 3, 3, 0, 4, 1, 5, 5],
        "c": list("srqsqqsqpqspqprqqprr"),
    })
    y = np.array([int(digit) for digit in "21021200221221200210"])
    trees = [cls(x=x, y=y, distance_metric=ks_2samp, categorical=["c"], continuous=["a", "b"], min_samples=5)
             for cls in (KavoEDADecisionTree, PythonSearchTree)]
    assert [child.segment_name for child in trees[0].children] == ["a <= 0.8", "a > 0.8"]
    assert described(trees[0], capsys) == described(trees[1], capsys)


def test_debug_logging_grows_through_the_python_search(caplog):
    x = random_table(0, 60)
    with caplog.at_level(logging.DEBUG):
        tree = grow(KavoEDADecisionTree, x, np.arange(60) % 2, ks_2samp, min_samples=10, max_depth=2)
        assert tree._split_search() is None
    lines = [record.getMessage() for record in caplog.records]
    assert lines[0].startswith("Expanding root with 60 samples and score = 0.0")
    assert "Testing split on categorical colummn kind" in lines and "Testing split on continuous colummn age" in lines
    creating = [line for line in lines if line.startswith("Creating split ")]
    assert len(creating) == len(nodes_of(tree)) - 1


class CandidateProbe(KavoEDADecisionTree):
    """Records the candidates the search scores, per column."""

    def score_split_continuous(self, split_value, split_col_idx):
        if self.depth == 0:
            self.config["tried"].append(float(split_value))
        return 0.0

    def score_split_categorical(self, split_value, split_col_idx):
        if self.depth == 0:
            self.config["tried"].append(split_value)
        return 0.0


@pytest.mark.parametrize("values, min_samples, expected", [
    (np.arange(1000.0), 20, 49),  # step 0.02: levels 0.02 .. 0.98
    (np.arange(1000.0), 2, 99),  # step 0.01
    (np.arange(100.0), 30, 2),  # step 0.3: levels 0.3 and 0.6 only
    (np.array([1.0, 2.0, 2.0, 7.0]), 2, [1.0, 2.0, 7.0]),  # a single level: every distinct value
    (np.array([3.0, 1.0, 2.0]), 2, [1.0, 2.0, 3.0]),  # no level: the median, then every distinct value
    (np.r_[np.zeros(995), np.arange(1.0, 6.0)], 1, [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]),  # all levels fall on 0
    (np.array([np.nan, 4.0, np.nan, 4.0]), 1, []),  # one distinct value besides missing ones
])
def test_continuous_candidates(values, min_samples, expected):
    tried = []
    CandidateProbe(x=pd.DataFrame({"v": values}), y=np.arange(len(values)) % 2, continuous=["v"],
                   min_samples=min_samples, max_depth=1, tried=tried)
    if isinstance(expected, int):
        assert len(tried) == expected and tried == sorted(set(tried))
    else:
        assert tried == expected


def test_categorical_candidates_in_order_of_first_appearance_with_missing():
    tried = []
    x = pd.DataFrame({"c": ["b", None, "a", "b", "c"]})
    CandidateProbe(x=x, y=np.arange(5) % 2, categorical=["c"], max_depth=1, tried=tried)
    assert tried[0] == "b" and pd.isna(tried[1]) and tried[2:] == ["a", "c"]


def tie_table():
    # "b" first appears before "a", and both split the targets alike
    x = pd.DataFrame({"c": ["b", "a", "b", "a", "c", "c"], "d": ["u", "v", "u", "v", "w", "w"]})
    return x, np.array([0, 1, 0, 1, 2, 2])


@pytest.mark.parametrize("cls", [KavoEDADecisionTree, PythonSearchTree])
def test_ties_go_to_the_first_column_and_the_first_candidate(cls):
    x, y = tie_table()
    tree = cls(x=x, y=y, categorical=["c", "d"], cat_sets={}, continuous=["none"], min_samples=2, max_depth=1)
    assert (tree.split_column, tree.split_item) == (0, "b")
    assert [child.segment_name for child in tree.children] == ['c == "b"', 'c != "b"']


@pytest.mark.parametrize("cls", [KavoEDADecisionTree, PythonSearchTree])
def test_missing_values_go_to_the_rest_of_a_categorical_split_and_to_neither_continuous_side(cls):
    x = pd.DataFrame({"c": ["a", "a", None, "a", "b", None], "v": [1.0, np.nan, 1.0, 2.0, 2.0, 5.0]})
    y = np.array([0, 0, 0, 0, 1, 1])
    categorical = cls(x=x[["c"]], y=y, categorical=["c"], max_depth=1)
    assert categorical.split_item == "a"
    assert [child.mask.tolist() for child in categorical.children] == [
        [True, True, False, True, False, False], [False, False, True, False, True, True]]
    continuous = cls(x=x[["v"]], y=y, continuous=["v"], max_depth=1)
    left, right = (child.mask for child in continuous.children)
    assert not left[1] and not right[1] and left.sum() + right.sum() == 5


@pytest.mark.parametrize("cls", [KavoEDADecisionTree, PythonSearchTree])
def test_a_split_with_an_empty_side_is_no_split(cls):
    # the only candidates are the missing value (no row equals it) and "a" (no row differs)
    x = pd.DataFrame({"c": ["a", "a", "a", np.nan][:3]})
    tree = cls(x=x, y=np.array([0, 1, 1]), categorical=["c"])
    assert tree.isleaf() and tree.split_column is None
    x = pd.DataFrame({"c": ["a", "a", np.nan, np.nan]})
    tree = cls(x=x, y=np.array([0, 1, 1, 0]), categorical=["c"])
    assert [child.number_of_samples for child in tree.children] == [2, 2]
    assert all(child.isleaf() for child in tree.children)  # each child offers only empty sides


def test_growth_limits_and_small_children():
    x, y = tie_table()
    tree = KavoEDADecisionTree(x=x, y=y, categorical=["c", "d"], min_samples=3, max_depth=1)
    assert [child.depth for child in tree.children] == [1, 1] and all(c.isleaf() for c in tree.children)
    unbuilt = KavoEDADecisionTree(x=x, y=y, build=False)
    assert unbuilt.isleaf() and unbuilt.split_column is None and unbuilt.score == 0.0
    # a child below min_samples is created and scored but not grown
    small = KavoEDADecisionTree(x=x[["c"]], y=y, categorical=["c"], min_samples=3)
    assert small.children[0].number_of_samples == 2 and small.children[0].isleaf()
    assert small.children[0].significance < 1.0
    assert small.children[1].number_of_samples == 4 and not small.children[1].isleaf()


@pytest.mark.parametrize("cls", [KavoEDADecisionTree, PythonSearchTree])
@pytest.mark.parametrize("min_samples, grown", [(4, True), (5, False)])
def test_a_child_of_exactly_min_samples_rows_is_grown(cls, min_samples, grown):
    x, y = tie_table()
    tree = cls(x=x[["c"]], y=y, categorical=["c"], min_samples=min_samples)
    assert [child.number_of_samples for child in tree.children] == [2, 4]
    assert tree.children[1].isleaf() is not grown
    if grown:
        assert [child.number_of_samples for child in tree.children[1].children] == [2, 2]


@pytest.mark.parametrize("significance, rows, valid", [(0.05, 5, False), (0.04, 5, True), (0.04, 4, False),
                                                       (np.nan, 9, False)])
def test_valid_segment(significance, rows, valid):
    x, y = tie_table()
    node = KavoEDADecisionTree(x=x, y=y, build=False, min_samples=5)
    node.significance, node.number_of_samples = significance, rows
    assert bool(node.is_valid_segment()) is valid


def test_configuration_and_feature_kinds():
    x, y = tie_table()
    given = {"continuous": ["d"], "threshold": 0.1}
    tree = KavoEDADecisionTree(x=x, y=y, build=False, **given)
    assert given == {"continuous": ["d"], "threshold": 0.1}  # the caller's mapping is left alone
    assert tree.categorical == ["c"] and tree.config["categorical"] == ["c"]
    assert tree.config["cat_sets"] == {"c": {"a", "b", "c"}}
    assert tree.config["distance_metric"] is ks_2samp and tree.threshold == 0.1
    both = KavoEDADecisionTree(x=x, y=y, build=False, categorical=["c", "d"], continuous=["gone"])
    assert both.continuous == ["gone"] and both.is_categorical("d") and not both.is_continuous("d")
    supplied = KavoEDADecisionTree(x=x, y=y, build=False, categorical=["c"], cat_sets={})
    assert supplied.config["cat_sets"] == {}
    with pytest.raises(KeyError):
        KavoEDADecisionTree(x=x, y=y, build=False, categorical=["missing"], continuous=["c"])
    grown = KavoEDADecisionTree(x=x, y=y, categorical=["c", "d"], threshold=0.3)
    for node in nodes_of(grown)[1:]:
        assert node.config["cat_sets"] is grown.config["cat_sets"] and node.threshold == 0.3
        assert node.config is not grown.config and type(node) is KavoEDADecisionTree


def simplify(conditions, cat_sets=None):
    x = pd.DataFrame({"sex": ["m", "f"], "grade": ["a", "b"], "level": [1, 2], "age": [1.0, 2.0]})
    tree = KavoEDADecisionTree(x=x, y=np.array([0, 1]), build=False, categorical=["sex", "grade", "level"],
                               continuous=["age"], cat_sets=cat_sets or {})
    return tree.simplify_conditions([Condition(f, op, v, str(v)) for f, op, v in conditions])


@pytest.mark.parametrize("conditions, cat_sets, expected", [
    ([("sex", "==", "m"), ("sex", "!=", "f")], {"sex": {"m", "f"}}, 'sex == "m"'),
    ([("sex", "!=", "f")], {"sex": {"f", "m"}}, 'sex == "m"'),
    ([("sex", "!=", "f")], {"sex": {"f", "m", "x"}}, 'sex != "f"'),
    ([("sex", "!=", "f")], None, 'sex != "f"'),
    ([("grade", "!=", "b"), ("grade", "!=", "a")], {"grade": set("abcd")}, 'not grade in ["a", "b"]'),
    ([("grade", "!=", "a"), ("grade", "!=", "b")], {"grade": set("ab")}, "grade in []"),
    ([("grade", "!=", "a"), ("grade", "!=", "b"), ("grade", "!=", "c")], {"grade": set("abcde")},
     'grade in ["d", "e"]'),
    ([("level", "!=", 1)], {"level": {1, 2}}, 'level == "2"'),
    ([("age", "<=", 40.5), ("age", ">", 20.0), ("age", "<=", 30.5)], None, "20.0 < age <= 30.5"),
    ([("age", ">", 2), ("age", ">", 5)], None, "age > 5.0"),
    ([("age", ">", 5.0), ("age", "<=", 3.0)], None, "5.0 < age <= 3.0"),
    ([("age", "<=", -0.0)], None, "age <= 0.0"),
    ([("sex", "==", "m"), ("age", ">", 1.5)], None, 'age > 1.5 and sex == "m"'),
    ([("other", "==", "x")], None, ""),
])
def test_rule_simplification(conditions, cat_sets, expected):
    assert simplify(conditions, cat_sets) == expected


def test_rule_texts_quote_categorical_values():
    x = pd.DataFrame({"name": ['say "hi"', "plain", 'say "hi"', "plain"]})
    tree = KavoEDADecisionTree(x=x, y=np.array([0, 1, 0, 1]), categorical=["name"], threshold=1.1)
    assert [child.segment_name for child in tree.children] == ['name == "say \\"hi\\""', 'name != "say \\"hi\\""']
    assert list(tree.get_segments()) == ["all", 'name == "say \\"hi\\""', 'name == "plain"']


class FixedMetric:
    """A distance metric answering a fixed significance per pair of segment sizes."""

    def __init__(self, significance):
        self.significance, self.calls = significance, []

    def __call__(self, outer, inner):
        self.calls.append((len(outer), len(inner)))
        return 0.5, self.significance.get((len(outer), len(inner)), 0.0)


def summary_of(masks, significance, threshold=0.05):
    x = pd.DataFrame({"v": np.arange(len(masks[0]), dtype=float)})
    tree = KavoEDADecisionTree(x=x, y=np.arange(len(x)), build=False, distance_metric=FixedMetric(significance),
                               threshold=threshold)
    summary = pd.DataFrame({"segment": ["s{}".format(i) for i in range(len(masks))],
                            "sample_size": [int(np.sum(m)) for m in masks],
                            "distance": np.linspace(1, 0, len(masks)), "pvalue": 0.0,
                            "segment_mask": pd.Series([np.array(m, dtype=bool) for m in masks], dtype=object)})
    tree.distance_metric.calls.clear()
    return tree, tree._consolidate_segments(summary)


def test_consolidation_of_nested_segments():
    a, b, c, d = [1] * 8, [1] * 4 + [0] * 4, [1] * 2 + [0] * 6, [0] * 6 + [1] * 2
    # b inside a merges, c inside b and a stays only where no comparison passes the threshold
    tree, summary = summary_of([a, b, c, d], {(8, 4): 0.5, (4, 2): 0.05, (8, 2): 0.01})
    assert summary["segment"].tolist() == ["s0", "s2", "s3"] and summary.index.tolist() == [0, 1, 2]
    assert sorted(tree.distance_metric.calls) == sorted([(8, 4), (8, 2), (8, 2), (4, 2)])
    _, summary = summary_of([a, b, c], {(4, 2): 0.9})
    assert summary["segment"].tolist() == ["s0", "s1"]


def test_identical_segments_are_consolidated_into_the_first():
    same = [1, 1, 0, 0]
    tree, summary = summary_of([[1, 1, 1, 1], same, same], {(4, 2): 0.01, (2, 2): 0.9})
    assert summary["segment"].tolist() == ["s0", "s1"]
    assert tree.distance_metric.calls.count((2, 2)) == 1


def test_summary_of_a_tree_without_segments():
    x, y = tie_table()
    tree = KavoEDADecisionTree(x=x, y=y, threshold=0.0)
    for merge in (True, False):
        summary = tree.get_demographic_summary(merge)
        assert list(summary.columns) == ["segment", "sample_size", "distance", "pvalue", "segment_mask"]
        assert summary.empty


@pytest.mark.parametrize("seed", range(4))
def test_containing_pairs_against_numpy(seed):
    rng = np.random.default_rng(seed)
    rows = int(rng.integers(1, 200))
    base = rng.random((6, rows)) < 0.5
    masks = [base[0], base[0] & base[1], base[0] & base[1], np.zeros(rows, bool), base[2], base[2] | base[0]]
    expected = [(i, j) for i in range(len(masks)) for j in range(len(masks))
                if i != j and np.array_equal(masks[i] & masks[j], masks[j])]
    assert [tuple(pair) for pair in containing_pairs(masks)] == expected
