"""Feature and target drift between a base and a comparison dataset, tested against threshold intervals."""
import math
import numbers
from typing import Callable, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from kavo import _engine
from kavo.calculation_handlers import default_histogram_handler, get_calculation_handler, get_histogram_calculator
from kavo.datasets import AbstractDataset
from kavo.datasets.encoding import float_view, prefetch_dataset_texts
from kavo.datasets.storage import storage_of
from kavo.datasets.utils import distribution_values, paired_codes, typed_values
from kavo.drift_measures import DRIFT_MEASURES, DriftMeasure, jensen_shannon, kolmogorov_smirnov, psi
from kavo.pipeline import Pipeline, Step
from kavo.pipeline_output import IssueAggregate, IssueBuilder, SegmentBuilder
from kavo.store import Store
from kavo.times import dates_as_times
from kavo.utils import quoted_names

GLOBAL_SEGMENT = "all"
BOTH_SIDES_IGNORED = "Both thresholds cannot be ignored."
NO_COMMON_FEATURES = "Cannot run feature drift as the datasets have no features in common."
NO_LISTED_COMMON_FEATURES = (
    "Cannot run feature drift as the datasets have no features in common present in specified feature list."
)
# Scott's rule gives hundreds of bins on a million rows and unbounded counts on long tails.
MAX_BINS = 1000
# Measures whose value is a p-value: drift shows as a low value.
P_VALUE_MEASURES = frozenset({"kolmogorov_smirnov"})
P_VALUE_INTERVAL = (0.05, 1.0)
# What a measure raises on a column it cannot measure (text where it needs numbers, for one).
MEASURE_ERRORS = (TypeError, ValueError, ArithmeticError, IndexError)
# Past this share of a categorical column's values held by one side alone, its measures compare little else.
ONE_SIDED_SHARE = 0.5
# Keywords of the Pipeline base; the target pipeline hands the others to its measures.
PIPELINE_OPTIONS = ("name", "inherit_store", "record_to_db", "issue_storage_limit")


def is_p_value(measure_name: str) -> bool:
    return measure_name in P_VALUE_MEASURES


def warn_if_never_flagged(log, measure_name: str, interval, below_tested: bool) -> None:
    """One WARNING where a p-value is tested against a lower bound no p-value falls under."""
    lower = interval[0]
    if is_p_value(measure_name) and below_tested and isinstance(lower, numbers.Real) and lower <= 0:
        log.warning(f"{measure_name} is a p-value and flags drift below the lower bound: the interval {interval} "
                    f"can never flag (no p-value is below {lower}); give a lower bound such as "
                    f"{P_VALUE_INTERVAL[0]}, as in {P_VALUE_INTERVAL}.")


def shared_and_missing(names, comparison: AbstractDataset) -> Tuple[List[str], List[str]]:
    """The names, in their order, split into the features the comparison dataset has and those it lacks."""
    present = set(comparison.feature_names)
    return [name for name in names if name in present], [name for name in names if name not in present]


def warn_missing_features(log, missing: List[str]) -> None:
    """One WARNING names the base features the comparison dataset lacks, which the scan leaves out."""
    if missing:
        log.warning(f"The comparison dataset lacks {quoted_names(missing)}: "
                    f"{'it is' if len(missing) == 1 else 'they are'} left out of the drift scan.")


def not_judgeable(value) -> bool:
    """A value no threshold can judge: not computed (None) or undefined (NaN)."""
    return value is None or (isinstance(value, float) and math.isnan(value))


def ensure_global_segment(store: Store, mask, size: Optional[int]) -> None:
    """Enters the global segment "all" unless the store's segment maps hold it already."""
    if not hasattr(store, "segment_masks"):
        store.segment_masks = {}
        store.segment_business_rules = {}
    if GLOBAL_SEGMENT not in store.segment_masks:
        store.segment_masks[GLOBAL_SEGMENT] = mask
        store.segment_business_rules[GLOBAL_SEGMENT] = GLOBAL_SEGMENT
        if size is not None:
            store.global_segment_size = size


