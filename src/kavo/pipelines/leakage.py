"""What the leakage steps share: the working split, the measured (segment, feature) pairs and the
issue test of one pair."""
from typing import Callable, List, Optional, Tuple

import numpy as np

from kavo.times import matrix_with_times
from kavo.measure_batch import MeasureBatch, segment_rows
from kavo.measures import binary_numbers
from kavo.pipeline_output import IssueAggregate, IssueBuilder

LOW_VOLUME = "low_volume_group"
NO_ISSUE = "no_issue"


def working_split(adataset, reference: str) -> Tuple[np.ndarray, np.ndarray]:
    """Features and the reference variable ("target" or "protected") of the training split when it has
    rows, else of the validation split."""
    split = "training" if adataset.number_of_training_samples > 0 else "validation"
    return getattr(adataset, "features_" + split), getattr(adataset, f"{reference}_{split}")


def record_thresholds(store, step_name: str, group_threshold, issue_threshold, issue_metric) -> None:
    store.set_default("thresholds", [])
    store.thresholds.extend([(step_name, "group_threshold", group_threshold),
                             (step_name, "issue_threshold", issue_threshold),
                             (step_name, "issue_metric", issue_metric)])


class SegmentPairs:
    """Every (segment, feature) pair of the store's segments over the working split, each feature
    measured against the reference variable; built-in measures in one engine call."""

    def __init__(self, store, segment_data, reference, kept=None):
        self.labels = list(store.segment_masks)
        self.rows = [segment_rows(store.segment_masks[label], len(segment_data), label) for label in self.labels]
        if kept is not None:
            # rows the reference leaves out (no outcome label, neither group) are measured in no segment
            self.rows = [rows[kept[rows]] for rows in self.rows]
        self.batch = MeasureBatch(self.rows)
        matrix = matrix_with_times(segment_data)  # a date is measured by its time
        self.columns = [matrix[:, i] for i in range(np.shape(matrix)[1])]
        self.reference = np.asarray(reference)
        self.pairs: List[int] = []

    def add_feature(self, position: int, call: Callable, kind: int, feature_first: bool) -> None:
        """The feature's measure, called as call(feature, reference) or call(reference, feature)."""
        column = self.columns[position]
        first, second = (column, self.reference) if feature_first else (self.reference, column)
        pair = self.batch.add_pair(first, second, call, kind)
        for s in range(len(self.labels)):
            self.batch.request(pair, s)
        self.pairs.append(pair)

    def measure(self) -> None:
        self.batch.run()

    def value(self, segment: int, position: int):
        return self.batch.value(self.pairs[position], segment)

    def native(self, position: int) -> bool:
        return self.batch.is_native(self.pairs[position])


def judge_pair(pipeline, ib: IssueBuilder, aggregate: IssueAggregate, measure, issue_name: str, label, feature: str,
               value, volume: int, issue_threshold, group_threshold, set_measure: bool) -> Tuple[str, str]:
    """The issue name and the volume marker of one pair's row. A leak in a segment of at least
    `group_threshold` rows is recorded as an issue; any other pair counts as tested, giving the
    aggregate its measure first when `set_measure`."""
    leak = np.absolute(value) > issue_threshold
    if leak and volume >= group_threshold:
        aissue = (ib.reset().add_issue_name(issue_name).add_feature_name(feature).add_segment(label)
                  .add_upper_threshold(issue_threshold).add_measure(measure, value).build())
        aggregate.add_issue_found(aissue)
        pipeline.add_issue(aissue)
    else:
        if set_measure:
            aggregate.measure = measure
        aggregate.add_issue_tested()
    return (issue_name if leak else NO_ISSUE), (NO_ISSUE if volume > group_threshold else LOW_VOLUME)


def _labelled_numbers(values, ones, zeros) -> np.ndarray:
    """1.0 where a value is one of ``ones``, 0.0 where it is one of ``zeros``, NaN elsewhere."""
    values = np.asarray(values, dtype=object)
    return np.where(np.isin(values, ones), 1.0, np.where(np.isin(values, zeros), 0.0, np.nan))


def correlated_numbers(values, reference: str, bias_params) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """The target or protected values as the numbers a correlation takes, and the rows measured (None: all).

    Numbers stay as they are, and two protected groups named by text correlate as 0 and 1 in sorted
    order. A text target reads its positive outcome label as 1 and its negative one as 0; a text
    protected attribute of more values reads the privileged group as 1 and the unprivileged one as 0.
    Rows of neither label or group are left out, as the bias metrics leave them out.
    """
    if reference == "target" and np.asarray(values).dtype.kind in "biuf":
        return values, None
    if reference == "protected":
        try:
            return binary_numbers(values), None
        except ValueError:  # text of three or more values
            pass
    if bias_params is None:
        raise ValueError(f"A text {reference} is correlated by its bias parameters, which the pipeline's store lacks.")
    if reference == "target":
        ones, zeros = bias_params.positive_outcome_label, bias_params.negative_outcome_label
    else:
        ones, zeros = bias_params.privileged, bias_params.unprivileged
    numbers = _labelled_numbers(values, ones, zeros)
    return numbers, ~np.isnan(numbers)


def one_measure_leakage(step, pipeline, step_name: str, tag: str, stem: str, reference: str) -> IssueAggregate:
    """The run of a leakage step with one measure for every feature, up to its two store writes;
    returns its aggregate, which the step hands to the pipeline last."""
    store = pipeline.store
    record_thresholds(store, step_name, step.group_threshold, step.issue_threshold, step.issue_metric)
    pipeline.add_tag(tag)
    issue_name = stem + "_issue"
    aggregate = IssueAggregate(name=issue_name, threshold=(0, step.issue_threshold))
    ib = IssueBuilder()
    segment_data, values = working_split(store.dataset, reference)
    metric = step.issue_metric
    kept = None
    if metric is np.corrcoef:
        values, kept = correlated_numbers(values, reference, store.get("bias_params", None))
    pairs = SegmentPairs(store, segment_data, values, kept)
    names = store.dataset.feature_names
    # numpy's correlation matrix is Pearson's coefficient, which the engine computes for every pair at once
    kind = 0 if metric is np.corrcoef else -1
    for position in range(len(names)):
        pairs.add_feature(position, lambda feature, values: metric(feature, values)[0][1], kind, feature_first=True)
    pairs.measure()
    rows = []
    for s, label in enumerate(pairs.labels):
        volume = len(pairs.rows[s])
        for position, feature in enumerate(names):
            value = pairs.value(s, position)
            row_issue, marker = judge_pair(pipeline, ib, aggregate, metric, issue_name, label, feature, value, volume,
                                           step.issue_threshold, step.group_threshold, set_measure=True)
            rows.append((label, feature, value, row_issue, volume, marker))
    setattr(store, stem + "_data", rows)
    setattr(store, stem + "_issues", [row for row in rows if row[3] == issue_name])
    return aggregate
