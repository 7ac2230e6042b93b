import dataclasses
import json
import logging

import numpy as np
import pandas as pd
import pytest
import sqlalchemy
from sklearn.linear_model import LogisticRegression
from sqlalchemy.exc import OperationalError

from kavo.biasparams import BiasParams
from kavo.config import clear_config, load_config
from kavo.datasets.backend import DataBackend
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
import kavo.db.handlers
import kavo.snapshots
from kavo.db.events import Events
from kavo.db.models import get_session
from kavo.db.models.scan import Scan, ScanStatus
from kavo.model import DefaultRandomForestClassifier, Model
from kavo.pipeline import PipelineState
from kavo.pipeline_output import Issue
from kavo.projects import Project
from kavo.snapshots import output_to_dataframe

from sample_tables import ID_DATE_AND_OFFER, coded_sample

PARAMS = BiasParams("gender", "male", "female", 1, 0)
BIAS_THRESHOLDS = {"demographic_parity": (0.0, 0.1), "equal_opportunity": (0.0, 0.1)}


@pytest.fixture(scope="module")
def loans():
    return BiasDatasetBuilder.dataset(coded_sample(drop=ID_DATE_AND_OFFER), label="approved", bias_params=PARAMS)


@pytest.fixture(scope="module")
def simple_loans():
    return SimpleDatasetBuilder.dataset(coded_sample(drop=ID_DATE_AND_OFFER).drop(columns="gender"), label="approved")


@pytest.fixture(scope="module")
def project():
    return Project("scans")


@pytest.fixture
def snapshot(project, loans):
    return project.snapshots.create(name="loans", dataset=loans, model=DefaultRandomForestClassifier(),
                                    bias_params=PARAMS)


@pytest.fixture(autouse=True)
def no_config():
    clear_config()
    yield
    clear_config()


def fired(events, event):
    return [args for raised, args in events if raised == event]


class SparkView:
    """A dataset that claims another backend."""

    data_backend = DataBackend.SPARK

    def __init__(self, dataset):
        self._dataset = dataset

    def __getattr__(self, name):
        return getattr(self._dataset, name)


def test_create_stores_the_snapshot_and_returns_it_with_its_id(events, project, loans):
    snapshot = project.snapshots.create(name="s", dataset=loans, model=None, bias_params=PARAMS)
    assert fired(events, Events.SNAPSHOT_CREATED) == [(snapshot,)]
    assert snapshot.id is not None and snapshot.project is project and snapshot.bias_params is PARAMS
    assert project.snapshots.get_by_id(snapshot.id).id == snapshot.id
    assert project.snapshots.get_by_id("no such id") is None


def test_get_by_name_finds_the_oldest_stored_snapshot_of_the_project(project, loans):
    other_project = Project("scans elsewhere")
    elsewhere = other_project.snapshots.create(name="by name", dataset=loans, model=None)
    first = project.snapshots.create(name="by name", dataset=loans, model=None)
    project.snapshots.create(name="by name", dataset=loans, model=None)
    found = project.snapshots.get_by_name("by name")
    assert found.id == first.id == project.snapshots.get_by_id(first.id).id
    assert other_project.snapshots.get_by_name("by name").id == elsewhere.id
    assert project.snapshots.get_by_name("By name") is None and project.snapshots.get_by_name("nope") is None


@pytest.mark.parametrize(
    "arguments, error",
    [
        ({"dataset": None}, ValueError),
        ({"id": "x"}, TypeError),
        ({"unknown_field": 1}, TypeError),
    ],
)
def test_create_refuses_before_anything_is_stored(events, project, loans, arguments, error):
    arguments = {"name": "s", "dataset": loans, "model": None, **arguments}
    with pytest.raises(error):
        project.snapshots.create(**arguments)
    assert fired(events, Events.SNAPSHOT_CREATED) == []


def test_snapshot_record_basics(project, loans):
    one = project.snapshots.create(name="s", dataset=loans, model=None)
    two = project.snapshots.create(name="s", dataset=loans, model=None)
    assert one.id != two.id and one.store is not two.store
    assert one.significant_features is not two.significant_features
    assert one.get_bias_metrics() is one.store is one.get_accuracy_metrics()
    assert one.evaluate_bias() is None and one.evaluate_data_leakage() is None
    with pytest.raises(TypeError):
        {one}
    with pytest.raises(AttributeError):
        project.snapshots.builder


