import datetime
import warnings

import pytest
from sqlalchemy import text

import kavo.db.models as models
from kavo.db.models import (
    Base, ChartSubmission, Config, Contributor, Data, DataFeatureProfile, IssueAggregate, Model, Project, Scan,
    ScanConfig, ScanStatus, Segment, Snapshot, User, get_engine,
)
from kavo.saas.serialize import create_object_tree
from kavo.snapshot_stage import SnapshotStage, SnapshotStatus


class UserProject:
    def __init__(self, name, criteria=None):
        self.name = name
        self._selection_criteria = criteria


def test_namespace_and_schema():
    assert set(Base.metadata.tables) == {
        "chartsubmission", "datafeatureprofile", "config", "contributor", "data", "model", "project", "scan",
        "scanconfig", "scantype", "issue", "issueaggregate", "segment", "metric", "schema_version", "snapshot", "user",
    }
    namespace = {}
    exec("from kavo.db.models import *", namespace)
    assert sorted(set(namespace) - {"__builtins__"}) == sorted(models.__all__)
    assert len(models.__all__) == 22 and "close_session" not in models.__all__
    assert models.config.Config is Config


def test_template_record(fresh_db):
    from kavo.db.models.__template__ import Template

    try:
        Template.__table__.create(get_engine())
        session = models.get_session()
        row = Template(name="a")
        session.add(row)
        session.commit()
        created = row.created
        assert created is not None and row.modified is None
        row.name = "b"
        session.commit()
        assert row.modified is not None and row.created == created
    finally:
        Base.metadata.remove(Template.__table__)


def test_config_settings(db):
    assert Config.get(db, Config.UUID.upper()) is None
    assert Config.get_current_project_id(db) is None
    db.add(Data(name="pending", hash="h"))
    Config.set(db, Config.TELEMETRY_ENABLED, False)
    Config.set(db, Config.CURRENT_PROJECT, "p0")
    Config.set(db, Config.CURRENT_PROJECT, "p1")
    db.expire_all()
    assert Config.get(db, Config.TELEMETRY_ENABLED) is False
    assert Config.get_current_project_id(db) == "p1"
    assert db.query(Config).filter(Config.key == "current-project").count() == 1
    assert db.query(Data).filter(Data.name == "pending").count() == 1
    assert str(db.get(Config, "current-project")) == "<KAVO:Config current-project=p1>"


@pytest.mark.parametrize("roles, names", [(None, []), ("admin,analyst", ["admin", "analyst"]), ("a, b", ["a", " b"]), ("", [""])])
def test_rolenames(roles, names):
    assert User(roles=roles).rolenames == names


def test_default_user(db):
    user = User.get_current_user(db)
    assert User.get_current_user(db).id == user.id
    assert db.query(User).count() == 1
    assert user.is_active is True and user.identity == user.id
    assert repr(user) == '<User [{}] demo "None">'.format(user.id)
    assert User.lookup("demo") is user and User.lookup("nobody") is None and User.identify(user.id + 1) is None
    assert user.__json__() == ("id", "username", "full_name", "is_active", "roles")


def test_default_user_created_elsewhere_between_lookup_and_insert(db, monkeypatch):
    existing = User.get_current_user(db)
    # The lookup misses the row another process has just committed; the insert then meets it.
    monkeypatch.setattr(User, "find_current_user", classmethod(lambda cls, session: None))
    assert User.get_current_user(db).id == existing.id
    assert db.query(User).count() == 1


def test_project_record_lifecycle(db):
    first = Project.to_db(db, UserProject("credit", None))
    db.add(first)
    second = Project.to_db(db, UserProject("credit", "age > 30"))
    db.add(second)
    db.commit()
    demo = User.get_current_user(db)
    assert first.id and first.id != second.id and first.owner_id == second.owner_id == demo.id
    assert first.created is not None and first.modified is None and first.selection_criteria is None
    created = first.created
    first.name = "credit v2"
    db.commit()
    assert first.modified is not None and first.created == created
    assert first.__json__() == (
        "id", "name", "owner_id", "created", "modified", "owner", "selection_criteria", "kpis"
    )
    assert Contributor().__json__() == ("id", "user_id", "project_id", "read_only")


def test_project_access(db):
    demo = User.get_current_user(db)
    other = User(username="other")
    owned, shared, read_only, foreign = (Project(name=n, owner=o) for n, o in
                                         [("owned", demo), ("shared", other), ("read", other), ("foreign", other)])
    db.add_all([owned, shared, read_only, foreign])
    db.flush()
    db.add_all([Contributor(user_id=demo.id, project_id=shared.id),
                Contributor(user_id=demo.id, project_id=read_only.id, read_only=True)])
    db.commit()
    assert db.query(Contributor).filter(Contributor.project_id == shared.id).one().read_only is False
    assert sorted(p.name for p in Project.accessible_to(db, demo)) == ["owned", "read", "shared"]
    assert [p.may_change(db, demo) for p in (owned, shared, read_only, foreign)] == [True, True, False, False]


