"""The records that real datasets, projects, snapshots and scans leave, read back as stored."""
import datetime
import json
import math
import threading

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sqlalchemy import text

import kavo
from kavo.biasparams import BiasParams
from kavo.charting import generate_summary_histograms
from kavo.config import clear_config, kavo_config
from kavo.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from kavo.db.events import Events, handle_event
from kavo.db.models import ChartSubmission, Data, DataFeatureProfile, Metric, Project, Scan, ScanStatus, Snapshot, User
from kavo.metrics import ACCURACY_METRICS, BIAS_METRICS
from kavo.model import DefaultRandomForestClassifier, Model
from kavo.pipeline import Pipeline
from kavo.pipelines.steps import CalculateMetricsStep, FitModelStep
from kavo.store import Store

from sample_tables import coded_sample

PARAMS = BiasParams("gender", "male", "female", 1, 0)
BIAS_THRESHOLDS = {"demographic_parity": [0.0, 0.05], "equal_opportunity": [0.0, 0.05]}


def coded(sample, rows=None):
    table = coded_sample(sample)
    return table if rows is None else table.head(rows)


def loans_dataset(rows=None, name="loans"):
    return BiasDatasetBuilder.from_dataframe(
        coded("loans.csv", rows), target_feature="approved", protected_feature="gender", id_features=["loan_id"],
        date_features=["application_date"], dataset_name=name,
    ).build()


@pytest.fixture(scope="module")
def loans():
    return loans_dataset()


@pytest.fixture(scope="module")
def recent():
    """A comparison dataset without a name, an id or a date feature of its own kind."""
    return SimpleDatasetBuilder.from_dataframe(coded("loans_comparison.csv").drop(columns="gender"),
                                               target_feature="approved").build()


@pytest.fixture(autouse=True)
def no_config():
    clear_config()
    yield
    clear_config()


def stored(value):
    """What a float column reads back: NaN comes back empty."""
    return None if value is None or (isinstance(value, float) and math.isnan(value)) else float(value)


def announced(seen, event):
    return [args for key, args in seen if key is event]


def expected_summary(dataset):
    skipped = {*dataset.id_feature_names, *dataset.date_feature_names}
    names = [*dataset.all_feature_names, dataset.target_name]
    return {name: dataset.histogram(name) for name in names if name not in skipped}


def raw_summary(db, dataset):
    value = db.execute(text("SELECT summary FROM chartsubmission WHERE hash = :h"),
                       {"h": dataset.overall_checksum}).scalar_one()
    return json.loads(value) if isinstance(value, str) else value


def test_snapshot_of_real_datasets(db, bus, loans, recent):
    project = kavo.projects.open("loans")
    model = DefaultRandomForestClassifier()
    snapshot = project.snapshots.create(name="s", dataset=loans, comparison_dataset=recent, model=model,
                                        bias_params=PARAMS, generate_data_profiles=True)
    record = db.get(Snapshot, snapshot.id)
    assert (record.data.name, record.data.hash) == ("loans", loans.overall_checksum)
    assert (record.comparison_data.name, record.comparison_data.hash) == (recent.id, recent.overall_checksum)
    assert (record.model.architecture, record.model.label) == (model.NAME, model.model_label)
    assert record.project_id == project.id and record.significant_features == "" and record.meta is None

    for dataset in (loans, recent):
        summary = raw_summary(db, dataset)
        assert list(summary) == list(expected_summary(dataset)) and summary == expected_summary(dataset)
        # Counts are stored as plain JSON integers, whatever integer type the histogram used.
        assert all(type(count) is int for _, counts in summary.values() for count in counts)
        rows = (db.query(DataFeatureProfile).filter(DataFeatureProfile.hash == dataset.overall_checksum)
                .order_by(DataFeatureProfile.id).all())
        assert [(r.feature, r.type, r.distinct_values, r.minimum_value, r.maximum_value, r.num_missing_values,
                 r.percentage_missing_values) for r in rows] == [
            (e.feature, e.type.value, e.distinct_values, stored(e.minimum), stored(e.maximum), e.missing_values,
             e.missing_values_percentage) for e in dataset.generate_data_profile().feature_profiles
        ]
    assert "gender" not in raw_summary(db, loans) and "loan_id" in raw_summary(db, recent)
    assert [r.feature for r in db.query(DataFeatureProfile).filter(DataFeatureProfile.hash == loans.overall_checksum)
            .order_by(DataFeatureProfile.id)][-1] == "gender"
    assert [args[0] for args in announced(bus, Events.DB_RECORD_CREATED)][-1] is record
    assert len(announced(bus, Events.SUMMARY_CREATED)) == 2


