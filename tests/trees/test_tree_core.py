import logging

import numpy as np
import pandas as pd
import pytest

from kavo import _engine
from kavo.algorithms.abstract_decision_tree import BaseDecisionTree, Condition, TreeNode
from tree_helpers import mean_tree


class PlainTree(BaseDecisionTree):
    """The base answers of every hook, with a threshold for the colours."""

    red = ()

    def is_categorical(self, acolumn):
        return False

    def is_continuous(self, acolumn):
        return True

    def calculate_score(self, anode):
        return None

    def better_split_score(self, ascore1, ascore2):
        return ascore1 is not None and (ascore2 is None or ascore1 > ascore2)

    def score_split_categorical(self, anode, split_value, split_feature):
        return None

    def score_split_continuous(self, anode, split_value, split_feature):
        return None

    def stop_split(self, anode):
        return False

    def get_real_name(self, afeature, avalue):
        return str(avalue)

    def is_node_segment_valid(self, anode):
        return anode.isleaf()

    def exceeds_threshold(self, anode):
        return self.nodes.index(anode) in self.red


def plain_tree(rows=4, **kwargs):
    return PlainTree(x=pd.DataFrame({"a": np.arange(rows, dtype=float)}), y=pd.DataFrame({"t": np.zeros(rows)}),
                     **kwargs)


def node(rows, segment="", conditions=(), score=None, children=()):
    made = TreeNode(x_mask=np.array(rows, dtype=bool), segment_name=segment, conditions=conditions)
    made.score = score
    made.child_indices = list(children)
    return made


def test_a_node_holds_its_rows_as_positions():
    empty = TreeNode()
    assert empty.x_mask == [] and empty.y_mask is empty.x_mask
    assert (empty.number_of_samples, empty.depth, empty.segment_name, empty.score) == (0, 0, "", None)
    assert empty.isleaf() and empty.complexity == 0

    shared = TreeNode(x_mask=[True, False, True], unknown=1)
    assert shared.y_mask is shared.x_mask and not hasattr(shared, "unknown")
    assert shared.x_int_mask.tolist() == shared.y_int_mask.tolist() == [0, 2]
    assert shared.x_int_mask is not shared.y_int_mask
    assert TreeNode(x_mask=[1, 0, 2, None]).x_int_mask.tolist() == [0, 2]

    apart = TreeNode(x_mask=[True, True, False, True, False], y_mask=[True] * 6 + [False] * 2)
    assert (len(apart.x_int_mask), len(apart.y_int_mask), apart.number_of_samples) == (3, 6, 3)
    apart.child_indices.append(1)
    assert not apart.isleaf()


@pytest.mark.parametrize("conditions, complexity", [
    ([("age", "<=", 30), ("sex", "==", 1), ("age", ">", 20)], 2),
    ([("credit amount", "<=", 1), ("credit limit", ">", 2)], 2),
    ([("genre", "==", "rock and roll")], 1),
    ([("name", "==", "o'neil")], 1),
])
def test_complexity_counts_the_features_of_the_conditions(conditions, complexity):
    made = TreeNode(conditions=[Condition(f, op, v, str(v)) for f, op, v in conditions])
    assert made.complexity == complexity


def test_construction_keeps_arrays_labels_and_parameters():
    x = pd.DataFrame({"a": [1, 2, 3, 4, 5], 7: [1.0, 2.0, 3.0, 4.0, 5.0]})
    tree = PlainTree(x=x, y=pd.DataFrame({"t": range(8)}), min_samples=0, max_depth=-3, encoders={})
    assert tree.nodes == [] and tree.x_columns == ["a", 7]
    assert (tree.number_of_samples, tree.number_of_features, tree.min_samples, tree.max_depth) == (5, 2, 0, -3)
    assert tree.x.dtype == float and not hasattr(tree, "encoders")
    assert tree.logger is logging.getLogger("PlainTree")
    assert tree.get_title() == "Abstract Decision Tree"
    text = "`a` <= 1"
    assert tree.simplify_segment_name(text) is text and tree.is_split_feature("nowhere")
    with pytest.raises(TypeError):
        BaseDecisionTree(x=x, y=x)