def _share_scorer(distance: Callable) -> Callable:
    def score(expected_shares, actual_shares):
        if len(expected_shares) == 0 or len(actual_shares) == 0:
            return None
        return distance(expected_shares, actual_shares)

    return score


# Built-in binned measures scored natively from the shares of the engine's binning;
# the same shares the default histogram handler gives them, so both paths agree.
NATIVE_SHARE_SCORERS = {psi: _share_scorer(_engine.psi), jensen_shannon: _share_scorer(_engine.jensen_shannon)}
NOT_NATIVE = object()


def as_floats(values, categorical: bool) -> Optional[np.ndarray]:
    """The column as float64 for the engine's binning, or None when it takes the measures' own path.

    Categories keep their values as they are (text, integers), which the histogram handler factorizes;
    a continuous column must be numeric.
    """
    floats = float_view(values)
    if floats is None and not categorical:
        floats = np.asarray(values, dtype=np.float64)
    return floats


def measured_sample(dataset: AbstractDataset, name: str) -> np.ndarray:
    """The feature's sample for a measure not computed natively: a numeric typed column as its numbers (floats as
    float64), not a box per value as an object matrix holds them; any other column as the matrix holds it."""
    typed = dates_as_times(typed_values(dataset, name))
    return float_view(typed) if typed.dtype.kind == "f" else typed  # objects: the matrix's own cells


class _Column:
    """One column of both datasets on its way through the measures.

    ``base_values`` and ``comparison_values`` are the samples the measures are given (callables that
    give them are read when a measure needs them). The engine reads ``typed``, the two columns in
    their own dtypes, where they are given, and the datasets' codes of a categorical column (``codes``).
    """

    def __init__(self, name: str, base_values, comparison_values, categorical: bool, typed=None, codes=None,
                 numbers: Optional[bool] = None):
        self.name = name
        self._samples = [base_values, comparison_values]
        self.categorical = categorical
        self.floats = None
        self.codes = None
        self.problem = None
        self.breakpoints = None
        self.shares = None
        self.ks_pvalue = None
        base_typed, comparison_typed = typed if typed is not None else self._samples
        # whether the feature holds numbers, which could be typed continuous; None: told by its values when asked
        self._numbers = numbers
        self._base_typed = base_typed
        # the class that handlers are registered for: the typed columns are arrays as the samples are
        self.sample_type = type(base_typed)
        try:
            base_floats = as_floats(base_typed, categorical)
            comparison_floats = as_floats(comparison_typed, categorical)
        except (TypeError, ValueError) as error:
            self.problem = f"its values are not numbers ({error})"
            return
        if base_floats is not None and comparison_floats is not None:
            self.floats = (base_floats, comparison_floats)
        elif codes is not None:
            self.codes = codes(base_typed, comparison_typed)

    @classmethod
    def of_feature(cls, base: AbstractDataset, comparison: AbstractDataset, name: str, categorical: bool):
        """The feature of both datasets, its typed columns read by the engine and handed to the measures where
        they are numbers."""

        def codes(base_values, comparison_values):
            try:
                return paired_codes(base, comparison, name, base_values, comparison_values, sort=False)
            except (TypeError, ValueError):  # values pandas cannot encode: the measures report them
                return None

        base_typed = distribution_values(base, name, categorical)
        storage = storage_of(base)
        # text held as codes is read as its integer codes
        numbers = False if storage is not None and storage.held_text(name) is not None else None
        # a date drifts as its time
        return cls(name, lambda: measured_sample(base, name), lambda: measured_sample(comparison, name), categorical,
                   typed=(dates_as_times(base_typed),
                          dates_as_times(distribution_values(comparison, name, categorical))), codes=codes,
                   numbers=numbers)

    def holds_numbers(self) -> bool:
        return self._numbers if self._numbers is not None else _holds_numbers(self._base_typed)

    def _sample(self, side: int):
        if callable(self._samples[side]):
            self._samples[side] = self._samples[side]()
        return self._samples[side]

    @property
    def base_values(self):
        return self._sample(0)

    @property
    def comparison_values(self):
        return self._sample(1)


