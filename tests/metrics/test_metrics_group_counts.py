import numpy as np
import pandas as pd
import pytest

from kavo import metrics

rng = np.random.default_rng(23)
COUNTED = [metrics.accuracy, metrics.true_pos_rate, metrics.true_neg_rate, metrics.demographic_parity,
           metrics.equal_odds_tpr, metrics.equal_odds_tnr, metrics.equal_opportunity]


def called_per_group(metric):
    """The same metric under its own name, but not the package's function: compared group by group."""
    def user_metric(**kwargs):
        return metric(**kwargs)

    user_metric.__name__ = metric.__name__
    return user_metric


def codes(n, values):
    return np.asarray(values, dtype=object)[rng.integers(0, len(values), n)]


N = 2_000
LABELS = {
    "int": (rng.integers(0, 2, N), rng.integers(0, 2, N), 1, 0),
    "float_nan": (np.where(rng.random(N) < 0.1, np.nan, rng.integers(0, 2, N)),
                  rng.integers(0, 2, N).astype(float), 1.0, 0),
    "text": (codes(N, ["yes", "no"]).astype(str), codes(N, ["yes", "no", None]), "yes", "no"),
    "bool_series": (pd.Series(rng.random(N) > 0.5, index=np.arange(N) + 7), pd.Series(rng.random(N) > 0.5),
                    True, False),
}
PROTECTED = {
    "text": (codes(N, ["m", "f", "x"]).astype(str), "m", ["f", "x"]),
    "object_with_none": (codes(N, ["m", "f", None]), ["m", None], "f"),
    "int_overlap": (rng.integers(0, 4, N), [0, 1], [1, 2]),
    "int_vs_float_values": (rng.integers(0, 4, N), 1.0, [2.5, 3]),
    "float_nan": (np.where(rng.random(N) < 0.2, np.nan, rng.integers(0, 3, N).astype(float)), 0, [1, np.nan]),
    "bool": (rng.random(N) > 0.3, True, 0),
    "uint8_series": (pd.Series(rng.integers(0, 3, N).astype(np.uint8)), np.int64(2), [0]),
    "no_rows_in_group": (rng.integers(0, 2, N), 5, 0),
    "text_against_number": (codes(N, ["1", "0"]).astype(str), 1, "0"),
    "int_same_single_value": (rng.integers(0, 3, N), 1, 1),
    "float_single_values": (np.where(rng.random(N) < 0.2, np.nan, rng.integers(0, 3, N).astype(float)), 0, 2.0),
    "int_beyond_int64": (rng.integers(0, 2, N).astype(float), 2**70, 0),
}


@pytest.mark.parametrize("protected_case", PROTECTED)
@pytest.mark.parametrize("label_case", LABELS)
def test_one_count_gives_the_per_group_values(label_case, protected_case):
    pred, label, pos, neg = LABELS[label_case]
    protected, privileged, unprivileged = PROTECTED[protected_case]
    arguments = dict(pred=pred, label=label, protected=protected, privileged=privileged, unprivileged=unprivileged,
                     positive_outcome_label=pos, negative_outcome_label=neg)
    for metric in COUNTED:
        reference = called_per_group(metric)
        got, want = metrics.metric_diff(metric, **arguments), metrics.metric_diff(reference, **arguments)
        np.testing.assert_equal(got, want)
        assert type(got[metric.__name__]) is type(want[metric.__name__])
        np.testing.assert_equal(metrics.metric_protected(metric, **arguments),
                                metrics.metric_protected(reference, **arguments))


def test_one_comparison_counts_once_for_every_counted_metric(monkeypatch):
    pred, label, pos, neg = LABELS["int"]
    protected, privileged, unprivileged = PROTECTED["int_overlap"]
    comparison = metrics.GroupComparison(pred, label, protected, None, privileged, unprivileged, pos, neg)
    calls = []
    counting = metrics._engine.member_confusion_counts
    monkeypatch.setattr(metrics._engine, "member_confusion_counts", lambda *a: calls.append(1) or counting(*a))
    values = [comparison.diff(metric) for metric in COUNTED]
    assert len(calls) == 1
    assert values == [metrics.metric_diff(called_per_group(m), pred=pred, label=label, protected=protected,
                                          privileged=privileged, unprivileged=unprivileged,
                                          positive_outcome_label=pos, negative_outcome_label=neg) for m in COUNTED]


def test_inputs_the_count_cannot_take_fail_as_before():
    with pytest.raises(TypeError):
        metrics.metric_diff(metrics.accuracy, pred=[1, 0], label=[1, 1], protected=np.array([1, 2]), privileged=1,
                            unprivileged=2)
    with pytest.raises(TypeError):
        metrics.metric_diff(metrics.demographic_parity, pred=np.array([1, 0]), label=None,
                            protected=np.array([1, 2]), privileged=1, unprivileged=2)


def numpy_counts(pred, label, rows, positive, negative):
    p, l = pred[rows], label[rows]
    same = p == l
    return (len(p), int(same.sum()), int((l == positive).sum()), int((same & (l == positive)).sum()),
            int((l == negative).sum()), int((same & (l == negative)).sum()), int((p == positive).sum()))


@pytest.mark.parametrize("rows", [0, 1, 70_000])  # up to beyond one chunk
@pytest.mark.parametrize("dtype, positive, negative", [
    (np.int64, 1.0, 0.0), (np.float64, 1.0, np.nan), (np.int64, 0.5, 1.0), (np.float64, 2.0, 0.0)])
@pytest.mark.parametrize("members", ["random", "neither", "both"])
def test_both_groups_in_one_pass_match_numpy(rows, dtype, positive, negative, members):
    pred, label = rng.integers(0, 3, rows).astype(dtype), rng.integers(0, 3, rows).astype(dtype)
    if dtype is np.float64:
        label[rng.random(rows) < 0.1] = np.nan
    codes = {"random": rng.integers(0, 4, rows), "neither": np.zeros(rows), "both": np.full(rows, 3)}[members]
    codes = codes.astype(np.uint8)
    want = tuple(numpy_counts(pred, label, (codes >> bit) & 1 == 1, positive, negative) for bit in (0, 1))
    assert metrics._engine.member_confusion_counts(pred, label, codes, positive, negative) == want
    # the same from the values and two group values directly
    values = codes.astype(dtype)
    first, second = {"random": (1, 2), "neither": (7, 8), "both": (3, 3)}[members]
    direct = metrics._engine.plain_member_confusion_counts(pred, label, values, first, second, positive, negative)
    rows_of = [values == first, values == second]
    assert direct == tuple(numpy_counts(pred, label, rows_of[g], positive, negative) for g in (0, 1))
