"""Records in which scans report their results: issues, issue aggregates and segments."""
import math
from dataclasses import dataclass, field
from typing import Any, Callable, List, Optional, Sequence, Set, Tuple

import numpy as np

from kavo import _engine
from kavo.column_labels import label_text


@dataclass(frozen=True)
class Issue:
    name: str
    feature: Optional[str]
    segment: Optional[str]
    measure: Optional[Callable[[List[float], List[float]], float]] = None
    measure_value: float = math.nan
    metric: Optional[Callable[..., float]] = None
    metric_value: float = math.nan
    threshold: Optional[Tuple[float, float]] = None
    value: Any = None
    record: Any = None

    def __post_init__(self):
        if not self.name:
            raise ValueError("The issue must have an non-empty name.")
        if self.threshold is None or len(self.threshold) == 0:
            raise ValueError("The issue must have a threshold.")
        if self.threshold[0] > self.threshold[1]:
            raise ValueError("The lower threshold cannot be greater than the upper threshold.")
        if self.feature is not None:
            object.__setattr__(self, "feature", label_text(self.feature))


@dataclass
class IssueAggregate:
    name: str
    metric: Optional[Callable[..., float]] = None
    measure: Optional[Callable[..., float]] = None
    features: Set[str] = field(default_factory=set)
    segments: Set[str] = field(default_factory=set)
    total_issues_tested: int = 0
    issues_found: int = 0
    threshold: Tuple[float, float] = (0.0, 1.0)

    def add_issue_found(self, aIssue: Issue) -> None:
        if aIssue.name != self.name:
            return
        self.record_found(aIssue.metric, aIssue.measure, aIssue.feature, aIssue.segment)

    def record_found(self, metric, measure, feature, segment) -> None:
        """Counts an issue of this aggregate found, from its fields: an issue need not be built to be counted."""
        self.metric = metric
        self.measure = measure
        self.total_issues_tested += 1
        self.issues_found += 1
        if feature is not None:
            self.features.add(label_text(feature))
        if segment is not None:
            self.segments.add(segment)

    def add_issue_tested(self) -> None:
        self.total_issues_tested += 1

    # Aggregates are looked up by issue name, while equality compares every field.
    def __hash__(self):
        return hash(self.name)


class IssueBuilder:
    def __init__(self):
        self.reset()

    def reset(self) -> "IssueBuilder":
        self.issue_name = None
        self.feature_name = None
        self.segment = None
        self.measure = None
        self.measure_value = math.nan
        self.metric = None
        self.metric_value = math.nan
        self.threshold = (0.0, 1.0)
        self.value = None
        self.record = None
        return self

    def add_issue_name(self, issue_name: str) -> "IssueBuilder":
        self.issue_name = issue_name
        return self

    def add_feature_name(self, feature_name: str) -> "IssueBuilder":
        self.feature_name = feature_name
        return self

    def add_measure(self, measure: Callable, value: float) -> "IssueBuilder":
        self.measure = measure
        self.measure_value = value
        return self

    def add_metric(self, metric: Callable, value: float) -> "IssueBuilder":
        self.metric = metric
        self.metric_value = value
        return self

    def add_segment(self, asegment_name: str) -> "IssueBuilder":
        self.segment = asegment_name
        return self

    def add_threshold(self, athreshold: Tuple[float, float]) -> "IssueBuilder":
        self.threshold = athreshold
        return self

    def add_upper_threshold(self, athreshold_upper: float) -> "IssueBuilder":
        self.threshold = (self.threshold[0], athreshold_upper)
        return self

    def add_lower_threshold(self, athreshold_lower: float) -> "IssueBuilder":
        self.threshold = (athreshold_lower, self.threshold[1])
        return self

    def add_value(self, avalue: Any) -> "IssueBuilder":
        self.value = avalue
        return self

    def add_record(self, arecord: Any) -> "IssueBuilder":
        self.record = arecord
        return self

    def build(self) -> Issue:
        return Issue(
            name=self.issue_name,
            feature=self.feature_name,
            segment=self.segment,
            measure=self.measure,
            measure_value=self.measure_value,
            metric=self.metric,
            metric_value=self.metric_value,
            threshold=self.threshold,
            value=self.value,
            record=self.record,
        )

    @classmethod
    def from_issue(cls, aissue: Issue) -> "IssueBuilder":
        return (
            cls()
            .add_issue_name(aissue.name)
            .add_feature_name(aissue.feature)
            .add_metric(aissue.metric, aissue.metric_value)
            .add_measure(aissue.measure, aissue.measure_value)
            .add_threshold(aissue.threshold)
            .add_segment(aissue.segment)
        )


def _bool_mask(mask) -> np.ndarray:
    """The mask as a 1-D boolean array, without a copy when it already is one."""
    array = np.asarray(mask)
    if array.ndim != 1:
        raise ValueError(f"A segment mask must be one-dimensional, not of shape {array.shape}")
    if array.dtype == bool:
        return array
    if array.size == 0 or array.dtype.kind in "iuf":
        return array != 0
    raise TypeError(f"A segment mask must hold booleans, not {array.dtype}")