def _dtype_kind(values) -> str:
    return getattr(values, "dtype", np.dtype(object)).kind


def _holds_numbers(values) -> bool:
    kind = _dtype_kind(values)
    if kind == "O":
        return pd.api.types.infer_dtype(values, skipna=True) in ("floating", "integer", "mixed-integer-float")
    return kind in "iuf"


def _bin_columns(log, columns: List[_Column], with_ks: bool) -> None:
    """Edges, shares and KS p-values of every numeric column, in one engine call parallel over columns."""
    binned = [column for column in columns if column.floats is not None]
    if not binned:
        return
    results = _engine.feature_drift(
        [column.floats[0] for column in binned],
        [column.floats[1] for column in binned],
        np.array([column.categorical for column in binned], dtype=np.uint8),
        MAX_BINS,
        with_ks,
    )
    for column, result in zip(binned, results):
        if result is None:
            column.problem = "it has no finite values to bin"
            continue
        column.breakpoints, base_shares, comparison_shares, column.ks_pvalue = result
        column.shares = (base_shares, comparison_shares)
        if not column.categorical:
            log.info(f"Calculated breakpoints for {column.name}")


def _share_coded_columns(columns: List[_Column]) -> None:
    """Category shares of every column given as codes, in one engine call parallel over columns."""
    coded = [column for column in columns if column.codes is not None]
    if coded:
        for column, shares in zip(coded, _engine.code_shares([column.codes for column in coded])):
            column.shares = shares


def _native_value(measure: Callable, column: _Column):
    """The measure's value from the engine's results, or NOT_NATIVE where a user's handler takes its place."""
    sample_type = column.sample_type
    if measure in NATIVE_SHARE_SCORERS and column.shares is not None:
        if get_histogram_calculator(sample_type) is default_histogram_handler:
            return NATIVE_SHARE_SCORERS[measure](*column.shares)
    if measure is kolmogorov_smirnov and column.ks_pvalue is not None:
        if get_calculation_handler("ks_2samp", sample_type) is None:
            return column.ks_pvalue
    return NOT_NATIVE


def _measure_column(warn: Callable[[str], None], column: _Column, measures: Sequence[Callable],
                    options: dict) -> Dict[str, float]:
    values = {}
    for measure in measures:
        value = _native_value(measure, column)
        if value is not NOT_NATIVE:
            values[measure.__name__] = value
            continue
        try:
            name, value = measure(
                column.base_values,
                column.comparison_values,
                is_categorical=column.categorical,
                breakpoints=column.breakpoints,
                **options,
            )
        except MEASURE_ERRORS as error:
            warn(f"{measure.__name__} not computed for {column.name}: {error}")
            name, value = measure.__name__, None
        values[name] = value
    return values


def measure_drift(log, columns: List[_Column], measures: Sequence[Callable], options: dict,
                  warn: Optional[Callable[[str], None]] = None) -> Dict[str, dict]:
    """Every measure on every column: feature name -> measure name -> value (None where not computed).

    ``warn`` takes the warnings, the log's own by default.
    """
    warn = warn or log.warning
    _bin_columns(log, columns, kolmogorov_smirnov in measures)
    _share_coded_columns(columns)
    values = {}
    for column in columns:
        one_sided = one_sided_values(column)
        if one_sided is not None:
            warn(one_sided)
        if column.problem is not None:
            warn(f"Drift of {column.name} not computed: {column.problem}.")
            values[column.name] = {measure.__name__: None for measure in measures}
        else:
            values[column.name] = _measure_column(warn, column, measures, options)
    return values


