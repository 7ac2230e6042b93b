import logging

import numpy as np
import pandas as pd
import pytest

from kavo.algorithms.abstract_decision_tree import KavoBaseDecisionTree
from tree_helpers import PATHS, mean_tree, random_table

SETTINGS = [
    dict(categorical=["city", "children"], continuous=["age", "income"], threshold=0.8, max_depth=4),
    dict(categorical=["city"], threshold=0.15, maximize=False, min_samples=5),
    dict(continuous=["age", "income"], threshold=0.6, find_most_granular=True, max_depth=3, min_samples=3),
    dict(threshold=2.0, max_depth=-1, min_samples=10),
]


def grown(path, x, y, **settings):
    tree = mean_tree(path, x, y, **settings)
    tree.build_decision_tree()
    return tree


def shape(tree):
    return [(n.segment_name, n.score, n.depth, n.child_indices, n.number_of_samples, n.x_int_mask.tolist(),
             n.y_int_mask.tolist()) for n in tree.nodes]


def segments(found):
    return [(key, mask.tolist(), score) for key, (mask, score) in found.items()]


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("settings", SETTINGS)
def test_every_path_grows_the_same_tree(seed, settings):
    x, y = random_table(seed, rows=60 + 40 * seed)
    reference = grown("python", x, y, **settings)
    assert len(reference.nodes) >= 1
    for path in PATHS[1:]:
        tree = grown(path, x, y, **settings)
        assert shape(tree) == shape(reference), path
        assert segments(tree.get_segments()) == segments(reference.get_segments())
        assert segments(tree.get_all_segments(include_segments_below_min=True)) == \
            segments(reference.get_all_segments(include_segments_below_min=True))
        assert tree.as_dot() == reference.as_dot()


@pytest.mark.parametrize("seed", range(4))
def test_engine_split_search_matches_the_python_search(seed):
    x, y = random_table(seed, rows=200)
    reference = grown("python", x, y, threshold=2.0, max_depth=1)
    native = grown("native", x, y, threshold=2.0, max_depth=1)
    root_python = reference.nodes[0]
    assert native.find_best_split(native.nodes[0]) == reference.find_best_split(root_python)
    native.path = "python"
    assert native.find_best_split(native.nodes[0]) == reference.find_best_split(root_python)


def test_grown_trees_do_not_depend_on_the_thread_count(monkeypatch):
    x, y = random_table(3, rows=3000)
    shapes = []
    for threads in ["1", "2", "7"]:
        monkeypatch.setenv("KAVO_NUM_THREADS", threads)
        shapes.append(shape(grown("native", x, y, threshold=2.0, max_depth=4)))
    assert shapes[0] == shapes[1] == shapes[2]


LARGE_COLUMNS = {
    "skewed": lambda rng, rows: np.exp(3 * rng.normal(size=rows)),
    "outliers": lambda rng, rows: np.where(rng.random(rows) < 0.01, 1e300, 1.0) * rng.normal(size=rows),
}


@pytest.mark.parametrize("column", list(LARGE_COLUMNS))
def test_large_nodes_pick_the_same_quantile_splits_on_both_paths(column):
    # nodes this large take the engine's binned order statistics and bucket lookup
    rng = np.random.default_rng(5)
    rows = 40000
    x = pd.DataFrame({column: LARGE_COLUMNS[column](rng, rows)})
    hot = x[column].rank(pct=True) > 0.37
    y = pd.DataFrame({"t": (rng.random(rows) < np.where(hot, 0.6, 0.3)).astype(float)})
    settings = dict(continuous=[column], categorical=[], threshold=2.0, max_depth=2)
    reference = grown("python", x, y, **settings)
    native = grown("native", x, y, **settings)
    assert native.find_best_split(native.nodes[0]) == reference.find_best_split(reference.nodes[0])
    assert shape(native) == shape(reference)


def test_missing_values_fall_on_the_second_side_in_scoring_and_growth():
    x = pd.DataFrame({"a": [1.0, 2.0, np.nan, 3.0, 4.0, np.nan], "c": ["p", "q", None, "p", "q", None]})
    y = pd.DataFrame({"v": [1.0, 1.0, 0.0, 0.0, 0.0, 0.0]})
    for path in PATHS:
        tree = grown(path, x, y, continuous=["a"], categorical=["c"], threshold=2.0, max_depth=1)
        left, right = (tree.nodes[i] for i in tree.nodes[0].child_indices)
        assert left.segment_name == "`a` <= 2.00"
        assert left.x_int_mask.tolist() == [0, 1]
        assert right.x_int_mask.tolist() == [2, 3, 4, 5]
        assert right.number_of_samples + left.number_of_samples == 6