def finished_pipelines(seen):
    return [args[2] for args in announced(seen, Events.SCAN_FINISHED)]


def test_scans_of_a_real_snapshot(db, bus, loans, tmp_path):
    snapshot = kavo.projects.open("loans").snapshots.create(
        name="s", dataset=loans, model=DefaultRandomForestClassifier(), bias_params=PARAMS)
    config = {"scan_bias_metrics": {"thresholds": BIAS_THRESHOLDS}, "notes": {"limit": float("nan")}}
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    with kavo_config(str(path)):
        tables = [snapshot.scan_bias_metrics()]
    tables.append(snapshot.scan_accuracy_metrics({"accuracy": (0.99, 1.0)}))

    scans = db.query(Scan).filter(Scan.snapshot_id == snapshot.id).order_by(Scan.created).all()
    assert [(s.name, s.type.name, s.status) for s in scans] == [
        ("Scan 1", "BIAS METRICS", ScanStatus.COMPLETED), ("Scan 2", "ACCURACY METRICS", ScanStatus.COMPLETED)]
    assert all(s.start_time <= s.end_time for s in scans)
    assert scans[0].config.config == {"scan_bias_metrics": {"thresholds": BIAS_THRESHOLDS},
                                      "notes": {"limit": "nan"}}
    assert scans[1].config.config is None

    for scan, (segments, issues, aggregates), (pipeline,) in zip(scans, tables, finished_pipelines(bus)):
        (segment,) = scan.segments
        (tags,) = segments["tags"]
        assert (segment.name, segment.business_rule, segment.volume, segment.volume_percent_total, segment.parent) == (
            "all", "all", loans.number_of_validation_samples, 1.0, None)
        assert segment.metric_tag[0] == segment.metric_tag[-1] == ":"
        assert set(segment.metric_tag[1:-1].split(":")) == tags
        assert {m.name: (m.value, m.privileged, m.unprivileged) for m in scan.metrics} == {
            name: (stored(value), None, None) for name, value in pipeline.store.metrics.items()}
        assert len(scan.metrics) == len(pipeline.store.metrics)
        assert sorted((i.issue, i.metric, i.metric_value, i.lower_threshold, i.upper_threshold, i.segment.name,
                       i.feature, i.measure, i.value, i.record) for i in scan.issues) == sorted(
            (row.name, row.metric.__name__, stored(row.metric_value), row.threshold[0], row.threshold[1], "all",
             "", "", "", "") for row in issues.itertuples())
        assert sorted((a.issue_name, a.metric, a.measure, a.feature_count, a.segment_count, a.issues_tested_count,
                       a.issues_found_count, a.lower_threshold, a.upper_threshold)
                      for a in scan.issuesaggregate) == sorted(
            (row.name, row.metric.__name__, "", len(row.features), len(row.segments), row.total_issues_tested,
             row.issues_found, row.threshold[0], row.threshold[1]) for row in aggregates.itertuples())
    assert "demographic_parity_above_threshold" in {i.issue for i in scans[0].issues}
    assert [args[0] for args in announced(bus, Events.DB_RECORD_CREATED)][-4:] == [scans[0]] * 2 + [scans[1]] * 2


class MetricsPipeline(Pipeline):
    def get_model(self):
        return self.model


def test_metric_lists_of_a_real_pipeline(db, bus, loans):
    snapshot = kavo.projects.open("loans").snapshots.create(name="s", dataset=loans, model=None)
    store = Store()
    for field in ("computed_metrics", "protected_metrics", "diff_metrics"):
        store.set_default(field, {})
    pipeline = MetricsPipeline(name="measured", store=store, steps=[
        FitModelStep(loans.features_training, loans.target_training),
        CalculateMetricsStep(x=loans.features_validation, label=loans.target_validation,
                             protected=loans.protected_validation, bias_params=PARAMS,
                             metrics=ACCURACY_METRICS + BIAS_METRICS),
    ])
    pipeline.model = DefaultRandomForestClassifier()
    pipeline.run()
    scan_ref = {}
    handle_event(Events.SCAN_STARTED, snapshot, scan_ref, "BIAS SOURCES")
    handle_event(Events.SCAN_FINISHED, snapshot, scan_ref["scan"], [pipeline])

    lists = {field: store.get(field + "_metrics", {})[pipeline.name] for field in ("computed", "diff", "protected")}
    expected = [(name, stored(value), None, None) for field in ("computed", "diff") for entry in lists[field]
                for name, value in entry.items()]
    # The per-group values come as ("privileged", value, "unprivileged", value).
    expected += [(name, None, stored(value[1]), stored(value[3])) for entry in lists["protected"]
                 for name, value in entry.items()]
    rows = db.query(Metric).filter(Metric.scan_id == scan_ref["scan"].id).all()
    assert sorted(((m.name, m.value, m.privileged, m.unprivileged) for m in rows), key=repr) == sorted(
        expected, key=repr)
    assert lists["protected"] and all(isinstance(value, tuple) for entry in lists["protected"]
                                      for value in entry.values())