def one_sided_values(column: _Column) -> Optional[str]:
    """The WARNING for a feature of numbers taken as categorical whose values the two sides mostly do not share
    (amounts, counts): its measures then compare shares of values only one side holds, not how the values drift.
    None for any other column."""
    if not column.categorical or column.problem is not None:
        return None
    counts = _one_sided_counts(column)
    if counts is None:
        return None
    (base_only, base_count), (comparison_only, comparison_count), shared = counts
    if base_only + comparison_only <= ONE_SIDED_SHARE * (base_only + comparison_only + shared):
        return None
    if not column.holds_numbers():
        return None
    return (f"Drift of {column.name} is undefined as measured: it is taken as categorical, and "
            f"{comparison_only} of the comparison's {comparison_count} distinct values are values the base never "
            f"holds ({base_only} of the base's {base_count} the comparison never holds), so its measures compare "
            f"values one side holds alone. If its values are quantities, type it as continuous: "
            f"cont_col=[{column.name!r}].")


def _one_sided_counts(column: _Column):
    """((values the base alone holds, the base's distinct values), (the same of the comparison), values both hold),
    read from the shares of the engine's binning where it made them, else from the samples; None where no value is
    held."""
    if column.shares is not None:
        base, comparison = (np.asarray(shares) > 0 for shares in column.shares)
        if len(base) != len(comparison):
            return None
        both = int(np.count_nonzero(base & comparison))
    else:
        base, comparison = (pd.unique(pd.Series(values))
                            for values in (column.base_values, column.comparison_values))
        both = int(np.count_nonzero(pd.Series(base).isin(comparison)))
    base_count, comparison_count = ((int(np.count_nonzero(base)), int(np.count_nonzero(comparison)))
                                    if column.shares is not None else (len(base), len(comparison)))
    if not base_count and not comparison_count:
        return None
    return (base_count - both, base_count), (comparison_count - both, comparison_count), both


def column_batches(names: Sequence[str]) -> Iterator[Sequence[str]]:
    """The names in batches of four columns per engine thread. A batch holds only what its columns' reading made
    (columns as kept are read in place: conversions of other numbers, the codes of unheld text); fewer columns
    per engine call leave threads idle while the slowest column of a batch finishes."""
    size = 4 * _engine.thread_count()
    return (names[start:start + size] for start in range(0, len(names), size))


