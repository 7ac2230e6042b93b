import csv
import json
import logging
import os
from types import SimpleNamespace

import numpy as np
import pytest
from sqlalchemy.exc import IntegrityError

import kavo.db.handlers as handlers
from database_helpers import run_python_child
from kavo.db.events import Events, handle_event
from kavo.db.models import (
    ChartSubmission, Contributor, Data, DataFeatureProfile, Metric, Model, Project, Scan, ScanStatus, ScanType,
    Snapshot, User,
)
from kavo.pipeline import Pipeline, PipelineState
from kavo.pipeline_output import IssueAggregate, IssueBuilder, SegmentBuilder
from kavo.snapshot_stage import SnapshotStage, SnapshotStatus


class FakeProject:
    def __init__(self, name="credit", criteria=None):
        self.name, self._selection_criteria, self.id, self.run_validated = name, criteria, None, False
        handle_event(Events.PROJECT_CREATED, self)


class FakeDataset:
    """The members of a dataset that the handlers and chart summaries read."""

    def __init__(self, name="credit", checksum="c0ffee", features=("age", "job", "ref", "day"), ids=("ref",), dates=("day",)):
        self.name, self.id, self.overall_checksum = name, "ds-" + checksum, checksum
        self.all_feature_names, self.id_feature_names, self.date_feature_names = features, ids, dates
        self.target_name = "default"
        self.number_of_samples = 100
        self.histogram_calls = []

    def histogram(self, name, bins=15):
        self.histogram_calls.append((name, bins))
        return [["0", "1"], [len(name), bins]]

    def generate_data_profile(self):
        types = [2, 1, 3, 4, 1]
        entries = [
            SimpleNamespace(feature=name, type=SimpleNamespace(value=kind), distinct_values=np.int64(5),
                            minimum=float("nan") if kind != 2 else np.float64(18.0),
                            maximum=float("nan") if kind != 2 else 90.0, missing_values=1,
                            missing_values_percentage=0.1)
            for name, kind in zip([*self.all_feature_names, self.target_name], types)
        ]
        return SimpleNamespace(hash=self.overall_checksum, feature_profiles=entries)


def make_snapshot(project, dataset=None, comparison=None, model=None, features=(), profiles=False):
    snapshot = SimpleNamespace(
        name="snap", project=project, dataset=dataset, comparison_dataset=comparison, model=model, id=None,
        stage=SnapshotStage.PRE_PRODUCTION, status=SnapshotStatus.INITIAL, significant_features=list(features),
        generate_data_profiles=profiles,
    )
    handle_event(Events.SNAPSHOT_CREATED, snapshot)
    return snapshot


def announced(seen, event):
    return [args[0] for key, args in seen if key is event]


def test_project_created_and_updated(db, bus):
    project = FakeProject("credit", "age > 30")
    record = db.get(Project, project.id)
    assert record.name == "credit" and record.selection_criteria == "age > 30"
    project.name = "credit v2"
    handle_event(Events.PROJECT_UPDATED, project)
    db.expire_all()
    assert db.get(Project, project.id).name == "credit v2"
    assert announced(bus, Events.DB_RECORD_CREATED) == [record, record]


def test_kpis_are_stored_announced_and_unknown_projects_fail(db, bus):
    project = FakeProject()
    kpis = {"cost": 3, "reports": [{"gain": np.float64(0.5)}]}
    handle_event(Events.PROJECT_KPIS_UPDATED, project, kpis)
    kpis["reports"].append({"gain": 1})
    handle_event(Events.PROJECT_KPIS_UPDATED, project, kpis)
    record = db.get(Project, project.id)
    # The project record itself is announced, as for every other change of it.
    assert announced(bus, Events.DB_RECORD_CREATED) == [record, record, record]
    db.expire_all()
    assert db.get(Project, project.id).kpis == {"cost": 3, "reports": [{"gain": 0.5}, {"gain": 1}]}
    project.id = "missing"
    for event, args in [(Events.PROJECT_UPDATED, ()), (Events.PROJECT_KPIS_UPDATED, ({},)),
                        (Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, ())]:
        with pytest.raises(ValueError, match="missing"):
            handle_event(event, project, *args)


