import functools
import inspect

import pytest

from kavo import custom_metrics as cm

EIGHT = dict(pred=[1, 0], label=[1, 1], protected=None, data="rows", positive_outcome_label=1,
             negative_outcome_label=0, privileged=None, unprivileged=None)


@cm.custom_metric
@cm.prediction_values("guesses")
@cm.actual_values("truth")
def hits(guesses, truth):
    """Number of rows predicted right"""
    return sum(g == t for g, t in zip(guesses, truth))


def test_stack_maps_filters_and_names_the_result():
    keywords = dict(EIGHT)
    assert hits(**keywords) == {"hits": 1}
    assert keywords == EIGHT  # the caller's mapping is reused unchanged
    assert (hits.__name__, hits.__doc__, hits.__qualname__) == ("hits", "Number of rows predicted right", "hits")
    spec = inspect.getfullargspec(hits)
    assert spec.args == [] and spec.varargs and spec.varkw


@pytest.mark.parametrize(
    "decorator, keyword",
    [
        (cm.prediction_values, "pred"), (cm.actual_values, "label"), (cm.protected_values, "protected"),
        (cm.data_values, "data"), (cm.positive_outcome, "positive_outcome_label"),
        (cm.negative_outcome, "negative_outcome_label"), (cm.privileged_class, "privileged"),
        (cm.unprivileged_class, "unprivileged"),
    ],
)
def test_each_keyword_decorator_maps_its_library_keyword(decorator, keyword):
    mine = decorator("mine")(lambda mine="default": mine)
    assert mine(**EIGHT) == EIGHT[keyword]
    assert mine(**{keyword: None}) is None
    assert mine() == "default"
    # the library keyword wins over a value given under the user's name
    assert mine(mine="own", **{keyword: "library"}) == "library"


@pytest.mark.parametrize(
    "target, function, kwargs, want",
    [
        ("p", lambda p, **rest: (p, sorted(rest)), {"pred": 1, "label": 2}, (1, ["label"])),
        ("p", lambda p, other=None: (p, other), {"pred": 1, "label": 2, "other": 3}, (1, 3)),
        ("p", lambda *, p=5: p, {"pred": 1}, 5),
        ("pred", lambda pred: pred, {"pred": 4, "label": 2}, 4),
        ("absent", lambda p=7: p, {"pred": 1}, 7),
    ],
    ids=["catch_all_gets_everything", "undeclared_dropped", "keyword_only_dropped", "same_name", "unknown_name"],
)
def test_mapping_and_filtering(target, function, kwargs, want):
    assert cm.prediction_values(target)(function)(**kwargs) == want


def test_failures_of_the_host_reach_the_caller():
    needs_both = cm.prediction_values("p")(lambda p, q: p)
    with pytest.raises(TypeError):
        needs_both(pred=1)
    with pytest.raises(TypeError):
        cm.prediction_values("p")(lambda p: p)(1, pred=2)

    with pytest.raises(AttributeError):
        cm.custom_metric(functools.partial(lambda a: a, 1))()


def test_custom_metric_below_keyword_decorators_passes_everything():
    @cm.prediction_values("p")
    @cm.custom_metric
    def everything(**kwargs):
        return sorted(kwargs)

    assert everything(pred=1, label=2) == {"everything": ["label", "p"]}
    assert cm.positive_outcome("x")(lambda x: x)(positive_outcome_label="pos") == "pos"
    first, second = cm.custom_metric(hits.__wrapped__), cm.custom_metric(hits.__wrapped__)
    assert first is not second and first(pred=[1], label=[1]) == second(pred=[1], label=[1]) == {"hits": 1}