class ThresholdTest(Step):
    """Tests drift values against their measure's interval and reports segments, issues and aggregates.

    An ignored side is widened to the value so the value cannot cross it. A p-value drifts when low, so
    its sides are mirrored: the side that flags drift is the one a distance would test. Values no
    threshold can judge are logged and left out of the counts.
    """

    ISSUE_PREFIX = ""
    START_MESSAGE = ""

    def __init__(self, threshold_interval, threshold_lookup, ignore_upper_threshold, ignore_lower_threshold):
        self.threshold_interval = threshold_interval
        self.threshold_lookup = threshold_lookup if threshold_lookup else {}
        self.ignore_upper_threshold = ignore_upper_threshold
        self.ignore_lower_threshold = ignore_lower_threshold

    def _measures(self) -> List[Callable]:
        raise NotImplementedError

    def _values(self, store):
        """(feature or None, measure name, value) of every value to test, in store order."""
        raise NotImplementedError

    def _aggregate_name(self, issue_name: str, side: str) -> str:
        return issue_name

    def _add_segment(self, builder: SegmentBuilder, store, label):
        return builder

    def _log_value(self, log, feature, measure_name, value, interval) -> None:
        pass

    def _record_found(self, aggregate: IssueAggregate, issue) -> None:
        aggregate.add_issue_found(issue)

    def _issue_name(self, measure_name: str, side: str) -> str:
        return f"{self.ISSUE_PREFIX}_({measure_name})_{side}_threshold"

    def _interval(self, measure_name: str) -> Tuple[float, float]:
        if measure_name in self.threshold_lookup:
            return self.threshold_lookup[measure_name]
        return P_VALUE_INTERVAL if is_p_value(measure_name) else self.threshold_interval

    def _ignored_sides(self, measure_name: str) -> Tuple[bool, bool]:
        """(lower side ignored, upper side ignored) for the measure."""
        if is_p_value(measure_name):
            return self.ignore_upper_threshold, self.ignore_lower_threshold
        return self.ignore_lower_threshold, self.ignore_upper_threshold

    def execute(self, log, pipeline, **kwargs):
        issue_builder = IssueBuilder()
        log.info(self.START_MESSAGE)
        measures_lookup = {measure.__name__: measure for measure in self._measures()}
        aggregates = {}
        for measure_name, measure in measures_lookup.items():
            interval = self._interval(measure_name)
            warn_if_never_flagged(log, measure_name, interval, not self._ignored_sides(measure_name)[0])
            for side, ignored in zip(("below", "above"), self._ignored_sides(measure_name)):
                if not ignored:
                    issue_name = self._issue_name(measure_name, side)
                    aggregates[issue_name] = IssueAggregate(
                        name=self._aggregate_name(issue_name, side), threshold=interval, measure=measure
                    )
        self._report_segments(pipeline, set(measures_lookup))

        not_computed = 0
        for feature, measure_name, value in self._values(pipeline.store):
            interval = self._interval(measure_name)
            self._log_value(log, feature, measure_name, value, interval)
            if not_judgeable(value):
                log.warning(f"{measure_name} of {feature or 'the target'} not computed ({value}): not tested.")
                not_computed += 1
                continue
            side = self._side(value, interval, self._ignored_sides(measure_name))
            below, above = self._issue_name(measure_name, "below"), self._issue_name(measure_name, "above")
            found_name = {"below": below, "above": above}.get(side)
            if found_name not in aggregates:
                found_name = None
            for issue_name in (below, above):
                if issue_name in aggregates and issue_name != found_name:
                    aggregates[issue_name].add_issue_tested()
            if found_name is None:
                continue
            issue_builder.reset().add_issue_name(found_name)
            if feature is not None:
                issue_builder.add_feature_name(feature)
            issue = (
                issue_builder.add_measure(measures_lookup[measure_name], value)
                .add_segment(GLOBAL_SEGMENT)
                .add_threshold(interval)
                .build()
            )
            self._record_found(aggregates[found_name], issue)
            pipeline.add_issue(issue)
        if not_computed:
            log.info(f"{not_computed} drift values not computed.")
        for aggregate in aggregates.values():
            pipeline.add_aggregate_issue(aggregate)

    @staticmethod
    def _side(value, interval, ignored_sides) -> Optional[str]:
        lower, upper = interval
        ignore_lower, ignore_upper = ignored_sides
        min_threshold, max_threshold = lower, upper
        if ignore_lower:
            min_threshold = lower if lower < value else value
        if ignore_upper:
            min_threshold, max_threshold = lower, upper if upper > value else value
        if min_threshold <= value <= max_threshold:
            return None
        return "below" if min_threshold > value else "above"

    def _report_segments(self, pipeline, tags) -> None:
        store = pipeline.store
        builder = SegmentBuilder()
        for label, mask in store.segment_masks.items():
            builder.reset().add_name(label).add_tag(set(tags))
            builder.add_business_rule(store.segment_business_rules[label]).add_mask(mask)
            pipeline.add_segment(self._add_segment(builder, store, label).build())


class _DriftThresholdTest(ThresholdTest):
    def __init__(
        self,
        threshold_interval: Tuple[float, float] = (0.5, 1.0),
        threshold_lookup: dict = None,
        ignore_upper_threshold: bool = False,
        ignore_lower_threshold: bool = False,
        drift_measures: List[Callable] = None,
    ):
        super().__init__(threshold_interval, threshold_lookup, ignore_upper_threshold, ignore_lower_threshold)
        self.drift_measures = drift_measures

    def _measures(self):
        return self.drift_measures

    def _add_segment(self, builder, store, label):
        is_global = label == GLOBAL_SEGMENT
        return builder.add_global_tag(is_global).add_number_of_samples(
            store.global_segment_size if is_global else 0
        )


