import math

import numpy as np
import pytest

from kavo.datasets.checks import RowFindings
from kavo.kavo_dataissues import DataIssue
from kavo.pipeline import Pipeline
from kavo.pipelines import data_issues_pipeline as steps
from kavo.store import Store

AGGREGATE_ORDER = [
    "identical_feature_values", "missing_feature", "unrecognized_feature", "missing_category",
    "unrecognized_category", "feature_value_below_minimum", "feature_value_above_maximum",
]


def run(*step_list, **options):
    pipeline = Pipeline(steps=list(step_list), **options)
    pipeline.run()
    return pipeline


def no_threshold(threshold):
    return len(threshold) == 2 and all(math.isnan(bound) for bound in threshold)


def counts(pipeline):
    return {aggregate.name: (aggregate.total_issues_tested, aggregate.issues_found)
            for aggregate in pipeline.get_aggregate_issues()}


@pytest.fixture
def pair(make_dataset):
    """Base with 5 feature columns, comparison with 6: categories a/b/c against b, range 0..10 against -1..10."""
    base = make_dataset({"k": [1, 2, 3], "c": ["a", "b", "c"], "e": ["u", "v", "v"], "x": [0.0, 5.0, 10.0],
                         "gone": [1.0, 1.0, 1.0]},
                        target=[0, 1, 0], cat=["c", "e"], cont=["x", "gone"], ids=["k"])
    comparison = make_dataset({"k": [4, 5, 6], "c": ["b", "b", "b"], "e": ["v", "v", "v"], "x": [-1.0, 5.0, 10.0],
                               "n1": [0.0, 0.0, 0.0], "n2": [0.0, 0.0, 0.0]},
                              target=[0, 1, 0], cat=["c", "e"], cont=["x", "n1", "n2"], ids=["k"])
    return base, comparison


def test_comparison_step_reports_issues_data_issues_aggregates_and_the_segment(pair):
    base, comparison = pair
    pipeline = run(steps.TestDataIssuesStep(exemplar_dataset=base, comparison_dataset=comparison))
    issues = pipeline.get_issues_output()
    assert [(found.name, found.feature, found.value) for found in issues] == [
        ("missing_feature", None, "gone"), ("unrecognized_feature", None, "n1"), ("unrecognized_feature", None, "n2"),
        ("missing_category", "c", "a"), ("missing_category", "c", "c"), ("missing_category", "e", "u"),
        ("feature_value_below_minimum", "x", -1.0), ("identical_feature_values", "target", ""),
    ]
    assert issues[6].threshold == (0.0, 10.0)
    assert all(no_threshold(found.threshold) for position, found in enumerate(issues) if position != 6)
    assert all(isinstance(found, DataIssue) for found in pipeline.get_dataissues_output())
    assert len(pipeline.get_dataissues_output()) == len(issues)
    assert [aggregate.name for aggregate in pipeline.get_aggregate_issues()] == AGGREGATE_ORDER
    assert counts(pipeline) == {
        "identical_feature_values": (6, 1), "missing_feature": (6, 1), "unrecognized_feature": (7, 2),
        "missing_category": (6, 2), "unrecognized_category": (7, 0), "feature_value_below_minimum": (6, 1),
        "feature_value_above_maximum": (6, 0),
    }
    missing_feature = pipeline.get_aggregate_issues()[1]
    assert missing_feature.features == set() and missing_feature.segments == {"all"}
    assert all(no_threshold(aggregate.threshold) for aggregate in pipeline.get_aggregate_issues())
    [segment] = pipeline.get_segments()
    assert (segment.name, segment.business_rule, segment.is_global, segment.number_of_samples) == ("all", "all",
                                                                                                   True, 3)
    assert len(segment.mask) == 0 and segment.tags == set()


def test_comparison_step_without_issues_still_hands_over_aggregates_and_segment(make_dataset):
    dataset = make_dataset({"x": [1.0, 2.0]}, [0, 1], cont=["x"])
    pipeline = run(steps.TestDataIssuesStep(exemplar_dataset=dataset, comparison_dataset=dataset,
                                      identical_feature_filter=[]))
    assert pipeline.get_issues_output() == [] and pipeline.get_dataissues_output() == []
    assert counts(pipeline) == {name: (2, 0) for name in AGGREGATE_ORDER}
    assert len(pipeline.get_segments()) == 1


