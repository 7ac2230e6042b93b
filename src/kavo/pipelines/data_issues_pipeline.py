"""The data-issue scans: a comparison dataset against a base dataset, or one dataset on its own."""
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from kavo.datasets import AbstractDataset
from kavo.kavo_dataissues import get_abstractdataset_issues
from kavo.pipeline import Pipeline, Step
from kavo.pipeline_output import Issue, IssueAggregate, SegmentBuilder
from kavo.store import Store


def _no_threshold() -> Tuple[float, float]:
    return (np.nan, np.nan)


def _add_global_segment(pipeline: Pipeline, number_of_samples: int) -> None:
    """Registers the segment "all" in the store (once per pipeline) and on the pipeline."""
    store = pipeline.store
    if not hasattr(store, "segment_masks"):
        store.segment_masks = {}
        store.segment_business_rules = {}
    if "all" not in store.segment_masks:
        store.segment_masks["all"] = np.empty(0)  # the global segment counts its rows, it has no mask
        store.segment_business_rules["all"] = "all"
    segment = (
        SegmentBuilder()
        .reset()
        .add_name("all")
        .add_business_rule(store.segment_business_rules["all"])
        .add_global_tag(True)
        .add_number_of_samples(number_of_samples)
        .add_mask(store.segment_masks["all"])
        .build()
    )
    pipeline.add_segment(segment)


def _report_rows(pipeline: Pipeline, aggregate: IssueAggregate, findings, feature: Optional[str],
                 values: Callable[[pd.DataFrame], list], record_column: str, threshold) -> None:
    """One issue per row of ``findings``; the rows beyond the pipeline's storage limit are counted
    on the aggregate in bulk, exactly as their issues would have been, without being built.
    """
    room = max(pipeline.issue_storage_limit - len(pipeline.issues), 0)
    built = min(len(findings), room + 1)  # the first one beyond the limit lets the pipeline note it is full
    table = findings.table(0, built)
    for value, record in zip(values(table), table[record_column].tolist()):
        issue = Issue(name=aggregate.name, feature=feature, segment="all", value=value, threshold=threshold,
                      record=record)
        pipeline.add_issue(issue)
        aggregate.add_issue_found(issue)
    unbuilt = len(findings) - built
    aggregate.total_issues_tested += unbuilt
    aggregate.issues_found += unbuilt


class _SingleDatasetCheck(Step):
    """The frame of the single-dataset checks: aggregate first, then the segment "all", then the rows."""

    ISSUE_NAME = ""

    def _dataset(self) -> AbstractDataset:
        raise NotImplementedError

    def _has_work(self) -> bool:
        raise NotImplementedError

    def _check(self, pipeline: Pipeline, aggregate: IssueAggregate, threshold) -> None:
        raise NotImplementedError

    def execute(self, log, pipeline: Pipeline, **kwargs) -> None:
        threshold = _no_threshold()
        aggregate = IssueAggregate(name=self.ISSUE_NAME, threshold=threshold)
        pipeline.add_aggregate_issue(aggregate)
        if not self._has_work():
            return
        _add_global_segment(pipeline, self._dataset().number_of_samples)
        self._check(pipeline, aggregate, threshold)


class TestMissingIDIssues(_SingleDatasetCheck):
    ISSUE_NAME = "missing_id"

    def __init__(self, adataset: AbstractDataset, filter_ids: List[str] = None,
                 primary_ids: Optional[List[str]] = None, **kwargs):
        self.adataset = adataset
        self.primary_ids = primary_ids
        id_names = adataset.id_feature_names
        if filter_ids is None:
            self.filter_ids = list(id_names)
        else:
            left_out = set(primary_ids or ())
            self.filter_ids = [aid for aid in id_names if aid in filter_ids and aid not in left_out]

    def _dataset(self):
        return self.adataset

    def _has_work(self):
        return bool(self.filter_ids)

    def _check(self, pipeline, aggregate, threshold):
        aggregate.total_issues_tested = 0
        for aid in self.filter_ids:
            findings = self.adataset.find_missing_ids(id_feature=aid, primary_ids=self.primary_ids)
            _report_rows(pipeline, aggregate, findings, aid, lambda table: [None] * len(table),
                         "missing_record_id", threshold)
            aggregate.total_issues_tested += self.adataset.number_of_samples