class TestDriftMeasureIssue(_DriftThresholdTest):
    __test__ = False  # not a pytest test class despite its name

    ISSUE_PREFIX = "feature_drift"
    START_MESSAGE = "Identifying drift measure issues."

    def _values(self, store):
        for feature, values in store.drift_measures.items():
            for measure_name, value in values.items():
                yield feature, measure_name, value

    def _log_value(self, log, feature, measure_name, value, interval):
        log.info(f"{measure_name} for {feature} = {value}")
        log.info(f"Threshold = {interval}")


class TestTargetDriftMeasureIssue(_DriftThresholdTest):
    __test__ = False

    ISSUE_PREFIX = "target_drift"
    START_MESSAGE = "Identifying target drift measure issues."

    def _values(self, store):
        for measure_name, value in store.target_drift_measure_values.items():
            yield None, measure_name, value


class CalculateDriftMetricsStep(Step):
    """Step for calculating drift metrics"""

    def __init__(
        self,
        datasets: Tuple[AbstractDataset, AbstractDataset] = None,
        drift_measures: List[Callable[[List[float], List[float]], DriftMeasure]] = None,
        features: List[str] = None,
        **kwargs,
    ):
        self.kwargs = kwargs
        self.datasets = datasets
        self.drift_measures = drift_measures
        names = datasets[0].feature_names
        if features is not None:
            listed = set(features)
            names = [name for name in names if name in listed]
        self.features, self.missing = shared_and_missing(names, datasets[1])
        if not self.features:
            raise ValueError(NO_COMMON_FEATURES if features is None else NO_LISTED_COMMON_FEATURES)

    def execute(self, log, pipeline):
        base, comparison = self.datasets
        warn_missing_features(log, self.missing)
        ensure_global_segment(pipeline.store, np.array([]), base.number_of_samples)
        categorical = set(base.categorical_features)
        # held back to the end, so that the log reads as one pass: every column's breakpoints, then the warnings
        warnings = []
        values = {}
        try:
            for names in column_batches(self.features):
                values.update(self._measure_batch(log, names, categorical, warnings.append))
        finally:
            for message in warnings:
                log.warning(message)
        pipeline.store.drift_measures = values
        log.info("Calculated drift measures.")

    def _measure_batch(self, log, names: Sequence[str], categorical: set, warn: Callable[[str], None]):
        """The drift values of a few features; what was read of them is let go when it returns, before the next
        batch is read."""
        base, comparison = self.datasets
        prefetch_dataset_texts((base, comparison), [name for name in names if name in categorical])
        columns = [_Column.of_feature(base, comparison, name, name in categorical) for name in names]
        return measure_drift(log, columns, self.drift_measures, self.kwargs, warn)


class CalculateTargetDriftMetricsStep(Step):
    """Step for calculating target drift metrics"""

    def __init__(
        self,
        datasets: Tuple[AbstractDataset, AbstractDataset] = None,
        drift_measures: List[Callable[[List[float], List[float]], DriftMeasure]] = None,
        **kwargs,
    ):
        self.datasets = datasets
        self.drift_measures = drift_measures
        self.kwargs = kwargs

    def execute(self, log, pipeline):
        base, comparison = self.datasets
        ensure_global_segment(pipeline.store, np.array([]), base.number_of_samples)
        name = base.target_name
        # a target is measured for the drift of its classes, whatever their values
        column = _Column(name, base.target, comparison.target, base.target_categorical, numbers=False)
        pipeline.store.target_drift_measure_values = measure_drift(log, [column], self.drift_measures, self.kwargs)[
            name
        ]
        log.info("Calculated target drift measures.")


def pipeline_store(store: Optional[Store], pipeline: Optional[Pipeline]) -> Store:
    """The given store, else a child of the parent pipeline's store, else a new one."""
    if store is not None:
        return store
    if pipeline is not None:
        return Store(parent_store=pipeline.store)
    return Store()


def check_dataset_pair(datasets, pipeline_class: str) -> None:
    if not datasets or any(dataset is None for dataset in datasets):
        raise ValueError(f"An {pipeline_class} object needs a pair of Dataset objects from which to read data.")