def test_comparison_step_counts_issues_beyond_the_storage_limit(pair):
    pipeline = run(steps.TestDataIssuesStep(exemplar_dataset=pair[0], comparison_dataset=pair[1]), issue_storage_limit=2)
    assert len(pipeline.get_issues_output()) == 2 and len(pipeline.get_dataissues_output()) == 8
    assert sum(found for _, found in counts(pipeline).values()) == 7  # 8 issues, 3 categories of 2 features


@pytest.mark.parametrize("limit", [0, 2, 7, 100])
def test_comparison_issues_beyond_the_storage_limit_are_counted_without_being_built(pair, monkeypatch, limit):
    full = run(steps.TestDataIssuesStep(exemplar_dataset=pair[0], comparison_dataset=pair[1]))
    built, make_issue = [], steps.Issue
    monkeypatch.setattr(steps, "Issue", lambda **fields: built.append(fields) or make_issue(**fields))
    limited = run(steps.TestDataIssuesStep(exemplar_dataset=pair[0], comparison_dataset=pair[1]),
                  issue_storage_limit=limit)
    assert len(built) == min(limit + 1, 8)  # one beyond the limit lets the pipeline note it is full
    assert limited.get_issues_output() == full.get_issues_output()[:limit]
    assert limited.get_dataissues_output() == full.get_dataissues_output()
    assert limited.get_aggregate_issues() == full.get_aggregate_issues()


@pytest.mark.parametrize("stored", [{}, {"other": np.ones(2)}, {"all": np.ones(3, dtype=bool)}])
def test_global_segment_reuses_or_completes_the_store(make_dataset, stored):
    dataset = make_dataset({"x": [1.0, 2.0, 3.0]}, [0, 1, 0], cont=["x"])
    parent = Store()
    parent.segment_masks = dict(stored)
    parent.segment_business_rules = {name: "rule " + name for name in stored}
    step = steps.TestDataIssuesStep(exemplar_dataset=dataset, comparison_dataset=dataset)
    pipeline = run(step, steps.TestDataDuplicationIssues(dataset=dataset), store=Store(parent_store=parent))
    [segment] = pipeline.get_segments()
    assert set(parent.segment_masks) == set(stored) | {"all"}
    assert segment.business_rule == ("rule all" if "all" in stored else "all")
    assert segment.mask is parent.segment_masks["all"] and segment.number_of_samples == 3


@pytest.fixture
def ids(make_dataset):
    """Id features a and b (a missing in rows 1 and 3, b in row 3), one ordinary feature c."""
    return make_dataset({"a": [1.0, np.nan, 3.0, np.nan], "b": [10.0, 20.0, 30.0, np.nan], "c": [1.0, 2.0, 3.0, 4.0]},
                        target=[0, 0, 1, 1], cont=["c"], ids=["a", "b"])


@pytest.mark.parametrize(
    "filter_ids, primary_ids, issues, tested",
    [
        (None, None, [("a", "b=20.0"), ("a", "b=nan"), ("b", "a=nan")], 11),
        (None, ["c"], [("a", "c=2.0"), ("a", "c=4.0"), ("b", "c=4.0")], 11),
        (["b", "c", "nope"], [], [("b", 3)], 5),
    ],
)
def test_missing_ids(ids, filter_ids, primary_ids, issues, tested):
    pipeline = run(steps.TestMissingIDIssues(adataset=ids, filter_ids=filter_ids, primary_ids=primary_ids))
    found = pipeline.get_issues_output()
    assert [(issue.feature, issue.record) for issue in found] == issues
    assert all(issue.name == "missing_id" and issue.value is None and issue.segment == "all" for issue in found)
    assert counts(pipeline) == {"missing_id": (tested, len(issues))}


@pytest.mark.parametrize(
    "step",
    [
        lambda dataset: steps.TestMissingIDIssues(adataset=dataset, filter_ids=["c"]),
        lambda dataset: steps.TestMissingIDIssues(adataset=dataset, filter_ids=["a", "b"], primary_ids=["a", "b"]),
        lambda dataset: steps.TestDataOrderingIssues(adataset=dataset, orderings=None),
        lambda dataset: steps.TestDataDuplicationIssues(dataset=dataset, duplicate_features_subset=[]),
    ],
)
def test_a_step_without_work_leaves_only_its_aggregate(ids, step):
    store = Store()
    pipeline = run(step(ids), store=store)
    [aggregate] = pipeline.get_aggregate_issues()
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (0, 0) and no_threshold(aggregate.threshold)
    assert pipeline.get_segments() == [] and not hasattr(store, "segment_masks")


