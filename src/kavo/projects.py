"""Define user facing project API"""
import copy
import html
import json
from typing import TYPE_CHECKING, List

import pandas as pd

from kavo._lazy import DeferredNames
from kavo.charting import generate_summary_histograms
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.db import get_session
from kavo.db.events import Events, handle_event
from kavo.db.handlers import check_storable
from kavo.db.writing import kavo_call, lock_database, rollback_on_failure
from kavo.snapshots import SnapshotManager

if TYPE_CHECKING:
    from sqlalchemy.orm import session

    from kavo.db.models.project import Project as ProjectRecord

__all__ = ["open", "get_all_projects"]

# SQLAlchemy and the record classes are imported where first needed
deferred = DeferredNames(globals(), {
    "session": "sqlalchemy.orm.session",
    "ProjectRecord": "kavo.db.models.project.Project",
    "User": "kavo.db.models.user.User",
})
__getattr__ = deferred.module_attribute

_DATA_HEADLINE_KPIS = (
    "percentage_fn_privileged",
    "percentage_fn_unprivileged",
    "diff_priv_unpriv_due_mislabel",
    "additional_good_customers_potential_gain",
)
_DEBIAS_HEADLINE_KPIS = (
    "decrease_in_diff_priv_unpriv_due_mislabel",
    "decrease_in_nr_customers_mislabeled_due_bias",
    "percentage_capture_additional_good_customers",
)


def _default_kpis():
    return {
        "nr_issues_found": 0,
        "nr_issues_tested": 0,
        "nr_pipelines_run": 0,
        "types_pipeline_run": [],
        "data_pipeline_kpis": [],
        "debias_pipeline_kpis": [],
        "percentage_fn_privileged": 0,
        "percentage_fn_unprivileged": 0,
        "diff_priv_unpriv_due_mislabel": 0,
        "additional_good_customers_potential_gain": 0,
        "decrease_in_diff_priv_unpriv_due_mislabel": 0,
        "decrease_in_nr_customers_mislabeled_due_bias": 0,
        "percentage_capture_additional_good_customers": 0,
    }


