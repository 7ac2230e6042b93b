"""Configuration settled at the root and handed to every node."""
import numpy as np
import pandas as pd
import pytest

from kavo.decisiontree import (BaseDecisionTree, CorrelationIssueDecisionTree, KavoBaseDecisionTree,
                               ProxyIssueDecisionTree, SkewIssueDecisionTree)
from kavo.measures import cramersv, pearsons, pointbiserial, rankbiserial


@pytest.fixture
def table():
    rng = np.random.default_rng(3)
    n = 400
    return pd.DataFrame({
        "sex": rng.choice([1, 0], size=n),
        "grade": rng.choice(["x", "y", "z"], size=n),
        "amount": rng.normal(size=n),
    }), pd.Series(rng.choice([1, 0], size=n))


def all_nodes(node):
    yield node
    for child in node.children:
        yield from all_nodes(child)


def test_defaults_are_derived_once_and_reach_every_node(table):
    x, y = table
    tree = SkewIssueDecisionTree(x=x, y=y, min_samples=20, threshold=0.2)
    assert tree.protected == "sex"
    assert (tree.unprivileged, tree.privileged) == (0, 1)
    assert (tree.negative_class, tree.positive_class) == (0, 1)
    assert [tree.cont_cont_measure, tree.cat_cat_measure, tree.cat_cont_measure, tree.binary_cont_measure] == [
        pearsons, cramersv, rankbiserial, pointbiserial]
    assert tree.score_feature is None and tree.score_measure is None and not hasattr(tree, "score_feature_idx")
    # Two values in 400 rows are too many for the guess to call the column categorical.
    assert tree.categorical == ["grade"] and tree.continuous == ["sex", "amount"]
    assert len(tree.config) == 13
    assert tree.children
    for node in list(all_nodes(tree))[1:]:
        assert node.config == tree.config and node.config is not tree.config
        assert type(node) is SkewIssueDecisionTree


@pytest.mark.parametrize("given, expected", [
    (dict(privileged=0), (0, 1)),  # 0 is a value, not a missing one
    (dict(unprivileged=1), (0, 1)),
    (dict(privileged=1), (1, 0)),
    (dict(privileged=1, unprivileged=1), (1, 1)),
])
def test_a_missing_group_is_the_first_other_sorted_value(table, given, expected):
    x, y = table
    tree = SkewIssueDecisionTree(x=x, y=y, build=False, **given)
    assert (tree.privileged, tree.unprivileged) == expected


def test_classes_mirror_the_groups(table):
    x, y = table
    tree = SkewIssueDecisionTree(x=x, y=y, build=False, positive_class=0)
    assert (tree.positive_class, tree.negative_class) == (0, 1)
    strings = SkewIssueDecisionTree(x=x, y=y.map({0: "no", 1: "yes"}), build=False)
    assert (strings.negative_class, strings.positive_class) == ("no", "yes")


@pytest.mark.parametrize("keywords, message", [
    ({}, "need two distinct values"),
    (dict(privileged="q"), "unprivileged needs a value other than 'q'"),
    (dict(negative_class=1, protected="sex"), "positive_class needs a value other than 1"),
])
def test_pairs_need_enough_distinct_values(table, keywords, message):
    x, y = table
    keywords = dict(dict(protected="grade"), **keywords)
    with pytest.raises(ValueError, match=message):
        SkewIssueDecisionTree(x=x.assign(grade="q"), y=y * 0 + 1, build=False, **keywords)


def test_one_feature_kind_given_makes_the_other_its_complement(table):
    x, y = table
    tree = SkewIssueDecisionTree(x=x, y=y, build=False, categorical=["grade"])
    assert tree.continuous == ["sex", "amount"]
    tree = SkewIssueDecisionTree(x=x, y=y, build=False, continuous=["amount"])
    assert tree.categorical == ["sex", "grade"]
    # A list whose only name is falsy counts as not given: both kinds are guessed.
    tree = SkewIssueDecisionTree(x=x.rename(columns={"grade": 0}), y=y, build=False, categorical=[0])
    assert tree.categorical == [0] and tree.continuous == ["sex", "amount"]


def test_guessed_kinds_keep_labels_that_are_not_text(table):
    x, y = table
    x = x.set_axis([0, 1, 2], axis=1)
    tree = SkewIssueDecisionTree(x=x, y=y, min_samples=20, threshold=0.2)
    assert tree.categorical == [1] and tree.continuous == [0, 2]
    assert tree.split_column is not None


def test_caller_keywords_stay_unchanged_and_others_pass_through(table):
    x, y = table
    keywords = dict(threshold=0.3, encoders=None, note="kept")
    tree = ProxyIssueDecisionTree(x=x, y=y, min_samples=20, score_feature="grade", **keywords)
    assert keywords == dict(threshold=0.3, encoders=None, note="kept")
    assert all(node.config["note"] == "kept" for node in all_nodes(tree))


def test_target_continuous_reaches_every_child(table):
    x, _ = table
    y = pd.Series(np.random.default_rng(4).normal(size=len(x)))
    tree = CorrelationIssueDecisionTree(x=x, y=y, min_samples=20, threshold=0.9, target_continuous=True,
                                        score_feature="amount", privileged=1, unprivileged=0,
                                        positive_class=1.0, negative_class=0.0)
    assert tree.children
    assert all(node.target_continuous is True and node.score_measure is pearsons for node in all_nodes(tree))


@pytest.mark.parametrize("categorical, target_continuous, binary, expected", [
    (False, True, True, pearsons),
    (False, False, True, pointbiserial),
    (False, False, False, rankbiserial),
    (True, False, True, cramersv),
    (True, True, True, rankbiserial),
])
def test_correlation_measure_choice(table, categorical, target_continuous, binary, expected):
    x, y = table
    y = y if binary else y + x["sex"]
    kinds = dict(categorical=["sex", "amount"], continuous=["grade"]) if categorical else {}
    tree = CorrelationIssueDecisionTree(x=x, y=y, build=False, score_feature="amount", privileged=1,
                                        unprivileged=0, positive_class=1, negative_class=0,
                                        target_continuous=target_continuous, **kinds)
    assert tree.score_measure is expected


@pytest.mark.parametrize("score_feature, kinds, y_values, expected", [
    ("amount", {}, 2, pointbiserial),
    ("amount", {}, 3, rankbiserial),
    ("grade", {}, 3, cramersv),
    ("amount", dict(categorical=["grade"], continuous=["sex"]), 2, pearsons),
])
def test_proxy_measure_choice(table, score_feature, kinds, y_values, expected):
    x, y = table
    y = y if y_values == 2 else y + x["sex"]
    tree = ProxyIssueDecisionTree(x=x, y=y, build=False, score_feature=score_feature, **kinds)
    assert tree.score_measure is expected


def test_misconfigured_trees_fail_clearly(table):
    x, y = table
    with pytest.raises(ValueError, match="score_feature 'missing' is not a column"):
        ProxyIssueDecisionTree(x=x, y=y, score_feature="missing")
    with pytest.raises(TypeError):
        SkewIssueDecisionTree(x=x, y=y, threshold=None)
    for abstract in (BaseDecisionTree, KavoBaseDecisionTree):
        with pytest.raises(TypeError):
            abstract(x=x, y=y)
    assert SkewIssueDecisionTree(x=x, y=y, build=False).get_measure(0) is None