@pytest.mark.parametrize(
    "start, end, seconds",
    [
        (datetime.datetime(2024, 1, 1, 10), datetime.datetime(2024, 1, 1, 10, 1, 30, 500000), 90.5),
        (datetime.datetime(2024, 1, 1, 10), None, 0),
        (None, datetime.datetime(2024, 1, 1, 10), 0),
        (datetime.datetime(2024, 1, 1, 10), datetime.datetime(2024, 1, 1, 9, 59), -60.0),
    ],
)
def test_scan_duration(start, end, seconds):
    assert Scan(start_time=start, end_time=end).duration == seconds


def test_scan_tree(db):
    parent = Segment(name="all", business_rule="all", volume=10, volume_percent_total=1.0)
    child = Segment(name="young", business_rule="age < 30", volume=4, volume_percent_total=0.4, parent=parent)
    assert repr(child) == "<Segment None: None age < 30 0.4>"
    scan = Scan(name="Scan 1", status=ScanStatus.COMPLETED, segments=[parent, child],
                issuesaggregate=[IssueAggregate(issue_name="x", feature_count=3)], config=ScanConfig(config=None))
    bare = Scan(name="Scan 2")
    db.add_all([scan, bare])
    db.commit()
    db.expire_all()
    assert db.execute(text("SELECT status FROM scan WHERE id = :id"), {"id": scan.id}).scalar() == "COMPLETED"
    assert scan.status is ScanStatus.COMPLETED and bare.config is None and isinstance(scan.config, ScanConfig)
    assert scan.config.config is None
    aggregate = scan.issuesaggregate[0]
    assert aggregate.feature_count == 3.0 and isinstance(aggregate.feature_count, float)
    stored_child = db.get(Segment, child.id)
    assert stored_child.parent_id == parent.id and stored_child.parent.children == [stored_child]
    assert db.get(Segment, parent.id).parent is None


def test_snapshot_record(db):
    data = Data(name="credit", hash="h1")
    first = Snapshot(name="s", data=data, comparison_data=data, stage=SnapshotStage.PRE_PRODUCTION,
                     status=SnapshotStatus.INITIAL, model=Model(architecture="RandomForest", label="rf"))
    second = Snapshot(name="s", data=data, stage=SnapshotStage.PRODUCTION, status=SnapshotStatus.FINAL)
    db.add_all([first, second])
    db.commit()
    row = db.execute(text("SELECT stage, status, meta, comparison_data_id, data_id FROM snapshot WHERE id = :id"),
                     {"id": first.id}).one()
    assert tuple(row) == ("PRE_PRODUCTION", "INITIAL", None, data.id, data.id)
    db.expire_all()
    assert second.comparison_data is None and second.stage is SnapshotStage.PRODUCTION and second.scans == []
    assert first.comparison_data is first.data
    assert first.model.created is not None and len(first.model.id) == 22


def test_chart_records_hang_on_the_checksum(db):
    shown, renamed, lonely = Data(name="a", hash="h"), Data(name="b", hash="h"), Data(name="c", hash="none")
    db.add_all([shown, renamed, lonely, ChartSubmission(hash="h", summary={"x": [["1"], [2]]}),
                DataFeatureProfile(hash="h", feature="x", type=2), ChartSubmission(hash="orphan")])
    db.commit()
    db.expire_all()
    assert [c.summary for c in shown.summary] == [c.summary for c in renamed.summary] == [{"x": [["1"], [2]]}]
    profile = shown.feature_profiles[0]
    assert (profile.num_missing_values, profile.percentage_missing_values) == (0, 0.0)
    assert lonely.summary == [] and lonely.feature_profiles == []
    assert db.query(ChartSubmission).filter(ChartSubmission.hash == "orphan").one().data == []


def test_a_chart_record_lists_every_data_row_of_its_checksum_without_a_warning(db):
    first, second = Data(name="a", hash="h"), Data(name="b", hash="h")
    chart = ChartSubmission(hash="h", summary={"x": 1})
    db.add_all([first, second, chart, Data(name="c", hash="other")])
    db.commit()
    db.expire_all()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert sorted(data.name for data in chart.data) == ["a", "b"]
        tree = create_object_tree(chart)
    assert sorted(tree["data"]) == sorted([first.id, second.id])
