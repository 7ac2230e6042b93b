import numpy as np
import pandas as pd
import pytest

import kavo.projects
from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.db.events import Events
from kavo.db.models import get_session
from kavo.db.models.contributor import Contributor
from kavo.db.models.project import Project as ProjectRecord
from kavo.db.models.snapshot import Snapshot as SnapshotRecord
from kavo.db.models.user import User
from kavo.model import DefaultLogisticRegression

PARAMS = BiasParams("group", 1, 0, 1, 0)


def small_dataset():
    rng = np.random.default_rng(7)
    table = pd.DataFrame({"x": rng.normal(size=300), "group": rng.integers(0, 2, 300)})
    table["target"] = (table["x"] + table["group"] > 0.5).astype(int)
    return BiasDatasetBuilder.dataset(table, label="target", bias_params=PARAMS)


def handed_to_alice(project, demo_access):
    """Moves the project's record to another owner; demo keeps the given contributor access."""
    session = get_session()
    alice = session.query(User).filter(User.username == "alice").one_or_none() or User(username="alice")
    record = session.get(ProjectRecord, project.id)
    record.owner = alice
    if demo_access is not None:
        session.add(Contributor(user=User.get_current_user(session), project=record, read_only=demo_access))
    session.commit()
    return project


@pytest.mark.parametrize("demo_access, listed", [(None, False), (True, True), (False, True)])
def test_listing_shows_only_owned_or_shared_projects(demo_access, listed):
    project = handed_to_alice(kavo.projects.Project(f"alice-{demo_access}"), demo_access)
    names = [p.name for p in kavo.projects.get_all_projects()]
    assert (project.name in names) is listed
    if not listed:
        with pytest.raises(FileNotFoundError):
            kavo.projects.open(project.name, create_if_missing=False)


@pytest.mark.parametrize("read_only", [True, False])
def test_read_only_contributors_cannot_scan(events, read_only):
    project = kavo.projects.Project(f"shared-{read_only}")
    snapshot = project.snapshots.create(name="s", dataset=small_dataset(), model=DefaultLogisticRegression(),
                                        bias_params=PARAMS)
    handed_to_alice(project, read_only)
    thresholds = {"demographic_parity": (0.0, 0.1)}
    if read_only:
        with pytest.raises(PermissionError, match="read-only"):
            snapshot.scan_bias_metrics(thresholds)
        assert not [e for e, _ in events if e == Events.SCAN_STARTED]
    else:
        segments, _, _ = snapshot.scan_bias_metrics(thresholds)
        assert segments["name"].tolist() == ["all"]


@pytest.mark.parametrize("demo_access, may_read, may_change", [(None, False, False), (True, True, False),
                                                               (False, True, True)])
def test_every_operation_checks_access(demo_access, may_read, may_change):
    project = kavo.projects.Project(f"rules-{demo_access}")
    snapshot = project.snapshots.create(name="s", dataset=small_dataset(), model=None)
    handed_to_alice(project, demo_access)
    session = get_session()

    if may_read:
        assert project.snapshots.get_by_id(snapshot.id).name == "s"
    else:
        with pytest.raises(PermissionError):
            project.snapshots.get_by_id(snapshot.id)

    # The project opened by its id alone, as anyone could.
    reopened = kavo.projects.Project(project.name, _id=project.id)
    stored = session.query(SnapshotRecord).filter(SnapshotRecord.project_id == project.id).count()
    if may_change:
        reopened.snapshots.create(name="added", dataset=small_dataset(), model=None)
        reopened.name = f"renamed-{demo_access}"
        assert session.get(ProjectRecord, project.id).name == reopened.name
    else:
        with pytest.raises(PermissionError):
            reopened.snapshots.create(name="added", dataset=small_dataset(), model=None)
        with pytest.raises(PermissionError):
            reopened.name = "renamed"
        assert reopened.name == session.get(ProjectRecord, project.id).name == project.name
        assert session.query(SnapshotRecord).filter(SnapshotRecord.project_id == project.id).count() == stored
