"""Who may read and write what is decided by the stored records; bad inputs are refused before
anything is stored; project KPIs are kept."""
import json
import logging
import re

import numpy as np
import pandas as pd
import pytest

import database_workers as workers
from database_helpers import ON_POSTGRES, run_forked_child
import kavo.projects
from kavo.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from kavo.db.serializer import json_serializer
from kavo.db.models import (ChartSubmission, Config, Contributor, Data, DataFeatureProfile, Project, Scan, Snapshot,
                             User)


def stranger_project(db, name, contributor_rights=None):
    """A project of another user with one snapshot "theirs"; the current user may be a contributor."""
    owner = User(username="stranger-" + name)
    record = Project(name=name, owner=owner)
    db.add(Snapshot(name="theirs", project=record))
    if contributor_rights is not None:
        db.add(Contributor(user=User.get_current_user(db), project=record, read_only=contributor_rights == "read-only"))
    db.commit()
    return record


def own_snapshot():
    return kavo.projects.open("mine").snapshots.create(
        name="mine", dataset=workers.small_dataset(), model=workers.DefaultLogisticRegression(), bias_params=workers.PARAMS
    )


def test_a_project_object_with_a_strangers_id_reads_none_of_its_snapshots(db, bus):
    record = stranger_project(db, "private")
    borrowed = kavo.projects.Project("private", _id=record.id)
    with pytest.raises(PermissionError):
        borrowed.snapshots.get_by_name("theirs")
    shared = stranger_project(db, "shared", contributor_rights="read-only")
    assert kavo.projects.Project("shared", _id=shared.id).snapshots.get_by_name("theirs").name == "theirs"
    assert kavo.projects.Project("gone", _id="no-such-id").snapshots.get_by_name("theirs") is None


@pytest.mark.parametrize("rights", [None, "read-only"], ids=["stranger", "read-only-contributor"])
def test_a_snapshot_object_given_another_id_stores_no_scan_there(db, bus, rights):
    target = stranger_project(db, "target", contributor_rights=rights).snapshots[0]
    snapshot = own_snapshot()
    snapshot.id = target.id
    with pytest.raises(PermissionError, match="theirs"):
        snapshot.scan_bias_metrics(workers.THRESHOLDS)
    db.expire_all()
    assert db.query(Scan).count() == 0


# The caller's work, not yet committed, on a session holding the committed setting "kept" = 1.
CALLERS_WORK = {
    "added": lambda session: session.add(Config(key="mine", value=1)),
    "changed": lambda session: setattr(session.get(Config, "kept"), "value", 2),
    "deleted": lambda session: session.delete(session.get(Config, "kept")),
    "added, then flushed by a read": lambda session: (session.add(Config(key="mine", value=1)),
                                                      kavo.projects.get_all_projects()),
    "added, then flushed by its caller": lambda session: (session.add(Config(key="mine", value=1)), session.flush()),
}


@pytest.mark.parametrize("work", CALLERS_WORK)
def test_a_refused_write_tells_of_the_callers_work_its_rollback_discards(db, bus, caplog, work):
    borrowed = kavo.projects.Project("theirs", _id=stranger_project(db, "theirs").id)
    User.get_current_user(db)  # made by the write otherwise, whose commit would store the caller's work
    Config.set(db, "kept", 1)
    CALLERS_WORK[work](db)
    with caplog.at_level(logging.WARNING, logger="kavo"):
        with pytest.raises(PermissionError, match="cannot be changed"):
            borrowed.name = "renamed"
    assert [record.getMessage() for record in caplog.records if "were not stored" in record.getMessage()] == [
        "1 object(s) added, changed or deleted in the session were not stored: the session was rolled back after a "
        "failed database call. Make those changes again, then commit."]
    db.commit()
    assert [Config.get(db, "kept"), Config.get(db, "mine")] == [1, None]


