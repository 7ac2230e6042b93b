"""Root causes of feature and target drift: the segments in which a feature or the target drifted."""
import math
from typing import Callable, Dict, List, Optional, Tuple

import pandas as pd

from kavo import _engine
from kavo.algorithms import KavoDriftDecisionTree
from kavo.column_labels import label_text
from kavo.algorithms.tree_tables import feature_table as tree_features, tree_table
from kavo.datasets import AbstractDataset
from kavo.drift_measures import DriftMeasure
from kavo.pipeline import Pipeline, Step
from kavo.pipeline_output import IssueAggregate, IssueBuilder, SegmentBuilder
from kavo.pipelines.identify_drift_pipeline import (
    MAX_BINS,
    MEASURE_ERRORS,
    P_VALUE_INTERVAL,
    PIPELINE_OPTIONS,
    as_floats,
    check_sides,
    is_p_value,
    pipeline_store,
    shared_and_missing,
    warn_if_never_flagged,
    warn_missing_features,
)
from kavo.times import dates_as_times

SIDES = ("below", "above")


class RCASegmentsStep(Step):
    """Grows one root-cause tree per scanned column, measure and tested side and reports all its segments.

    A rule keeps the label it got first for the whole run, so a segment met again is tested again under its
    own name. A p-value drifts when low: its sides are mirrored, so the side that flags drift is searched for
    the lowest values.
    """

    TAG = ""
    ISSUE_PREFIX = ""
    NOT_MEASURABLE = "it has no finite values to bin"  # why _tree_options found no options

    def __init__(
        self,
        base_dataset: AbstractDataset,
        comparison_dataset: AbstractDataset,
        min_segment_size: int = None,
        max_tree_depth: int = 5,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        ignore_upper=False,
        ignore_lower=False,
        encoders: Dict = None,
        drift_measures_list: List[Callable[[List[float], List[float]], DriftMeasure]] = None,
        features: List[str] = None,
        find_most_granular: bool = False,
        **kwargs,
    ):
        if base_dataset is None or comparison_dataset is None:
            raise ValueError(
                f"A {type(self).__name__} object needs base and comparison dataset object to read data from."
            )
        check_sides(ignore_lower, ignore_upper)
        self.base_dataset = base_dataset
        self.comparison_dataset = comparison_dataset
        self.threshold_interval = (threshold_lower, threshold_upper)
        self.group_threshold = default_segment_size(base_dataset, min_segment_size)
        self.max_tree_depth = max_tree_depth
        self.threshold_lookup = threshold_lookup
        self.ignore_lower = ignore_lower
        self.ignore_upper = ignore_upper
        self.encoders = encoders
        self.measures_list = drift_measures_list if drift_measures_list is not None else []
        self.find_most_granular = find_most_granular
        self.kwargs = kwargs
        # a feature the comparison dataset lacks can neither be scored nor split on
        self.shared_features, self.missing_features = shared_and_missing(base_dataset.feature_names, comparison_dataset)
        scored = features if features is not None else base_dataset.feature_names
        shared = set(self.shared_features)  # a list would compare a tuple label with a numpy one elementwise
        self.features = [name for name in scored if name in shared]

    def _columns(self) -> List[str]:
        """The columns whose drift the trees score, in scan order."""
        return self.features

    def _tables(self) -> Tuple[pd.DataFrame, pd.DataFrame]:
        raise NotImplementedError

    def _tree_options(self, tables, column: str) -> Optional[dict]:
        """Tree keywords particular to the column, or None when the column cannot be measured."""
        raise NotImplementedError

    def _build_tree(self, tables, options: dict):
        """The tree on the base and comparison tables; a keyword repeated in `kwargs` is refused."""
        raise NotImplementedError

    def _log_column(self, log, column: str) -> None:
        pass

    def _interval(self, measure_name: str) -> Tuple[float, float]:
        if self.threshold_lookup is not None and measure_name in self.threshold_lookup:
            return self.threshold_lookup[measure_name]
        return P_VALUE_INTERVAL if is_p_value(measure_name) else self.threshold_interval

    def _tested_sides(self, measure_name: str) -> List[str]:
        ignored = (self.ignore_lower, self.ignore_upper)
        if is_p_value(measure_name):
            ignored = ignored[::-1]
        return [side for side, ignore in zip(SIDES, ignored) if not ignore]

    def execute(self, log, pipeline: Pipeline):
        pipeline.add_tag(self.TAG)
        warn_missing_features(log, self.missing_features)
        base_table, comparison_table = self._tables()
        base_table = base_table.drop(columns=self.missing_features)
        # the trees read the features as the cells of the dataset's matrix, its dates as their times already
        features = list(self.shared_features)
        (base_table, zones), (comparison_table, _) = (tree_table(table, features)
                                                      for table in (base_table, comparison_table))
        tables = base_table, comparison_table
        table_options = {"as_matrix": features, "date_zones": zones}
        records = _RunRecords(pipeline)
        for measure in self.measures_list:
            name = measure.__name__
            warn_if_never_flagged(log, name, self._interval(name), "below" in self._tested_sides(name))
        for column in self._columns():
            self._log_column(log, column)
            if not self.measures_list:
                continue
            column_options = self._tree_options(tables, column)
            if column_options is None:
                log.warning(f"Drift of {column} not computed: {self.NOT_MEASURABLE}.")
                continue
            if column_options.get("breakpoints") is not None:
                log.info(f"Calculated breakpoints for {column}")
            for measure in self.measures_list:
                log.info("Measure = " + measure.__name__)
                problem = self._problem(tables, column_options, measure)
                if problem is not None:
                    log.warning(f"{measure.__name__} not computed for {column}: {problem}")
                    continue
                interval = self._interval(measure.__name__)
                for side in self._tested_sides(measure.__name__):
                    threshold = interval[0] if side == "below" else interval[1]
                    log.info(f"Searching for segments {side} the threshold {threshold}")
                    tree = self._grow(tables, dict(column_options, **table_options), measure, side, threshold)
                    aggregate = records.aggregate(f"{self.ISSUE_PREFIX}_{side}_threshold", measure, interval)
                    self._record_feature(aggregate, column)
                    records.report(tree, aggregate, column, measure, interval)

    def _problem(self, tables, column_options: dict, measure: Callable) -> Optional[str]:
        """Why the measure cannot score the column, or None when it can."""
        return None

    def _grow(self, tables, column_options: dict, measure: Callable, side: str, threshold: float):
        options = dict(
            column_options,
            threshold=threshold,
            min_samples=self.group_threshold,
            measure=measure,
            maximize=side == "above",
            find_most_granular=self.find_most_granular,
            max_depth=self.max_tree_depth,
        )
        if self.encoders is not None:
            options["encoders"] = self.encoders
        tree = self._build_tree(tables, options)
        tree.build_decision_tree()
        return tree

    def _record_feature(self, aggregate: IssueAggregate, column: str) -> None:
        pass