def test_masked_accessors_memoise_read_only_copies():
    tree = PlainTree(x=pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0], "a2": [0, 0, 0]}),
                     y=pd.DataFrame({"t": [7.0, 8.0, 9.0, 10.0]}))
    made = TreeNode(x_mask=np.array([True, False, True]), y_mask=np.array([False, True, True, True]))
    first = tree.get_x_masked_feature(made, "b")
    assert first.tolist() == [4.0, 6.0] and tree.get_x_masked_feature(made, "b") is first
    assert not first.flags.writeable
    assert tree.get_x_masked_feature(made).tolist() == [1.0, 3.0]
    assert tree.get_y_masked_feature(made).tolist() == [8.0, 9.0, 10.0]
    assert tree.get_x_masked(made).shape == (2, 3) and tree.get_y_masked(made).shape == (3, 1)
    for _ in range(32):
        tree.get_x_masked_feature(TreeNode(x_mask=np.ones(3, dtype=bool)), "a")
    again = tree.get_x_masked_feature(made, "b")
    assert again is not first and again.tolist() == first.tolist()
    assert tree.get_x_masked_feature(TreeNode(x_mask=np.zeros(3, dtype=bool)), "a").shape == (0,)
    with pytest.raises(ValueError):
        tree.get_x_masked_feature(made, "missing")


@pytest.mark.parametrize("values, min_samples, expected", [
    ([1.0, 5.0, 5.0], 2, [11.0 / 3.0]),
    ([1.0, 2.0, 5.0], 2, [2.0]),
    ([1.0, 2.0, 3.0, 4.0], 2, [2.5]),
    (list(range(10)), 3, [2.7, 5.4]),
    ([3.0, 3.0, np.nan, 3.0], 2, []),
    ([np.nan, np.nan], 2, []),
])
def test_continuous_candidates(values, min_samples, expected):
    tree = plain_tree(len(values), min_samples=min_samples)
    tree.x = np.array(values, dtype=float).reshape(-1, 1)
    root = tree._root()
    assert np.asarray(tree._continuous_candidates(root, "a", tree.x[:, 0])).tolist() == pytest.approx(expected)


def test_quantile_levels_cap_at_99_and_coincident_quantiles_are_tried_once():
    tree = mean_tree("python", pd.DataFrame({"a": np.repeat([1.0, 2.0, 3.0], [500, 300, 200])}),
                     pd.DataFrame({"t": np.zeros(1000)}), continuous=["a"], categorical=[])
    root = tree._root()
    tied = tree._continuous_candidates(root, "a", tree.x[:, 0]).tolist()
    assert tied == sorted(set(tied)) and tied[0] == 1.0 and tied[-1] == 3.0 and len(tied) < 10
    many = np.random.default_rng(0).normal(size=1000)
    assert len(tree._continuous_candidates(root, "a", many)) == 99


def test_growth_numbers_nodes_depth_first_left_first_and_segments_walk_right_first():
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]})
    y = pd.DataFrame({"t": [1.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0, 0.0]})
    tree = mean_tree("python", x, y, continuous=["a"], categorical=[], threshold=2.0, max_depth=2)
    tree.build_decision_tree()
    assert [n.child_indices for n in tree.nodes] == [[1, 2], [3, 4], [5, 6], [], [], [], []]
    assert [n.depth for n in tree.nodes] == [0, 1, 1, 2, 2, 2, 2]
    assert tree.nodes[4].segment_name.startswith(tree.nodes[1].segment_name + " and ")
    walked = list(tree.get_all_segments(simplify=False, include_segments_below_min=True))
    assert walked == ["all"] + [tree.nodes[i].segment_name for i in (2, 6, 5, 1, 4, 3)]
    tree.build_decision_tree()
    assert len(tree.nodes) == 7


def test_segment_admission_and_duplicate_keys():
    tree = plain_tree(min_samples=2)
    tree.nodes = [node([1, 1, 1, 1], children=(1, 2), score=0.1), node([1, 1, 0, 0], "`a` <= 1", score=0.2),
                  node([0, 0, 1, 1], "`a` > 1", score=None)]
    tree.simplify_segment_name = lambda text: "same"
    assert list(tree.get_segments()) == ["same"]
    assert tree.get_segments()["same"][1] == 0.2
    assert list(tree.get_all_segments()) == ["all"]
    assert tree.get_all_segments(include_segments_below_min=True)["same"][1] == 0.2
    tree.min_samples = 4
    assert tree.get_all_segments() == {}
    assert plain_tree().get_segments() == {} and plain_tree().get_all_segments() == {}


