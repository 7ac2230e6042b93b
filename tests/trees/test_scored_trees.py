import logging
import re

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

import kavo.algorithms as algorithms
from kavo import _engine, metrics
from kavo.algorithms import KavoConceptDriftDecisionTree, KavoDriftDecisionTree, KavoMetricDecisionTree
from kavo.algorithms.side_scores import combine_side_scores
from kavo.algorithms.tree_tables import tree_table
from kavo.calculation_handlers import GENERIC_CALCULATION_HANDLERS, register_calculation_handler
from kavo.drift_measures import (
    earth_mover_distance,
    jensen_shannon,
    jensen_shannon_distance,
    kl_divergence,
    kolmogorov_smirnov,
    psi,
)
from kavo.utils import load_sample

CATEGORICAL = ["city", "plan"]
CONTINUOUS = ["age", "income"]


def _table(rng, rows, shift):
    table = pd.DataFrame({
        "age": rng.integers(18, 70, rows).astype(float),
        "income": np.round(rng.normal(50 + shift, 15, rows), 0),
        "city": rng.choice(["north", "south", "east"], rows),
        "plan": rng.choice(["a", "b", "c", "d"], rows, p=[0.4, 0.3, 0.2, 0.1]),
    })
    table.loc[rng.random(rows) < 0.05, "income"] = np.nan
    zeros = rng.random(rows) < 0.1  # signed zeros, tied
    table.loc[zeros, "income"] = np.where(rng.random(int(zeros.sum())) < 0.5, 0.0, -0.0)
    table["label"] = (rng.random(rows) < 0.2 + 0.5 * (table["city"] == "north") * (shift > 0)).astype(int)
    return table


@pytest.fixture(params=[0, 1, 2])
def tables(request):
    rng = np.random.default_rng(request.param)
    return _table(rng, 160, 0), _table(rng, 110, 8)


def _paths(tree_class, **kwargs):
    """The same tree grown natively, through the engine's Python callbacks and through the hooks."""

    class Callback(tree_class):
        def _native_scorer(self, *args):
            return None

    class Hooks(tree_class):
        def tree_scorer(self):
            return None

    return [cls(**kwargs) for cls in (tree_class, Callback, Hooks)]


def _grown(tree):
    tree.build_decision_tree()
    segments = tree.get_all_segments(include_segments_below_min=True)
    return {rule: (mask.tolist(), score) for rule, (mask, score) in segments.items()}, tree.get_segments().keys()


def _assert_same_growth(trees):
    assert isinstance(trees[0].tree_scorer(), _engine.TreeScorer)
    assert not isinstance(trees[1].tree_scorer(), _engine.TreeScorer) and trees[2].tree_scorer() is None
    native, *others = [_grown(tree) for tree in trees]
    assert len(native[0]) > 1
    for other in others:
        assert other[0].keys() == native[0].keys()
        assert list(other[1]) == list(native[1])
        for rule, (mask, score) in native[0].items():
            assert other[0][rule][0] == mask
            if score is None:
                assert other[0][rule][1] is None
            else:
                assert other[0][rule][1] == pytest.approx(score, rel=1e-12, nan_ok=True)


def _edges(base, comparison, column):
    return np.quantile(pd.concat([base[column], comparison[column]]).dropna(), np.linspace(0, 1, 8))


@pytest.mark.parametrize(
    "score_feature, measure, options",
    [
        ("income", psi, "breakpoints"),
        ("age", jensen_shannon, "breakpoints"),
        ("plan", psi, {"is_categorical": True, "breakpoints": None}),
        ("city", jensen_shannon, {"is_categorical": True}),
        ("age", psi, {}),
        ("income", jensen_shannon, {"number_of_bins": 5, "bucket_type": "quantiles"}),
        ("age", kolmogorov_smirnov, {"is_categorical": False}),
    ],
)
@pytest.mark.parametrize("maximize", [True, False])
def test_drift_tree_grows_alike_on_every_path(tables, score_feature, measure, options, maximize):
    base, comparison = tables
    if options == "breakpoints":
        options = {"is_categorical": False, "breakpoints": _edges(base, comparison, score_feature)}
    features = CATEGORICAL + CONTINUOUS
    trees = _paths(
        KavoDriftDecisionTree, x=base[features], y=comparison[features], score_feature=score_feature, measure=measure,
        categorical=CATEGORICAL, continuous=CONTINUOUS, maximize=maximize, threshold=0.3 if maximize else 0.05,
        min_samples=15, max_depth=3, find_most_granular=True, **options,
    )
    _assert_same_growth(trees)


