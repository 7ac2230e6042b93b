import math

import numpy as np
import pandas as pd
import pytest
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from kavo import metrics


def reference_values(pred, label, pos, neg):
    """The metric formulas written out with numpy comparisons."""
    pred, label = np.asarray(pred, dtype=object), np.asarray(label, dtype=object)

    def rate(numerator, denominator):
        return numerator / denominator if denominator else np.nan

    same = np.array([p == l for p, l in zip(pred, label)], dtype=bool)
    is_pos = np.array([l == pos for l in label], dtype=bool)
    is_neg = np.array([l == neg for l in label], dtype=bool)
    return {
        "accuracy": round(same.mean(), 2) if len(pred) else np.nan,
        "true_pos_rate": rate(int((same & is_pos).sum()), int(is_pos.sum())),
        "true_neg_rate": rate(int((same & is_neg).sum()), int(is_neg.sum())),
        "demographic_parity": rate(int(sum(p == pos for p in pred)), len(pred)),
    }


rng = np.random.default_rng(5)
LABEL_CASES = {
    "binary": (rng.integers(0, 2, 500), rng.integers(0, 2, 500), 1, 0),
    "three_values": (rng.integers(0, 3, 300), rng.integers(0, 3, 300), 1, 0),
    "text": (rng.choice(["yes", "no"], 200), rng.choice(["yes", "no"], 200), "yes", "no"),
    "float_with_nan": (np.array([1.0, np.nan, 0.0, 1.0]), np.array([1.0, np.nan, 0.0, 0.0]), 1, 0),
    "bool": (rng.random(50) > 0.5, rng.random(50) > 0.5, True, False),
    "mixed_int_float": (np.array([1, 0, 1]), np.array([1.0, 0.0, 0.0]), 1.0, 0),
    "unknown_outcomes": (np.array([1, 0]), np.array([1, 1]), 7, None),
    "fractional_outcome": (np.array([0, 1, 1]), np.array([0, 1, 0]), 0.5, 0.0),
    "large_integers": (np.array([2**62, 1]), np.array([2**62, 2**62]), 2**62, 1),
    "text_labels_number_outcome": (np.array(["1", "0"]), np.array(["1", "1"]), 1, 0),
    # None equals None, NaN equals nothing.
    "object_with_none": (np.array([None, "a", None, "b", np.nan], dtype=object),
                         np.array([None, "a", "b", None, np.nan], dtype=object), "a", None),
    "object_numbers_with_none": (np.array([None, 1, 0, None], dtype=object),
                                 np.array([None, 1, None, 0], dtype=object), 1, None),
    "empty": (np.array([], dtype=int), np.array([], dtype=int), 1, 0),
    "one_row": (np.array([1]), np.array([1]), 1, 0),
    "strided": (rng.integers(0, 2, 400)[::2], rng.integers(0, 2, 600)[::3], 1, 0),
    "strided_float_outcome_numpy": (rng.random(90)[::3].round(), rng.random(30).round(), np.float64(1), 0.0),
    # Long enough to be counted in chunks on several threads, with a ragged last chunk.
    "many_rows": (rng.integers(0, 3, 300_007), rng.integers(0, 3, 300_007), 2, 0),
    "many_rows_float_with_nan": (
        np.where(rng.random(200_003) < 0.1, np.nan, rng.integers(0, 2, 200_003)),
        np.where(rng.random(200_003) < 0.1, np.nan, rng.integers(0, 2, 200_003)),
        1,
        0,
    ),
}


@pytest.mark.parametrize("name", LABEL_CASES)
def test_accuracy_metrics_match_the_formulas(name):
    pred, label, pos, neg = LABEL_CASES[name]
    want = reference_values(pred, label, pos, neg)
    everything = dict(pred=pred, label=label, positive_outcome_label=pos, negative_outcome_label=neg,
                      protected=None, privileged=None, unprivileged=None, data=None)
    got = {}
    for metric in (metrics.accuracy, metrics.true_pos_rate, metrics.true_neg_rate, metrics.demographic_parity):
        result = metric(**everything)
        assert list(result) == [metric.__name__]
        got.update(result)
    assert got == pytest.approx(want, nan_ok=True)
    assert metrics.equal_opportunity(**everything)["equal_opportunity"] == pytest.approx(want["true_pos_rate"], nan_ok=True)
    assert metrics.equal_odds_tpr(**everything)["equal_odds_tpr"] == pytest.approx(want["true_pos_rate"], nan_ok=True)
    assert metrics.equal_odds_tnr(**everything)["equal_odds_tnr"] == pytest.approx(want["true_neg_rate"], nan_ok=True)