def check_sides(ignore_lower: bool, ignore_upper: bool) -> None:
    if ignore_upper and ignore_lower:
        raise ValueError(BOTH_SIDES_IGNORED)


class ThresholdScanPipeline(Pipeline):
    """A calculation step and a threshold test over a pair of datasets, built at the first run."""

    def _keep_pair_and_interval(self, datasets, threshold_lower, threshold_upper, threshold_lookup, ignore_lower,
                                ignore_upper) -> None:
        check_dataset_pair(datasets, type(self).__name__)
        check_sides(ignore_lower, ignore_upper)
        self.ignore_lower = ignore_lower
        self.ignore_upper = ignore_upper
        self.datasets = datasets
        self.dataset1, self.dataset2 = datasets
        self.threshold_lookup = threshold_lookup
        self.threshold_interval = (threshold_lower, threshold_upper)

    def _test_options(self) -> dict:
        return dict(
            threshold_interval=self.threshold_interval,
            threshold_lookup=self.threshold_lookup,
            ignore_lower_threshold=self.ignore_lower,
            ignore_upper_threshold=self.ignore_upper,
        )


class IdentifyFeatureDriftPipeline(ThresholdScanPipeline):
    """The Feature Drift Pipeline"""

    TYPE = "identify-feature-drift"

    def __init__(
        self,
        pipeline: Pipeline = None,
        datasets: Tuple[AbstractDataset, AbstractDataset] = None,
        drift_measures: List[Callable[[List[float], List[float]], DriftMeasure]] = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        ignore_upper: bool = False,
        ignore_lower: bool = False,
        features: List[str] = None,
        store: Store = None,
        number_of_bins: int = 10,
        **kwargs,
    ):
        self._keep_pair_and_interval(datasets, threshold_lower, threshold_upper, threshold_lookup, ignore_lower,
                                     ignore_upper)
        self.drift_measures = drift_measures if drift_measures else DRIFT_MEASURES
        self.number_of_bins = number_of_bins
        store = pipeline_store(store, pipeline)
        self.features = features if features is not None else datasets[0].feature_names
        store.set_default("drift_measures", {})
        super().__init__(steps=[], store=store, parent_pipeline=pipeline, **kwargs)

    def init_steps(self):
        if self.steps:
            return
        self.steps = [
            CalculateDriftMetricsStep(
                datasets=self.datasets,
                drift_measures=self.drift_measures,
                features=self.features,
                number_of_bins=self.number_of_bins,
            ),
            TestDriftMeasureIssue(drift_measures=self.drift_measures, **self._test_options()),
        ]


class IdentifyTargetDriftPipeline(ThresholdScanPipeline):
    """The Target Drift Pipeline"""

    TYPE = "identify-target-drift"

    def __init__(
        self,
        pipeline: Pipeline = None,
        datasets: Tuple[AbstractDataset, AbstractDataset] = None,
        drift_measures: List[Callable[[List[float], List[float]], DriftMeasure]] = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        ignore_upper: bool = False,
        ignore_lower: bool = False,
        store: Store = None,
        **kwargs,
    ):
        self._keep_pair_and_interval(datasets, threshold_lower, threshold_upper, threshold_lookup, ignore_lower,
                                     ignore_upper)
        self.drift_measures = drift_measures if drift_measures else DRIFT_MEASURES
        base_options = {key: kwargs.pop(key) for key in PIPELINE_OPTIONS if key in kwargs}
        self.kwargs = kwargs
        store = pipeline_store(store, pipeline)
        store.set_default("drift_measures", {})
        super().__init__(steps=[], store=store, parent_pipeline=pipeline, **base_options)

    def init_steps(self):
        if self.steps:
            return
        self.steps = [
            CalculateTargetDriftMetricsStep(datasets=self.datasets, drift_measures=self.drift_measures, **self.kwargs),
            TestTargetDriftMeasureIssue(drift_measures=self.drift_measures, **self._test_options()),
        ]
