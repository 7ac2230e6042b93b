import dataclasses
import math

import numpy as np
import pytest

from kavo.pipeline_output import Issue, IssueAggregate, IssueBuilder, Segment, SegmentBuilder


def accuracy(**kwargs):
    return 0.8


def pearsons(x, y):
    return 0.1


# --- Issue -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, threshold, message",
    [
        ("", None, "The issue must have an non-empty name."),
        (None, (0.2, 0.1), "The issue must have an non-empty name."),
        ("proxy_issue", None, "The issue must have a threshold."),
        ("proxy_issue", (), "The issue must have a threshold."),
        ("proxy_issue", (0.2, 0.1), "The lower threshold cannot be greater than the upper threshold."),
    ],
)
def test_invalid_issue_is_refused(name, threshold, message):
    with pytest.raises(ValueError) as excinfo:
        Issue(name=name, feature="f", segment="all", threshold=threshold)
    assert str(excinfo.value) == message


@pytest.mark.parametrize("threshold", [(0.1, 0.1), (math.nan, math.nan), (0.1, math.nan)])
def test_equal_or_nan_bounds_pass(threshold):
    assert Issue("i", None, None, threshold=threshold).threshold is threshold


def test_issue_is_frozen_equal_by_fields_and_hashable():
    issue = Issue("proxy_issue", "age", "all", pearsons, 0.4, accuracy, 0.8, (0.0, 0.5), 3, "r1")
    twin = Issue("proxy_issue", "age", "all", pearsons, 0.4, accuracy, 0.8, (0.0, 0.5), 3, "r1")
    other = dataclasses.replace(issue, record="r2")
    with pytest.raises(dataclasses.FrozenInstanceError, match="value"):
        issue.value = 4
    assert issue == twin and hash(issue) == hash(twin) and issue != other
    assert [f.name for f in dataclasses.fields(Issue)] == [
        "name", "feature", "segment", "measure", "measure_value", "metric", "metric_value", "threshold",
        "value", "record",
    ]
    assert repr(issue).startswith("Issue(name='proxy_issue', feature='age', segment='all', measure=")


# --- IssueAggregate ----------------------------------------------------------------------


def test_new_aggregates_have_defaults_and_own_sets():
    first, second = IssueAggregate("a"), IssueAggregate("b")
    assert (first.total_issues_tested, first.issues_found, first.threshold) == (0, 0, (0.0, 1.0))
    assert first.features == set() and first.features is not second.features
    assert first.segments is not second.segments


def test_counting_found_and_tested():
    aggregate = IssueAggregate("proxy_issue", metric=accuracy)
    found = Issue("proxy_issue", "age", "young", measure=pearsons, threshold=(0.0, 1.0))
    aggregate.add_issue_found(found)
    aggregate.add_issue_found(found)
    aggregate.add_issue_tested()
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (3, 2)
    assert (aggregate.features, aggregate.segments) == ({"age"}, {"young"})
    assert aggregate.metric is None and aggregate.measure is pearsons  # taken from the issue, none included
    assert aggregate.threshold == (0.0, 1.0)


def test_found_issue_without_feature_or_segment_adds_no_name():
    aggregate = IssueAggregate("i")
    aggregate.add_issue_found(Issue("i", None, None, threshold=(0.0, 1.0)))
    assert (aggregate.issues_found, aggregate.features, aggregate.segments) == (1, set(), set())


def test_issue_of_another_name_changes_nothing():
    aggregate = IssueAggregate("mine", metric=accuracy)
    before = dataclasses.replace(aggregate)
    aggregate.add_issue_found(Issue("theirs", "f", "s", threshold=(0.0, 1.0)))
    assert aggregate == before


def test_aggregate_hash_is_name_only():
    counted = IssueAggregate("same", issues_found=3)
    fresh = IssueAggregate("same")
    assert hash(counted) == hash(fresh) == hash("same") and counted != fresh


# --- Segment -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "mask, is_global, samples, volume, share",
    [
        ([], True, 500, 500, 1.0),
        ([True, False, True, True], False, 99, 3, 0.75),
        (np.array([True, False, True, True]), False, 0, 3, 0.75),
        (np.array([1, 0, 0, 0], dtype=np.uint8), False, 0, 1, 0.25),
        ([], False, 7, 0, 0.0),
        ([False, False], False, 0, 0, 0.0),
    ],
)
def test_segment_volume_and_share(mask, is_global, samples, volume, share):
    segment = Segment("s", "rule", mask, set(), is_global, samples)
    assert segment.volume == volume and isinstance(segment.volume, int)
    assert segment.volume_percent_total == share