def _unordered_message(pair: Tuple[str, str], dataset: AbstractDataset, error: TypeError) -> str:
    for name in pair:
        if any(isinstance(value, dict) for value in np.asarray(dataset.feature(name), dtype=object)):
            return f"The ordering {pair!r} cannot be tested: {name!r} holds Python dicts, which have no order."
    return f"The ordering {pair!r} cannot be tested: the values of {pair[0]!r} and {pair[1]!r} cannot be compared " \
           f"({error})."


def ordering_violations_of(dataset: AbstractDataset, orderings) -> Dict[Tuple[str, str], object]:
    """The violations of each ordering of two features, in a fixed order; an ordering whose values cannot be
    compared (dicts) is refused by name."""
    names = dataset.all_feature_names
    found = {}
    for first, second in sorted(orderings, key=repr):
        if first not in names or second not in names:
            continue
        try:
            found[first, second] = dataset.find_column_ordering_violations(lt_feature=first, gt_feature=second)
        except TypeError as error:
            raise ValueError(_unordered_message((first, second), dataset, error)) from error
    return found


def _pairs(orderings) -> set:
    return {(item[0], item[1]) for item in (orderings or ())}


class TestDataOrderingIssues(_SingleDatasetCheck):
    ISSUE_NAME = "order_violation"

    def __init__(self, adataset: AbstractDataset, orderings: List[Tuple[str, str]], found: Optional[Dict] = None,
                 **kwargs):
        self.adataset = adataset
        self.orderings = _pairs(orderings)
        self.found = found  # ``ordering_violations_of`` the orderings, where they were found before the run

    def _dataset(self):
        return self.adataset

    def _has_work(self):
        return bool(self.orderings)

    def _check(self, pipeline, aggregate, threshold):
        found = self.found if self.found is not None else ordering_violations_of(self.adataset, self.orderings)
        self.found = None  # read once: the findings read the dataset through closures, which do not pickle
        for (first, _), findings in found.items():
            _report_rows(pipeline, aggregate, findings, first, lambda table: table[first].tolist(),
                         "order_violation_id", threshold)
            aggregate.total_issues_tested = self.adataset.number_of_samples


class TestDataDuplicationIssues(_SingleDatasetCheck):
    ISSUE_NAME = "duplicate_record"

    def __init__(self, dataset: AbstractDataset, duplicate_features_subset: List[str] = None,
                 id_features: List[str] = None, **kwargs):
        self.dataset = dataset
        self.id_features = list(dataset.id_feature_names) if id_features is None else list(id_features)
        if duplicate_features_subset is None:
            self.duplicate_features_subset = set(dataset.all_feature_names) - set(self.id_features)
        else:
            self.duplicate_features_subset = set(duplicate_features_subset)

    def _dataset(self):
        return self.dataset

    def _has_work(self):
        return bool(self.duplicate_features_subset)

    def _check(self, pipeline, aggregate, threshold):
        findings = self.dataset.find_duplicate_row_violations(
            duplicate_features_subset=self.duplicate_features_subset, ids=self.id_features
        )

        def values(table):
            # the subset's columns in the table's column order: one order for every issue of the run
            subset = [aname for aname in table.columns if aname in self.duplicate_features_subset]
            # one conversion of the whole selection: numpy columns give the Python values tolist() gives
            return list(map(tuple, table[subset].to_numpy(dtype=object).tolist()))

        _report_rows(pipeline, aggregate, findings, None, values, "duplicate_record_id", threshold)
        aggregate.total_issues_tested = self.dataset.number_of_samples


# Scan issue names of the data-issue kinds, in the order their aggregates are handed over.
AGGREGATE_MAP: Dict[str, str] = {
    "Identical values": "identical_feature_values",
    "Missing feature": "missing_feature",
    "Unrecognized feature": "unrecognized_feature",
    "Missing Value": "missing_category",
    "Unrecognized Value": "unrecognized_category",
    "Min value below base": "feature_value_below_minimum",
    "Max value above base": "feature_value_above_maximum",
}
THRESHOLDABLE_AGGREGATES = ["Max value above base", "Min value below base"]