def _ks_table(rng, rows, shift, digits=1):
    # few distinct values (ties across and within the samples) unless digits is None, missing values and
    # signed zeros
    values = rng.normal(shift, 1.0, rows)
    if digits is not None:
        values = np.round(values, digits)
    values[rng.random(rows) < 0.05] = np.nan
    values[rng.random(rows) < 0.05] = -0.0
    return pd.DataFrame({"v": values, "age": rng.integers(18, 70, rows).astype(float),
                         "city": rng.choice(["north", "south", "east"], rows)})


# the engine's exact p-values stop at 10,000 values a sample: the large cases cross that limit; the
# search computes a side's p-value only where a bound does not rule it out, on drifted and undrifted
# samples alike
@pytest.mark.parametrize("base_rows, comparison_rows, seed, shift, digits", [
    (30, 21, 0, 0.2, 1), (400, 300, 1, 0.2, 1), (13000, 10500, 2, 0.2, 1), (12000, 11000, 3, 0.3, None),
    (12000, 11000, 4, 0.0, None),
])
def test_ks_drift_tree_scores_every_node_and_split_as_the_test_on_its_rows(base_rows, comparison_rows, seed, shift,
                                                                          digits):
    rng = np.random.default_rng(seed)
    base, comparison = _ks_table(rng, base_rows, 0.0, digits), _ks_table(rng, comparison_rows, shift, digits)
    native, callback, _ = _paths(
        KavoDriftDecisionTree, x=base, y=comparison, score_feature="v", measure=kolmogorov_smirnov,
        categorical=["city"], continuous=["age"], maximize=False, threshold=0.01, min_samples=8, max_depth=2,
        find_most_granular=True,
    )
    native_segments, native_kept = _grown(native)
    callback_segments, callback_kept = _grown(callback)
    assert len(native_segments) > 3
    # the very same p-values, not merely close ones: the same splits are chosen
    assert native_segments == callback_segments and list(native_kept) == list(callback_kept)
    for node in native.nodes:
        base_values = base["v"].to_numpy()[node.x_int_mask]
        comparison_values = comparison["v"].to_numpy()[node.y_int_mask]
        # the existing test, sorting each node's values itself
        assert node.score == callback._measured(base_values, comparison_values)
    assert any(node.score is not None and node.score > 0 for node in native.nodes)