def test_segment_is_frozen_but_its_tags_grow():
    segment = Segment("s", "rule", [True], {"a"})
    segment.tags.add("b")
    assert segment.tags == {"a", "b"}
    with pytest.raises(dataclasses.FrozenInstanceError, match="tags"):
        segment.tags = set()
    with pytest.raises(TypeError):
        hash(segment)


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (np.array([True, False]), np.array([True, False]), True),
        (np.array([True, False]), [True, False], True),
        (np.array([True, False]), np.array([True, True]), False),
        (np.array([True]), np.array([True, False]), False),
    ],
)
def test_segment_equality_compares_masks_by_value(left, right, equal):
    assert (Segment("s", "r", left, {"t"}) == Segment("s", "r", right, {"t"})) is equal


def test_segment_equality_compares_every_field():
    base = Segment("s", "r", [True], {"t"})
    for change in [{"name": "x"}, {"business_rule": "x"}, {"tags": {"u"}}, {"is_global": True}, {"number_of_samples": 1}]:
        assert dataclasses.replace(base, **change) != base
    assert base != "s"


# --- builders ----------------------------------------------------------------------------


def test_issue_builder_defaults_and_empty_name():
    builder = IssueBuilder()
    with pytest.raises(ValueError, match="non-empty name"):
        builder.build()
    issue = builder.add_issue_name("leak").build()
    assert (issue.feature, issue.segment, issue.measure, issue.metric, issue.value, issue.record) == (None,) * 6
    assert math.isnan(issue.measure_value) and math.isnan(issue.metric_value)
    assert issue.threshold == (0.0, 1.0)


@pytest.mark.parametrize(
    "calls, expected",
    [
        ([("add_upper_threshold", 0.9)], (0.0, 0.9)),
        ([("add_lower_threshold", 0.2)], (0.2, 1.0)),
        ([("add_lower_threshold", 0.2), ("add_upper_threshold", 0.8)], (0.2, 0.8)),
        ([("add_threshold", (0.3, 0.7)), ("add_upper_threshold", 0.9)], (0.3, 0.9)),
        ([("add_threshold", (0.3, 0.7)), ("add_upper_threshold", 0.9), ("add_lower_threshold", 0.5)], (0.5, 0.9)),
    ],
)
def test_threshold_setters_keep_the_other_bound(calls, expected):
    builder = IssueBuilder().reset().add_issue_name("i")
    for method, argument in calls:
        assert getattr(builder, method)(argument) is builder
    assert builder.build().threshold == expected


def test_upper_threshold_below_kept_lower_fails_at_build():
    builder = IssueBuilder().add_issue_name("i").add_upper_threshold(-0.5)
    with pytest.raises(ValueError, match="lower threshold cannot be greater"):
        builder.build()
    assert builder.threshold == (0.0, -0.5)


def test_bound_setter_after_missing_threshold_fails_and_keeps_it():
    builder = IssueBuilder().add_threshold(None)
    with pytest.raises(TypeError):
        builder.add_lower_threshold(0.1)
    assert builder.threshold is None


def test_issue_builder_passes_objects_through_and_keeps_values():
    value = {"tested": [1, 2]}
    builder = (
        IssueBuilder()
        .add_issue_name("bias")
        .add_feature_name("age")
        .add_segment("young")
        .add_metric(accuracy, 0.8)
        .add_measure(pearsons, 0.3)
        .add_value(value)
        .add_record("row-7")
    )
    first = builder.build()
    second = builder.add_record("row-8").build()
    assert first.metric is accuracy and first.metric_value == 0.8 and first.value is value
    assert first is not second and dataclasses.replace(first, record="row-8") == second


def test_from_issue_copies_all_but_value_and_record():
    issue = Issue("bias", "age", "young", pearsons, 0.3, accuracy, 0.8, (0.1, 0.9), 5, "row")
    rebuilt = IssueBuilder.from_issue(issue).build()
    assert rebuilt == dataclasses.replace(issue, value=None, record=None)
    assert rebuilt.threshold is issue.threshold


def test_segment_builder_defaults_and_fresh_containers():
    builder = SegmentBuilder()
    empty = builder.build()
    assert (empty.name, empty.business_rule, empty.mask, empty.tags, empty.is_global, empty.number_of_samples) == (
        None, None, [], set(), False, 0,
    )
    shared = builder.build()
    assert shared.mask is empty.mask and shared.tags is empty.tags  # no reset: shared objects
    fresh = builder.reset().build()
    assert fresh.mask is not empty.mask and fresh.tags is not empty.tags


def test_segment_builder_setters_replace_values():
    mask, first_tags, second_tags = [True, False], {"a"}, {"b"}
    segment = (
        SegmentBuilder()
        .add_name("young")
        .add_business_rule("age < 30")
        .add_mask(mask)
        .add_tag(first_tags)
        .add_tag(second_tags)
        .add_global_tag(True)
        .add_number_of_samples(12)
        .build()
    )
    assert segment == Segment("young", "age < 30", [True, False], {"b"}, True, 12)
    assert segment.mask is mask and segment.tags is second_tags and first_tags == {"a"}