def test_permission_check(db, bus):
    project = FakeProject()
    demo = User.get_current_user(db)
    unsaved = SimpleNamespace(id=None, run_validated="unchanged")
    handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, unsaved)
    assert unsaved.run_validated == "unchanged"
    handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, project)
    assert project.run_validated is True
    record = db.get(Project, project.id)
    record.owner = User(username="someone")
    db.add(Contributor(user_id=demo.id, project_id=project.id, read_only=True))
    db.commit()
    handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, project)
    assert project.run_validated is False


def test_snapshot_records(db, bus):
    project = FakeProject()
    model = SimpleNamespace(NAME="RandomForest", model_label="rf-1")
    first = make_snapshot(project, FakeDataset(name=""), FakeDataset(name=""), model, ["age", "job"])
    second = make_snapshot(project, FakeDataset(name=""), None, model)
    third = make_snapshot(project, FakeDataset(name="other"))
    stored = [db.get(Snapshot, s.id) for s in (first, second, third)]
    assert stored[0].data is stored[0].comparison_data is stored[1].data
    assert stored[0].data.name == "ds-c0ffee" and stored[2].data.name == "other"
    assert stored[0].model is stored[1].model and stored[2].model is None and stored[1].comparison_data is None
    assert [s.significant_features for s in stored] == ["age,job", "", ""]
    assert db.query(Data).count() == 2 and db.query(Model).count() == 1
    assert stored[0].project_id == project.id and db.get(Project, project.id).snapshots == stored
    assert announced(bus, Events.DB_RECORD_CREATED)[1:] == stored


def test_duplicate_data_rows_take_the_oldest(db, bus):
    db.add_all([Data(name="credit", hash="c0ffee"), Data(name="credit", hash="c0ffee")])
    db.commit()
    oldest = db.query(Data).order_by(Data.id).first()
    snapshot = make_snapshot(FakeProject(), FakeDataset())
    assert db.get(Snapshot, snapshot.id).data is oldest


def test_summaries_and_profiles_once_per_checksum(db, bus, caplog):
    caplog.set_level(logging.INFO)
    project = FakeProject()
    base, comparison = FakeDataset(), FakeDataset(checksum="beef")
    make_snapshot(project, base, comparison, profiles=True)
    summary = db.query(ChartSubmission).filter(ChartSubmission.hash == "c0ffee").one().summary
    assert list(summary) == ["age", "job", "default"] and summary["age"] == [["0", "1"], [3, 15]]
    profiles = db.query(DataFeatureProfile).filter(DataFeatureProfile.hash == "c0ffee").order_by(DataFeatureProfile.id).all()
    assert [(p.feature, p.type) for p in profiles] == [("age", 2), ("job", 1), ("ref", 3), ("day", 4), ("default", 1)]
    assert (profiles[0].minimum_value, profiles[0].maximum_value, profiles[0].distinct_values) == (18.0, 90.0, 5)
    assert profiles[1].minimum_value is None
    assert announced(bus, Events.DATA_PROFILE_CREATED)[:5] == profiles
    assert len(announced(bus, Events.SUMMARY_CREATED)) == 2
    messages = [r.getMessage() for r in caplog.records if r.name in ("kavo.charting", "kavo.db.handlers")]
    assert messages == [
        "Created histogram summary of data (3 fields)",
        "Created histogram summary of data (3 fields)",
        "Generated data profile for dataset with hash c0ffee",
        "Generating profile for comparison dataset",
        "Generated data profile for dataset with hash beef",
    ]
    caplog.clear()
    again = FakeDataset()
    make_snapshot(FakeProject("second"), again, again, profiles=True)
    assert again.histogram_calls == [] and len(announced(bus, Events.SUMMARY_CREATED)) == 2
    assert [r.getMessage() for r in caplog.records if r.name == "kavo.charting"] == [
        "Histogram summary already created for this data.", "Histogram summary already created for this data.",
        "Data Profile already created for dataset", "Data Profile already created for dataset",
    ]