def wide_dataset(features, rows=240, seed=5):
    rng = np.random.default_rng(seed)
    table = pd.DataFrame(rng.normal(size=(rows, features)), columns=[f"f{i}" for i in range(features)])
    table["t"] = (table["f0"] + 0.5 * table["f1"] > 0).astype(int)
    return SimpleDatasetBuilder.dataset(table, label="t")


@pytest.mark.parametrize(
    "features, given, expected_first",
    [
        (5, [], ["f0", "f1"]),
        (25, [], ["f0", "f1"]),
        (25, ["f3", "f0"], ["f3", "f0", "f1"]),
    ],
)
def test_significance_ranks_each_feature_once(project, features, given, expected_first):
    model = Model(model_architecture=LogisticRegression())
    snapshot = project.snapshots.create(name="s", dataset=wide_dataset(features), model=model,
                                        enable_significance_calculation=True, significant_features=list(given))
    ranked = snapshot.significant_features
    assert ranked[: len(expected_first)] == expected_first
    assert len(ranked) == min(features, 20) and len(set(ranked)) == len(ranked)
    assert model.model_fitted is not None


def test_significance_is_skipped_without_model_or_pandas(project, loans):
    snapshot = project.snapshots.create(name="s", dataset=loans, model=None, enable_significance_calculation=True)
    assert snapshot.significant_features == []
    snapshot.dataset, snapshot.model = SparkView(loans), DefaultRandomForestClassifier()
    snapshot.calculate_significant_features()
    assert snapshot.significant_features == [] and snapshot.model.model_fitted is None


def test_output_to_dataframe():
    assert output_to_dataframe(()) == ()
    tables = output_to_dataframe(([], [{"a": 1}]))
    assert tables[0].shape == (0, 0) and list(tables[1].columns) == ["a"]


def test_bias_scan_runs_between_its_events_and_returns_three_tables(events, snapshot):
    segments, issues, aggregates = snapshot.scan_bias_metrics(BIAS_THRESHOLDS)
    (started,) = fired(events, Events.SCAN_STARTED)
    (finished,) = fired(events, Events.SCAN_FINISHED)
    assert started[0] is snapshot and started[2] == "BIAS METRICS"
    record = started[1]["scan"]
    assert finished[0] is snapshot and finished[1] is record
    (pipeline,) = finished[2]
    assert pipeline.state == PipelineState.COMPLETE and record.status == ScanStatus.COMPLETED
    assert list(segments.columns) == ["name", "business_rule", "mask", "tags", "is_global", "number_of_samples"]
    assert list(issues.columns) == ["name", "feature", "segment", "measure", "measure_value", "metric",
                                    "metric_value", "threshold", "value", "record"]
    assert list(aggregates.columns) == ["name", "metric", "measure", "features", "segments",
                                        "total_issues_tested", "issues_found", "threshold"]
    assert segments["name"].tolist() == ["all"]


def test_full_bias_scan_of_the_sample_data_flags_the_planted_bias(snapshot):
    _, issues, aggregates = snapshot.scan_bias_metrics(BIAS_THRESHOLDS)
    assert "demographic_parity_above_threshold" in issues["name"].tolist()
    parity = issues.set_index("name").loc["demographic_parity_above_threshold", "metric_value"]
    assert parity > 0.15
    found = aggregates.set_index("name")["issues_found"]
    assert found["demographic_parity_above_threshold"] == 1


