"""Each tree finds the segment planted for it."""
import numpy as np
import pandas as pd
import pytest

from kavo.decisiontree import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree
from kavo.utils import load_sample

from issue_tree_helpers import python_path

SAMPLE_CATEGORICAL = ["gender", "purpose", "region", "occupation", "offer_sent"]


@pytest.fixture(scope="module")
def loans():
    table = load_sample("loans")
    x = table.drop(columns=["loan_id", "application_date", "approved"])
    return x[["gender"] + [c for c in x.columns if c != "gender"]], table["approved"]


@pytest.fixture(scope="module")
def planted():
    """Region "west": `code` copies the group; "east": `effort` drives the target of group b only;
    "north": group b has the positive outcome far more often than group a."""
    rng = np.random.default_rng(11)
    n = 4000
    group = rng.choice(["a", "b"], size=n)
    region = rng.choice(["north", "south", "east", "west"], size=n)
    code = np.where((region == "west") & (rng.random(n) < 0.95), group, rng.choice(["a", "b"], size=n))
    effort = rng.normal(size=n)
    rate = np.full(n, 0.5)
    driven = (region == "east") & (group == "b")
    rate[driven] = 1 / (1 + np.exp(-4 * effort[driven]))
    target = (rng.random(n) < rate).astype(int)
    skewed = np.where(region == "north", np.where(group == "b", 0.85, 0.15), 0.5)
    outcome = (rng.random(n) < skewed).astype(int)
    x = pd.DataFrame({"group": group, "region": region, "code": code, "effort": effort,
                      "age": rng.integers(20, 70, size=n)})
    return x, target, outcome


# `code` nearly empties one group where it copies it, which leaves too few rows to compare the groups;
# only the proxy tree, which scores it, reads it.
PLANTED_CONFIG = dict(categorical=["group", "region"], continuous=["effort", "age"], protected="group",
                      privileged="b", unprivileged="a", min_samples=100)


@pytest.mark.parametrize("path", [lambda cls: cls, python_path], ids=["engine", "python"])
def test_each_tree_finds_its_planted_region(planted, path):
    x, target, outcome = planted
    proxy = path(ProxyIssueDecisionTree)(x=x, y=x["group"], score_feature="code", max_depth=3,
                                         **dict(PLANTED_CONFIG, categorical=["group", "region", "code"]))
    correlation = path(CorrelationIssueDecisionTree)(x=x, y=target, score_feature="effort", threshold=0.5,
                                                    max_depth=3, positive_class=1, negative_class=0,
                                                    **PLANTED_CONFIG)
    skew = path(SkewIssueDecisionTree)(x=x, y=outcome, threshold=0.4, positive_class=1, negative_class=0,
                                       **PLANTED_CONFIG)
    region = x["region"].to_numpy()
    for tree, planted_region in ((proxy, "west"), (correlation, "east"), (skew, "north")):
        segments = tree.get_segments()
        assert list(segments) == ['`region` == "{}"'.format(planted_region)]
        np.testing.assert_array_equal(segments['`region` == "{}"'.format(planted_region)], region == planted_region)


def test_occupation_proxies_gender_in_the_sample_data(loans):
    x, _ = loans
    config = dict(categorical=SAMPLE_CATEGORICAL, continuous=[c for c in x.columns if c not in SAMPLE_CATEGORICAL],
                  protected="gender", min_samples=100, max_depth=3)
    occupation = ProxyIssueDecisionTree(x=x, y=x["gender"], score_feature="occupation", **config)
    assert occupation.score_measure.__name__ == "cramersv"
    assert occupation.score == pytest.approx(0.8, abs=0.05)
    assert list(occupation.get_segments()) == ["all"]
    assert occupation.get_issue_segments_by_feature()["occupation"] == ["all"]
    region = ProxyIssueDecisionTree(x=x, y=x["gender"], score_feature="region", **config)
    assert region.score < 0.1
    assert region.get_segments() == {}


def test_skew_between_genders_in_the_sample_data(loans):
    x, approved = loans
    config = dict(categorical=SAMPLE_CATEGORICAL, continuous=[c for c in x.columns if c not in SAMPLE_CATEGORICAL],
                  protected="gender", privileged="male", unprivileged="female", positive_class=1,
                  negative_class=0, min_samples=100)
    tree = SkewIssueDecisionTree(x=x, y=approved, threshold=0.25, **config)
    rates = approved.groupby(x["gender"]).mean()
    assert tree.score == pytest.approx(abs(rates["female"] - rates["male"]))
    assert tree.get_segments() == {"all": tree.mask}