# The options the comparison pipeline hands to its step unchanged.
COMPARISON_OPTIONS = (
    "search_for_missing_features",
    "search_for_unknown_features",
    "identical_feature_filter",
    "missing_category_feature_filter",
    "unknown_category_feature_filter",
    "range_feature_filter",
)


def _comparison_options(holder) -> dict:
    return {option: getattr(holder, option) for option in COMPARISON_OPTIONS}


class TestDataIssuesStep(Step):
    def __init__(
        self,
        exemplar_dataset: AbstractDataset = None,
        comparison_dataset: AbstractDataset = None,
        search_for_missing_features: bool = True,
        search_for_unknown_features: bool = True,
        identical_feature_filter: Sequence[str] = None,
        missing_category_feature_filter: Sequence[str] = None,
        unknown_category_feature_filter: Sequence[str] = None,
        range_feature_filter: Sequence[str] = None,
        **kwargs,
    ):
        self.exemplar_dataset = exemplar_dataset
        self.comparison_dataset = comparison_dataset
        self.search_for_missing_features = search_for_missing_features
        self.search_for_unknown_features = search_for_unknown_features
        self.identical_feature_filter = identical_feature_filter
        self.missing_category_feature_filter = missing_category_feature_filter
        self.unknown_category_feature_filter = unknown_category_feature_filter
        self.range_feature_filter = range_feature_filter

    @staticmethod
    def get_dataset_issues(
        base_dataset: AbstractDataset,
        comparison_dataset: AbstractDataset,
        search_for_missing_features: bool = True,
        search_for_unknown_features: bool = True,
        identical_feature_filter: Sequence[str] = None,
        missing_category_feature_filter: Sequence[str] = None,
        unknown_category_feature_filter: Sequence[str] = None,
        range_feature_filter: Sequence[str] = None,
    ):
        return get_abstractdataset_issues(
            base_dataset,
            comparison_dataset,
            search_for_missing_features=search_for_missing_features,
            search_for_unknown_features=search_for_unknown_features,
            identical_feature_filter=identical_feature_filter,
            range_feature_filter=range_feature_filter,
            missing_category_feature_filter=missing_category_feature_filter,
            unknown_category_feature_filter=unknown_category_feature_filter,
        )

    def execute(self, log, pipeline: Pipeline, **kwargs) -> None:
        base, comparison = self.exemplar_dataset, self.comparison_dataset
        base_feature_count = base.number_of_features + 1
        comparison_feature_count = comparison.number_of_features + 1
        data_issues = TestDataIssuesStep.get_dataset_issues(
            base, comparison, **_comparison_options(self)
        )
        _add_global_segment(pipeline, base.number_of_samples)
        # every feature whose range the detection may check, so no range issue lacks its threshold
        threshold_feature = {
            afeature: (base.feature_min(afeature), base.feature_max(afeature))
            for afeature in base.all_feature_names
            if base.is_continuous_feature(afeature)
        }
        data_issue_aggregate = {
            issue_name: IssueAggregate(name=issue_name, threshold=_no_threshold())
            for issue_name in AGGREGATE_MAP.values()
        }
        room = max(pipeline.issue_storage_limit - len(pipeline.issues), 0)
        for position, data_issue in enumerate(data_issues):
            issue_name = AGGREGATE_MAP[data_issue.name]
            aggregate = data_issue_aggregate[issue_name]
            if position <= room:  # the first one beyond the limit lets the pipeline note it is full
                if data_issue.name in THRESHOLDABLE_AGGREGATES:
                    threshold = threshold_feature[data_issue.feature]
                else:
                    threshold = _no_threshold()
                issue = Issue(name=issue_name, feature=data_issue.feature, segment=data_issue.segment,
                              value=data_issue.value, threshold=threshold)
                aggregate.add_issue_found(issue)
                pipeline.add_issue(issue)
            else:  # counted as its issue would have been, without being built
                aggregate.record_found(None, None, data_issue.feature, data_issue.segment)
            pipeline.add_dataissue(data_issue)
        for issue_name in ("identical_feature_values", "missing_feature", "missing_category",
                           "feature_value_above_maximum", "feature_value_below_minimum"):
            data_issue_aggregate[issue_name].total_issues_tested = base_feature_count
        for issue_name in ("unrecognized_feature", "unrecognized_category"):
            data_issue_aggregate[issue_name].total_issues_tested = comparison_feature_count
        for issue_name in ("missing_category", "unrecognized_category"):
            aggregate = data_issue_aggregate[issue_name]
            aggregate.issues_found = len(aggregate.features)
        for aggregate in data_issue_aggregate.values():
            pipeline.add_aggregate_issue(aggregate)