def segment_mask(mask, rows: int, label) -> np.ndarray:
    """The mask of segment ``label`` over ``rows`` rows as booleans: a boolean mask, or a 0/1 mask read as one.

    Anything else, such as a list of row positions, is refused: indexing with it would pick other rows."""
    array = np.asarray(mask)
    if array.shape != (rows,):
        raise IndexError("The mask of segment {!r} has shape {}, not one entry for each of the {} rows".format(
            label, array.shape, rows))
    if array.dtype == bool:
        return array
    if array.dtype.kind in "iuf" and np.isin(array, (0, 1)).all():
        return array != 0
    raise ValueError("The mask of segment {!r} holds values other than booleans or 0 and 1".format(label))


# Equality compares masks by value; comparing two numpy masks with == would not give one answer.
@dataclass(frozen=True, eq=False)
class Segment:
    name: str
    business_rule: str
    mask: Sequence[bool]
    tags: Set[str]
    is_global: bool = False
    number_of_samples: int = 0

    def __eq__(self, other):
        if other.__class__ is not self.__class__:
            return NotImplemented
        return (
            self.name == other.name
            and self.business_rule == other.business_rule
            and (self.mask is other.mask or np.array_equal(np.asarray(self.mask), np.asarray(other.mask)))
            and self.tags == other.tags
            and self.is_global == other.is_global
            and self.number_of_samples == other.number_of_samples
        )

    # The tag set is mutable, so a segment cannot serve as a key.
    __hash__ = None

    @property
    def volume(self) -> int:
        if self.is_global:
            return self.number_of_samples
        return int(np.count_nonzero(_bool_mask(self.mask)))

    @property
    def volume_percent_total(self) -> float:
        if not self.is_global and len(self.mask) > 0:
            mask = _bool_mask(self.mask)
            return np.count_nonzero(mask) / mask.size
        if self.is_global:
            return 1.0
        return 0.0


class SegmentBuilder:
    def __init__(self):
        self.reset()

    def reset(self) -> "SegmentBuilder":
        self.name = None
        self.business_rule = None
        self.mask = []
        self.tags = set()
        self.is_global = False
        self.number_of_samples = 0
        return self

    def add_name(self, segment_name: str) -> "SegmentBuilder":
        self.name = segment_name
        return self

    def add_business_rule(self, business_rule: str) -> "SegmentBuilder":
        self.business_rule = business_rule
        return self

    def add_mask(self, mask: List[bool]) -> "SegmentBuilder":
        self.mask = mask
        return self

    def add_tag(self, tag: Set[str]) -> "SegmentBuilder":
        self.tags = tag
        return self

    def add_global_tag(self, global_tag: bool) -> "SegmentBuilder":
        self.is_global = global_tag
        return self

    def add_number_of_samples(self, number_of_samples: int) -> "SegmentBuilder":
        self.number_of_samples = number_of_samples
        return self

    def build(self) -> Segment:
        return Segment(
            name=self.name,
            business_rule=self.business_rule,
            mask=self.mask,
            tags=self.tags,
            is_global=self.is_global,
            number_of_samples=self.number_of_samples,
        )


def _segment_parent_indices(segments: Sequence[Segment], queries: Sequence[int]) -> np.ndarray:
    """Index into ``segments`` of the parent of each queried segment, -1 for none."""
    masks = [_bool_mask(asegment.mask) for asegment in segments]
    lengths = np.array([mask.size for mask in masks], dtype=np.int64)
    n_words = (int(lengths.max(initial=0)) + 63) // 64
    packed = np.zeros((len(masks), n_words * 8), dtype=np.uint8)
    for row, mask in zip(packed, masks):
        bits = np.packbits(mask, bitorder="little")
        row[: bits.size] = bits

    tag_codes = {}
    tag_offsets = np.zeros(len(segments) + 1, dtype=np.int64)
    tag_ids = []
    for position, asegment in enumerate(segments):
        codes = sorted({tag_codes.setdefault(tag, len(tag_codes)) for tag in asegment.tags})
        tag_ids.extend(codes)
        tag_offsets[position + 1] = len(tag_ids)

    return _engine.segment_parents(
        packed.view(np.uint64),
        lengths,
        tag_offsets,
        np.array(tag_ids, dtype=np.int64),
        np.asarray(queries, dtype=np.int64),
    )


def find_segment_parent(asegment: Segment, segment_list: List[Segment]) -> Optional[Segment]:
    # The segment itself goes first: a candidate must be strictly larger, so it never wins.
    parent = _segment_parent_indices([asegment, *segment_list], [0])[0]
    return segment_list[parent - 1] if parent > 0 else None


def find_segment_parents(segment_list: List[Segment]) -> List[Optional[Segment]]:
    """The parent of every segment of the list among the list, in one pass over the masks."""
    parents = _segment_parent_indices(segment_list, range(len(segment_list)))
    return [segment_list[parent] if parent >= 0 else None for parent in parents]
