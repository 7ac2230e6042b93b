import numpy as np
import pandas as pd
import pytest

from kavo import metrics
from kavo.algorithms import KavoConceptDriftDecisionTree, KavoDriftDecisionTree, KavoMetricDecisionTree
from kavo.drift_measures import jensen_shannon_distance, psi


def _table(seed, rows, shift):
    rng = np.random.default_rng(seed)
    table = pd.DataFrame({
        "age": rng.integers(18, 70, rows).astype(float),
        "income": np.round(rng.normal(50 + shift, 15, rows), 0),
        "city": rng.choice(["north", "south", "east"], rows),
    })
    table["label"] = (rng.random(rows) < 0.2 + 0.5 * (table["city"] == "north") * (shift > 0)).astype(int)
    return table


BASE, COMPARISON = _table(0, 300, 0), _table(1, 240, 8)
FEATURES = ["age", "income", "city"]
PREDICTIONS = np.where(np.random.default_rng(2).random(len(BASE)) < 0.7, BASE["label"], 1 - BASE["label"])

TREES = {
    "metric": (KavoMetricDecisionTree, dict(
        x=BASE[FEATURES], y=BASE[["label"]], metric=metrics.accuracy, predictions=PREDICTIONS, maximize=False,
        threshold=0.6, min_samples=10, max_depth=3, find_most_granular=True)),
    "drift": (KavoDriftDecisionTree, dict(
        x=BASE[FEATURES], y=COMPARISON[FEATURES], score_feature="income", measure=psi, threshold=1.0,
        min_samples=10, max_depth=3, find_most_granular=True)),
    "concept": (KavoConceptDriftDecisionTree, dict(
        x=BASE[FEATURES + ["label"]], y=COMPARISON[FEATURES + ["label"]], score_feature="income",
        target_feature="label", measure=jensen_shannon_distance, threshold=5.0, min_samples=10, max_depth=3,
        number_of_bins=4)),
}

# Each hook replaced by one that visibly changes growth, split search or drawing (base: the tree class).
HOOKS = {
    "stop_split": lambda base: lambda self, node: True,
    "better_split_score": lambda base: lambda self, a, b: a is not None and (
        b is None or (a < b if self.maximize else a > b)),
    "create_split_node": lambda base: lambda self, node, function, value, symbol, column: (
        None if symbol in ("!=", ">") else base.create_split_node(self, node, function, value, symbol, column)),
    "find_best_split": lambda base: lambda self, node: None if node.depth >= 1 else base.find_best_split(self, node),
    "calculate_score": lambda base: lambda self, node: None if node.depth >= 2 else base.calculate_score(self, node),
    "score_split_continuous": lambda base: lambda self, node, value, feature: None,
    "_continuous_candidates": lambda base: lambda self, node, feature, values: base._continuous_candidates(
        self, node, feature, values)[:1],
    "_passes": lambda base: lambda self, score: True,
    "exceeds_threshold": lambda base: lambda self, node: node.depth == 1,
    "has_valid_children": lambda base: lambda self, node: True,
}


def _shape(tree):
    tree.build_decision_tree()
    nodes = [(n.segment_name, n.score, n.depth, n.child_indices, n.x_int_mask.tolist(), n.y_int_mask.tolist())
             for n in tree.nodes]
    return nodes, list(tree.get_segments()), tree.as_dot()


@pytest.mark.parametrize("hook", list(HOOKS))
@pytest.mark.parametrize("kind", list(TREES))
def test_an_overridden_hook_grows_the_tree_the_python_path_grows(kind, hook):
    tree_class, options = TREES[kind]
    replaced = type("Replaced", (tree_class,), {hook: HOOKS[hook](tree_class)})
    in_python = type("InPython", (replaced,), {"tree_scorer": lambda self: None})
    grown, reference = _shape(replaced(**options)), _shape(in_python(**options))
    assert grown == reference
    if hook != "has_valid_children":  # drawn and grown alike either way
        assert grown != _shape(tree_class(**options))