def test_kpis_are_found_again_by_another_process(db, bus, fresh_db):
    project = kavo.projects.open("kpis")
    project.update_kpis(types_pipeline_run=["data"], nr_pipelines_run=2, nr_issues_found=np.int64(3),
                        data_pipeline_kpis={"percentage_fn_privileged": 0.25, "percentage_fn_unprivileged": np.float64(0.5),
                                            "diff_priv_unpriv_due_mislabel": 0.25,
                                            "additional_good_customers_potential_gain": 7})
    project.update_kpis(nr_pipelines_run=1)
    code = "import json, kavo.projects; print(json.dumps(kavo.projects.open('kpis', create_if_missing=False).kpis))"
    result = run_forked_child(code, fresh_db)
    assert result.returncode == 0, result.stderr
    found = json.loads(result.stdout.strip().splitlines()[-1])
    assert found == json.loads(json_serializer(project.kpis))
    assert found["nr_pipelines_run"] == 3 and found["percentage_fn_unprivileged"] == 0.5


def test_kpis_of_a_read_only_project_are_refused(db, bus):
    record = stranger_project(db, "watched", contributor_rights="read-only")
    with pytest.raises(PermissionError):
        kavo.projects.Project("watched", _id=record.id).update_kpis(nr_pipelines_run=1)
    db.expire_all()
    assert db.get(Project, record.id).kpis is None


def stored_counts(db):
    db.expire_all()
    return [db.query(model).count() for model in (Project, Snapshot, Scan, Data, ChartSubmission, DataFeatureProfile)]


@pytest.mark.parametrize("name", [5, None, b"loans"])
def test_a_project_name_that_is_not_text_is_refused(db, bus, name):
    with pytest.raises(TypeError, match="project name must be text"):
        kavo.projects.open(name)
    assert stored_counts(db) == [0] * 6


@pytest.mark.parametrize("name, refused", [
    ("loans\ud800", "The project name 'loans\\ud800' cannot be stored: it holds a lone surrogate ('\\ud800' at "
                     "position 5), which is not a character."),
    ("loans\x00", "The project name 'loans\\x00' cannot be stored: PostgreSQL text cannot hold the NUL character "
                   "(at position 5)."),
])
@pytest.mark.parametrize("way", ["opened on a fresh database", "opened", "made", "renamed"])
def test_a_project_name_the_database_cannot_store_is_refused_before_anything_is_stored(db, bus, name, refused, way):
    # on a fresh database, opening a project would store the default user first
    kept = None if way == "opened on a fresh database" else kavo.projects.open("kept")
    before = stored_counts(db), db.query(User).count()
    make = {"made": lambda: kavo.projects.Project(name), "renamed": lambda: setattr(kept, "name", name)}.get(
        way, lambda: kavo.projects.open(name))
    if "\x00" in name and not ON_POSTGRES:
        # SQLite stores the NUL character like any other.
        make()
        return
    with pytest.raises(ValueError) as caught:
        make()
    assert str(caught.value).startswith(refused)
    assert (stored_counts(db), db.query(User).count()) == before
    assert [record.name for record in db.query(Project)] == ([] if kept is None else ["kept"])
    assert kept is None or kept.name == "kept"


def test_profiles_of_columns_without_text_names_are_stored_under_their_text(db, bus):
    project = kavo.projects.open("numbered columns")
    rng = np.random.default_rng(0)
    table = pd.DataFrame({0: rng.normal(size=60), 1: rng.integers(0, 2, 60)})
    dataset = SimpleDatasetBuilder.from_dataframe(table, target_feature=1).build()
    project.snapshots.create(name="s", dataset=dataset, model=None, generate_data_profiles=True)
    db.expire_all()
    stored = db.query(DataFeatureProfile).filter(DataFeatureProfile.hash == dataset.overall_checksum)
    assert sorted(profile.feature for profile in stored) == ["0", "1"]