@pytest.mark.parametrize(
    "make_dataset",
    [
        pytest.param(lambda: loans_dataset(rows=120, name=""), id="builder-empty-name"),
        pytest.param(lambda: kavo.dataset(coded("loans.csv", 120).drop(columns=["loan_id", "application_date"]),
                                          label="approved", bias_params=PARAMS).get_initial_dataset(),
                     id="loader-no-name"),
    ],
)
def test_unnamed_dataset_is_stored_under_its_id(db, bus, make_dataset):
    dataset = make_dataset()
    snapshot = kavo.projects.open("loans").snapshots.create(name="s", dataset=dataset, model=None)
    assert db.get(Snapshot, snapshot.id).data.name == dataset.id


def test_significant_features_of_columns_without_text_names(db, bus):
    rng = np.random.default_rng(3)
    table = pd.DataFrame(rng.normal(size=(200, 3)))
    table[3] = (table[0] + table[1] > 0).astype(int)
    dataset = SimpleDatasetBuilder.from_dataframe(table, target_feature=3).build()
    snapshot = kavo.projects.open("loans").snapshots.create(
        name="s", dataset=dataset, model=Model(model_architecture=LogisticRegression()),
        enable_significance_calculation=True)
    assert snapshot.significant_features and not isinstance(snapshot.significant_features[0], str)
    stored_names = db.get(Snapshot, snapshot.id).significant_features.split(",")
    assert stored_names == [str(name) for name in snapshot.significant_features]
    assert sorted(stored_names) == ["0", "1", "2"]


def test_duplicate_summaries_take_the_oldest(db, bus):
    dataset = loans_dataset(rows=120)
    db.add_all([ChartSubmission(hash=dataset.overall_checksum, summary={"first": 1}),
                ChartSubmission(hash=dataset.overall_checksum, summary={"second": 2})])
    db.commit()
    assert generate_summary_histograms(dataset) == {"first": 1}
    kavo.projects.open("loans").snapshots.create(name="s", dataset=dataset, model=None)
    assert db.query(ChartSubmission).count() == 2 and announced(bus, Events.SUMMARY_CREATED) == []


def test_threads_describe_one_dataset_once(db, bus, run_in_threads):
    dataset = loans_dataset(rows=120)
    histogram = dataset.histogram
    # Without a guard both threads would be inside the check-then-insert together.
    both_inside = threading.Barrier(2, timeout=0.5)
    first_call = threading.local()

    def meeting_histogram(*args):
        if not getattr(first_call, "done", False):
            first_call.done = True
            try:
                both_inside.wait()
            except threading.BrokenBarrierError:
                pass
        return histogram(*args)

    dataset.histogram = meeting_histogram

    def work(number):
        project = kavo.projects.Project("thread {}".format(number))
        project.snapshots.create(name="s", dataset=dataset, model=None, generate_data_profiles=True)

    assert run_in_threads(work, 2) == []
    db.expire_all()
    assert db.query(ChartSubmission).count() == 1
    assert db.query(DataFeatureProfile).count() == len(dataset.generate_data_profile().feature_profiles)


def test_listing_an_empty_database_stores_nothing(db):
    assert kavo.projects.get_all_projects() == []
    assert db.query(User).count() == db.query(Project).count() == 0


def test_projects_of_one_name_resolve_to_the_oldest(db):
    demo = User.get_current_user(db)
    # Ids are random: the older project gets the larger one here.
    db.add_all([Project(id="zzz", name="loans", owner=demo, created=datetime.datetime(2024, 1, 1)),
                Project(id="aaa", name="loans", owner=demo, created=datetime.datetime(2024, 6, 1))])
    db.commit()
    assert kavo.projects.open("loans").id == "zzz"
    assert [project.id for project in kavo.projects.get_all_projects()] == ["zzz", "aaa"]