@pytest.mark.parametrize(
    "pred, label, want",
    [
        ([1, 0, 1], [1, 1, 1], (0.67, 2 / 3, np.nan)),
        ([1, 0, 1, 1], [1, 0, 0, 1], (0.75, 1.0, 0.5)),
        ([2, 0, 2], [1, 0, 0], (0.33, 0.0, 0.5)),
    ],
)
def test_known_accuracy_values(pred, label, want):
    pred, label = np.array(pred), np.array(label)
    got = (
        metrics.accuracy(pred=pred, label=label)["accuracy"],
        metrics.true_pos_rate(pred=pred, label=label, positive_outcome_label=1)["true_pos_rate"],
        metrics.true_neg_rate(pred=pred, label=label, negative_outcome_label=0)["true_neg_rate"],
    )
    assert got == pytest.approx(want, nan_ok=True)


def test_accuracy_compares_by_position_and_rates_need_arrays():
    assert metrics.accuracy(pred=[1, 0], label=[1, 1]) == {"accuracy": 0.5}
    shifted = pd.Series([1, 0, 0], index=[5, 6, 7])
    assert metrics.accuracy(pred=pd.Series([1, 0, 1]), label=shifted) == {"accuracy": 0.67}
    assert metrics.demographic_parity(pred=np.array([1, 0, 0]), positive_outcome_label=1)["demographic_parity"] == 1 / 3
    for call in (
        lambda: metrics.true_pos_rate(pred=[1, 0], label=[1, 1], positive_outcome_label=1),
        lambda: metrics.true_neg_rate(pred=np.array([1]), label=None),
        lambda: metrics.demographic_parity(pred=None, positive_outcome_label=1),
    ):
        with pytest.raises(TypeError):
            call()


def group_case():
    protected = np.array(["m", "f", "m", "f", "x", "f", "m", "x"])
    pred = np.array([1, 0, 1, 1, 0, 0, 0, 1])
    label = np.array([1, 0, 0, 1, 1, 1, 0, 1])
    return dict(pred=pred, label=label, protected=protected, positive_outcome_label=1, negative_outcome_label=0)


@pytest.mark.parametrize("privileged, unprivileged", [("m", "f"), (["m", "x"], "f"), ("f", ["m", "x"])])
@pytest.mark.parametrize("metric", [metrics.accuracy, metrics.true_pos_rate, metrics.demographic_parity])
def test_group_comparison_uses_membership(metric, privileged, unprivileged):
    case = group_case()
    priv = np.isin(case["protected"], privileged)
    unpriv = np.isin(case["protected"], unprivileged)

    def on(mask):
        return metric(pred=case["pred"][mask], label=case["label"][mask], positive_outcome_label=1)[metric.__name__]

    diff = metrics.metric_diff(metric, privileged=privileged, unprivileged=unprivileged, extra="ignored", **case)
    assert diff == {metric.__name__: pytest.approx(on(priv) - on(unpriv), nan_ok=True)}
    side_by_side = metrics.metric_protected(metric, privileged=privileged, unprivileged=unprivileged, **case)
    assert side_by_side == {metric.__name__: ("privileged", on(priv), "unprivileged", on(unpriv))}


@pytest.mark.parametrize(
    "values, want",
    [((0.5, 0.0), 0.5), ((0.0, 0.25), -0.25), ((0.0, 0.0), 0.0), ((0.5, 0.5), 0.0), ((np.nan, 0.5), np.nan)],
)
def test_metric_diff_is_a_plain_difference(values, want):
    calls = iter(values)
    seen = []

    def fixed(**kwargs):
        seen.append(sorted(kwargs))
        return {"fixed": next(calls)}

    arrays = np.array([1, 0])
    got = metrics.metric_diff(fixed, pred=arrays, label=arrays, protected=np.array(["a", "b"]),
                              privileged="a", unprivileged="b")["fixed"]
    np.testing.assert_equal(got, want)
    assert seen == [["label", "negative_outcome_label", "positive_outcome_label", "pred"]] * 2


def test_group_rows_of_data_reach_the_metric():
    seen = []

    def rows(data=None, **kwargs):
        seen.append(data.tolist())
        return {"rows": len(data)}

    data = np.arange(6).reshape(3, 2)
    result = metrics.metric_protected(rows, pred=np.zeros(3), label=np.zeros(3), protected=np.array([1, 2, 1]),
                                      data=data, privileged=1, unprivileged=2)
    assert result == {"rows": ("privileged", 2, "unprivileged", 1)}
    assert seen == [[[0, 1], [4, 5]], [[2, 3]]]