@pytest.mark.parametrize(
    "snapshot_params, labels, expected",
    [
        (None, {}, BiasParams(None, None, None, 1, 0)),
        (None, {"positive_outcome_label": 0, "negative_outcome_label": 1}, BiasParams(None, None, None, 0, 1)),
        # The snapshot's own parameters win over the label arguments.
        (PARAMS, {"positive_outcome_label": 0}, PARAMS),
    ],
)
def test_accuracy_scan_takes_its_labels_only_without_bias_params(caplog, events, project, simple_loans,
                                                                snapshot_params, labels, expected):
    snapshot = project.snapshots.create(name="s", dataset=simple_loans, model=DefaultRandomForestClassifier(),
                                        bias_params=snapshot_params)
    with caplog.at_level(logging.WARNING):
        segments, issues, aggregates = snapshot.scan_accuracy_metrics({"accuracy": (0.99, 1.0)}, **labels)
    (_, _, (pipeline,)) = fired(events, Events.SCAN_FINISHED)[0]
    assert pipeline.store.bias_params == expected
    if snapshot_params is not None:
        assert pipeline.store.bias_params is snapshot_params
    assert (pipeline.ignore_lower_threshold, pipeline.ignore_upper_threshold) == (False, True)
    assert issues["name"].tolist() == ["accuracy_below_threshold"]
    assert "Kavo removed the column" in caplog.text
    assert snapshot.bias_params is snapshot_params


@pytest.mark.parametrize(
    "scan, thresholds, issue_names, warning",
    [
        ("scan_bias_metrics", {"demographic_parity": (0, 10)}, [],
         "demographic_parity: its value lies between 0.0 and 1.0, so it is never above the threshold 10; set its "
         'upper bound with thresholds={"demographic_parity": (lower, upper)}'),
        ("scan_accuracy_metrics", {"accuracy": (80, 100)}, ["accuracy_below_threshold"],
         "accuracy: its value lies between 0.0 and 1.0, so it is always below the threshold 80; set its lower bound "
         'with thresholds={"accuracy": (lower, upper)}'),
        ("scan_bias_metrics", {"demographic_parity": (0, 1)}, [], None),
    ],
)
def test_threshold_scans_warn_of_a_bound_outside_the_metric_range_and_still_run(caplog, snapshot, scan, thresholds,
                                                                                issue_names, warning):
    (name,) = thresholds
    with caplog.at_level(logging.WARNING):
        _, issues, aggregates = getattr(snapshot, scan)(thresholds, metric_filter=[name])
    warned = [record.getMessage() for record in caplog.records
              if record.levelno == logging.WARNING and record.getMessage().startswith(name)]
    assert warned == ([warning] if warning else [])
    assert issues["name"].tolist() == issue_names
    assert aggregates["total_issues_tested"].tolist() == [1]


def write_config(tmp_path, section):
    path = tmp_path / "config.json"
    path.write_text(json.dumps(section))
    load_config(str(path))


def test_configuration_fills_only_what_the_caller_left_out(tmp_path, events, snapshot):
    write_config(tmp_path, {"scan_bias_metrics": {"thresholds": {"demographic_parity": [0.0, 0.05]},
                                                  "metric_filter": ["demographic_parity"]}})
    snapshot.scan_bias_metrics()
    snapshot.scan_bias_metrics(thresholds={"demographic_parity": (0.0, 0.9)})
    first, second = [args[2][0] for args in fired(events, Events.SCAN_FINISHED)]
    assert first.threshold_lookup == {"demographic_parity": (0.0, 0.05)}
    assert second.threshold_lookup == {"demographic_parity": (0.0, 0.9)}
    assert first.metric_filter == second.metric_filter == ["demographic_parity"]


def test_missing_thresholds_fail_before_any_event(events, snapshot):
    with pytest.raises(TypeError):
        snapshot.scan_bias_metrics()
    assert fired(events, Events.SCAN_STARTED) == []


@pytest.mark.parametrize(
    "method, arguments",
    [("scan_accuracy_metrics", ({},)), ("scan_bias_metrics", (BIAS_THRESHOLDS,))],
)
def test_other_backends_are_refused_before_any_event(events, snapshot, loans, method, arguments):
    snapshot.dataset = SparkView(loans)
    with pytest.raises(NotImplementedError) as error:
        getattr(snapshot, method)(*arguments)
    assert str(error.value) == f"{method} not implemented for DataBackend.SPARK backend."
    assert fired(events, Events.SCAN_STARTED) == []