class IdentifyDataIssuesPipeline(Pipeline):
    TYPE = "data"

    def __init__(
        self,
        pipeline: Pipeline = None,
        datasets: Tuple[AbstractDataset, AbstractDataset] = None,
        store: Store = None,
        filter_ids: List[str] = None,
        search_for_missing_features: bool = True,
        search_for_unknown_features: bool = True,
        identical_feature_filter: Sequence[str] = None,
        missing_category_feature_filter: Sequence[str] = None,
        unknown_category_feature_filter: Sequence[str] = None,
        range_feature_filter: Sequence[str] = None,
        **kwargs,
    ):
        if not datasets:
            raise ValueError(
                "An IdentifyDataIssuesPipeline object needs a pair of Dataset objects from which to read data."
            )
        self.exemplar_dataset, self.comparison_dataset = datasets
        self.filter_ids = filter_ids
        self.search_for_missing_features = search_for_missing_features
        self.search_for_unknown_features = search_for_unknown_features
        self.identical_feature_filter = identical_feature_filter
        self.missing_category_feature_filter = missing_category_feature_filter
        self.unknown_category_feature_filter = unknown_category_feature_filter
        self.range_feature_filter = range_feature_filter
        super().__init__(steps=[], store=store if store else Store(), parent_pipeline=pipeline, **kwargs)

    def init_steps(self):
        if not self.steps:
            self.steps = [
                TestDataIssuesStep(
                    exemplar_dataset=self.exemplar_dataset,
                    comparison_dataset=self.comparison_dataset,
                    **_comparison_options(self),
                )
            ]


class IdentifySoloDatasetIssuesPipeline(Pipeline):
    TYPE = "data"

    def __init__(
        self,
        adataset: AbstractDataset,
        pipeline: Pipeline = None,
        store: Store = None,
        filter_ids: Optional[List[str]] = None,
        orderings: Optional[List[Tuple[str, str]]] = None,
        duplicate_features_subset: Optional[List[str]] = None,
        primary_ids: Optional[List[str]] = None,
        **kwargs,
    ):
        # found before the scan starts, so that orderings whose values cannot be compared are refused unrecorded
        self._ordering_violations = ordering_violations_of(adataset, _pairs(orderings))
        self.dataset = adataset
        self.filter_ids = filter_ids
        self.orderings = orderings
        self.duplicate_features_subset = duplicate_features_subset
        self.primary_ids = primary_ids
        super().__init__(steps=[], store=store if store else Store(), parent_pipeline=pipeline, **kwargs)

    def _handed_ordering_violations(self) -> Optional[Dict]:
        """The violations found when the pipeline was made, handed to its step once."""
        found = getattr(self, "_ordering_violations", None)
        self._ordering_violations = None
        return found

    def __getstate__(self) -> dict:
        state = super().__getstate__()
        state.pop("_ordering_violations", None)  # found again by the step of an unpickled pipeline
        return state

    def init_steps(self):
        if not self.steps:
            self.steps = [
                TestDataOrderingIssues(adataset=self.dataset, orderings=self.orderings,
                                       found=self._handed_ordering_violations()),
                TestMissingIDIssues(adataset=self.dataset, filter_ids=self.filter_ids, primary_ids=self.primary_ids),
                TestDataDuplicationIssues(dataset=self.dataset,
                                          duplicate_features_subset=self.duplicate_features_subset),
            ]