@pytest.mark.parametrize("build", [
    lambda table: SimpleDatasetBuilder.dataset(table, label="target", cat_col=["c"]),
    lambda table: SimpleDatasetBuilder.from_dataframe(table, target_feature="target", cat_features=["c"]).build(),
], ids=["at once", "kept builder"])
def test_a_text_column_held_as_continuous_is_profiled_with_empty_bounds(db, bus, build):
    rng = np.random.default_rng(3)
    table = pd.DataFrame({"x": rng.normal(size=60), "gender": pd.Series(rng.choice(["F", "M"], 60), dtype=object),
                          "c": rng.choice(["a", "b"], 60)})
    table["target"] = (table["x"] > 0).astype(int)
    dataset = build(table)
    kavo.projects.open("text bounds").snapshots.create(name="s", dataset=dataset, model=None,
                                                       generate_data_profiles=True)
    db.expire_all()
    stored = {profile.feature: profile for profile in
              db.query(DataFeatureProfile).filter(DataFeatureProfile.hash == dataset.overall_checksum)}
    assert (stored["gender"].minimum_value, stored["gender"].maximum_value) == (None, None)
    assert stored["x"].minimum_value == table["x"].min() and stored["x"].maximum_value == table["x"].max()


@pytest.mark.parametrize("column, snapshot_name, profiles, refused", [
    ("", "s", True, "the column name '' is blank"),
    ("  ", "s", True, "the column name '  ' is blank"),
    ("a\ud800", "s", True, "column name 'a\\ud800' cannot be stored: it holds a lone surrogate ('\\ud800' at position 1)"),
    ("x", "s\ud800", False, "snapshot name 's\\ud800' cannot be stored: it holds a lone surrogate"),
    ("a\x00b", "s", True, "column name 'a\\x00b' cannot be stored: PostgreSQL text cannot hold the NUL character"),
    ("x", "s\x00", False, "snapshot name 's\\x00' cannot be stored: PostgreSQL text cannot hold the NUL character"),
])
def test_names_the_database_cannot_store_are_refused_before_anything_is_stored(db, bus, column, snapshot_name,
                                                                                profiles, refused):
    project = kavo.projects.open("named columns")
    before = stored_counts(db)
    rng = np.random.default_rng(len(column) + len(snapshot_name))
    # names as objects: pandas 3 reads them as its own text dtype, and an Arrow-backed one cannot hold a surrogate
    table = pd.DataFrame({"values": rng.normal(size=60), "group": rng.integers(0, 2, 60)})
    table.columns = pd.Index([column, "group"], dtype=object)
    table["target"] = (table[column] > 0).astype(int)
    dataset = BiasDatasetBuilder.dataset(table, label="target", bias_params=workers.PARAMS)
    if "\x00" in column + snapshot_name and not ON_POSTGRES:
        # SQLite stores the NUL character like any other.
        project.snapshots.create(name=snapshot_name, dataset=dataset, model=None, generate_data_profiles=profiles)
        assert stored_counts(db)[1] == before[1] + 1
        return
    with pytest.raises(ValueError, match=re.escape(refused)):
        project.snapshots.create(name=snapshot_name, dataset=dataset, model=None, generate_data_profiles=profiles)
    assert stored_counts(db) == before


def test_infinite_features_are_refused_before_the_scan_is_stored(db, bus):
    table = pd.DataFrame({"x": np.r_[np.inf, np.linspace(-1, 1, 199)], "group": np.arange(200) % 2})
    table["target"] = (table["x"] > 0).astype(int)
    dataset = BiasDatasetBuilder.dataset(table, label="target", bias_params=workers.PARAMS)
    snapshot = kavo.projects.open("infinite").snapshots.create(
        name="inf", dataset=dataset, model=workers.DefaultLogisticRegression(), bias_params=workers.PARAMS
    )
    for scan in (snapshot.scan_bias_metrics, snapshot.scan_accuracy_metrics):
        with pytest.raises(ValueError, match="cannot take infinite values: 'x' holds inf"):
            scan({})
    assert db.query(Scan).count() == 0