@pytest.fixture
def orders(make_dataset):
    return make_dataset({"lo": [1.0, 5.0, 3.0, 2.0], "hi": [2.0, 4.0, 3.0, 0.0], "k": [7.0, 8.0, 9.0, 6.0]},
                        target=[9.0, 0.0, 0.0, 0.0], cont=["lo", "hi"], ids=["k"])


def test_ordering_violations(orders):
    pairs = [("lo", "hi"), ("lo", "hi", "ignored"), ("target", "hi"), ("lo", "nope")]
    pipeline = run(steps.TestDataOrderingIssues(adataset=orders, orderings=pairs))
    found = pipeline.get_issues_output()
    assert [(issue.feature, issue.value, issue.record) for issue in found] == [("lo", 5.0, "k=8.0"),
                                                                                ("lo", 2.0, "k=6.0")]
    assert counts(pipeline) == {"order_violation": (4, 2)}
    skipped = run(steps.TestDataOrderingIssues(adataset=orders, orderings=[("target", "lo")]))
    assert counts(skipped) == {"order_violation": (0, 0)} and len(skipped.get_segments()) == 1


def test_ordering_pairs_must_have_two_names(orders):
    with pytest.raises(IndexError):
        steps.TestDataOrderingIssues(adataset=orders, orderings=[("lo",)])


@pytest.fixture
def copies(make_dataset):
    """Rows 0, 2 and 4 repeat each other over p and q; k is the id feature."""
    return make_dataset({"p": [1.0, 1.0, 1.0, 3.0, 1.0], "q": [2.0, 3.0, 2.0, 2.0, 2.0], "k": [5.0, 6.0, 7.0, 8.0, 9.0]},
                        target=[0, 1, 1, 0, 1], cat=["p", "q"], ids=["k"])


def test_duplicate_rows(copies):
    step = steps.TestDataDuplicationIssues(dataset=copies, duplicate_features_subset=["q", "p", "q"])
    assert step.duplicate_features_subset == {"p", "q"} and step.id_features == ["k"]
    pipeline = run(step)
    found = pipeline.get_issues_output()
    assert [(issue.feature, issue.value, issue.record) for issue in found] == [
        (None, (1.0, 2.0), "k=5.0"), (None, (1.0, 2.0), "k=7.0"), (None, (1.0, 2.0), "k=9.0")]
    assert counts(pipeline) == {"duplicate_record": (5, 3)}


def test_duplicate_defaults_leave_out_the_id_features_unless_they_are_emptied(copies):
    default = steps.TestDataDuplicationIssues(dataset=copies)
    assert default.duplicate_features_subset == {"p", "q"}
    emptied = steps.TestDataDuplicationIssues(dataset=copies, id_features=[])
    assert emptied.duplicate_features_subset == {"p", "q", "k"}
    assert run(emptied).get_issues_output() == []
    with pytest.raises(ValueError, match="p is not a valid id feature."):
        run(steps.TestDataDuplicationIssues(dataset=copies, id_features=["p"]))


def test_rows_beyond_the_storage_limit_are_counted_without_being_built(make_dataset, monkeypatch):
    rows = 5000
    dataset = make_dataset({"p": np.zeros(rows), "k": np.arange(rows, dtype=float)}, np.zeros(rows), cat=["p"],
                           ids=["k"])
    built = []
    table = RowFindings.table

    def counted_table(findings, start=0, stop=None):
        result = table(findings, start, stop)
        built.append(len(result))
        return result

    monkeypatch.setattr(RowFindings, "table", counted_table)
    pipeline = run(steps.TestDataDuplicationIssues(dataset=dataset), issue_storage_limit=10)
    assert len(pipeline.get_issues_output()) == 10 and built == [11]
    [aggregate] = pipeline.get_aggregate_issues()
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.segments) == (rows, rows, {"all"})
    # the same counts as issues counted one by one
    full = run(steps.TestDataDuplicationIssues(dataset=dataset), issue_storage_limit=rows)
    assert full.get_aggregate_issues() == pipeline.get_aggregate_issues()