class _RunRecords:
    """What one run reports: a label per rule for the whole run and one aggregate per measure and side."""

    def __init__(self, pipeline: Pipeline):
        self.pipeline = pipeline
        self.segment_builder = SegmentBuilder()
        self.issue_builder = IssueBuilder()
        self.labels: Dict[str, int] = {}
        self.aggregates: Dict[Tuple[str, str], IssueAggregate] = {}

    def aggregate(self, issue_name: str, measure: Callable, interval) -> IssueAggregate:
        key = (measure.__name__, issue_name)
        if key not in self.aggregates:
            self.aggregates[key] = IssueAggregate(name=issue_name, measure=measure)
            self.aggregates[key].threshold = interval
            self.pipeline.add_aggregate_issue(self.aggregates[key])
        return self.aggregates[key]

    def report(self, tree, aggregate: IssueAggregate, column: str, measure: Callable, interval) -> None:
        """Every segment of the tree, and an issue for each one that crosses the threshold."""
        crossing = tree.get_segments()
        for rule, (mask, _) in tree.get_all_segments(include_segments_below_min=True).items():
            label = self.labels.setdefault(rule, len(self.labels))
            segment = (
                self.segment_builder.reset()
                .add_name(label)
                .add_tag({measure.__name__})
                .add_business_rule(rule)
                .add_mask(mask)
                .build()
            )
            name = self.pipeline.add_segment(segment)
            if rule not in crossing:
                aggregate.add_issue_tested()
                continue
            issue = (
                self.issue_builder.reset()
                .add_issue_name(aggregate.name)
                .add_measure(measure, crossing[rule][1])
                .add_segment(name)
                .add_feature_name(column)
                .add_threshold(interval)
                .build()
            )
            self.pipeline.add_issue(issue)
            aggregate.add_issue_found(issue)


