"""
Or experiments, or spells whatever...
"""
import datetime
import logging
import sys
import time
from dataclasses import dataclass, field, fields
from functools import partial, wraps
from typing import TYPE_CHECKING, Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

import pandas as pd

from kavo._lazy import DeferredNames
from kavo.argument_checks import names_read_once
from kavo.biasparams import BiasParams, check_protected_column, warn_rows_in_neither_group
from kavo.config import use_config_for_missing_args
from kavo.datasets import AbstractDataset
from kavo.datasets.backend import DataBackend
from kavo.db import get_session
from kavo.db.events import Events, handle_event
from kavo.db.handlers import before_long_work_on, stored_whole
from kavo.db.writing import kavo_call
from kavo.dataset_loader import DatasetLoader
from kavo.heap import release_free_heap, resident_bytes
from kavo.metrics import ACCURACY_METRICS, BIAS_METRICS, accuracy, equal_opportunity
from kavo.model import (BaseModel, DefaultRandomForestClassifier, answers_by_its_own_predict, model_name,
                        wrapped_estimator)
from kavo.pipeline import DEFAULT_ISSUE_LIMIT
from kavo.pipeline_output import Issue, IssueAggregate, Segment
from kavo.predicted_values import check_one_answer_per_row
from kavo.drift_measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES
from kavo.scan_checks import check_binary_target, check_metric_arguments, check_model_takes_features
from kavo.scan_checks import (
    check_bias_dataset,
    check_bias_params,
    check_bias_params_given,
    check_data_issue_arguments,
    check_drift_arguments,
    check_encoders,
    check_features_for_scan,
    check_features_left,
    check_fewest_rows,
    check_fitted_model_predicts,
    check_flag,
    check_infinite_values_measured,
    check_issue_storage_limit,
    check_keywords,
    check_leakage_threshold,
    check_minimum_segment_size,
    check_model_given,
    check_model_given_for_rca,
    check_model_measurable,
    check_number_of_bins,
    check_outcome_labels,
    check_shared_target_classes,
    check_rows_to_fit_and_measure,
    check_shared_features,
    check_snapshot_datasets,
    check_something_tested,
    check_target_complete,
    check_whole_number,
    resolve_correlation_measures,
    thresholds_as_pairs,
)
from kavo.snapshot_stage import SnapshotStage, SnapshotStatus
from kavo.store import Store

if TYPE_CHECKING:
    from sklearn.preprocessing import LabelEncoder

log = logging.getLogger(__name__)

# The pipelines (imported as a scan first needs them), scikit-learn, SQLAlchemy and the record classes are imported
# where first needed
deferred = DeferredNames(globals(), {
    "IdentifyDataIssuesPipeline": "kavo.pipelines.data_issues_pipeline.IdentifyDataIssuesPipeline",
    "IdentifySoloDatasetIssuesPipeline": "kavo.pipelines.data_issues_pipeline.IdentifySoloDatasetIssuesPipeline",
    "DataPipeline": "kavo.pipelines.data_pipeline.DataPipeline",
    "DebiasPipeline": "kavo.pipelines.debias_pipeline.DebiasPipeline",
    "IdentifyConceptDriftPipeline": "kavo.pipelines.identify_concept_drift_pipeline.IdentifyConceptDriftPipeline",
    "IdentifyFeatureDriftPipeline": "kavo.pipelines.identify_drift_pipeline.IdentifyFeatureDriftPipeline",
    "IdentifyTargetDriftPipeline": "kavo.pipelines.identify_drift_pipeline.IdentifyTargetDriftPipeline",
    "AccuracyMetricsScanPipeline": "kavo.pipelines.identify_metric_issues_pipeline.AccuracyMetricsScanPipeline",
    "BiasMetricsScanPipeline": "kavo.pipelines.identify_metric_issues_pipeline.BiasMetricsScanPipeline",
    "threshold_scan_predictions": "kavo.pipelines.identify_metric_issues_pipeline.threshold_scan_predictions",
    "IdentifyAccuracyMetricIssuesRCA":
        "kavo.pipelines.identify_metric_issues_rca_pipeline.IdentifyAccuracyMetricIssuesRCA",
    "IdentifyBiasMetricIssuesRCA": "kavo.pipelines.identify_metric_issues_rca_pipeline.IdentifyBiasMetricIssuesRCA",
    "metric_tree_predictions": "kavo.pipelines.identify_metric_issues_rca_pipeline.metric_tree_predictions",
    "IdentifyBiasSources": "kavo.pipelines.identify_pipeline.IdentifyBiasSources",
    "IdentifyDemographicLeakagePipeline": "kavo.pipelines.identify_pipeline.IdentifyDemographicLeakagePipeline",
    "IdentifyLeakagePipeline": "kavo.pipelines.identify_pipeline.IdentifyLeakagePipeline",
    "IdentifyTargetLeakagePipeline": "kavo.pipelines.identify_pipeline.IdentifyTargetLeakagePipeline",
    "IdentifyBiasSourcesAuto": "kavo.pipelines.identify_pipeline_auto.IdentifyBiasSourcesAuto",
    "IdentifyConceptDriftIssuesRCA": "kavo.pipelines.identify_rca_concept_drift_pipeline.IdentifyConceptDriftIssuesRCA",
    "IdentifyFeatureDriftIssuesRCA": "kavo.pipelines.identify_rca_drift_pipeline.IdentifyFeatureDriftIssuesRCA",
    "IdentifyTargetDriftIssuesRCA": "kavo.pipelines.identify_rca_drift_pipeline.IdentifyTargetDriftIssuesRCA",
    "check_measures_take_columns": "kavo.pipelines.protected_stats.check_measures_take_columns",
    "features_kept_for_scan": "kavo.pipelines.scan_predictions.features_kept_for_scan",
    "fit_on_training_rows": "kavo.pipelines.scan_predictions.fit_on_training_rows",
    "predict_split": "kavo.pipelines.scan_predictions.predict_split",
    "predict_validation": "kavo.pipelines.scan_predictions.predict_validation",
    "predictions_shared_in_scan": "kavo.pipelines.scan_predictions.predictions_shared_in_scan",
    "permutation_importance": "sklearn.inspection.permutation_importance",
    "LabelEncoder": "sklearn.preprocessing.LabelEncoder",
    "ProjectRecord": "kavo.db.models.project.Project",
    "ScanStatus": "kavo.db.models.scan.ScanStatus",
    "SnapshotRecord": "kavo.db.models.snapshot.Snapshot",
    "User": "kavo.db.models.user.User",
    "came_fitted": "kavo.pipelines.scan_predictions.came_fitted",
})
__getattr__ = deferred.module_attribute

SIGNIFICANCE_REPEATS = 30
SIGNIFICANCE_SEED = 0
MAX_SIGNIFICANT_FEATURES = 20


# Every drift scan tests this interval unless `thresholds` names another for a measure.
DRIFT_THRESHOLD_LOWER = 0.0
DRIFT_THRESHOLD_UPPER = 0.2
NO_DRIFT_MEASURES = "No appplicable drift measures available."
NO_CONCEPT_DRIFT_MEASURES = "No appplicable concept drift measures available."


class DriftKind(NamedTuple):
    """A drift scan's registry of measures, the argument naming them, and the refusal when none applies."""
    registry: List
    parameter: str
    empty_message: str


FEATURE_DRIFT = DriftKind(DRIFT_MEASURES, "drift_measures", NO_DRIFT_MEASURES)
CONCEPT_DRIFT = DriftKind(CONCEPT_DRIFT_MEASURES, "concept_drift_measures", NO_CONCEPT_DRIFT_MEASURES)


def select_measures(registry: List, names: Optional[List[str]], empty_message: str) -> List:
    """The registry entries named in `names`, in registry order; every entry when no name is given."""
    selected = [measure for measure in registry if not names or measure.__name__ in names]
    if not selected:
        raise ValueError(empty_message)
    return selected