def test_snapshot_without_dataset_warns(db, bus, caplog):
    snapshot = SimpleNamespace(name="bare", dataset=None, comparison_dataset=FakeDataset(), generate_data_profiles=True,
                               model=None, stage=SnapshotStage.PRODUCTION, status=SnapshotStatus.FINAL,
                               significant_features=[])
    snapshot.project = FakeProject()
    handle_event(Events.SNAPSHOT_CREATED, snapshot)
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        "Dataset has no snapshot", "Snapshot has no base dataset"]
    assert db.query(ChartSubmission).count() == 0
    stored = db.get(Snapshot, snapshot.id)
    assert stored.data is None and stored.comparison_data.name == "credit"


def segment(name, rule, mask, tags):
    return SegmentBuilder().add_name(name).add_business_rule(rule).add_mask(np.array(mask, dtype=bool)).add_tag(set(tags)).build()


def accuracy(**kwargs):
    return {"accuracy": 1.0}


def finished_pipeline(name, state=PipelineState.COMPLETE):
    pipeline = Pipeline(name=name, steps=[])
    pipeline.state = state
    pipeline.segments = [
        segment("all", "all", [1, 1, 1, 1], {"accuracy"}),
        segment("big", "age > 20", [1, 1, 1, 0], {"accuracy"}),
        segment("small", "age > 40", [1, 1, 0, 0], {"accuracy", "tnr"}),
        segment("twin", "job = a", [1, 1, 0, 0], {"tnr"}),
        segment("loose", "job = b", [1, 0, 0, 0], set()),
    ]
    builder = IssueBuilder()
    pipeline.issues = [
        builder.reset().add_issue_name("accuracy_below_threshold").add_metric(accuracy, np.float64(0.4))
        .add_segment("small").add_threshold((0.5, 1.0)).build(),
        builder.reset().add_issue_name("unlinked").add_segment("nowhere").add_value(0).build(),
    ]
    aggregate = IssueAggregate("accuracy_below_threshold", metric=accuracy, features={"age", "job"},
                               segments={"small"}, total_issues_tested=np.int64(3), issues_found=1)
    pipeline.aggregate_issues = [aggregate]
    pipeline.store.metrics = {"accuracy": np.float64(0.4), "count": 3}
    pipeline.store.computed_metrics = {name: [{"tpr": 0.5}], "other": [{"x": 1.0}]}
    pipeline.store.protected_metrics = {name: [{"tpr": ("privileged", 0.7, "unprivileged", np.float64(0.2))}]}
    return pipeline


def start_scan(snapshot, label="BIAS METRICS"):
    ref = {}
    handle_event(Events.SCAN_STARTED, snapshot, ref, label)
    return ref["scan"]


def test_scan_numbering_and_types(db, bus):
    project = FakeProject()
    first, other = make_snapshot(project, FakeDataset()), make_snapshot(project, FakeDataset(checksum="x"))
    scans = [start_scan(first), start_scan(first, "DRIFT METRICS"), start_scan(other)]
    assert [s.name for s in scans] == ["Scan 1", "Scan 2", "Scan 1"]
    assert scans[0].type is scans[2].type and db.query(ScanType).count() == 2
    assert scans[0].status is ScanStatus.STARTED and scans[0].end_time is None and scans[0].start_time is not None