def test_dot_text_of_the_worked_example():
    tree = plain_tree(rows=200, min_samples=50)
    tree.red = (2, 4)
    cond = [Condition("age", "<=", 30.0, "30.00"), Condition("age", ">", 30.0, "30.00"),
            Condition("region", "==", "north", "north"), Condition("region", "!=", "north", "north")]
    tree.nodes = [
        node([1] * 200, score=0.61234, children=(1, 2)),
        node([1] * 120, "`age` <= 30.00", cond[:1], 0.2),
        node([1] * 80, "`age` > 30.00", cond[1:2], 0.9, children=(3, 4)),
        node([1] * 30, "`age` > 30.00 and `region` == north", [cond[1], cond[2]], None),
        node([1] * 50, "`age` > 30.00 and `region` != north", [cond[1], cond[3]], 0.75),
    ]
    assert tree.as_dot() == "\n".join([
        "digraph {", ' labelloc="t"', ' label="Abstract Decision Tree"',
        '0 [label = "score = 0.6123', ' size = 200", color=blue, shape=circle]',
        '0 -> 1 [label = "`age` <= 30.00"]', '0 -> 2 [label = "`age` > 30.00"]',
        '2 [label = "score = 0.9000', ' size = 80", color=red, shape=circle]',
        '2 -> 3 [label = "`region` == north"]', '2 -> 4 [label = "`region` != north"]',
        '4 [label = "score = 0.7500', ' size = 50", color=red, shape=circle]',
        '3 [label = "score = None', ' size = 30", color = blue, shape=square]',
        '1 [label = "score = 0.2000', ' size = 120", color=blue, shape=circle]', "", "}"])
    assert plain_tree().as_dot() == 'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n\n}'


@pytest.mark.parametrize("score, text", [(float("nan"), "nan"), (float("inf"), "inf"), (1, "1.0000")])
def test_dot_writes_every_number_with_four_decimals(score, text):
    tree = plain_tree()
    tree.nodes = [node([1, 1, 1, 1], score=score)]
    assert 'score = {}\n'.format(text) in tree.as_dot()


def test_dot_escapes_quotes_and_backslashes_in_values():
    x = pd.DataFrame({"c": ['say "hi"', 'back\\slash', 'say "hi"', 'plain']})
    tree = mean_tree("python", x, pd.DataFrame({"t": [1.0, 0.0, 1.0, 0.0]}), categorical=["c"], continuous=[],
                     threshold=2.0, max_depth=1)
    tree.build_decision_tree()
    dot = tree.as_dot()
    assert '[label = "`c` == \\"say \\\\\\"hi\\\\\\"\\""]' in dot
    assert tree.nodes[1].segment_name == '`c` == "say \\"hi\\""'


def test_the_engine_refuses_malformed_problems():
    values = np.zeros(3)
    scorer = _engine.mean_scorer(values, True)
    policy = (0.5, True, 2.0, -1, False)
    with pytest.raises(ValueError, match="rows"):
        _engine.grow_tree([(2, np.zeros(2), None, None)], 3, 3, False, policy, scorer)
    with pytest.raises(ValueError, match="out of range"):
        _engine.grow_tree([(1, np.array([0, 5, 1]), None, np.array(["p", "q"]))], 3, 3, False, policy, scorer)
    with pytest.raises(ValueError, match="row out of range"):
        _engine.best_split([(2, values, None, None)], np.array([0, 7]), np.array([0]), 3, 3, False, policy, scorer)
    with pytest.raises(ValueError, match="dtype"):
        _engine.grow_tree([(2, np.zeros(3, dtype=np.float32), None, None)], 3, 3, False, policy, scorer)


def test_the_engine_grows_the_same_tree_from_lists_as_from_arrays():
    # a list is converted into a temporary array, which must live as long as the growth reads it
    target = np.array([1.0, 1, 1, 0, 0, 0, 1, 0])
    values, codes = np.arange(8.0), np.array([0, 0, 0, 1, 1, 1, 0, 1])
    scorer = _engine.mean_scorer(target, True)
    policy = (0.5, True, 2.0, -1, False)

    def grown(values, codes):
        tree = _engine.grow_tree([(2, values, None, None), (1, codes, None, ["p", "q"])], 8, 8, False, policy, scorer)
        return {key: list(column) for key, column in tree.items()}

    assert grown(values.tolist(), codes.tolist()) == grown(values, codes)
