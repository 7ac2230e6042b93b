"""Growth, rule texts, segments and printing, on both paths."""
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from kavo.algorithms.abstract_decision_tree import Condition
from kavo.algorithms.metric_decision_tree import KavoMetricDecisionTree
from kavo.decisiontree import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree

from issue_tree_helpers import assert_same_tree, python_path

PATHS = pytest.mark.parametrize("path", [lambda cls: cls, python_path], ids=["engine", "python"])


def skewed_by(values, name="c"):
    """Four rows per value, each part as skewed as the whole (0.5), so the root splits on `name`."""
    rows = [(group, value, outcome) for value in values for group, outcome in zip("aabb", (1, 0, 0, 0))]
    table = pd.DataFrame(rows, columns=["g", name, "y"])
    table[name] = pd.Series([r[1] for r in rows], dtype=object if any(isinstance(v, str) for v in values) else None)
    return table[["g", name]], table["y"]


def grow_skew(path, x, y, **keywords):
    config = dict(protected="g", privileged="b", unprivileged="a", positive_class=1, negative_class=0,
                  threshold=0.9, min_samples=1, categorical=["g", x.columns[1]], continuous=["none"])
    config.update(keywords)
    return path(SkewIssueDecisionTree)(x=x, y=y, **config)


@PATHS
@pytest.mark.parametrize("values, name, terms", [
    (["red", 'say "hi"'], "c", ['`c` == "red"', '`c` == "say \\"hi\\""']),
    ([2, 3], "c", ["`c` == 2", "`c` == 3"]),
    # numbers stand bare, as in the root-cause trees' rules
    ([2.0, -1.5], "c", ["`c` == 2.0", "`c` == -1.5"]),
    (["x and y", "z"], "a`b", ['`a\\`b` == "x and y"', '`a\\`b` == "z"']),
])
def test_rule_texts_quote_category_values(path, values, name, terms):
    x, y = skewed_by(values, name)
    tree = grow_skew(path, x, y)
    assert [child.segment_name for child in tree.children] == terms
    assert [child.conditions[-1][:2] for child in tree.children] == [(name, "==")] * len(values)
    assert list(tree.get_all_segments()) == terms


def _rows_read_back(term, column):
    """The rows a rule's term `name` == value picks: a quoted value by the text of the cell, a bare one by its number;
    a missing cell is equal to nothing, as in the trees' splits."""
    value = term.split(" == ", 1)[1]
    present = ~pd.isna(column).to_numpy()
    if value.startswith('"'):
        text = value[1:-1].replace('\\"', '"').replace("\\\\", "\\")
        return present & np.array([str(cell) == text for cell in column])
    with np.errstate(invalid="ignore"):
        return present & (column.to_numpy(dtype=float) == float(value))


@PATHS
@pytest.mark.parametrize("values", [
    [np.nan, np.inf, -np.inf, 1.0],
    [Decimal("1.5"), Decimal("0.1"), np.nan, Decimal("2")],
    ["red", np.nan, Decimal("0.1"), np.inf],
], ids=["numbers", "decimals", "text beside them"])
def test_nan_inf_and_decimal_categories_are_written_as_the_root_cause_trees_write_them(path, values):
    x, y = skewed_by(values, "occ")
    if any(isinstance(value, (str, Decimal)) for value in values):
        x["occ"] = x["occ"].astype(object)
    tree = grow_skew(path, x, y)
    root_cause = KavoMetricDecisionTree(x=x, y=y.to_frame(), predictions=y.to_numpy(), categorical=["g", "occ"],
                                        continuous=[])
    assert len(tree.children) == len(values)
    for child, value in zip(tree.children, values):
        condition = Condition("occ", "==", value, root_cause.get_real_name("occ", value))
        assert child.segment_name == root_cause.simplify_conditions([condition])
        np.testing.assert_array_equal(_rows_read_back(child.segment_name, x["occ"]), child.mask)


class LabelEncoder:
    def __init__(self, labels):
        self.labels = labels

    def inverse_transform(self, codes):
        return [self.labels[code] for code in codes]


@PATHS
def test_encoded_columns_show_their_labels(path):
    x, y = skewed_by([0.0, 1.0])
    tree = grow_skew(path, x, y, encoders={"c": LabelEncoder(["red", "12"])})
    assert [child.segment_name for child in tree.children] == ['`c` == "red"', "`c` == 12"]
    np.testing.assert_array_equal(tree.children[0].mask, x["c"].to_numpy() == 0.0)


@PATHS
def test_continuous_splits_and_nested_rules(path):
    x = pd.DataFrame({"g": list("aabb") * 4, "v": np.repeat([1.0, 2.0, 3.0, 4.0], 4), "c": ["p", "q"] * 8})
    y = pd.Series([1, 0, 0, 0] * 2 + [0, 0, 1, 1] * 2)
    tree = grow_skew(path, x, y, categorical=["g", "c"], continuous=["v"], threshold=0.6)
    assert tree.split_column == 1 and len(tree.split_items) == 1
    left, right = tree.children
    threshold = tree.split_items[0]
    assert left.segment_name == "`v` <= {}".format(threshold) and right.segment_name == "`v` > {}".format(threshold)
    np.testing.assert_array_equal(left.mask, x["v"].to_numpy() <= threshold)
    for child in left.children:
        assert child.segment_name.startswith(left.segment_name + " and `")