def _one_prediction_per_split(scan):
    """Runs a scan method with its predictions shared from its checks on: the prediction that tries a fitted
    model before the scan is recorded is the one the scan measures."""
    @wraps(scan)
    def shared(*args, **kwargs):
        with deferred.predictions_shared_in_scan():
            return scan(*args, **kwargs)

    return shared


def output_to_dataframe(output: Tuple[Any, ...]) -> Tuple[pd.DataFrame, ...]:
    return tuple(pd.DataFrame(records) for records in output)


@dataclass
class Snapshot:
    id: None
    name: str
    dataset: AbstractDataset
    model: BaseModel
    project: "kavo.projects.Project"  # noqa: F821 - forward reference, never evaluated
    comparison_dataset: AbstractDataset
    bias_params: BiasParams = None
    stage: SnapshotStage = SnapshotStage.PRE_PRODUCTION
    status: SnapshotStatus = SnapshotStatus.INITIAL
    store: Store = field(default_factory=Store)
    significant_features: list = field(default_factory=list)
    generate_data_profiles: bool = False
    enable_significance_calculation: bool = False

    def __post_init__(self) -> None:
        if self.enable_significance_calculation:
            self.calculate_significant_features()
        with stored_whole(self):
            handle_event(Events.SNAPSHOT_CREATED, self)

    def calculate_significant_features(self) -> None:
        if self.dataset.data_backend != DataBackend.PANDAS or not self.model:
            return
        check_model_takes_features(self.model, self.dataset)
        if not self.model.model_fitted:
            deferred.fit_on_training_rows(self.model, self.dataset)
        x_valid = self.dataset.features_validation
        y_valid = self.dataset.target_validation
        feature_columns = self.dataset.feature_names
        rank = partial(deferred.permutation_importance, self.model, x_valid, y_valid,
                       n_repeats=SIGNIFICANCE_REPEATS, random_state=SIGNIFICANCE_SEED)
        # the ranking's first prediction tries a fitted model: one that cannot predict is refused there, and one
        # whose predictions the ranking cannot score for values the target never takes is refused for them
        predictions = partial(deferred.predict_split, self.model, self.dataset, "validation", features=x_valid)
        importance = check_fitted_model_predicts(self.model, self.dataset, rank, predictions)
        if importance is None:
            importance = rank()
        for position in importance.importances_mean.argsort()[::-1]:
            name = feature_columns[position]
            if name not in self.significant_features:
                self.significant_features.append(name)
        if len(self.significant_features) > MAX_SIGNIFICANT_FEATURES:
            self.significant_features = self.significant_features[:MAX_SIGNIFICANT_FEATURES]

    def _check_backend(self, method: str) -> None:
        backend = self.dataset.data_backend
        if backend != DataBackend.PANDAS:
            raise NotImplementedError(f"{method} not implemented for {backend} backend.")

    def _bias_params_or_labels(self, positive_outcome_label, negative_outcome_label) -> BiasParams:
        """The snapshot's own bias parameters, else new ones holding only the two outcome labels."""
        check_bias_params_given(self.bias_params)
        if self.bias_params is not None:
            return self.bias_params
        check_outcome_labels(self.dataset, positive_outcome_label, negative_outcome_label)
        return BiasParams(
            protected=None,
            privileged=None,
            unprivileged=None,
            positive_outcome_label=positive_outcome_label,
            negative_outcome_label=negative_outcome_label,
        )

    def _check_metric_scan(self, scan: str, thresholds, metric_filter, registry, ignore_lower_threshold,
                           ignore_upper_threshold, issue_storage_limit, root_cause=False) -> Tuple:
        """Returns the two ignore flags as ``check_something_tested`` reads them. ``root_cause``: the scan
        measures the snapshot's own model and fits no default one."""
        check_metric_arguments(thresholds, metric_filter, registry)
        ignore_flags = check_something_tested(ignore_lower_threshold, ignore_upper_threshold)
        check_issue_storage_limit(issue_storage_limit)
        check_target_complete(self.dataset, scan)
        check_binary_target(self.dataset, scan)
        if root_cause:
            check_model_given_for_rca(self.model)
        self._check_model_runs(
            scan, deferred.metric_tree_predictions if root_cause else deferred.threshold_scan_predictions)
        return ignore_flags

    def _check_model_runs(self, scan: str, predict_first) -> None:
        """The model the scan fits or measures takes the dataset's features, and the dataset has rows for both.

        ``predict_first(model, dataset)``: the scan's first prediction, of the validation rows, which a model
        that comes fitted makes here, in the scan's shared predictions, and is refused if it fails or gives
        values the target never takes."""
        check_features_left(self.dataset, scan)
        check_model_takes_features(self._pipeline_model(), self.dataset)
        check_model_measurable(self.model, self.dataset, partial(predict_first, self.model, self.dataset),
                               partial(deferred.fit_on_training_rows, self.model, self.dataset))
        model, dataset = self.model, self.dataset
        if answers_by_its_own_predict(model) and deferred.came_fitted(model) and dataset.number_of_validation_samples:
            # a wrapper of its own predict is tried on the scan's first prediction as well, so it is asked no
            # more than the scan asks it; values the target never takes are left to the scan, as ever
            check_one_answer_per_row(predict_first(model, dataset), model_name(model), dataset, "validation",
                                     one_column=True)
        check_rows_to_fit_and_measure(self.model, self.dataset, scan)

    def _pipeline_model(self) -> BaseModel:
        # the model the scan fits: the snapshot's, else a default one
        return self.model if self.model is not None else DefaultRandomForestClassifier()

    @kavo_call()
    def _scan(self, scan_type: str, build_pipeline=None, pipeline=None, run_pipelines=None) -> Tuple[pd.DataFrame, ...]:
        """Runs a scan's pipelines between the scan-started and scan-finished events and returns the tables of one.

        A scan of one pipeline has it built by ``build_pipeline`` once the scan has started, unless it
        was built beforehand and is given as ``pipeline``. A scan of several gives ``run_pipelines``,
        which builds and runs them all and returns (the pipelines that ran, the one whose results
        are returned).
        """
        since = resident_bytes()
        handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, self.project)
        if not self.project.run_validated:
            raise PermissionError(f"Scans cannot be run on project '{self.project.name}': access is read-only.")
        scan_ref = {}
        handle_event(Events.SCAN_STARTED, self, scan_ref, scan_type)
        before_long_work_on(self, long_at_any_size=_searches_segments(scan_type))
        scan_record = scan_ref["scan"]
        if run_pipelines is None:
            run_pipelines = partial(_run_one_pipeline, build_pipeline, pipeline)
        try:
            with deferred.predictions_shared_in_scan():
                pipelines, result = run_pipelines()
            handle_event(Events.SCAN_FINISHED, self, scan_record, pipelines)
        except BaseException:
            _close_failed_scan(scan_record)
            raise
        release_free_heap(since, self.dataset, self.comparison_dataset)  # what the scan's steps made and dropped
        tables = output_to_dataframe((result.get_segments(), result.get_issues_output(), result.get_aggregate_issues()))
        return tuple(_with_columns(table, record) for table, record in zip(tables, (Segment, Issue, IssueAggregate)))

    @use_config_for_missing_args
    @_one_prediction_per_split
    def scan_bias_sources(
        self,
        auto=False,
        nr_groups=20,
        minimum_segment_size: Optional[int] = None,
        continuous_continuous_measure: str = "pearsons",
        categorical_categorical_measure: str = "cramersv",
        categorical_continuous_measure: str = "rankbiserial",
        binary_continuous_measure="pointbiserial",
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ):
        """Run the internal pipelines

        Finds the segments of the training data where the model is biased, profiles them and tests
        the protected attribute in each (samples, skew, proxies, correlations).

        Args:
            auto: segment by a tree search for proxy, correlation and skew issues instead of k-means
                clusters, which takes text features as categories; default False.
            nr_groups: the number of k-means clusters; default 20. Not used with ``auto``.
            minimum_segment_size: the smallest segment treated as large enough, in rows or as a share
                of the training rows between 0 and 1; default None: 2 % of the training rows.
            continuous_continuous_measure, categorical_categorical_measure, categorical_continuous_measure,
                binary_continuous_measure: names of registered correlation measures for each kind of
                column pair; default "pearsons", "cramersv", "rankbiserial", "pointbiserial".
            issue_storage_limit: most issues each pipeline keeps; default 10000.

        Needs a snapshot of a bias dataset with training rows and ``bias_params``.

        Returns:
            Three tables of the bias-source pipeline: segments, issues (one row per issue, feature and
            segment) and issue aggregates.

        Example:
            >>> segments, issues, aggregates = snapshot.scan_bias_sources(auto=True)
            >>> issues[["name", "feature", "segment"]]
        """
        self._check_backend("scan_bias_sources")
        check_bias_dataset(self.dataset, "scan_bias_sources")
        if self.dataset.number_of_training_samples == 0:
            raise ValueError("The snapshot contains no training data to scan for bias sources.")
        check_bias_params(self.bias_params, "scan_bias_sources")
        auto = check_flag(auto, "auto")
        measures = resolve_correlation_measures(
            continuous_continuous_measure, categorical_categorical_measure, categorical_continuous_measure,
            binary_continuous_measure,
        )
        check_target_complete(self.dataset, "scan_bias_sources")
        check_binary_target(self.dataset, "scan_bias_sources")
        self._check_model_runs("scan_bias_sources", _validation_split_predictions)
        check_issue_storage_limit(issue_storage_limit)
        training_rows = self.dataset.number_of_training_samples
        if not auto and nr_groups is not None:
            nr_groups = check_whole_number(nr_groups, "nr_groups", 1, training_rows,
                                           f" (k-means clusters of the {training_rows} training rows)")
        if not auto and nr_groups != 1:
            check_features_for_scan(
                self.dataset, "training", "scan_bias_sources", "clusters the training rows by k-means, which takes "
                "numbers only", "Fill or drop them (and encode text as numbers), or pass auto=True, which segments "
                "rows with missing values as well.", check_missing=True)
        minimum_segment_size = check_minimum_segment_size(minimum_segment_size, training_rows)
        if minimum_segment_size is None:
            minimum_segment_size = training_rows * 0.02
        deferred.check_measures_take_columns(self.dataset, measures, "scan_bias_sources")
        return self._scan(
            "BIAS SOURCES",
            run_pipelines=partial(
                self._run_bias_source_pipelines, auto, nr_groups, minimum_segment_size, measures, issue_storage_limit
            ),
        )

    def _run_bias_source_pipelines(self, auto, nr_groups, min_cluster_size, measures, issue_storage_limit):
        """The baseline data pipeline, then the debias pipeline that runs the bias-source pipeline first."""
        def build_identify_pipeline(metrics):
            options = dict(
                train_model_segment=False,
                fit_metrics=metrics,
                min_cluster_size=min_cluster_size,
                issue_storage_limit=issue_storage_limit,
                **measures,
            )
            if auto:
                return deferred.IdentifyBiasSourcesAuto(**options)
            return deferred.IdentifyBiasSources(nr_groups=nr_groups, group_def=["unsupervised"], **options)

        return self._run_after_data_pipeline(build_identify_pipeline, issue_storage_limit,
                                             dict(issue_storage_limit=issue_storage_limit))

    @use_config_for_missing_args
    @_one_prediction_per_split
    def scan_accuracy_metrics(
        self,
        thresholds: Dict[str, Tuple[float, float]],
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        metric_filter: Optional[List[str]] = None,
        positive_outcome_label: int = 1,
        negative_outcome_label: int = 0,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ):
        """Test the accuracy metrics of the model, measured on the validation split, against thresholds.

        Args:
            thresholds: {metric name: (lower, upper)} for "accuracy", "true_pos_rate", "true_neg_rate";
                a metric left out is tested against (0.5, 1.0). ``{}`` tests every metric that way.
            ignore_lower_threshold: do not report values below the lower bound; default False.
            ignore_upper_threshold: do not report values above the upper bound; default True, so by
                default a metric fails only below its lower bound.
            metric_filter: names of the metrics to compute; default None: all three.
            positive_outcome_label, negative_outcome_label: the outcome labels, used only when the
                snapshot has no ``bias_params``; default 1 and 0.
            issue_storage_limit: most issues kept; default 10000.

        Returns:
            Three tables: segments, issues (one row per failed metric) and issue aggregates.
            A metric that cannot be computed (NaN) fails its tested side. The scan is stored as
            "Scan <n>" under the snapshot.

        Example:
            >>> segments, issues, aggregates = snapshot.scan_accuracy_metrics({"accuracy": (0.8, 1.0)})
            >>> issues[["name", "metric_value", "threshold"]]
        """
        self._check_backend("scan_accuracy_metrics")
        thresholds, metric_filter = thresholds_as_pairs(thresholds), names_read_once(metric_filter)
        ignore_lower_threshold, ignore_upper_threshold = self._check_metric_scan(
            "scan_accuracy_metrics", thresholds, metric_filter, ACCURACY_METRICS, ignore_lower_threshold,
            ignore_upper_threshold, issue_storage_limit)
        bias_params = self._bias_params_or_labels(positive_outcome_label, negative_outcome_label)
        return self._scan("ACCURACY METRICS", lambda: deferred.AccuracyMetricsScanPipeline(**self._metric_options(
            bias_params, thresholds, ignore_lower_threshold, ignore_upper_threshold, metric_filter,
            issue_storage_limit)))

    @use_config_for_missing_args
    @_one_prediction_per_split
    def scan_bias_metrics(
        self,
        thresholds: Dict[str, Tuple[float, float]],
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        metric_filter: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ):
        """Test the fairness metrics of the model, |privileged - unprivileged| on the validation split.

        Args:
            thresholds: {metric name: (lower, upper)} for "demographic_parity", "equal_odds_tpr",
                "equal_odds_tnr", "equal_opportunity", "individual_fairness"; a metric left out is tested
                against (0.5, 1.0).
            ignore_lower_threshold: default True, so by default a metric fails only above its upper bound.
            ignore_upper_threshold: default False.
            metric_filter: names of the metrics to compute; default None: all five.
            issue_storage_limit: most issues kept; default 10000.

        Needs a snapshot of a bias dataset with ``bias_params`` (two groups of the protected attribute,
        a target with two outcome classes).

        Returns:
            Three tables: segments, issues (one row per failed metric) and issue aggregates.

        Example:
            >>> segments, issues, aggregates = snapshot.scan_bias_metrics({"demographic_parity": (0.0, 0.1)})
        """
        self._check_backend("scan_bias_metrics")
        thresholds, metric_filter = thresholds_as_pairs(thresholds), names_read_once(metric_filter)
        check_bias_dataset(self.dataset, "scan_bias_metrics")
        check_bias_params(self.bias_params, "scan_bias_metrics")
        ignore_lower_threshold, ignore_upper_threshold = self._check_metric_scan(
            "scan_bias_metrics", thresholds, metric_filter, BIAS_METRICS, ignore_lower_threshold,
            ignore_upper_threshold, issue_storage_limit)
        return self._scan("BIAS METRICS", lambda: deferred.BiasMetricsScanPipeline(**self._metric_options(
            self.bias_params, thresholds, ignore_lower_threshold, ignore_upper_threshold, metric_filter,
            issue_storage_limit)))

    def _metric_options(self, bias_params, thresholds, ignore_lower_threshold, ignore_upper_threshold, metric_filter,
                        issue_storage_limit) -> dict:
        """The keywords both threshold metric pipelines take from their scan."""
        return dict(
            dataset=self.dataset,
            model=self.model,
            bias_params=bias_params,
            threshold_lookup=thresholds,
            ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold,
            metric_filter=metric_filter,
            issue_storage_limit=issue_storage_limit,
        )

    def _metric_rca_options(self, scan: str, registry, thresholds, ignore_lower_threshold, ignore_upper_threshold,
                            metric_filter, minimum_segment_size, encoders, find_most_granular,
                            issue_storage_limit) -> dict:
        """The keywords a root-cause metric pipeline takes from its scan, checked."""
        ignore_lower_threshold, ignore_upper_threshold = self._check_metric_scan(
            scan, thresholds or {}, metric_filter, registry, ignore_lower_threshold, ignore_upper_threshold,
            issue_storage_limit, root_cause=True)
        find_most_granular, minimum_segment_size = self._check_rca_options(
            find_most_granular, encoders, minimum_segment_size, self.dataset.number_of_validation_samples)
        return self._rca_options(
            thresholds, ignore_lower_threshold, ignore_upper_threshold, minimum_segment_size, find_most_granular,
            encoders, issue_storage_limit, dataset=self.dataset, model=self.model, metric_filter=metric_filter)

    def _check_rca_options(self, find_most_granular, encoders, minimum_segment_size, rows: int) -> Tuple:
        """``find_most_granular`` and the fewest rows of a segment (of ``rows``) as a root-cause scan reads them."""
        find_most_granular = check_flag(find_most_granular, "find_most_granular")
        check_encoders(encoders, self.dataset)
        return find_most_granular, check_minimum_segment_size(minimum_segment_size, rows)

    @staticmethod
    def _rca_options(thresholds, ignore_lower_threshold, ignore_upper_threshold, minimum_segment_size,
                     find_most_granular, encoders, issue_storage_limit, **pipeline_options) -> dict:
        """The keywords every root-cause pipeline takes from its scan, with those of its kind."""
        return dict(
            threshold_lookup=thresholds,
            ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold,
            min_segment_size=minimum_segment_size,
            encoders=encoders,
            find_most_granular=find_most_granular,
            issue_storage_limit=issue_storage_limit,
            **pipeline_options,
        )

    @use_config_for_missing_args
    @_one_prediction_per_split
    def scan_accuracy_metrics_rca(
        self,
        thresholds: Optional[Dict[str, Tuple[float, float]]] = None,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        metric_filter: Optional[List[str]] = None,
        minimum_segment_size: Optional[int] = None,
        positive_outcome_class: int = 1,
        negative_outcome_class: int = 0,
        encoders: Optional[Dict[str, Any]] = None,
        find_most_granular: bool = False,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ):
        """Find the segments of the validation split where an accuracy metric fails its threshold.

        Args:
            thresholds: {metric name: (lower, upper)} for "accuracy", "true_pos_rate", "true_neg_rate";
                default None: every metric against (0.5, 1.0).
            ignore_lower_threshold, ignore_upper_threshold: sides not tested; default False and True.
            metric_filter: names of the metrics to test; default None: all three.
            minimum_segment_size: fewest rows of a reported segment, a whole number or a share of the rows
                in (0, 1); default None: 2 % of the rows, rounded up.
            encoders: {feature: fitted LabelEncoder} to show coded categories by their labels in the rules.
            find_most_granular: split failing segments further to find smaller ones; default False: a
                failing segment is not split.
            issue_storage_limit: most issues kept; default 10000.
            positive_outcome_class, negative_outcome_class: the outcome labels, classes of the target, used
                only when the snapshot has no ``bias_params``; default 1 and 0.

        Returns:
            Three tables: the segments (rule text in ``business_rule``, the validation rows each holds in
            ``mask``), the issues and their aggregates. ``number_of_samples`` counts only a global segment's
            rows and is 0 for the segments a tree finds: count the rows of a segment from its ``mask``.

        Example:
            >>> segments, issues, aggregates = snapshot.scan_accuracy_metrics_rca(
            ...     {"accuracy": (0.8, 1.0)}, minimum_segment_size=50)
            >>> segments["rows"] = segments["mask"].map(sum)
            >>> segments[["name", "business_rule", "rows"]]
        """
        self._check_backend("scan_accuracy_metrics_rca")
        thresholds, metric_filter = thresholds_as_pairs(thresholds), names_read_once(metric_filter)
        options = self._metric_rca_options(
            "scan_accuracy_metrics_rca", ACCURACY_METRICS, thresholds, ignore_lower_threshold, ignore_upper_threshold,
            metric_filter, minimum_segment_size, encoders, find_most_granular, issue_storage_limit)
        bias_params = self._bias_params_or_labels(positive_outcome_class, negative_outcome_class)
        return self._scan(
            "ACCURACY METRICS RCA",
            lambda: deferred.IdentifyAccuracyMetricIssuesRCA(bias_params=bias_params, **options),
        )

    @use_config_for_missing_args
    @_one_prediction_per_split
    def scan_bias_metrics_rca(
        self,
        thresholds: Optional[Dict[str, Tuple[float, float]]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        metric_filter: Optional[List[str]] = None,
        minimum_segment_size: Optional[int] = None,
        encoders: Optional[Dict[str, Any]] = None,
        find_most_granular: bool = False,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ):
        """Find the segments of the validation split where a fairness metric fails its threshold.

        Needs a snapshot of a bias dataset with ``bias_params``.

        Args:
            thresholds: {metric name: (lower, upper)} for the bias metrics of ``scan_bias_metrics``;
                default None: every metric against (0.5, 1.0).
            ignore_lower_threshold, ignore_upper_threshold: sides not tested; default True and False.
            metric_filter: names of the metrics to test; default None: all of them.
                ``individual_fairness`` costs far more than the others: every candidate split standardises
                each side's rows and searches the nearest neighbours of every row, so its time grows faster
                than the rows; on large tables leave it out with ``metric_filter`` unless it is wanted.
            minimum_segment_size: fewest rows of a reported segment, a whole number or a share of the rows
                in (0, 1); default None: 2 % of the rows, rounded up.
            encoders: {feature: fitted LabelEncoder} to show coded categories by their labels in the rules.
            find_most_granular: split failing segments further to find smaller ones; default False: a
                failing segment is not split.
            issue_storage_limit: most issues kept; default 10000.

        Returns:
            Three tables: the segments (rule text in ``business_rule``), the issues and their aggregates.

        Example:
            >>> segments, issues, aggregates = snapshot.scan_bias_metrics_rca(
            ...     {"demographic_parity": (0.0, 0.1)}, metric_filter=["demographic_parity"])
        """
        self._check_backend("scan_bias_metrics_rca")
        thresholds, metric_filter = thresholds_as_pairs(thresholds), names_read_once(metric_filter)
        check_bias_dataset(self.dataset, "scan_bias_metrics_rca")
        check_bias_params(self.bias_params, "scan_bias_metrics_rca")
        options = self._metric_rca_options(
            "scan_bias_metrics_rca", BIAS_METRICS, thresholds, ignore_lower_threshold, ignore_upper_threshold,
            metric_filter, minimum_segment_size, encoders, find_most_granular, issue_storage_limit)
        return self._scan(
            "BIAS METRICS RCA",
            lambda: deferred.IdentifyBiasMetricIssuesRCA(bias_params=self.bias_params, **options),
        )

    @use_config_for_missing_args
    def scan_drift_metrics(
        self,
        thresholds: Optional[Dict[str, Tuple[float, float]]] = None,
        drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        features: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs,
    ):
        """Test every feature shared by the base and comparison datasets for drift.

        Args:
            thresholds: {measure name: (lower, upper)}; a measure left out is tested against (0.0, 0.2),
                a p-value measure ("kolmogorov_smirnov") against (0.05, 1.0) with its sides swapped.
            drift_measures: names of registered drift measures ("psi", "jensen_shannon",
                "kolmogorov_smirnov", or one of your own); default None: all of them.
            ignore_lower_threshold, ignore_upper_threshold: sides not tested; default True and False.
            features: the features to test; default None: the snapshot's significant features, else all.
            issue_storage_limit: most issues kept; default 10000.

        Needs a snapshot with a ``comparison_dataset``.

        Returns:
            Three tables: segments, issues (one row per drifting feature and measure) and aggregates.

        Example:
            >>> segments, issues, aggregates = snapshot.scan_drift_metrics(
            ...     thresholds={"psi": (0.0, 0.1)}, drift_measures=["psi"], features=["income", "age"])
            >>> issues[["feature", "measure_value"]]
        """
        thresholds, drift_measures = thresholds_as_pairs(thresholds), names_read_once(drift_measures)
        features = names_read_once(features)
        ignore_flags = self._check_drift_scan("scan_drift_metrics", FEATURE_DRIFT, thresholds, drift_measures,
                                              ignore_lower_threshold, ignore_upper_threshold, issue_storage_limit,
                                              features)
        check_shared_features(self.dataset, self.comparison_dataset, "scan_drift_metrics")
        check_keywords(kwargs, FEATURE_DRIFT_KEYWORDS, "scan_drift_metrics")
        options = self._drift_options(thresholds, *ignore_flags, issue_storage_limit)
        return self._drift_scan("DRIFT METRICS", deferred.IdentifyFeatureDriftPipeline, FEATURE_DRIFT,
                                drift_measures, dict(options, features=self._features_or_significant(features)), kwargs)

    @use_config_for_missing_args
    def scan_drift_metrics_rca(
        self,
        thresholds: Optional[Dict[str, Tuple[float, float]]] = None,
        drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        features: Optional[List[str]] = None,
        minimum_segment_size: Optional[int] = None,
        find_most_granular: bool = False,
        encoders: Optional[Dict[str, "LabelEncoder"]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs,
    ):
        """Find the segments of the base dataset where the features drift most in the comparison dataset.

        Args:
            thresholds: {measure name: (lower, upper)}; a measure left out is tested against (0.0, 0.2),
                a p-value measure ("kolmogorov_smirnov") against (0.05, 1.0) with its sides swapped.
            drift_measures: names of registered drift measures; default None: all of them.
            ignore_lower_threshold, ignore_upper_threshold: sides not tested; default True and False.
            features: the features to segment by; default None: the significant features, else all.
            minimum_segment_size: fewest rows of a reported segment, a whole number or a share of the rows
                in (0, 1); default None: 2 % of the rows, rounded up.
            encoders: {feature: fitted LabelEncoder} to show coded categories by their labels in the rules.
            find_most_granular: split failing segments further to find smaller ones; default False: a
                failing segment is not split.
            issue_storage_limit: most issues kept; default 10000.

        Example:
            >>> segments, issues, aggregates = snapshot.scan_drift_metrics_rca(
            ...     drift_measures=["psi"], minimum_segment_size=100)
        """
        self._check_backend("scan_drift_metrics_rca")
        thresholds, drift_measures = thresholds_as_pairs(thresholds), names_read_once(drift_measures)
        features = names_read_once(features, ordered_as="features")
        ignore_flags = self._check_drift_scan("scan_drift_metrics_rca", FEATURE_DRIFT, thresholds, drift_measures,
                                              ignore_lower_threshold, ignore_upper_threshold, issue_storage_limit,
                                              features)
        check_shared_features(self.dataset, self.comparison_dataset, "scan_drift_metrics_rca")
        options = self._drift_rca_options(thresholds, *ignore_flags, minimum_segment_size, find_most_granular, encoders,
                                          issue_storage_limit)
        return self._drift_scan("DRIFT METRICS RCA", deferred.IdentifyFeatureDriftIssuesRCA, FEATURE_DRIFT,
                                drift_measures, dict(options, features=self._features_or_significant(features)), kwargs)

    def _check_drift_scan(self, scan: str, kind: DriftKind, thresholds, measure_names, ignore_lower_threshold,
                          ignore_upper_threshold, issue_storage_limit, features=None) -> Tuple:
        """The arguments every drift scan shares, checked; returns the two ignore flags."""
        return check_drift_arguments(scan, self, thresholds, measure_names, kind.parameter, kind.registry,
                                     ignore_lower_threshold, ignore_upper_threshold, issue_storage_limit, features)

    def _drift_scan(self, scan_type: str, pipeline_class, kind: DriftKind, measure_names, options: dict,
                    kwargs: Optional[dict] = None, measures_keyword: str = "drift_measures") -> Tuple:
        """Runs a drift pipeline on the measures of ``kind`` named in ``measure_names`` (all when None).

        ``kwargs``, the caller's own keywords, join ``options`` as the pipeline is built, in the scan."""
        return self._scan(scan_type, lambda: pipeline_class(
            **{measures_keyword: select_measures(kind.registry, measure_names, kind.empty_message)}, **options,
            **(kwargs or {})))

    def _drift_rca_options(self, thresholds, ignore_lower_threshold, ignore_upper_threshold, minimum_segment_size,
                           find_most_granular, encoders, issue_storage_limit) -> dict:
        """The keywords every root-cause drift pipeline gets from a scan, checked."""
        find_most_granular, minimum_segment_size = self._check_rca_options(
            find_most_granular, encoders, minimum_segment_size, self.dataset.number_of_samples)
        return self._rca_options(
            thresholds, ignore_lower_threshold, ignore_upper_threshold, minimum_segment_size, find_most_granular,
            encoders, issue_storage_limit, base_dataset=self.dataset, comparison_dataset=self.comparison_dataset,
            threshold_lower=DRIFT_THRESHOLD_LOWER, threshold_upper=DRIFT_THRESHOLD_UPPER)

    def _drift_options(self, thresholds, ignore_lower_threshold, ignore_upper_threshold, issue_storage_limit) -> dict:
        """The keywords every drift pipeline that compares the two datasets whole gets from a scan."""
        return dict(
            datasets=[self.dataset, self.comparison_dataset],
            ignore_lower=ignore_lower_threshold,
            ignore_upper=ignore_upper_threshold,
            threshold_lower=DRIFT_THRESHOLD_LOWER,
            threshold_upper=DRIFT_THRESHOLD_UPPER,
            threshold_lookup=thresholds,
            issue_storage_limit=issue_storage_limit,
        )

    def _features_or_significant(self, features):
        """The features a drift scan tests: those given, else the snapshot's significant ones, else None (all)."""
        return self.significant_features if features is None and self.significant_features else features

    @use_config_for_missing_args
    def scan_target_drift_metrics(
        self,
        thresholds: Dict[str, Tuple[float, float]],
        drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs,
    ):
        """Test the target for drift between the base and the comparison dataset.

        Args:
            thresholds: {measure name: (lower, upper)}; a measure left out is tested against (0.0, 0.2),
                a p-value measure ("kolmogorov_smirnov") against (0.05, 1.0) with its sides swapped.
            drift_measures: names of registered drift measures; default None: all of them.
            ignore_lower_threshold, ignore_upper_threshold: sides not tested; default True and False.
            issue_storage_limit: most issues kept; default 10000.

        Example:
            >>> segments, issues, aggregates = snapshot.scan_target_drift_metrics({"psi": (0.0, 0.1)})
        """
        thresholds, drift_measures = thresholds_as_pairs(thresholds), names_read_once(drift_measures)
        ignore_flags = self._check_drift_scan("scan_target_drift_metrics", FEATURE_DRIFT, thresholds, drift_measures,
                                              ignore_lower_threshold, ignore_upper_threshold, issue_storage_limit)
        check_shared_target_classes(self.dataset, self.comparison_dataset, "scan_target_drift_metrics")
        return self._drift_scan("DRIFT METRICS", deferred.IdentifyTargetDriftPipeline, FEATURE_DRIFT,
                                drift_measures, self._drift_options(thresholds, *ignore_flags, issue_storage_limit),
                                kwargs)

    @use_config_for_missing_args
    def scan_target_drift_metrics_rca(
        self,
        thresholds: Optional[Dict[str, Tuple[float, float]]] = None,
        drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        minimum_segment_size: Optional[int] = None,
        find_most_granular: bool = False,
        encoders: Optional[Dict[str, "LabelEncoder"]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ):
        """Find the segments of the base dataset where the target drifts most in the comparison dataset.

        Args:
            thresholds: {measure name: (lower, upper)}; a measure left out is tested against (0.0, 0.2),
                a p-value measure ("kolmogorov_smirnov") against (0.05, 1.0) with its sides swapped.
            drift_measures: names of registered drift measures; default None: all of them.
            ignore_lower_threshold, ignore_upper_threshold: sides not tested; default True and False.
            minimum_segment_size: fewest rows of a reported segment, a whole number or a share of the rows
                in (0, 1); default None: 2 % of the rows, rounded up.
            encoders: {feature: fitted LabelEncoder} to show coded categories by their labels in the rules.
            find_most_granular: split failing segments further to find smaller ones; default False: a
                failing segment is not split.
            issue_storage_limit: most issues kept; default 10000.

        Example:
            >>> segments, issues, aggregates = snapshot.scan_target_drift_metrics_rca(drift_measures=["psi"])
        """
        self._check_backend("scan_target_drift_metrics_rca")
        thresholds, drift_measures = thresholds_as_pairs(thresholds), names_read_once(drift_measures)
        ignore_flags = self._check_drift_scan("scan_target_drift_metrics_rca", FEATURE_DRIFT, thresholds,
                                              drift_measures, ignore_lower_threshold, ignore_upper_threshold,
                                              issue_storage_limit)
        options = self._drift_rca_options(thresholds, *ignore_flags, minimum_segment_size, find_most_granular, encoders,
                                          issue_storage_limit)
        check_shared_target_classes(self.dataset, self.comparison_dataset, "scan_target_drift_metrics_rca")
        return self._drift_scan("DRIFT METRICS RCA", deferred.IdentifyTargetDriftIssuesRCA, FEATURE_DRIFT,
                                drift_measures, options)

    @use_config_for_missing_args
    def scan_concept_drift_metrics(
        self,
        thresholds,
        concept_drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        encoders: Optional[Dict[str, "LabelEncoder"]] = None,
        number_of_bins: int = 10,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ):
        """Test whether the relation between each feature and the target drifts between the datasets.

        Args:
            thresholds: {measure name: (lower, upper)} for "earth_mover_distance",
                "jensen_shannon_distance", "kl_divergence"; a measure left out is tested against (0.0, 0.2).
            concept_drift_measures: names of registered concept-drift measures; default None: all of them.
            ignore_lower_threshold, ignore_upper_threshold: sides not tested; default True and False.
            encoders: {feature: fitted LabelEncoder} to show coded categories by their labels.
            number_of_bins: bins of a continuous feature, a whole number of 1 or more; default 10.
            issue_storage_limit: most issues kept; default 10000.

        Example:
            >>> segments, issues, aggregates = snapshot.scan_concept_drift_metrics(
            ...     {"kl_divergence": (0.0, 0.7)}, concept_drift_measures=["kl_divergence"])
        """
        self._check_backend("scan_concept_drift_metrics")
        thresholds = thresholds_as_pairs(thresholds)
        concept_drift_measures = names_read_once(concept_drift_measures)
        ignore_flags = self._check_drift_scan("scan_concept_drift_metrics", CONCEPT_DRIFT, thresholds,
                                              concept_drift_measures, ignore_lower_threshold, ignore_upper_threshold,
                                              issue_storage_limit)
        check_shared_features(self.dataset, self.comparison_dataset, "scan_concept_drift_metrics")
        check_shared_target_classes(self.dataset, self.comparison_dataset, "scan_concept_drift_metrics")
        check_encoders(encoders)
        check_number_of_bins(number_of_bins)
        options = self._drift_options(thresholds, *ignore_flags, issue_storage_limit)
        return self._drift_scan(
            "CONCEPT DRIFT METRICS", deferred.IdentifyConceptDriftPipeline, CONCEPT_DRIFT, concept_drift_measures,
            dict(options, number_of_bins=number_of_bins), measures_keyword="concept_drift_measures",
        )

    @use_config_for_missing_args
    def scan_concept_drift_metrics_rca(
        self,
        thresholds: Optional[Dict[str, Tuple[float, float]]] = None,
        concept_drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        features: Optional[List[str]] = None,
        minimum_segment_size: Optional[int] = None,
        find_most_granular: bool = False,
        encoders: Optional[Dict[str, "LabelEncoder"]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs,
    ):
        """Find the segments of the base dataset where the feature-target relation drifts most.

        Args:
            thresholds: {measure name: (lower, upper)} for "earth_mover_distance",
                "jensen_shannon_distance", "kl_divergence"; a measure left out is tested against (0.0, 0.2).
            concept_drift_measures: names of registered concept-drift measures; default None: all of them.
            ignore_lower_threshold, ignore_upper_threshold: sides not tested; default True and False.
            features: the features to segment by; default None: the significant features, else all.
            minimum_segment_size: fewest rows of a reported segment, a whole number or a share of the rows
                in (0, 1); default None: 2 % of the rows, rounded up.
            encoders: {feature: fitted LabelEncoder} to show coded categories by their labels in the rules.
            find_most_granular: split failing segments further to find smaller ones; default False: a
                failing segment is not split.
            issue_storage_limit: most issues kept; default 10000.

        Example:
            >>> segments, issues, aggregates = snapshot.scan_concept_drift_metrics_rca(
            ...     concept_drift_measures=["jensen_shannon_distance"])
        """
        self._check_backend("scan_concept_drift_metrics_rca")
        thresholds = thresholds_as_pairs(thresholds)
        concept_drift_measures = names_read_once(concept_drift_measures)
        features = names_read_once(features, ordered_as="features")
        ignore_flags = self._check_drift_scan("scan_concept_drift_metrics_rca", CONCEPT_DRIFT, thresholds,
                                              concept_drift_measures, ignore_lower_threshold, ignore_upper_threshold,
                                              issue_storage_limit, features)
        check_shared_features(self.dataset, self.comparison_dataset, "scan_concept_drift_metrics_rca")
        check_shared_target_classes(self.dataset, self.comparison_dataset, "scan_concept_drift_metrics_rca")
        options = self._drift_rca_options(thresholds, *ignore_flags, minimum_segment_size, find_most_granular, encoders,
                                          issue_storage_limit)
        check_number_of_bins(kwargs.get("number_of_bins", 10))
        return self._drift_scan(
            "CONCEPT DRIFT METRICS RCA", deferred.IdentifyConceptDriftIssuesRCA, CONCEPT_DRIFT, concept_drift_measures,
            dict(options, features=self._features_or_significant(features)), kwargs,
        )

    @use_config_for_missing_args
    def scan_data_issues(
        self,
        orderings: Optional[List[Tuple[str, str]]] = None,
        filter_ids: Optional[Sequence[str]] = None,
        search_for_missing_features: bool = True,
        search_for_unknown_features: bool = True,
        identical_feature_filter: Optional[Sequence[str]] = None,
        missing_category_feature_filter: Optional[Sequence[str]] = None,
        unknown_category_feature_filter: Optional[Sequence[str]] = None,
        range_feature_filter: Optional[Sequence[str]] = None,
        duplicate_features_subset: Optional[Sequence[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ):
        """Find data issues: within the base dataset alone, or between it and the comparison dataset.

        Alone (no comparison dataset): ordering violations, missing record ids and duplicate rows.
        Against the comparison dataset: missing or unknown features and categories, values outside the
        base range and features with identical values.

        Args:
            orderings: a list of (first, second) pairs of feature names; a row where first is above second
                is an "order_violation". Default None: no ordering is tested.
            filter_ids: the id features to test for missing ids; default None: all of them.
            search_for_missing_features, search_for_unknown_features: report features only one dataset
                has; default True.
            identical_feature_filter, missing_category_feature_filter, unknown_category_feature_filter,
            range_feature_filter: lists of the features each test is limited to; default None: all.
            duplicate_features_subset: the features that make two rows duplicates; default None: all but
                the ids.
            issue_storage_limit: most issues kept, a whole number of 0 or more; default 10000.

        Example:
            >>> segments, issues, aggregates = snapshot.scan_data_issues(
            ...     orderings=[("application_date", "approval_date")], duplicate_features_subset=["loan_id"])
            >>> issues[issues["name"] == "order_violation"]
        """
        if self.dataset is None:
            raise ValueError("The data scan requires at least a base dataset.")
        orderings, filter_ids, identical_feature_filter, missing_category_feature_filter, \
            unknown_category_feature_filter, range_feature_filter, duplicate_features_subset = map(names_read_once, (
                orderings, filter_ids, identical_feature_filter, missing_category_feature_filter,
                unknown_category_feature_filter, range_feature_filter, duplicate_features_subset))
        check_data_issue_arguments(
            self, orderings, filter_ids,
            {
                "identical_feature_filter": identical_feature_filter,
                "missing_category_feature_filter": missing_category_feature_filter,
                "unknown_category_feature_filter": unknown_category_feature_filter,
                "range_feature_filter": range_feature_filter,
            },
            duplicate_features_subset, issue_storage_limit,
        )
        search_for_missing_features = check_flag(search_for_missing_features, "search_for_missing_features")
        search_for_unknown_features = check_flag(search_for_unknown_features, "search_for_unknown_features")
        # built before the scan starts, so a refused call leaves no scan record behind
        if self.comparison_dataset is not None:
            pipeline = deferred.IdentifyDataIssuesPipeline(
                datasets=[self.dataset, self.comparison_dataset],
                identical_feature_filter=identical_feature_filter,
                search_for_missing_features=search_for_missing_features,
                search_for_unknown_features=search_for_unknown_features,
                missing_category_feature_filter=missing_category_feature_filter,
                unknown_category_feature_filter=unknown_category_feature_filter,
                range_feature_filter=range_feature_filter,
                issue_storage_limit=issue_storage_limit,
            )
        else:
            pipeline = deferred.IdentifySoloDatasetIssuesPipeline(
                adataset=self.dataset,
                orderings=orderings,
                filter_ids=filter_ids,
                duplicate_features_subset=duplicate_features_subset,
                issue_storage_limit=issue_storage_limit,
            )
        return self._scan("DATA ISSUES", pipeline=pipeline)

    @use_config_for_missing_args
    def scan_target_leakage(
        self,
        leakage_threshold=None,
        minimum_segment_size: Optional[int] = None,
        continuous_continuous_measure: str = "pearsons",
        categorical_categorical_measure: str = "cramersv",
        categorical_continuous_measure: str = "rankbiserial",
        binary_continuous_measure="pointbiserial",
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ):
        """Find features that leak the target, on one segment of every row, with a measure per kind of
        column pair.

        Args:
            leakage_threshold: a feature is a leak where the absolute association is above it; default None:
                the pipeline's 0.9.
            minimum_segment_size: the fewest rows for an issue to be recorded; default None: 2 % of the
                training rows (of the validation rows without training rows).
            continuous_continuous_measure, categorical_categorical_measure, categorical_continuous_measure,
            binary_continuous_measure: names of registered correlation measures; default "pearsons",
                "cramersv", "rankbiserial", "pointbiserial".
            issue_storage_limit: most issues kept; default 10000.

        Example:
            >>> segments, issues, aggregates = snapshot.scan_target_leakage(leakage_threshold=0.75)
            >>> issues[["feature", "measure_value"]]
        """
        return self._custom_leakage_scan(
            "scan_target_leakage", deferred.IdentifyTargetLeakagePipeline, "leak_threshold", leakage_threshold,
            minimum_segment_size, issue_storage_limit, continuous_continuous_measure,
            categorical_categorical_measure, categorical_continuous_measure, binary_continuous_measure,
        )

    @use_config_for_missing_args
    def scan_demographic_leakage(
        self,
        leakage_threshold=None,
        minimum_segment_size: Optional[int] = None,
        continuous_continuous_measure: str = "pearsons",
        categorical_categorical_measure: str = "cramersv",
        categorical_continuous_measure: str = "rankbiserial",
        binary_continuous_measure="pointbiserial",
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ):
        """Find features that give away the protected attribute, as scan_target_leakage finds those that leak
        the target, with the same arguments.

        Example:
            >>> segments, issues, aggregates = snapshot.scan_demographic_leakage(leakage_threshold=0.75)
        """
        check_bias_dataset(self.dataset, "scan_demographic_leakage")
        return self._custom_leakage_scan(
            "scan_demographic_leakage", deferred.IdentifyDemographicLeakagePipeline, "issue_threshold",
            leakage_threshold, minimum_segment_size, issue_storage_limit, continuous_continuous_measure,
            categorical_categorical_measure, categorical_continuous_measure, binary_continuous_measure,
        )

    @use_config_for_missing_args
    @_one_prediction_per_split
    def scan_leakage(self, leakage_threshold=None, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT):
        """Find features that leak the target or the protected attribute, with one correlation metric, after a
        baseline data pipeline has fitted and measured the model.

        Args:
            leakage_threshold: a feature is a leak where the absolute correlation is above it; default None:
                the pipeline's 0.9.
            issue_storage_limit: most issues kept; default 10000.

        Example:
            >>> segments, issues, aggregates = snapshot.scan_leakage(leakage_threshold=0.75)
        """
        self._check_backend("scan_leakage")
        check_bias_dataset(self.dataset, "scan_leakage")
        check_bias_params(self.bias_params, "scan_leakage")
        check_leakage_threshold(leakage_threshold)
        check_issue_storage_limit(issue_storage_limit)
        check_binary_target(self.dataset, "scan_leakage")
        check_target_complete(self.dataset, "scan_leakage")
        self._check_model_runs("scan_leakage", _validation_split_predictions)
        check_features_for_scan(
            self.dataset, "training", "scan_leakage", "measures each feature by Pearson's correlation, which takes "
            "numbers only", "Encode text as numbers (for example with pandas' cat.codes) and replace infinite "
            "values, or use scan_target_leakage and scan_demographic_leakage, which measure text.")
        return self._scan(
            "LEAKAGE SOURCES", run_pipelines=partial(self._run_leakage_pipelines, leakage_threshold, issue_storage_limit)
        )

    def _run_leakage_pipelines(self, leakage_threshold, issue_storage_limit):
        """The baseline data pipeline, then the leakage pipeline as the only step of a debias pipeline on it."""
        def build_leakage_pipeline(metrics):
            # without a threshold the pipeline's own default holds
            threshold = {} if leakage_threshold is None else {"issue_threshold": leakage_threshold}
            return deferred.IdentifyLeakagePipeline(
                nr_groups=1, group_def=["unsupervised"], issue_storage_limit=issue_storage_limit, **threshold
            )

        return self._run_after_data_pipeline(build_leakage_pipeline, issue_storage_limit, as_step=True)

    def _run_after_data_pipeline(self, build_identify_pipeline, issue_storage_limit, data_options=None,
                                 as_step=False) -> Tuple[list, Any]:
        """The baseline data pipeline, then a debias pipeline on it that runs the pipeline
        ``build_identify_pipeline(metrics)`` builds (as its only step with ``as_step``), whose results are returned."""
        metrics = [accuracy, equal_opportunity]
        data_pipeline = deferred.DataPipeline(dataset=self.dataset, model=self.model, bias_params=self.bias_params,
                                              metrics=metrics, **(data_options or {}))
        data_pipeline.run()
        identify_pipeline = build_identify_pipeline(metrics)
        placing = {"steps": [identify_pipeline]} if as_step else {"identify_pipeline": identify_pipeline}
        debias_pipeline = deferred.DebiasPipeline(data_pipeline, metrics=metrics,
                                                  issue_storage_limit=issue_storage_limit, **placing)
        debias_pipeline.run()
        return [data_pipeline, identify_pipeline, debias_pipeline], identify_pipeline

    def _custom_leakage_scan(self, method: str, pipeline_class, threshold_keyword: str, leakage_threshold,
                             minimum_segment_size, issue_storage_limit, *measure_names):
        """One leakage pipeline with a measure per kind of column pair, on a single segment of every row."""
        self._check_backend(method)
        measures = resolve_correlation_measures(*measure_names)  # before the scan starts, so a refusal records none
        step_measures = {_LEAKAGE_MEASURE_KEYWORDS[name]: measure for name, measure in measures.items()}
        check_infinite_values_measured(self.dataset, pipeline_class.LEAKAGE_STEP(**step_measures), measures, method)
        check_leakage_threshold(leakage_threshold)
        check_fewest_rows(minimum_segment_size, "minimum_segment_size", "2 % of the training rows")
        check_issue_storage_limit(issue_storage_limit)

        def build_pipeline():
            group_threshold = minimum_segment_size
            if group_threshold is None:
                dataset = self.dataset
                rows = dataset.number_of_training_samples
                group_threshold = 0.02 * (rows if rows > 0 else dataset.number_of_validation_samples)
            # without a threshold the pipeline's own default holds
            threshold = {} if leakage_threshold is None else {threshold_keyword: leakage_threshold}
            pipeline = pipeline_class(
                **threshold, nr_groups=1, group_def=["unsupervised"], group_threshold=group_threshold,
                **step_measures, issue_storage_limit=issue_storage_limit,
            )
            pipeline.store.dataset = self.dataset
            return pipeline

        return self._scan("LEAKAGE SOURCES", build_pipeline=build_pipeline)

    def get_bias_metrics(self):
        """Get Bias Metrics"""
        return self.store

    def get_accuracy_metrics(self):
        """Get Accuracy Metrics"""
        return self.store

    def evaluate_bias(self):
        """Evaluate Snapshot Bias"""

    def evaluate_data_leakage(self):
        """Evaluate Data Leakage"""


# What scan_drift_metrics hands on to its pipeline besides its own parameters.
FEATURE_DRIFT_KEYWORDS = ("number_of_bins", "name", "inherit_store", "record_to_db", "pipeline", "store")

# The leakage pipelines' keyword of each measure a scan names.
_LEAKAGE_MEASURE_KEYWORDS = {
    "continuous_continuous_measure": "cont_cont_measure",
    "categorical_categorical_measure": "cat_cat_measure",
    "categorical_continuous_measure": "cat_cont_measure",
    "binary_continuous_measure": "binary_cont_measure",
}


def _validation_split_predictions(model, dataset):
    # as the data pipeline's measuring step predicts the validation rows, which it then reads for its metrics
    return deferred.predict_validation(model, dataset, partial(deferred.features_kept_for_scan, dataset, "validation"))


def _run_one_pipeline(build_pipeline, pipeline) -> Tuple[list, Any]:
    if pipeline is None:
        pipeline = build_pipeline()
    pipeline.run()
    return [pipeline], pipeline


def _with_columns(table: pd.DataFrame, record) -> pd.DataFrame:
    # An empty table keeps the record's columns, so selecting them works when nothing was found.
    return table if len(table.columns) else pd.DataFrame(columns=[item.name for item in fields(record)])


CLOSING_ATTEMPTS = 3


def _searches_segments(scan_type: str) -> bool:
    """Whether the scan grows trees or clusters, which compute for a few hundred ms on the smallest tables."""
    return scan_type == "BIAS SOURCES" or scan_type.endswith(" RCA")


def _close_failed_scan(scan_record) -> None:
    """Mark a scan that raised as failed, its error as the record's log; called while the scan's own error is
    handled, which the caller goes on to raise.

    A scan must never stay "started" once its method has returned or raised. A record the
    finish handler has already closed keeps its outcome. The failed write is rolled back
    first, and a write that fails here (a database busy past its timeout) is tried again;
    if it never succeeds, that is logged rather than raised over the scan's error.
    """
    error = sys.exc_info()[1]
    session = get_session()
    for attempt in range(1, CLOSING_ATTEMPTS + 1):
        try:
            session.rollback()
            if scan_record.status != deferred.ScanStatus.STARTED:
                return
            scan_record.end_time = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
            scan_record.status = deferred.ScanStatus.FAILED
            scan_record.log = f"{type(error).__name__}: {error}" if error is not None else None
            session.commit()
            handle_event(Events.DB_RECORD_CREATED, scan_record)
            return
        except Exception:
            log.warning("Could not mark a failed scan as failed (attempt %d)", attempt, exc_info=True)
            time.sleep(0.1 * attempt)
    session.rollback()


class SnapshotManager:
    def __init__(self, _project) -> None:
        self._project = _project

    def create(
        self,
        *,
        name: str,
        dataset: AbstractDataset,
        model: BaseModel,
        comparison_dataset: Optional[AbstractDataset] = None,
        generate_data_profiles: bool = False,
        enable_significance_calculation: bool = False,
        **params,
    ) -> Snapshot:
        """Create a snapshot instance

        Args:
            name: the snapshot's name; ``get_by_name`` finds it again.
            dataset: a kavo dataset (a builder's result, or ``kavo.dataset(...).get_initial_dataset()``).
            model: a kavo model such as ``DefaultRandomForestClassifier()`` or ``Model(...)``; a plain
                scikit-learn estimator is measured as it is, as ``Model(model_fitted=estimator)``, when it is
                fitted, and else fitted by the scans on a copy, the estimator itself never changed. None is allowed.
            comparison_dataset: the dataset compared with ``dataset`` by drift scans; default None.
            generate_data_profiles: also store the datasets' data profiles; default False.
            enable_significance_calculation: rank the features by permutation importance; default False.
            params: further fields, such as ``bias_params`` (needed by the bias scans), ``stage``, ``status``.

        Example:
            >>> snapshot = project.snapshots.create(name="loans", dataset=loans,
            ...                                     model=DefaultRandomForestClassifier(), bias_params=params)
        """
        if dataset is None:
            raise ValueError("A snapshot needs a dataset.")
        if isinstance(dataset, DatasetLoader):
            raise TypeError(
                "dataset must be a dataset, not a DatasetLoader: pass the loader's get_initial_dataset()."
            )
        check_snapshot_datasets(dataset, comparison_dataset)
        if model is not None and not isinstance(model, (BaseModel, type)) and hasattr(model, "fit"):
            model = wrapped_estimator(model, dataset)
        check_model_given(model, "model", "an estimator with fit, ")
        generate_data_profiles = check_flag(generate_data_profiles, "generate_data_profiles")
        enable_significance_calculation = check_flag(enable_significance_calculation, "enable_significance_calculation")
        check_protected_column(params.get("bias_params"), dataset)
        warn_rows_in_neither_group(params.get("bias_params"), dataset)
        return Snapshot(
            id=None,
            name=name,
            dataset=dataset,
            comparison_dataset=comparison_dataset,
            model=model,
            project=self._project,
            generate_data_profiles=generate_data_profiles,
            enable_significance_calculation=enable_significance_calculation,
            **params,
        )

    def get_by_id(self, snapshot_id: int) -> Optional[Snapshot]:
        """Get a snapshot by ID"""
        session = get_session()
        record = session.get(deferred.SnapshotRecord, snapshot_id)
        project = record.project if record is not None else None
        if project is not None and not project.may_see(session, deferred.User.find_current_user(session)):
            raise PermissionError(f"Snapshot {snapshot_id!r} belongs to a project the current user has no access to.")
        return record

    def get_by_name(self, name: str) -> Optional[Snapshot]:
        """Get a snapshot by its name

        Returns the stored snapshot record of that name in this project, the oldest when several
        share the name, or None; like ``get_by_id``. Its ``scans`` list the scans run on it.

        Example:
            >>> project = kavo.projects.open("loans", create_if_missing=False)
            >>> record = project.snapshots.get_by_name("loans")
            >>> [(scan.name, scan.status) for scan in record.scans]
        """
        session = get_session()
        project = session.get(deferred.ProjectRecord, self._project.id) if self._project.id is not None else None
        if project is None:
            return None
        if not project.may_see(session, deferred.User.find_current_user(session)):
            raise PermissionError(f"Project {project.id!r} is not one the current user has access to.")
        SnapshotRecord = deferred.SnapshotRecord
        query = session.query(SnapshotRecord).filter(SnapshotRecord.project_id == project.id, SnapshotRecord.name == name)
        return query.order_by(SnapshotRecord.created).first()

    @property
    def builder(self):
        return self._builder