class Project:
    """KAVO Project object"""

    def __init__(self, name: str, _id: int = None, _kpis: dict = None, selection_criteria: str = None) -> None:
        """Create a Project

        Args:
            name: Name of the project
            _id: private: Used to re-instantiate an existing project
            kpis:
        """
        self._name = name
        self.id = _id
        self.snapshots = SnapshotManager(self)
        self.run_validated = False
        self.kpis = _kpis if _kpis else {}
        for key, default in _default_kpis().items():
            self.kpis.setdefault(key, default)
        self._selection_criteria = selection_criteria
        if _id is None:
            handle_event(Events.PROJECT_CREATED, self)

    @property
    def name(self) -> str:
        """Get project name"""
        return self._name

    @name.setter
    def name(self, new_value: str):
        """Set project name"""
        if new_value != self._name:
            self._change("_name", new_value)

    @property
    def selection_criteria(self) -> str:
        """Get project selection_criteria"""
        return self._selection_criteria

    @selection_criteria.setter
    def selection_criteria(self, new_value: str):
        """Set project selection_criteria"""
        if new_value != self._selection_criteria:
            self._change("_selection_criteria", new_value)

    def _change(self, attribute: str, new_value) -> None:
        # A change the database refuses (a read-only project) is not kept on the object either.
        old_value = getattr(self, attribute)
        setattr(self, attribute, new_value)
        try:
            handle_event(Events.PROJECT_UPDATED, self)
        except BaseException:
            setattr(self, attribute, old_value)
            raise

    def __repr__(self) -> str:
        return f'<KAVO:Project [{self.id}] "{self.name}">'

    def _repr_html_(self) -> str:
        """HTML Representation of our project for displaying in notebooks"""
        return f"\n<h3>{html.escape(str(self.name))}</h3>\n<p>Project ID: {html.escape(str(self.id))}</p>\n"

    @classmethod
    def from_record(cls, record: "ProjectRecord"):
        # A copy: the record's own dictionary changes only when the update is stored.
        kpis = copy.deepcopy(record.kpis) if isinstance(record.kpis, dict) else None
        return cls(name=record.name, _id=record.id, _kpis=kpis, selection_criteria=record.selection_criteria)

    def __eq__(self, o: object) -> bool:
        """Projects with matching ids are considered the same"""
        if not isinstance(o, Project):
            return False
        return self.id == o.id

    __hash__ = None

    def _get_project_record(self, session: "session.Session") -> "ProjectRecord":
        """Helper to get the project DB record"""
        return session.get(deferred.ProjectRecord, self.id)

    def get_initial_pipeline(self):
        return None

    def get_final_pipeline(self):
        return None

    def update_kpis(
        self,
        types_pipeline_run=None,
        nr_pipelines_run=None,
        nr_issues_found=None,
        nr_issues_tested=None,
        data_pipeline_kpis=None,
        debias_pipeline_kpis=None,
        pipeline_object=None,
    ):
        kpis = self.kpis
        if types_pipeline_run:
            kpis["types_pipeline_run"].extend(types_pipeline_run)
        kpis["types_pipeline_run"] = list(dict.fromkeys(kpis["types_pipeline_run"]))
        for key, increment in (
            ("nr_pipelines_run", nr_pipelines_run),
            ("nr_issues_found", nr_issues_found),
            ("nr_issues_tested", nr_issues_tested),
        ):
            if increment:
                kpis[key] = kpis[key] + increment
        if data_pipeline_kpis:
            kpis["data_pipeline_kpis"].append(data_pipeline_kpis)
        if debias_pipeline_kpis:
            kpis["debias_pipeline_kpis"].append(debias_pipeline_kpis)
        # No pipeline is ever recorded as initial or final, so the last report always takes over.
        if debias_pipeline_kpis and not self.get_final_pipeline():
            for key in _DEBIAS_HEADLINE_KPIS:
                kpis[key] = debias_pipeline_kpis[key]
        if data_pipeline_kpis and not self.get_initial_pipeline():
            for key in _DATA_HEADLINE_KPIS:
                kpis[key] = data_pipeline_kpis[key]
        handle_event(Events.PROJECT_KPIS_UPDATED, self, kpis)

    def get_kpis(self) -> str:
        """Get all KPIs from the project"""
        return json.dumps(self.kpis, indent=2)

    def get_kpis_dataframe(self) -> pd.DataFrame:
        """Return a DataFrame with kpis from the DataPipelines and DebiasPipelines"""
        tables = []
        for key in ("data_pipeline_kpis", "debias_pipeline_kpis"):
            reports = self.kpis.get(key)
            tables.append(pd.DataFrame(reports) if reports else pd.DataFrame())
        return pd.concat(tables).reset_index(drop=True)

    def submit_data_summary(self, data: pd.DataFrame):
        """Create histogram data and submit to remote dashboard"""
        generate_summary_histograms(SimpleDatasetBuilder.from_dataframe(data).build())


@kavo_call()  # its owner, made with the first project, and the project are emptied from the log together
def open(name: str, create_if_missing: bool = True) -> Project:
    """Open a project, creating it if desired

    Args:
        name: Project name (exact, case-sensitive)
        create_if_missing: Create this project if it can't be found? Default True.

    Returns:
        Project: A new or existing project with the given name, never None

    Raises:
        FileNotFoundError: no project has the name and create_if_missing is false

    Example:
        >>> project = kavo.projects.open("loans")
        >>> again = kavo.projects.open("loans", create_if_missing=False)  # the same stored project
    """
    if not isinstance(name, str):
        raise TypeError(f"A project name must be text, not {type(name).__name__}: {name!r}")
    # before the lookup, whose lock is named after the project
    check_storable("project name", name, get_session().get_bind().dialect.name)
    if create_if_missing:
        return _open_or_create(name)
    for project in get_all_projects():
        if project.name == name:
            return project
    raise FileNotFoundError(f"No existing project '{name}'")


def _open_or_create(name: str) -> Project:
    # Two processes opening a new name at once must create one project, not two: the lookup
    # and the insert run under one lock. The owner comes first, since making it commits.
    session = get_session()
    deferred.User.get_current_user(session)
    with rollback_on_failure(session):
        lock_database(session, "kavo.project:" + name)
        for project in get_all_projects():
            if project.name == name:
                session.commit()
                return project
        # Storing the new project commits, which ends the lock.
        return Project(name)


def get_all_projects() -> List[Project]:
    """Return a list of all projects"""
    session = get_session()
    user = deferred.User.find_current_user(session)
    if user is None:
        # Nothing has made the default user yet, so nothing is owned by or shared with it.
        return []
    # Oldest first: of several projects of one name, opening it finds the oldest.
    ProjectRecord = deferred.ProjectRecord
    records = ProjectRecord.accessible_to(session, user).order_by(ProjectRecord.created, ProjectRecord.id)
    return [Project.from_record(record) for record in records]