def split_candidates(dataset: AbstractDataset, names: List[str]) -> dict:
    """The tree's categorical and continuous features among ``names``: the dataset's own typing of them."""
    categorical = set(dataset.categorical_features)
    listed = set(names)
    return {
        "categorical": [name for name in dataset.feature_names if name in categorical and name in listed],
        "continuous": [name for name in dataset.continuous_features if name in listed],
    }


def feature_table(dataset: AbstractDataset, target_name: str = None) -> pd.DataFrame:
    """All rows of the dataset's ordinary features in their own dtypes, with its target under `target_name` when
    one is given."""
    table = tree_features(dataset)
    if target_name is not None:
        table[target_name] = dataset.target
    return table


def scored_columns(tables, column: str) -> tuple:
    """The scored column of both tables as the trees measure it: a date as its time."""
    return tuple(dates_as_times(table[column]) for table in tables)


def drift_breakpoints(base_values, comparison_values, categorical: bool):
    """(is_categorical, breakpoints) of a scored column; None when a continuous column has no edges."""
    if categorical:
        return {"is_categorical": True, "breakpoints": None}
    try:
        edges = _engine.drift_edges(as_floats(base_values, False), as_floats(comparison_values, False), MAX_BINS)
    except (TypeError, ValueError):
        return None
    if len(edges) == 0:
        return None
    return {"is_categorical": False, "breakpoints": edges}


class _DriftSegmentsStep(RCASegmentsStep):
    def _build_tree(self, tables, options):
        return KavoDriftDecisionTree(x=tables[0], y=tables[1], **options, **self.kwargs)

    def _problem(self, tables, column_options, measure):
        # the whole column tells whether the measure reads its values at all (the KS test needs numbers)
        column = column_options["score_feature"]
        binning = {key: column_options[key] for key in ("is_categorical", "breakpoints")}
        try:
            measure(*scored_columns(tables, column), **binning, **self.kwargs)
        except MEASURE_ERRORS as error:
            return str(error)
        return None

    def _drift_options(self, tables, column, categorical):
        binning = drift_breakpoints(*scored_columns(tables, column), categorical)
        if binning is None:
            return None
        return dict(split_candidates(self.base_dataset, self.shared_features), score_feature=column, **binning)


class RCATargetDriftSegmentsStep(_DriftSegmentsStep):
    TAG = "RCATargetDriftSegmentsStep - segments with target drift above/below a threshold."
    ISSUE_PREFIX = "target_drift_RCA"

    def __init__(
        self,
        base_dataset: AbstractDataset,
        comparison_dataset: AbstractDataset,
        min_segment_size: int = None,
        max_tree_depth: int = 5,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        ignore_upper=False,
        ignore_lower=False,
        encoders: Dict = None,
        drift_measures_list: List[Callable[[List[float], List[float]], DriftMeasure]] = None,
        find_most_granular: bool = False,
        **kwargs,
    ):
        super().__init__(base_dataset, comparison_dataset, min_segment_size, max_tree_depth, threshold_lower,
                         threshold_upper, threshold_lookup, ignore_upper, ignore_lower, encoders, drift_measures_list,
                         None, find_most_granular, **kwargs)

    def _columns(self):
        return [self.base_dataset.target_name]

    def _tables(self):
        name = self.base_dataset.target_name
        return feature_table(self.base_dataset, name), feature_table(self.comparison_dataset, name)

    def _tree_options(self, tables, column):
        return self._drift_options(tables, column, self.base_dataset.target_categorical)

    def _log_column(self, log, column):
        log.info("RCA target drift scan.")

    def _record_feature(self, aggregate, column):
        aggregate.features.add(label_text(column))


