"""
Or experiments, or spells whatever...
"""
import datetime
import logging
import time
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

import pandas as pd
from sklearn.inspection import permutation_importance

from kavo.biasparams import BiasParams
from kavo.config import use_config_for_missing_args
from kavo.datasets import AbstractDataset, BiasDataset
from kavo.datasets.backend import DataBackend
from kavo.db.events import Events, handle_event
from kavo.db.models import get_session
from kavo.db.models.scan import ScanStatus
from kavo.db.models.snapshot import Snapshot as SnapshotRecord
from kavo.db.models.user import User
from kavo.model import BaseModel
from kavo.pipeline import DEFAULT_ISSUE_LIMIT
from kavo.pipelines.identify_metric_issues_pipeline import AccuracyMetricsScanPipeline, BiasMetricsScanPipeline
from kavo.snapshot_stage import SnapshotStage, SnapshotStatus
from kavo.store import Store

log = logging.getLogger(__name__)

SIGNIFICANCE_REPEATS = 30
SIGNIFICANCE_SEED = 0
MAX_SIGNIFICANT_FEATURES = 20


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
        handle_event(Events.SNAPSHOT_CREATED, self)

    def calculate_significant_features(self) -> None:
        if self.dataset.data_backend != DataBackend.PANDAS or not self.model:
            return
        if not self.model.model_fitted:
            self.model.fit(self.dataset.features_training, self.dataset.target_training)
        x_valid = self.dataset.features_validation
        y_valid = self.dataset.target_validation
        feature_columns = self.dataset.feature_names
        importance = permutation_importance(
            self.model, x_valid, y_valid, n_repeats=SIGNIFICANCE_REPEATS, random_state=SIGNIFICANCE_SEED
        )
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

    def _scan(self, scan_type: str, build_pipeline) -> Tuple[pd.DataFrame, ...]:
        """Runs one pipeline between the scan-started and scan-finished events and returns its tables."""
        handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, self.project)
        if not self.project.run_validated:
            raise PermissionError(f"Scans cannot be run on project '{self.project.name}': access is read-only.")
        scan_ref = {}
        handle_event(Events.SCAN_STARTED, self, scan_ref, scan_type)
        scan_record = scan_ref["scan"]
        try:
            pipeline = build_pipeline()
            pipeline.run()
            handle_event(Events.SCAN_FINISHED, self, scan_record, [pipeline])
        except BaseException:
            _close_failed_scan(scan_record)
            raise
        return output_to_dataframe(
            (pipeline.get_segments(), pipeline.get_issues_output(), pipeline.get_aggregate_issues())
        )

    @use_config_for_missing_args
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
        self._check_backend("scan_accuracy_metrics")
        if self.bias_params is None:
            bias_params = BiasParams(
                protected=None,
                privileged=None,
                unprivileged=None,
                positive_outcome_label=positive_outcome_label,
                negative_outcome_label=negative_outcome_label,
            )
        else:
            bias_params = self.bias_params
        return self._scan(
            "ACCURACY METRICS",
            lambda: AccuracyMetricsScanPipeline(
                dataset=self.dataset,
                model=self.model,
                bias_params=bias_params,
                threshold_lookup=thresholds,
                ignore_lower_threshold=ignore_lower_threshold,
                ignore_upper_threshold=ignore_upper_threshold,
                metric_filter=metric_filter,
                issue_storage_limit=issue_storage_limit,
            ),
        )

    @use_config_for_missing_args
    def scan_bias_metrics(
        self,
        thresholds: Dict[str, Tuple[float, float]],
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        metric_filter: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ):
        self._check_backend("scan_bias_metrics")
        if not isinstance(self.dataset, BiasDataset):
            raise ValueError(
                f"The snapshot (class {type(self.dataset)}) does not contain an appropriate dataset for this scan."
            )
        return self._scan(
            "BIAS METRICS",
            lambda: BiasMetricsScanPipeline(
                dataset=self.dataset,
                model=self.model,
                bias_params=self.bias_params,
                threshold_lookup=thresholds,
                ignore_lower_threshold=ignore_lower_threshold,
                ignore_upper_threshold=ignore_upper_threshold,
                metric_filter=metric_filter,
                issue_storage_limit=issue_storage_limit,
            ),
        )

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


CLOSING_ATTEMPTS = 3


def _close_failed_scan(scan_record) -> None:
    """Mark a scan that raised as failed; the caller goes on to raise the scan's own error.

    A scan must never stay "started" once its method has returned or raised. A record the
    finish handler has already closed keeps its outcome. The failed write is rolled back
    first, and a write that fails here (a database busy past its timeout) is tried again;
    if it never succeeds, that is logged rather than raised over the scan's error.
    """
    session = get_session()
    for attempt in range(1, CLOSING_ATTEMPTS + 1):
        try:
            session.rollback()
            if scan_record.status != ScanStatus.STARTED:
                return
            scan_record.end_time = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
            scan_record.status = ScanStatus.FAILED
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
        """Create a snapshot instance"""
        if dataset is None:
            raise ValueError("A snapshot needs a dataset.")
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
        record = session.get(SnapshotRecord, snapshot_id)
        project = record.project if record is not None else None
        if project is not None and not project.may_see(session, User.find_current_user(session)):
            raise PermissionError(f"Snapshot {snapshot_id!r} belongs to a project the current user has no access to.")
        return record

    def get_by_name(self, name: str) -> Optional[Snapshot]:
        """Get a snapshot by its name"""
        get_session()
        return None

    @property
    def builder(self):
        return self._builder
