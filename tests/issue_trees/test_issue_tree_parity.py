"""The engine grows the very trees the Python path grows."""
import re

import numpy as np
import pandas as pd
import pytest

from kavo.decisiontree import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree
from kavo.measures import epsilonSquare, pointbiserial

from issue_tree_helpers import CATEGORICAL, CONTINUOUS, FEATURES, assert_same_tree, python_path, random_table

GROUPS = dict(protected="group", privileged="b", unprivileged="a")


def _proxy_target(table, name):
    return {"group": table["group"], "binary": (table["group"] == "b").astype(int), "size": table["size"]}[name]


CASES = [
    # tree, target, keywords (the score feature picks the measure)
    (ProxyIssueDecisionTree, "binary", dict(score_feature="amount", threshold=0.15)),  # point-biserial
    (ProxyIssueDecisionTree, "group", dict(score_feature="amount", threshold=0.15)),  # point-biserial, text groups
    (ProxyIssueDecisionTree, "group", dict(score_feature="colour", threshold=0.1)),  # Cramer's V
    (ProxyIssueDecisionTree, "size", dict(score_feature="level", threshold=0.2)),  # rank-biserial
    (ProxyIssueDecisionTree, "size", dict(score_feature="score", threshold=0.05, cat_cont_measure=epsilonSquare)),
    (CorrelationIssueDecisionTree, "target", dict(score_feature="amount", threshold=0.3)),
    (CorrelationIssueDecisionTree, "target", dict(score_feature="colour", threshold=0.2)),
    (CorrelationIssueDecisionTree, "score", dict(score_feature="amount", threshold=0.4, target_continuous=True)),
    (SkewIssueDecisionTree, "target", dict(threshold=0.3)),
    (SkewIssueDecisionTree, "target", dict(threshold=0.6, max_depth=4)),
]


@pytest.mark.parametrize("seed, rows, min_samples", [(1, 150, 5), (2, 300, 10), (3, 400, 20), (4, 120, 2)])
@pytest.mark.parametrize("cls, target, keywords", CASES)
def test_engine_and_python_grow_identical_trees(engine_calls, seed, rows, min_samples, cls, target, keywords):
    table = random_table(seed, rows)
    x = table[FEATURES]
    y = _proxy_target(table, target) if cls is ProxyIssueDecisionTree else table[target]
    config = dict(categorical=CATEGORICAL, continuous=CONTINUOUS, positive_class=1, negative_class=0, **GROUPS)
    if cls is ProxyIssueDecisionTree:
        config.pop("positive_class"), config.pop("negative_class")
    engine_tree = cls(x=x, y=y, min_samples=min_samples, **config, **keywords)
    python_tree = python_path(cls)(x=x, y=y, min_samples=min_samples, **config, **keywords)
    assert engine_calls, "the tree did not grow in the engine"
    assert len(engine_calls) == 1
    assert_same_tree(engine_tree, python_tree)
    assert list(engine_tree.get_segments()) == list(python_tree.get_segments())
    assert not any(re.search(r"-0(\.0*)?(?![\d.])", rule) for rule in engine_tree.get_all_segments())


def test_trees_grow_alike_below_a_given_mask(engine_calls):
    table = random_table(5, 300)
    mask = (table["size"] != 3).to_numpy()
    config = dict(categorical=CATEGORICAL, continuous=CONTINUOUS, threshold=0.35, **GROUPS)
    engine_tree = SkewIssueDecisionTree(x=table[FEATURES], y=table["target"], mask=mask, min_samples=8, **config)
    python_tree = python_path(SkewIssueDecisionTree)(x=table[FEATURES], y=table["target"], mask=mask,
                                                      min_samples=8, **config)
    assert engine_calls == [2]
    assert_same_tree(engine_tree, python_tree)


def test_user_measures_and_debug_logging_take_the_python_path(engine_calls, caplog):
    table = random_table(6, 100)
    config = dict(categorical=CATEGORICAL, continuous=CONTINUOUS, score_feature="amount", **GROUPS)

    def doubled(x, y):
        from kavo.measures import pointbiserial
        return pointbiserial(x, y)._replace(value=2 * pointbiserial(x, y).value)

    y = (table["group"] == "b").astype(int)
    ProxyIssueDecisionTree(x=table[FEATURES], y=y, min_samples=10, binary_cont_measure=doubled, **config)
    assert engine_calls == []
    with caplog.at_level("DEBUG"):
        ProxyIssueDecisionTree(x=table[FEATURES], y=y, min_samples=10, **config)
    assert engine_calls == []
    assert any(r.getMessage().startswith("Best split is for feature ") for r in caplog.records)


def test_a_category_of_exactly_min_samples_rows_takes_no_part_in_a_proxy_split(engine_calls):
    # in "p" (10 rows, exactly min_samples) amount follows the group closely; elsewhere it hardly does
    rows = 70
    colour = ["p"] * 10 + ["q"] * 30 + ["r"] * 30
    group = np.array([1, 0] * 5 + [0, 1] * 15 + [0, 0, 1] * 10)
    amount = np.where(np.arange(rows) < 10, 10.0 * group, 0.0) + np.arange(rows) % 7
    x = pd.DataFrame({"group": group, "colour": colour, "amount": amount})
    config = dict(categorical=["group", "colour"], continuous=[], protected="group", privileged=1, unprivileged=0,
                  score_feature="amount", threshold=0.9, max_depth=1)
    scores = {}
    for min_samples in (10, 9):
        python_tree = python_path(ProxyIssueDecisionTree)(x=x, y=x["group"], min_samples=min_samples, **config)
        engine_tree = ProxyIssueDecisionTree(x=x, y=x["group"], min_samples=min_samples, **config)
        assert_same_tree(engine_tree, python_tree)
        scores[min_samples] = python_tree.score_split_categorical(1)
    without_p = max(abs(pointbiserial(x["group"][x["colour"] == c], x["amount"][x["colour"] == c]).value)
                    for c in ("q", "r"))
    assert scores[10] == without_p < scores[9]
    assert len(engine_calls) == 2


def test_a_score_equal_to_the_threshold_is_no_issue_and_splits_on(engine_calls):
    # privileged rate 0.75, unprivileged 0.25: a skew of exactly 0.5 at the root
    group = np.array(["b"] * 40 + ["a"] * 40)
    target = np.array([1, 1, 1, 0] * 10 + [1, 0, 0, 0] * 10)
    x = pd.DataFrame({"group": group, "size": np.tile([1, 2], 40), "level": np.arange(80.0) % 9})
    config = dict(categorical=["group", "size"], continuous=["level"], threshold=0.5, min_samples=8, **GROUPS)
    engine_tree = SkewIssueDecisionTree(x=x, y=pd.Series(target), **config)
    python_tree = python_path(SkewIssueDecisionTree)(x=x, y=pd.Series(target), **config)
    assert engine_calls == [2]
    assert engine_tree.score == 0.5 and engine_tree.children and not engine_tree.is_valid_segment()
    assert_same_tree(engine_tree, python_tree)
    assert "all" not in engine_tree.get_segments()