class RCAFeatureDriftSegmentsStep(_DriftSegmentsStep):
    TAG = "RCADriftSegmentsStep - find measures below or below a threshold"
    ISSUE_PREFIX = "feature_drift_RCA"

    def _tables(self):
        return feature_table(self.base_dataset), feature_table(self.comparison_dataset)

    def _tree_options(self, tables, column):
        return self._drift_options(tables, column, column in set(self.base_dataset.categorical_features))

    def _log_column(self, log, column):
        log.info(f"RCA drift scan for feature {column}")


def default_segment_size(base_dataset: Optional[AbstractDataset], min_segment_size):
    """The given size, else 2 % of the base dataset's rows rounded up."""
    if min_segment_size is None and base_dataset is not None:
        return float(math.ceil(0.02 * len(base_dataset.features)))
    return min_segment_size


class RCAPipeline(Pipeline):
    """One root-cause step built at construction; the Pipeline base takes its own options, the step the rest."""

    def _setup(self, pipeline, store, step_class, step_arguments: dict, kwargs: dict):
        base_options = {key: kwargs.pop(key) for key in PIPELINE_OPTIONS if key in kwargs}
        self.min_segment_size = default_segment_size(step_arguments["base_dataset"],
                                                     step_arguments.pop("min_segment_size"))
        step = step_class(min_segment_size=self.min_segment_size, **step_arguments, **kwargs)
        super().__init__(steps=[step], store=pipeline_store(store, pipeline), parent_pipeline=pipeline, **base_options)


class IdentifyFeatureDriftIssuesRCA(RCAPipeline):
    TYPE = "identify-feature-drift"

    def __init__(
        self,
        pipeline: Pipeline = None,
        store=None,
        base_dataset: AbstractDataset = None,
        comparison_dataset: AbstractDataset = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        min_segment_size: int = None,
        drift_measures: List[Callable[[List[float], List[float]], DriftMeasure]] = None,
        features: List[str] = None,
        encoders: Dict = None,
        find_most_granular: bool = False,
        **kwargs,
    ):
        self._setup(pipeline, store, RCAFeatureDriftSegmentsStep, dict(
            base_dataset=base_dataset, comparison_dataset=comparison_dataset, min_segment_size=min_segment_size,
            threshold_lower=threshold_lower, threshold_upper=threshold_upper, threshold_lookup=threshold_lookup,
            ignore_upper=ignore_upper_threshold, ignore_lower=ignore_lower_threshold, encoders=encoders,
            drift_measures_list=drift_measures, features=features, find_most_granular=find_most_granular,
        ), kwargs)


class IdentifyTargetDriftIssuesRCA(RCAPipeline):
    TYPE = "identify-target-drift"

    def __init__(
        self,
        pipeline: Pipeline = None,
        store=None,
        base_dataset: AbstractDataset = None,
        comparison_dataset: AbstractDataset = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        min_segment_size: int = None,
        drift_measures: List[Callable[[List[float], List[float]], DriftMeasure]] = None,
        encoders: Dict = None,
        find_most_granular: bool = False,
        **kwargs,
    ):
        self._setup(pipeline, store, RCATargetDriftSegmentsStep, dict(
            base_dataset=base_dataset, comparison_dataset=comparison_dataset, min_segment_size=min_segment_size,
            threshold_lower=threshold_lower, threshold_upper=threshold_upper, threshold_lookup=threshold_lookup,
            ignore_upper=ignore_upper_threshold, ignore_lower=ignore_lower_threshold, encoders=encoders,
            drift_measures_list=drift_measures, find_most_granular=find_most_granular,
        ), kwargs)