def test_both_paths_agree_on_rule_texts_and_masks():
    x, y = skewed_by(["red", 'say "hi"', "x and y"])
    assert_same_tree(grow_skew(lambda cls: cls, x, y), grow_skew(python_path, x, y))


@PATHS
def test_a_column_with_one_present_value_is_no_split(path):
    # The only threshold would leave the right side empty: no split, so no endless "<=" child.
    x = pd.DataFrame({"g": list("ab") * 10, "v": [1.0, np.nan] * 10})
    y = pd.Series([1, 0, 0, 1] * 5)
    tree = path(SkewIssueDecisionTree)(x=x, y=y, protected="g", privileged="b", unprivileged="a", threshold=0.9,
                                       min_samples=1, categorical=["g"], continuous=["v"])
    assert tree.children == [] and tree.split_column is None and tree.split_items == []


def test_skew_is_undefined_without_both_groups():
    x = pd.DataFrame({"g": list("bbbbaaaaa") + ["c"], "v": range(10)})
    y = pd.Series([1, 1, 1, 0, 1, 0, 0, 0, 0, 1])
    tree = SkewIssueDecisionTree(x=x, y=y, protected="g", privileged="b", unprivileged="a", build=False,
                                 positive_class=1, negative_class=0)
    assert tree.score == pytest.approx(0.55)
    assert tree.score_segment(3, np.arange(10) < 4) != tree.score_segment(3, np.arange(10) < 4)  # NaN
    assert np.isnan(tree.score_segment(0, np.zeros(10, dtype=bool)))


@PATHS
def test_min_samples_and_depth_bound_growth(path):
    x, y = skewed_by(["p", "q", "r"])
    x = x.assign(d=["u", "v"] * 6)
    y = pd.Series([1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1])
    config = dict(categorical=["g", "c", "d"], threshold=0.95)
    deep = grow_skew(path, x, y, min_samples=4, **config)
    assert [child.number_of_samples for child in deep.children] == [4, 4, 4]
    assert all(child.children for child in deep.children if child.score <= 0.95)
    shallow = grow_skew(path, x, y, min_samples=5, **config)
    assert shallow.children and all(child.children == [] for child in shallow.children)
    limited = grow_skew(path, x, y, min_samples=1, max_depth=1, **config)
    assert limited.children and all(child.children == [] for child in limited.children)
    assert all(child.split_column is not None or child.isleaf() for child in limited.children)


@PATHS
def test_segments_stop_at_the_topmost_valid_node(path):
    x, y = skewed_by(["p", "q"])
    x = x.assign(d=["u", "v"] * 4)
    y = pd.Series([1, 0, 0, 0, 0, 0, 1, 1])
    tree = grow_skew(path, x, y, categorical=["g", "c", "d"], threshold=0.4, min_samples=2)
    assert list(tree.get_segments()) == ['`c` == "p"', '`c` == "q"']
    assert tree.get_segments()['`c` == "p"'] is tree.children[0].mask
    issues = tree.get_issue_segments_by_feature()
    assert dict(issues) == {name: ['`c` == "p"', '`c` == "q"'] for name in ("g", "c", "d")}
    assert issues["absent"] == []
    valid_root = grow_skew(path, x, y, threshold=0.1)
    assert list(valid_root.get_segments()) == ["all"] and valid_root.children == []


def test_tree_traversal_prints_nodes_and_leaves(capsys):
    x, y = skewed_by(["p", "q"])
    y = pd.Series([1, 0, 0, 0, 0, 0, 1, 1])
    tree = grow_skew(lambda cls: cls, x, y, threshold=0.4, min_samples=2)
    tree.tree_traversal()
    assert capsys.readouterr().out.splitlines() == [
        " Node with split at feature c (['p', 'q']) and 8 samples",
        '\t Leaf `c` == "p" with score = 0.5 and 4 samples - decision set Counter({0: 3, 1: 1})',
        '\t Leaf `c` == "q" with score = 1.0 and 4 samples - decision set Counter({0: 2, 1: 2})',
    ]


def test_growing_again_replaces_the_children():
    x, y = skewed_by(["p", "q"])
    tree = grow_skew(lambda cls: cls, x, y)
    first = tree.children
    tree.build_decision_tree()
    assert len(tree.children) == 2 and tree.children[0] is not first[0]


@pytest.mark.parametrize("cls, keywords", [
    (ProxyIssueDecisionTree, dict(score_feature="v")),
    (CorrelationIssueDecisionTree, dict(score_feature="v", positive_class=1, negative_class=0)),
])
def test_small_sides_are_not_measured(cls, keywords):
    x = pd.DataFrame({"g": list("ab") * 5, "v": np.arange(10.0), "w": [0.0] * 9 + [1.0]})
    y = pd.Series([0, 1] * 5)
    tree = cls(x=x, y=y, build=False, protected="g", privileged="b", unprivileged="a", min_samples=2,
               categorical=["g"], continuous=["v", "w"], **keywords)
    assert tree.score_split_continuous(0.0, 2) == 0.0  # the right side has one row