class SeparateRowsTree(KavoBaseDecisionTree):
    """x and y are two row sets; a segment scores the mean of v over its y rows minus over its x rows."""

    callback = False

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.disjoint_mask = True

    @staticmethod
    def _difference(x_values, y_values):
        if len(x_values) == 0 or len(y_values) == 0:
            return None
        return float(np.mean(y_values) - np.mean(x_values))

    def calculate_score(self, anode):
        return self._difference(self.get_x_masked_feature(anode, "v").astype(float),
                                self.get_y_masked_feature(anode, "v").astype(float))

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        x_left = np.asarray(split_function(self.get_x_masked_feature(anode, split_feature), split_value), dtype=bool)
        y_left = np.asarray(split_function(self.get_y_masked_feature(anode, split_feature), split_value), dtype=bool)
        x_values = self.get_x_masked_feature(anode, "v").astype(float)
        y_values = self.get_y_masked_feature(anode, "v").astype(float)
        scores = [self._difference(x_values[x_left], y_values[y_left]),
                  self._difference(x_values[~x_left], y_values[~y_left])]
        scores = [s for s in scores if s is not None]
        return max(scores) if scores else None

    def is_split_feature(self, acolumn):
        return acolumn != "v"

    def tree_scorer(self):
        return self if self.callback else None

    # the engine's callbacks
    def node_score(self, x_rows, y_rows):
        return self._difference(self.x[x_rows, 2].astype(float), self.y[y_rows, 2].astype(float))

    def split_score(self, left_x, left_y, right_x, right_y, feature, value):
        scores = [self.node_score(left_x, left_y), self.node_score(right_x, right_y)]
        scores = [s for s in scores if s is not None]
        return max(scores) if scores else None


@pytest.mark.parametrize("seed", range(5))
def test_separate_row_sets_grow_alike_through_hooks_and_callbacks(seed):
    rng = np.random.default_rng(seed)

    def sample(rows, shift):
        frame = pd.DataFrame({"a": np.round(rng.normal(0, 1, rows), 1), "c": rng.choice(["u", "w", "z"], rows)})
        frame["v"] = rng.random(rows) + shift * (frame["c"] == "w")
        return frame

    x, y = sample(150, 0.0), sample(90 + seed * 20, 0.5)
    trees = []
    for callback in (False, True):
        tree = SeparateRowsTree(x=x, y=y, continuous=["a"], categorical=["c"], threshold=0.4, max_depth=3)
        tree.callback = callback
        tree.build_decision_tree()
        trees.append(tree)
    assert shape(trees[0]) == shape(trees[1])
    assert any(not np.array_equal(n.x_int_mask, n.y_int_mask) for n in trees[0].nodes)
    assert trees[0].as_dot() == trees[1].as_dot()


SIGNED_ZEROS = {
    "continuous": (pd.DataFrame({"z": [0.0, -0.0, 0.1, -0.0]}), dict(continuous=["z"], categorical=[])),
    "categorical": (pd.DataFrame({"b": [1.0, 1.0, 0.0, -0.0]}), dict(categorical=["b"], continuous=[])),
}


@pytest.mark.parametrize("case", list(SIGNED_ZEROS))
def test_signed_zeros_are_one_value_on_every_path(case):
    x, features = SIGNED_ZEROS[case]
    if case == "continuous":
        y = pd.DataFrame({"v": (x["z"] <= 0).astype(float)})
    else:
        y = pd.DataFrame({"v": [0.0, 0.0, 1.0, 1.0]})
    trees = [grown(path, x, y, threshold=2.0, min_samples=1, **features) for path in PATHS]
    for tree in trees:
        rules = [node.segment_name for node in tree.nodes[1:]]
        keys = list(tree.get_all_segments(include_segments_below_min=True))
        assert len(rules) >= 2
        assert not any("-0" in text for text in rules + keys + [tree.as_dot()])
        assert shape(tree) == shape(trees[0]) and keys == list(trees[0].get_all_segments(
            include_segments_below_min=True))
    if case == "categorical":
        # the "!=" side folds to the one category left
        assert sorted(keys) == ["`b` == 0.0", "`b` == 1.0", "all"]


def test_a_median_at_the_maximum_is_logged_on_every_path(caplog):
    # 6 rows and min_samples 4: no quantile levels, and the median of b is its maximum
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], "b": [1.0, 2.0, 2.0, 2.0, 2.0, 2.0]})
    y = pd.DataFrame({"v": [1.0, 0.0, 1.0, 0.0, 1.0, 0.0]})
    lines = []
    for path in PATHS:
        caplog.clear()
        with caplog.at_level(logging.INFO):
            grown(path, x, y, continuous=["a", "b"], categorical=[], threshold=2.0, min_samples=4)
        lines.append([r.getMessage() for r in caplog.records if r.getMessage().startswith("Split Issues on")])
    assert lines[0] == ["Split Issues on b = Counter({2.0: 5, 1.0: 1})"]
    assert lines[1] == lines[0] and lines[2] == lines[0]