def test_bias_scan_refuses_a_dataset_without_protected_attribute(events, project, simple_loans):
    snapshot = project.snapshots.create(name="s", dataset=simple_loans, model=None, bias_params=PARAMS)
    with pytest.raises(ValueError) as error:
        snapshot.scan_bias_metrics(BIAS_THRESHOLDS)
    assert str(error.value) == (
        "The snapshot does not contain an appropriate dataset for this scan: scan_bias_metrics needs a dataset with a "
        "protected attribute, built with BiasDatasetBuilder.dataset(table, label=..., bias_params=...); the "
        f"snapshot's is a {type(simple_loans).__name__}.")
    assert fired(events, Events.SCAN_STARTED) == []


class FailingModel(DefaultRandomForestClassifier):
    def fit(self, x, y):
        raise RuntimeError("cannot fit")


def unstorable_config():
    raise RuntimeError("database gone")


@pytest.mark.parametrize(
    "arguments, model, results_stored, error",
    [
        # the scan's own check let through, so that the pipeline refuses the pair itself
        ({"ignore_lower_threshold": True, "ignore_upper_threshold": True}, DefaultRandomForestClassifier, True,
         ValueError),
        ({}, FailingModel, True, RuntimeError),
        ({}, DefaultRandomForestClassifier, False, RuntimeError),
    ],
    ids=["pipeline-refused", "pipeline-raised", "results-not-stored"],
)
def test_failed_scan_is_recorded_as_failed_and_the_error_reaches_the_caller(monkeypatch, events, snapshot, arguments,
                                                                            model, results_stored, error):
    monkeypatch.setattr(kavo.snapshots, "check_something_tested", lambda *flags: flags)
    snapshot.model = model()
    if not results_stored:
        monkeypatch.setattr(kavo.db.handlers, "get_config", unstorable_config)
    with pytest.raises(error):
        snapshot.scan_bias_metrics(BIAS_THRESHOLDS, **arguments)
    (started,) = fired(events, Events.SCAN_STARTED)
    record = started[1]["scan"]
    get_session().refresh(record)
    assert record.status == ScanStatus.FAILED and record.end_time is not None
    assert fired(events, Events.SCAN_FINISHED) == []


def test_issue_limit_empties_the_issue_table_only(snapshot):
    segments, issues, aggregates = snapshot.scan_bias_metrics(BIAS_THRESHOLDS, issue_storage_limit=0)
    # Empty, with its columns: selecting them works when nothing is kept.
    assert issues.empty and list(issues.columns) == [item.name for item in dataclasses.fields(Issue)]
    assert issues[["name", "segment", "metric_value"]].empty
    assert not segments.empty and aggregates["issues_found"].sum() >= 1


def test_scans_of_one_snapshot_are_numbered(events, snapshot):
    snapshot.scan_bias_metrics(BIAS_THRESHOLDS, metric_filter=["demographic_parity"])
    snapshot.scan_bias_metrics(BIAS_THRESHOLDS, metric_filter=["demographic_parity"])
    names = [args[1]["scan"].name for args in fired(events, Events.SCAN_STARTED)]
    assert names == ["Scan 1", "Scan 2"]


def test_scan_is_closed_as_failed_when_the_database_stays_busy(snapshot):
    """The finishing write and the first attempt to mark the scan failed both meet a locked
    database: the caller gets the finishing error, the scan ends FAILED, the thread writes on."""
    session = get_session()()
    busy = iter(["while the scan finished", "while it was marked failed"])

    def locked(flushed, _context):
        closing = [record for record in flushed.dirty if isinstance(record, Scan) and record.status != ScanStatus.STARTED]
        message = next(busy, None) if closing else None
        if message:
            raise OperationalError("UPDATE scan", {}, Exception("database is locked " + message))

    sqlalchemy.event.listen(session, "after_flush", locked)
    try:
        with pytest.raises(OperationalError, match="while the scan finished"):
            snapshot.scan_bias_metrics(BIAS_THRESHOLDS, metric_filter=["demographic_parity"])
    finally:
        sqlalchemy.event.remove(session, "after_flush", locked)
    scan = session.query(Scan).filter(Scan.snapshot_id == snapshot.id).one()
    assert scan.status == ScanStatus.FAILED and scan.end_time is not None and scan.segments == []
    assert Project("written after the failure").id is not None