def test_scan_finished_stores_the_results(db, bus, monkeypatch):
    snapshot = make_snapshot(FakeProject(), FakeDataset())
    scan = start_scan(snapshot)
    pipelines = [finished_pipeline("first"), finished_pipeline("second", PipelineState.RUNNING)]
    monkeypatch.setattr(handlers, "get_config", lambda: {"scan_bias_metrics": {"threshold": float("nan")}})
    handle_event(Events.SCAN_FINISHED, snapshot, scan, pipelines)
    db.expire_all()
    stored = db.get(Scan, scan.id)
    assert stored.status is ScanStatus.FAILED and stored.end_time >= stored.start_time and stored.modified
    assert stored.config.config == {"scan_bias_metrics": {"threshold": "nan"}}
    rows = {}
    for row in stored.segments:
        rows.setdefault(row.name, []).append(row)
    assert {name: len(found) for name, found in rows.items()} == {n: 2 for n in ("all", "big", "small", "twin", "loose")}
    # Each pipeline links its own rows: the equal-sized twin and the untagged segment get no parent.
    for child, parent in [("big", "all"), ("small", "big")]:
        assert sorted(id(r.parent) for r in rows[child]) == sorted(id(r) for r in rows[parent])
    assert all(r.parent is None for name in ("all", "twin", "loose") for r in rows[name])
    assert {r.metric_tag for r in rows["loose"]} == {"::"} and {r.metric_tag for r in rows["big"]} == {":accuracy:"}
    assert {r.metric_tag for r in rows["small"]} <= {":accuracy:tnr:", ":tnr:accuracy:"}
    metrics = sorted(((m.name, m.value, m.privileged, m.unprivileged) for m in stored.metrics), key=repr)
    assert metrics == sorted([("accuracy", 0.4, None, None), ("count", 3.0, None, None), ("tpr", 0.5, None, None),
                              ("tpr", None, 0.7, 0.2)] * 2, key=repr)
    issues = sorted(stored.issues, key=lambda i: (i.issue, i.id))
    linked = [i for i in issues if i.issue == "accuracy_below_threshold"]
    # Matched by name among the reporting pipeline's own rows: one issue to each pipeline's "small".
    assert len(linked) == 2 and linked[0].metric == "accuracy"
    assert {id(i.segment) for i in linked} == {id(r) for r in rows["small"]}
    assert (linked[0].metric_value, linked[0].lower_threshold, linked[0].feature, linked[0].value) == (0.4, 0.5, "", "")
    unlinked = [i for i in issues if i.issue == "unlinked"][0]
    assert unlinked.segment is None and unlinked.value == "0" and unlinked.measure == "" and unlinked.metric_value is None
    aggregate = stored.issuesaggregate[0]
    assert (aggregate.feature_count, aggregate.segment_count, aggregate.issues_tested_count, aggregate.metric) == (2.0, 1.0, 3.0, "accuracy")
    assert announced(bus, Events.DB_RECORD_CREATED)[-2:] == [scan, scan]


def test_empty_scan(db, bus):
    snapshot = make_snapshot(FakeProject(), FakeDataset())
    scan = start_scan(snapshot)
    handle_event(Events.SCAN_FINISHED, snapshot, scan, [])
    db.expire_all()
    assert scan.status is ScanStatus.COMPLETED and scan.segments == [] and scan.metrics == []
    assert scan.config is not None and scan.config.config is None


@pytest.mark.parametrize(
    "entry, message",
    [
        ({}, "Empty Metric: {}"),
        ({"m": 1}, "Metric m has unknown value: 1 (expected float or tuple)"),
        ({"m": "x"}, "Metric m has unknown value: 'x' (expected float or tuple)"),
        ({"m": (1.0, 2.0, 3.0)}, "Metric m has unknown value: (1.0, 2.0, 3.0) (expected float or tuple)"),
        ({"m": [0.5]}, "Metric m has unknown value: [0.5] (expected float or tuple)"),
    ],
)
def test_metric_entries_refused(entry, message):
    with pytest.raises(ValueError) as raised:
        handlers.create_metric_record(entry)
    assert str(raised.value) == message


def test_first_metric_entry_only():
    record = handlers.create_metric_record({"a": 0.25, "b": 0.5})
    assert (record.name, record.value) == ("a", 0.25)


def test_failed_finish_leaves_nothing_pending(db, bus):
    snapshot = make_snapshot(FakeProject(), FakeDataset())
    scan = start_scan(snapshot)
    broken = finished_pipeline("broken")
    broken.store.computed_metrics = {"broken": [{"bad": "text"}]}
    with pytest.raises(ValueError):
        handle_event(Events.SCAN_FINISHED, snapshot, scan, [broken])
    # The next write of the thread commits only its own work.
    start_scan(snapshot)
    db.expire_all()
    assert db.get(Scan, scan.id).status is ScanStatus.STARTED and db.get(Scan, scan.id).end_time is None
    assert db.query(Metric).count() == 0