def _random_ks_tables(seed):
    # samples and sides on both sides of the 10,000 values the exact p-values stop at; values with few digits
    # (ties) or all distinct, missing values, a constant column, a category of a few rows; drift everywhere, only
    # where age > 50, or in two halves unlike. years holds the same ages with a tenth moved to other rows, and the two
    # halves of half hold as many rows: sides of equal sizes with other gaps
    rng = np.random.default_rng(seed)
    low, high = [(300, 3000), (3000, 9000), (9000, 11500), (15000, 22000)][rng.choice(4, p=[0.5, 0.25, 0.15, 0.1])]
    sizes = [2 * int(rng.integers(low // 2, high // 2)) for _ in range(2)]
    digits = rng.choice([0, 1, 2, -1])
    shift = rng.choice([0.0, 0.05, 0.1])
    where = rng.choice(["everywhere", "age", "half"])
    tables = []
    for sample, rows in enumerate(sizes):
        age = rng.integers(18, 70, rows).astype(float)
        missing = rng.random(rows) < 0.03
        missing[0] ^= missing.sum() % 2 == 1  # an even count of each, split evenly between the halves
        half = np.zeros(rows)
        for part in (np.flatnonzero(missing), np.flatnonzero(~missing)):
            half[rng.permutation(part)[: len(part) // 2]] = 1.0
        strength = {"everywhere": np.ones(rows), "age": age > 50, "half": 0.5 + half}[where]
        values = rng.normal(shift * sample * strength, 1.0, rows)
        if digits >= 0:
            values = np.round(values, int(digits))
        values[missing] = np.nan
        age[rng.random(rows) < 0.02] = np.nan
        years = age.copy()
        moved = np.flatnonzero(rng.random(rows) < 0.1)
        years[moved] = rng.permutation(age[moved])
        tables.append(pd.DataFrame({
            "v": values, "years": years, "flat": np.full(rows, 2.0), "half": half, "age": age,
            "city": rng.choice(["north", "south", "east", "tiny"], rows, p=[0.5, 0.3, 0.198, 0.002])}))
    return tables


@pytest.mark.parametrize("seed", range(24))
def test_ks_drift_tree_on_random_tables_grows_as_the_scipy_callback(seed):
    base, comparison = _random_ks_tables(seed)
    native, callback, _ = _paths(
        KavoDriftDecisionTree, x=base, y=comparison, score_feature="v", measure=kolmogorov_smirnov,
        categorical=["city"], continuous=["years", "flat", "half", "age"], maximize=False, threshold=0.01, min_samples=40,
        max_depth=3, find_most_granular=True,
    )
    native_segments, native_kept = _grown(native)
    assert native_segments == _grown(callback)[0] and list(native_kept) == list(callback.get_segments())
    for node in native.nodes:
        assert node.score == callback._measured(base["v"].to_numpy()[node.x_int_mask],
                                                comparison["v"].to_numpy()[node.y_int_mask])


@pytest.mark.parametrize("measure", [kl_divergence, jensen_shannon_distance, earth_mover_distance])
@pytest.mark.parametrize("score_feature", ["plan", "income"])
def test_concept_drift_tree_grows_alike_on_every_path(tables, measure, score_feature):
    base, comparison = tables
    columns = CATEGORICAL + CONTINUOUS + ["label"]
    trees = _paths(
        KavoConceptDriftDecisionTree, x=base[columns], y=comparison[columns], score_feature=score_feature,
        target_feature="label", measure=measure, categorical=CATEGORICAL, continuous=CONTINUOUS, threshold=5.0,
        min_samples=10, max_depth=3, number_of_bins=4,
    )
    _assert_same_growth(trees)


@pytest.mark.parametrize(
    "metric, use_metric_diff",
    [
        (metrics.accuracy, False),
        (metrics.true_pos_rate, False),
        (metrics.true_neg_rate, False),
        (metrics.demographic_parity, True),
        (metrics.equal_opportunity, True),
        (metrics.equal_odds_tnr, True),
    ],
)
def test_metric_tree_grows_alike_on_every_path(tables, metric, use_metric_diff):
    base, _ = tables
    rng = np.random.default_rng(len(base))
    predictions = np.where(rng.random(len(base)) < 0.8, base["label"], 1 - base["label"])
    features = CATEGORICAL + CONTINUOUS
    trees = _paths(
        KavoMetricDecisionTree, x=base[features], y=base[["label"]], metric=metric, predictions=predictions,
        protected=base["city"].to_numpy(), categorical=CATEGORICAL, continuous=CONTINUOUS, maximize=False,
        threshold=0.7 if not use_metric_diff else -0.2, min_samples=12, max_depth=3, use_metric_diff=use_metric_diff,
        find_most_granular=True, positive_outcome_label=1, negative_outcome_label=0, privileged="north",
        unprivileged=["south", "east"],
    )
    _assert_same_growth(trees)


def _fairness_table(rng, rows):
    # numeric features only, with duplicate rows (neighbours at equal distance) and a nearly constant column
    table = pd.DataFrame({"age": rng.integers(18, 30, rows).astype(float), "income": np.round(rng.normal(50, 15, rows)),
                          "plan": rng.integers(0, 3, rows), "flat": np.where(rng.random(rows) < 0.03, 1.0, 0.0)})
    table.iloc[rows // 2: rows // 2 + rows // 5] = table.iloc[: rows // 5].to_numpy()
    return table


@pytest.mark.parametrize("use_metric_diff", [False, True])
# a column of huge values, whose variance would overflow unless scaled down first
@pytest.mark.parametrize("rows, seed, income_scale", [(60, 0, 1.0), (400, 1, 1.0), (60, 2, 1e300)])
def test_individual_fairness_tree_grows_alike_natively_and_through_the_metric(rows, seed, income_scale,
                                                                              use_metric_diff):
    rng = np.random.default_rng(seed)
    table = _fairness_table(rng, rows)
    table["income"] *= income_scale
    predictions = np.where(rng.random(rows) < 0.7, "yes", "no")
    native, callback, _ = _paths(
        KavoMetricDecisionTree, x=table, y=pd.DataFrame({"label": rng.integers(0, 2, rows)}),
        metric=metrics.individual_fairness, predictions=predictions, protected=rng.choice(["f", "m", "x"], rows),
        categorical=["plan"], continuous=["age", "income", "flat"], maximize=False, threshold=-1.0, min_samples=6,
        max_depth=3, use_metric_diff=use_metric_diff, find_most_granular=True, positive_outcome_label="yes",
        privileged="f", unprivileged=["m", "x"],
    )
    # scored in the engine wherever its scaling is the scaler's with this numpy
    assert isinstance(native.tree_scorer(), _engine.TreeScorer) == metrics.engine_scales_as_the_scaler()
    native_segments, native_kept = _grown(native)
    callback_segments, callback_kept = _grown(callback)
    assert len(native_segments) >= 3 and any(score is not None for _, score in native_segments.values())
    assert native_segments == callback_segments and list(native_kept) == list(callback_kept)


def _random_fairness_table(seed):
    # enough rows for groups and sides far larger than a row's neighbour list; values with few digits (ties),
    # duplicate rows, a constant column, a unit spread a billion from zero (where the scaler's correction term
    # counts), coded categories with one of a few rows
    rng = np.random.default_rng(seed)
    rows = int(rng.integers(300, 3000))
    digits = int(rng.choice([0, 1, 3]))
    table = pd.DataFrame({"a": np.round(rng.normal(0, 1, rows), digits), "b": rng.normal(0, 1, rows),
                          "offset": 1e9 + np.round(rng.normal(0, 1, rows), digits), "flat": np.full(rows, 4.0),
                          "code": rng.choice(5, rows, p=[0.4, 0.3, 0.2, 0.095, 0.005])})
    copied = rows // 10
    table.iloc[rows - copied:] = table.iloc[:copied].to_numpy()
    positive = rng.random(rows) < np.where((table["a"] > 0.5) & (table["code"] == 1), 0.2, 0.6)
    return table, np.where(positive, "yes", "no"), rng.choice(["f", "m", "x"], rows)


@pytest.mark.parametrize("seed", range(12))
def test_individual_fairness_tree_on_random_tables_grows_as_the_metric_per_side(seed):
    table, predictions, protected = _random_fairness_table(seed)
    rows = len(table)
    native, callback, _ = _paths(
        KavoMetricDecisionTree, x=table, y=pd.DataFrame({"label": np.zeros(rows, int)}),
        metric=metrics.individual_fairness, predictions=predictions, protected=protected, categorical=["code"],
        continuous=["a", "b", "offset", "flat"], maximize=False, threshold=-1.0, min_samples=max(rows // 20, 12),
        max_depth=2, use_metric_diff=seed % 2 == 1, find_most_granular=True, positive_outcome_label="yes",
        privileged="f", unprivileged=["m", "x"],
    )
    assert isinstance(native.tree_scorer(), _engine.TreeScorer) == metrics.engine_scales_as_the_scaler()
    native_segments, native_kept = _grown(native)
    assert any(score is not None for _, score in native_segments.values())
    assert native_segments == _grown(callback)[0] and list(native_kept) == list(callback.get_segments())


@pytest.mark.parametrize("change", ["text column", "missing value", "no positive label", "numpy sums otherwise"])
def test_individual_fairness_on_rows_the_engine_cannot_take_is_called_per_side(change, monkeypatch):
    rng = np.random.default_rng(3)
    table = _fairness_table(rng, 80)
    predictions, options = np.where(rng.random(80) < 0.6, "yes", "no"), {"positive_outcome_label": "yes"}
    if change == "text column":
        table["name"] = rng.choice(["a", "b"], 80)
    elif change == "missing value":
        table.loc[5, "income"] = np.nan
    elif change == "numpy sums otherwise":
        monkeypatch.setattr(metrics, "engine_scales_as_the_scaler", lambda: False)
    else:
        options = {}
    tree = KavoMetricDecisionTree(x=table, y=pd.DataFrame({"label": np.zeros(80, int)}),
                                  metric=metrics.individual_fairness, predictions=predictions,
                                  continuous=["age", "income"], min_samples=6, **options)
    assert not isinstance(tree.tree_scorer(), _engine.TreeScorer)


@pytest.mark.parametrize("maximize", [True, False])
def test_a_side_without_a_metric_value_is_unscored_and_never_wins(maximize):
    # a <= 0 holds no actual positives: its true positive rate is NaN, scored first
    rng = np.random.default_rng(4)
    rows = 200
    x = pd.DataFrame({"a": np.where(np.arange(rows) < 20, 0.0, 1.0 + rng.random(rows)),
                      "b": rng.choice(["u", "w"], rows)})
    label = np.where(x["a"] <= 0, 0, (rng.random(rows) < 0.5).astype(int))
    hit = rng.random(rows) < np.where(x["b"] == "u", 0.9, 0.3)
    predictions = np.where(hit, label, 1 - label)
    trees = _paths(KavoMetricDecisionTree, x=x, y=pd.DataFrame({"label": label}), metric=metrics.true_pos_rate,
                   predictions=predictions, categorical=["b"], continuous=["a"], maximize=maximize,
                   threshold=2.0 if not maximize else -1.0, min_samples=10, max_depth=1, find_most_granular=True,
                   positive_outcome_label=1, negative_outcome_label=0)
    for tree in trees:
        tree.build_decision_tree()
        assert tree.nodes[1].conditions[0].feature == "b"
        scores = [tree.nodes[index].score for index in tree.nodes[0].child_indices]
        assert all(score is not None and not np.isnan(score) for score in scores)
    assert trees[0].as_dot() == trees[1].as_dot() == trees[2].as_dot()
    no_positives = KavoMetricDecisionTree(x=x[:20], y=pd.DataFrame({"label": label[:20]}),
                                          metric=metrics.true_pos_rate, predictions=predictions[:20],
                                          positive_outcome_label=1, negative_outcome_label=0)
    no_positives.build_decision_tree()
    assert no_positives.nodes[0].score is None and "score = None" in no_positives.as_dot()


# ---- planted effects of the sample data --------------------------------------------------


@pytest.mark.parametrize("text", [False, True], ids=["numbers and dates", "text beside"])
def test_drift_tree_on_a_table_converted_once_grows_alike_on_every_path_and_as_on_the_raw_table(tables, text):
    # numbers of two dtypes beside a date: one tree reads the table whose dates were converted once for many
    base, comparison = tables
    days = np.datetime64("2021-01-01") + np.arange(len(base) + len(comparison)) % 40 * np.timedelta64(1, "D")
    columns = ["rooms", "age", "income", "day"] + (["city"] if text else [])
    x, y = [table.assign(rooms=np.arange(len(table)) % 3, day=days[start:start + len(table)])[columns]
            for table, start in ((base, 0), (comparison, len(base)))]
    y = y.assign(income=y["income"] + 30 * (y["rooms"] == 1))  # the drift lies in one room count
    options = dict(score_feature="income", categorical=["rooms"] + (["city"] if text else []),
                   continuous=["age", "income", "day"], threshold=0.05, min_samples=10, max_depth=3,
                   find_most_granular=True)
    (x_cells, zones), (y_cells, _) = tree_table(x, columns), tree_table(y, columns)
    trees = _paths(KavoDriftDecisionTree, x=x_cells, y=y_cells, as_matrix=columns, date_zones=zones, **options)
    _assert_same_growth(trees)
    raw = _grown(KavoDriftDecisionTree(x=x, y=y, as_matrix=columns, **options))
    assert _grown(trees[0]) == raw
    shown = "`rooms` [!=]= 1.0"  # as the matrix of the columns of numbers holds them, whatever text is beside
    assert any(re.search(shown, rule) for rule in raw[0])

@pytest.fixture(scope="module")
def loans():
    return load_sample("loans"), load_sample("loans_comparison")


def test_drift_tree_finds_the_region_whose_ages_drifted(loans):
    base, comparison = loans
    features = ["gender", "age", "income", "purpose", "region", "occupation"]
    tree = KavoDriftDecisionTree(
        x=base[features], y=comparison[features], score_feature="age", categorical=["gender", "purpose", "region",
                                                                                      "occupation"],
        continuous=["age", "income"], threshold=0.5, min_samples=200, max_depth=2, is_categorical=False,
        breakpoints=_edges(base, comparison, "age"),
    )
    tree.build_decision_tree()
    segments = tree.get_segments()
    assert tree.nodes[0].score < 0.05
    assert list(segments) == ['`region` == "north"']
    assert segments['`region` == "north"'][0].tolist() == (base["region"] == "north").tolist()


def test_concept_drift_tree_finds_the_segment_whose_income_relation_flipped(loans):
    base, comparison = loans
    columns = ["gender", "purpose", "region", "occupation", "age", "employment_years", "income", "approved"]
    tree = KavoConceptDriftDecisionTree(
        x=base[columns], y=comparison[columns], score_feature="income", target_feature="approved",
        measure=jensen_shannon_distance, categorical=["gender", "purpose", "region", "occupation"],
        threshold=0.45, min_samples=100, max_depth=2, number_of_bins=4,
    )
    tree.build_decision_tree()
    assert list(tree.get_segments()) == ['`purpose` == "home"']


# ---- construction, titles and scoring rules ----------------------------------------------

def test_package_exports_the_three_trees_in_order():
    assert algorithms.__all__ == ["KavoDriftDecisionTree", "KavoMetricDecisionTree", "KavoConceptDriftDecisionTree"]


@pytest.fixture
def small():
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0], "s": ["p", "q", "p", "q", "p"], "t": [0, 1, 0, 1, 1]})
    y = pd.DataFrame({"t": [1, 1, 0], "s": ["q", "q", "p"], "a": [2.0, 9.0, 4.0]})
    return x, y


def test_drift_tree_defaults_and_leftover_keywords(small):
    x, y = small
    tree = KavoDriftDecisionTree(x=x, y=y, score_feature="a", disjoint_mask=False, breakpoints=None)
    assert tree.measure is psi and tree.maximize and tree.threshold == 0.5 and tree.min_samples == 2
    assert tree.max_depth == -1 and tree.disjoint_mask
    assert tree.kwargs == {"disjoint_mask": False, "breakpoints": None} and tree.kwargs is not tree.config
    assert not tree.is_split_feature("a") and tree.is_split_feature("s") and tree.is_split_feature("nothing")
    assert tree.get_title() == "Feature [a] Drift RCA Decision Tree"


def test_drift_tree_scores_none_without_comparison_rows_or_for_nan(small):
    x, y = small
    tree = KavoDriftDecisionTree(x=x, y=y.iloc[:0], score_feature="a", measure=kolmogorov_smirnov)
    tree.build_decision_tree()
    assert tree.nodes[0].score is None and len(tree.nodes) == 1
    all_missing = y.assign(a=[np.nan, np.nan, np.nan])
    tree = KavoDriftDecisionTree(x=x, y=all_missing, score_feature="a", measure=kolmogorov_smirnov)
    tree.build_decision_tree()
    assert tree.nodes[0].score is None
    with_nan = y.assign(a=[np.nan, 1.0, 2.0])
    tree = KavoDriftDecisionTree(x=x, y=with_nan, score_feature="a", measure=kolmogorov_smirnov)
    tree.build_decision_tree()
    assert tree.nodes[0].score == pytest.approx(ks_2samp([1.0, 2.0, 3.0, 4.0, 5.0], [1.0, 2.0]).pvalue)


@pytest.mark.parametrize("measure, options", [
    (psi, {"is_categorical": True}),
    (psi, {}),
    (kolmogorov_smirnov, {}),
])
def test_a_side_the_comparison_barely_fills_is_unscored_on_every_path(measure, options):
    # s == "p" holds 60 of 100 base rows but 5 of 50 comparison rows: fewer than 40 * 50 / 100
    rng = np.random.default_rng(1)
    x = pd.DataFrame({"s": ["p"] * 60 + ["q"] * 40, "a": np.round(rng.normal(size=100), 1)})
    y = pd.DataFrame({"s": ["p"] * 5 + ["q"] * 45, "a": np.round(rng.normal(3.0, size=50), 1)})
    for tree in _paths(KavoDriftDecisionTree, x=x, y=y, score_feature="a", measure=measure, categorical=["s"],
                       threshold=100.0, min_samples=40, **options):
        assert tree.min_comparison_rows == 20.0
        tree.build_decision_tree()
        root = tree.nodes[0]
        left, right = (tree.nodes[index] for index in root.child_indices)
        assert left.segment_name == "`s` == p" and left.score is None and right.score is not None
        assert tree.find_best_split(root)[2] == right.score


def test_drift_split_needs_two_base_rows_a_side_and_logs(small, caplog):
    x, y = small
    tree = KavoDriftDecisionTree(x=x, y=y, score_feature="a", measure=kolmogorov_smirnov, min_samples=0)
    tree.build_decision_tree()
    root = tree.nodes[0]
    with caplog.at_level(logging.DEBUG, logger="KavoDriftDecisionTree"):
        assert tree.score_split_categorical(root, "p", "s") is not None
        messages = [record.getMessage() for record in caplog.records]
        assert messages[0] == "s == p = 3 members ," + " " * 26 + "not s == p = 2 members"
        assert messages[2].startswith("Score for feature a where not (s == p is ")
        caplog.clear()
        single = x.assign(s=["p", "q", "q", "q", "q"])
        assert KavoDriftDecisionTree(x=single, y=y, score_feature="a").score_split_categorical(root, "p", "s") is None
        assert caplog.records == []


def test_registered_ks_handler_takes_the_callback(small):
    x, y = small
    register_calculation_handler("ks_2samp", np.ndarray, lambda a, b: (0.0, 0.123))
    try:
        tree = KavoDriftDecisionTree(x=x, y=y, score_feature="a", measure=kolmogorov_smirnov)
        assert not isinstance(tree.tree_scorer(), _engine.TreeScorer)
        tree.build_decision_tree()
        assert tree.nodes[0].score == 0.123
    finally:
        GENERIC_CALCULATION_HANDLERS["ks_2samp"].pop(np.ndarray)


@pytest.mark.parametrize(
    "num_lhs, num_rhs, left, right, maximize, expected",
    [
        (5, 5, 0.30, 0.12, True, 0.30),
        (5, 5, 0.30, 0.12, False, 0.12),
        (3, 4, 0.30, 0.12, False, 0.12),  # both below min_samples: combined alike
        (30, 3, 0.10, 0.90, True, 0.10),  # only the large side counts
        (3, 30, 0.10, None, True, None),
        (5, 5, None, 0.2, True, 0.2),
        (5, 5, None, None, True, None),
        (5, 5, 0.4, 0.4, True, 0.4),
    ],
)
def test_side_scores_combine_by_size_and_direction(num_lhs, num_rhs, left, right, maximize, expected):
    assert combine_side_scores(num_lhs, num_rhs, left, right, 5, maximize) == expected


def test_nan_side_scores_keep_the_left_one():
    assert np.isnan(combine_side_scores(5, 5, np.nan, 0.7, 5, True))
    assert combine_side_scores(5, 5, 0.7, np.nan, 5, False) == 0.7


def test_concept_drift_tree_construction(small):
    x, y = small
    tree = KavoConceptDriftDecisionTree(x=x, y=y, score_feature="a", target_feature="t", disjoint_mask=False)
    assert tree._feature_values_all.tolist() == [1.0, 2.0, 3.0, 4.0, 5.0, 2.0, 9.0, 4.0]
    assert tree._target_values_all.tolist() == [0, 1, 0, 1, 1, 1, 1, 0]
    assert tree.measure is kl_divergence and tree.number_of_bins == 10 and tree.disjoint_mask
    assert not tree.is_split_feature("a") and not tree.is_split_feature("t") and tree.is_split_feature("s")
    assert tree.get_title() == "Concept Drift for feature a RCA Decision Tree"
    with pytest.raises(ValueError):
        KavoConceptDriftDecisionTree(x=x, y=y.drop(columns="t"), score_feature="a", target_feature="t")


def test_counter_values_and_conditionals(small):
    x, y = small
    tree = KavoConceptDriftDecisionTree(x=x, y=y, score_feature="a", target_feature="t")
    counter, values = tree.get_counter_values(["a", "b"], ["c", "a", "b"])
    assert dict(counter) == {"a": 1, "b": 1, "c": 0}
    counter, bins = tree.get_counter_values(list(range(1, 101)), list(range(1, 101)), is_categorical=False)
    assert [bins[9], bins[10], bins[89], bins[90], bins[99]] == [1, 2, 9, 10, 10] and 0 not in counter
    matrix = tree.calculate_conditionals(
        {"a": 2, "b": 3}, {"x": 3, "y": 2, "z": 0}, ["a", "a", "b", "b", "b"], ["x", "y", "x", "x", "y"]
    )
    np.testing.assert_allclose(matrix[:, :2], [[1 / 3, 0.5], [2 / 3, 0.5]])
    assert np.isnan(matrix[:, 2]).all()


def test_concept_drift_stops_at_exactly_zero_on_every_path():
    x = pd.DataFrame({"f": ["u", "v"] * 10, "g": ["k"] * 10 + ["m"] * 10, "t": [0, 1] * 10})
    for tree in _paths(KavoConceptDriftDecisionTree, x=x, y=x.copy(), score_feature="f", target_feature="t",
                       threshold=5.0):
        tree.build_decision_tree()
        assert tree.nodes[0].score == 0.0 and len(tree.nodes) == 1


@pytest.mark.parametrize("tree_class, options", [
    (KavoMetricDecisionTree, dict(predictions=np.array([1, 0, 1, 1, 0, 0]), metric=metrics.accuracy)),
    (KavoDriftDecisionTree, dict(score_feature="a", measure=kolmogorov_smirnov)),
])
def test_a_side_of_one_row_is_refused_on_every_path(tree_class, options):
    # the only split leaves "p" alone: no side of one row is scored
    x = pd.DataFrame({"s": ["p", "q", "q", "q", "q", "q"], "a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]})
    if tree_class is KavoDriftDecisionTree:
        y = x.assign(a=x["a"] + 0.5)
    else:
        x, y = x[["s"]], pd.DataFrame({"t": [1, 1, 0, 1, 0, 1]})
    for tree in _paths(tree_class, x=x, y=y, categorical=["s"], threshold=2.0, min_samples=0, **options):
        tree.build_decision_tree()
        assert len(tree.nodes) == 1 and tree.find_best_split(tree.nodes[0]) is None


class _Model:
    def __init__(self, predictions):
        self.calls = []
        self.predictions = predictions

    def predict(self, values):
        self.calls.append(values)
        return self.predictions


def test_metric_tree_construction(small):
    x, y = small
    model = _Model([0, 1, 0, 0, 1])
    tree = KavoMetricDecisionTree(x=x, y=y.iloc[:5], model=model, privileged="p", encoders={})
    assert tree.metric is metrics.accuracy and tree.config == {"privileged": "p", "encoders": {}}
    assert len(model.calls) == 1 and model.calls[0].shape == (5, 3)
    assert tree.predictions.tolist() == [0, 1, 0, 0, 1]
    assert tree.get_title() == "accuracy metric RCA Decision Tree"
    given = KavoMetricDecisionTree(x=x, y=x[["t"]], model=model, predictions=[])
    assert len(model.calls) == 1 and len(given.predictions) == 0
    for predictions in (None, [], np.array([])):
        with pytest.raises(ValueError, match=r"^No model or model predictions provided in the config\.$"):
            KavoMetricDecisionTree(x=x, y=x[["t"]], predictions=predictions)


def test_metric_tree_views_and_scores(small):
    x, _ = small
    tree = KavoMetricDecisionTree(x=x, y=x[["t", "a"]], predictions=np.array([0, 1, 1, 1, 0]), min_samples=0)
    tree.build_decision_tree()
    root = tree.nodes[0]
    assert root.score == 0.6
    assert tree.get_predictions(root) is tree.get_predictions(root)
    assert tree.get_target(root).tolist() == [0, 1, 0, 1, 1]
    assert tree.score_split_categorical(root, "p", "s") == 1.0  # 0.33 for "p", 1.0 for "q"


def test_metric_tree_on_typed_columns_grows_as_on_their_object_matrix(tables):
    base, _ = tables
    typed = base[CATEGORICAL + CONTINUOUS].assign(rooms=np.arange(len(base)) % 3)
    typed.loc[typed.index[::7], "city"] = None
    matrix = pd.DataFrame(typed.to_numpy(), columns=typed.columns)
    rng = np.random.default_rng(len(base))
    predictions = np.where(rng.random(len(base)) < 0.7, base["label"], 1 - base["label"])
    one_room = typed["rooms"].to_numpy() == 1  # favours plans a and b
    predictions[one_room] = base["plan"].isin(["a", "b"]).to_numpy()[one_room]
    options = dict(
        y=base[["label"]], metric=metrics.demographic_parity, protected=base["plan"].to_numpy(),
        predictions=predictions,
        categorical=CATEGORICAL + ["rooms"], continuous=CONTINUOUS, maximize=True, threshold=0.3, min_samples=10,
        max_depth=3, use_metric_diff=True, find_most_granular=True, positive_outcome_label=1,
        negative_outcome_label=0, privileged=["a", "b"], unprivileged=["c", "d"],
    )
    expected = [_grown(tree) for tree in _paths(KavoMetricDecisionTree, x=matrix, **options)]
    found = [_grown(tree) for tree in _paths(KavoMetricDecisionTree, x=typed, as_matrix=True, **options)]
    # the object matrix quotes its cells; the typed columns' numbers are written as the numbers they are
    assert any('`rooms` == "' in rule or '`rooms` != "' in rule for rule in expected[0][0])
    assert any(re.search("`rooms` [!=]= 1.0", rule) for rule in found[0][0])
    for (segments, valid), (expected_segments, expected_valid) in zip(found, expected):
        assert segments == {_numbers_unquoted(rule, "rooms"): grown for rule, grown in expected_segments.items()}
        assert list(valid) == [_numbers_unquoted(rule, "rooms") for rule in expected_valid]
    # read back on the typed table, every rule selects its segment's rows (missing values aside: the tree sends
    # them to a side)
    complete = typed.notna().all(axis=1).to_numpy()
    for rule, (mask, _) in found[0][0].items():
        if "rooms" in rule:
            assert typed[complete].eval(rule).tolist() == np.array(mask)[complete].tolist(), rule


def _numbers_unquoted(rule, label):
    """The rule with the quoted categories of the column ``label`` written as the floats they stand for."""
    def unquoted(match):
        return str(float(match.group(0)[1:-1]))

    def categories(match):
        return match.group(1) + re.sub(r'"[^"]*"', unquoted, match.group(2))

    return re.sub(r"(`{}` (?:==|!=|in) )(\[[^\]]*\]|\"[^\"]*\")".format(label), categories, rule)