def test_counterfactual_metric_is_not_split_by_group():
    def individual_fairness_cf(**kwargs):
        raise AssertionError("must not be called")

    assert math.isnan(metrics.metric_diff(individual_fairness_cf)["individual_fairness_cf"])
    name, priv, other, unpriv = metrics.metric_protected(individual_fairness_cf)["individual_fairness_cf"]
    assert (name, other) == ("privileged", "unprivileged") and math.isnan(priv) and math.isnan(unpriv)


def neighbour_lists(data):
    scaled = StandardScaler().fit_transform(data)
    return NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled).kneighbors(scaled)[1]


def reference_individual_fairness(data, pred):
    indices = neighbour_lists(data)
    consistency = [abs(pred[i] - np.mean(pred[indices[i][:5]])) for i in range(len(pred))]
    return round(1 - np.mean(consistency), 2)


def reference_counterfactual(pred, data, protected, privileged, unprivileged, pos, neg):
    indices = neighbour_lists(data)
    selected = [i for i in range(len(pred)) if pred[i] == neg and protected[i] in np.atleast_1d(unprivileged)]
    found = [i for i in selected
             if any(protected[j] in np.atleast_1d(privileged) and pred[j] == pos for j in indices[i])]
    return round(len(found) / len(selected), 2)


@pytest.mark.parametrize("rows", [10, 60])
def test_neighbour_metrics_match_the_loops(rows):
    data = rng.normal(size=(rows, 3))
    pred = rng.integers(0, 2, rows)
    protected = rng.choice(["a", "b", "c"], rows)
    protected[:2] = ["b", "a"]
    pred[0] = 0
    got = metrics.individual_fairness(data=data, pred=pred, label=pred, privileged="a")
    assert got == {"individual_fairness": reference_individual_fairness(data, pred)}
    for privileged, unprivileged in (("a", "b"), (["a", "c"], "b")):
        got = metrics.individual_fairness_cf(pred=pred, data=data, protected=protected, privileged=privileged,
                                             unprivileged=unprivileged, positive_outcome_label=1,
                                             negative_outcome_label=0)
        want = reference_counterfactual(pred, data, protected, privileged, unprivileged, 1, 0)
        assert got == {"individual_fairness_cf": want}


def test_neighbour_metric_edge_cases():
    data = rng.normal(size=(12, 2))
    assert metrics.individual_fairness(data=data, pred=np.ones(12)) == {"individual_fairness": 1.0}
    assert math.isnan(metrics.individual_fairness(data=data[:9], pred=np.ones(9))["individual_fairness"])
    no_selection = metrics.individual_fairness_cf(pred=np.ones(12), data=data, protected=np.array(["b"] * 12),
                                                  privileged="a", unprivileged="b", positive_outcome_label=1,
                                                  negative_outcome_label=0)
    assert math.isnan(no_selection["individual_fairness_cf"])


@pytest.mark.parametrize(
    "predi, predf, want",
    [
        ([1, 1, 0, 0], [0, 1, 1, 0], (1, 1, 2, 0, 0)),
        ([2, 1], [1, 1], (0, 0, 0, 1, 0)),
        ([0, 0, 0], [1, 1, 0], (0, 2, 2, 2, -2)),
    ],
)
def test_predictions_changed(predi, predf, want):
    got = metrics.predictions_changed(predi=np.array(predi), predf=np.array(predf),
                                      positive_outcome_label=1, negative_outcome_label=0)
    assert list(got) == ["pos_outcome_changed", "neg_outcome_changed", "all_outcome_changed",
                         "count_all_pos_changed", "count_all_neg_changed"]
    assert tuple(got.values()) == want


@pytest.fixture
def registries():
    saved = list(metrics.ACCURACY_METRICS), list(metrics.BIAS_METRICS)
    yield metrics
    metrics.ACCURACY_METRICS[:], metrics.BIAS_METRICS[:] = saved


def test_registries_and_reset(registries):
    assert [f.__name__ for f in metrics.ACCURACY_METRICS] == ["accuracy", "true_pos_rate", "true_neg_rate"]
    assert [f.__name__ for f in metrics.BIAS_METRICS] == [
        "demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity", "individual_fairness",
    ]
    assert "individual_fairness" not in metrics.METRIC_LABELS and len(metrics.METRIC_LABELS) == 7

    def mine(**kwargs):
        return {"mine": 1}

    assert metrics.accuracy_metric(mine) is mine and metrics.accuracy_metric(mine) is mine
    metrics.bias_metric(mine)
    assert metrics.ACCURACY_METRICS[-2:] == [mine, mine] and metrics.BIAS_METRICS[-1] is mine
    metrics.reset_metric_lists()
    assert (len(metrics.ACCURACY_METRICS), len(metrics.BIAS_METRICS)) == (3, 5)

    removed = metrics.ACCURACY_METRICS.pop()
    metrics.ACCURACY_METRICS.insert(0, mine)
    metrics.reset_metric_lists()
    assert metrics.ACCURACY_METRICS[0] is mine and removed not in metrics.ACCURACY_METRICS