@pytest.mark.filterwarnings("ignore:New instance")
def test_failed_commit_is_rolled_back(db, bus, monkeypatch):
    project = FakeProject()
    monkeypatch.setattr(handlers.ProjectRecord, "to_db", classmethod(lambda cls, session, p: cls(id=project.id, name="dup")))
    with pytest.raises(IntegrityError):
        FakeProject("again")
    monkeypatch.undo()
    FakeProject("third")
    assert sorted(p.name for p in db.query(Project)) == ["credit", "third"]


def test_threads_write_at_once(db, bus, run_in_threads):

    def work(number):
        # Every thread starts on a database without the default user.
        snapshot = make_snapshot(FakeProject("thread {}".format(number)), FakeDataset(checksum=str(number)))
        for _ in range(3):
            scan = start_scan(snapshot, "LABEL {}".format(number % 2))
            handle_event(Events.SCAN_FINISHED, snapshot, scan, [finished_pipeline("p")])

    assert run_in_threads(work, 6) == []
    db.expire_all()
    assert db.query(Project).count() == 6 and db.query(Snapshot).count() == 6 and db.query(Scan).count() == 18
    assert all(s.status is ScanStatus.COMPLETED and len(s.segments) == 5 for s in db.query(Scan))
    assert db.query(User).count() == 1


def test_snapshot_of_a_pandas_dataset(db, bus):
    from kavo.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

    dataset = SimplePandasDataset(
        x_train=np.array([[1.0, 7.0, 0.5, 1.6e18], [2.0, 8.0, np.nan, 1.7e18], [1.0, 9.0, 2.5, 1.8e18]]),
        y_train=np.array([0, 1, 0]), feature_names=["a", "k", "b", "d"], categorical_features=["a"],
        continuous_features=["b"], id_features=["k"], date_features=["d"], target_name="y", name="loans",
    )
    make_snapshot(FakeProject(), dataset, profiles=True)
    summary = db.query(ChartSubmission).one().summary
    assert list(summary) == ["a", "b", "y"] and summary["y"] == dataset.histogram("y")
    profiles = db.query(DataFeatureProfile).order_by(DataFeatureProfile.id).all()
    expected = dataset.generate_data_profile().feature_profiles
    assert [(p.feature, p.type, p.num_missing_values) for p in profiles] == [
        (e.feature, e.type.value, e.missing_values) for e in expected
    ]
    by_feature = {p.feature: p for p in profiles}
    assert (by_feature["b"].minimum_value, by_feature["b"].maximum_value) == (0.5, 2.5)
    assert by_feature["a"].minimum_value is None and all(p.hash == dataset.overall_checksum for p in profiles)
    assert db.query(Data).one().hash == dataset.overall_checksum


@pytest.mark.parametrize(
    "names, stored",
    [
        (["age", "job title", 7], "age,job title,7"),
        (["income, net", "age", 'say "hi"'], '"income, net",age,"say ""hi"""'),
    ],
)
def test_significant_features_with_commas_read_back(db, bus, names, stored):
    record = db.get(Snapshot, make_snapshot(FakeProject(), FakeDataset(name=""), features=names).id)
    assert record.significant_features == stored
    assert next(csv.reader([record.significant_features])) == [str(name) for name in names]


TAGGED_SEGMENT = """
import json
import kavo.db.handlers as handlers
from kavo.pipeline_output import SegmentBuilder
tags = {"tpr", "accuracy", "tnr", "ppv", "f1", "auc", "npv", "fpr", "fnr"}
segment = SegmentBuilder().add_name("s").add_business_rule("`x` > 1").add_mask([True]).add_tag(tags).build()
print(json.dumps([list(segment.tags), handlers.create_segment_record(segment).metric_tag]))
"""


def test_a_segment_record_lists_its_tags_in_one_order_whatever_the_hash_seed():
    runs = []
    for seed in ("1", "2"):
        done = run_python_child(TAGGED_SEGMENT, {**os.environ, "PYTHONHASHSEED": seed})
        assert done.returncode == 0, done.stderr[-2000:]
        runs.append(json.loads(done.stdout.splitlines()[-1]))
    (first_order, first_tag), (second_order, second_tag) = runs
    # the two seeds hold the set in two orders, and the record shows one
    assert first_order != second_order
    assert first_tag == second_tag == ":accuracy:auc:f1:fnr:fpr:npv:ppv:tnr:tpr:"