@pytest.mark.parametrize(
    "call, fragment",
    [
        (lambda: metrics.accuracy(pred=np.array([1, 0, 1]), label=np.array([1, 0])), "pred has 3, label has 2"),
        (lambda: metrics.true_pos_rate(pred=np.array([1]), label=np.array([1, 0]), positive_outcome_label=1),
         "pred has 1, label has 2"),
        (lambda: metrics.equal_odds_tnr(pred=np.array([1, 0]), label=np.array([0]), negative_outcome_label=0),
         "pred has 2, label has 1"),
        (lambda: metrics.metric_diff(metrics.accuracy, pred=np.array([1, 0, 1]), label=np.array([1, 0, 1, 1]),
                                     protected=np.array(["m", "f", "m", "f"]), privileged="m", unprivileged="f"),
         "pred has 3, label has 4, protected has 4"),
        (lambda: metrics.metric_protected(metrics.accuracy, pred=np.array([1, 0]), label=np.array([1, 0]),
                                          protected=np.array(["m", "f", "m"]), privileged="m", unprivileged="f"),
         "protected has 3"),
        (lambda: metrics.individual_fairness(data=np.zeros((12, 2)), pred=np.ones(11)), "data has 12, pred has 11"),
    ],
)
def test_inputs_of_unequal_length_are_refused(call, fragment):
    with pytest.raises(ValueError, match="one entry per row") as error:
        call()
    assert fragment in str(error.value)


def test_text_labels_with_text_outcome_labels_compare_groups():
    text = np.array(["no", "yes"])
    pred, label = rng.integers(0, 2, 80), rng.integers(0, 2, 80)
    protected = rng.choice(["m", "f"], 80)
    data = rng.normal(size=(80, 3))
    for metric in metrics.BIAS_METRICS:
        common = dict(data=data, protected=protected, privileged="m", unprivileged="f")
        numbers = metrics.metric_diff(metric, pred=pred, label=label, positive_outcome_label=1,
                                      negative_outcome_label=0, **common)
        words = metrics.metric_diff(metric, pred=text[pred], label=text[label], positive_outcome_label="yes",
                                    negative_outcome_label="no", **common)
        assert words == pytest.approx(numbers, nan_ok=True), metric.__name__
        assert not math.isnan(words[metric.__name__]), metric.__name__


def test_individual_fairness_measures_outcomes_not_label_values():
    data = rng.normal(size=(60, 3))
    pred = rng.integers(0, 2, 60)
    want = reference_individual_fairness(data, pred)
    for positive, written in ((1, pred), (10, pred * 10), ("yes", np.array(["no", "yes"])[pred]), (0, 1 - pred)):
        assert metrics.individual_fairness(data=data, pred=written, positive_outcome_label=positive) == {
            "individual_fairness": want
        }
    # Without a positive label numeric predictions are taken as they are.
    assert metrics.individual_fairness(data=data, pred=pred) == {"individual_fairness": want}


@pytest.mark.parametrize(
    "column, reason",
    [
        (np.array(["a", "b"] * 15, dtype=object), "'c' hold text"),
        (np.where(np.arange(30) == 4, np.nan, 1.0), "'c' have missing values"),
        (pd.array([1, None] * 15, dtype="Int64"), "'c' have missing values"),
    ],
)
def test_individual_fairness_is_nan_with_one_warning_on_unusable_features(caplog, column, reason):
    data = pd.DataFrame({"a": rng.normal(size=30), "b": rng.normal(size=30), "c": column})
    pred = rng.integers(0, 2, 30)
    protected = np.array(["m", "f"] * 15)
    with caplog.at_level("WARNING", logger="kavo.metrics"):
        value = metrics.metric_diff(metrics.individual_fairness, pred=pred, label=pred, data=data,
                                    protected=protected, privileged="m", unprivileged="f",
                                    positive_outcome_label=1, negative_outcome_label=0)
    assert math.isnan(value["individual_fairness"])
    warned = [record.getMessage() for record in caplog.records if record.name == "kavo.metrics"]
    assert len(warned) == 1 and "individual_fairness is NaN" in warned[0] and reason in warned[0]
    # Numbers kept as text are numbers.
    data["c"] = np.arange(30).astype(str).astype(object)
    assert not math.isnan(metrics.individual_fairness(data=data, pred=pred)["individual_fairness"])
