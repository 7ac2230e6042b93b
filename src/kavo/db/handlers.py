"""Handle events within the library, storing things to DB as needed.

This isolates our database code from the data science objects. SQLAlchemy and the record classes are imported
where a handler first needs them: the package's import registers the handlers without them.
"""
from __future__ import annotations

import copy
import csv
import datetime
import io
import logging
import math
import re
from contextlib import contextmanager
from typing import TYPE_CHECKING, Dict, List, Optional

import kavo.charting
import kavo.pipeline
import kavo.pipeline_output
from kavo._lazy import DeferredNames
from kavo.charting import _check_profiled_names, _profiled_names
from kavo.config import get_config
from kavo.db import get_session
from kavo.db.events import Events, handle_event, register_handler
from kavo.db.serializer import column_number
from kavo.db.writing import before_long_work, lock_database, rollback_on_failure

import kavo.saas as saas

if TYPE_CHECKING:  # the annotations' names; the handlers import them where they use them
    from sqlalchemy.orm import Session

    from kavo.db.models import Base, Scan, Snapshot
    from kavo.db.models.project import Project as ProjectRecord
    from kavo.db.models.scan import IssueAggregate, Metric, Segment

__all__ = ["register_db_handlers"]

log = logging.getLogger(__name__)

# The names this module offered from the record classes and SQLAlchemy, imported on first use
deferred = DeferredNames(globals(), {
    "Base": "kavo.db.models.Base",
    "ChartSubmission": "kavo.db.models.ChartSubmission",
    "Data": "kavo.db.models.Data",
    "DataFeatureProfile": "kavo.db.models.DataFeatureProfile",
    "Model": "kavo.db.models.Model",
    "Scan": "kavo.db.models.Scan",
    "ScanType": "kavo.db.models.ScanType",
    "Snapshot": "kavo.db.models.Snapshot",
    "User": "kavo.db.models.User",
    "ProjectRecord": "kavo.db.models.project.Project",
    "Issue": "kavo.db.models.scan.Issue",
    "IssueAggregate": "kavo.db.models.scan.IssueAggregate",
    "Metric": "kavo.db.models.scan.Metric",
    "ScanConfig": "kavo.db.models.scan.ScanConfig",
    "ScanStatus": "kavo.db.models.scan.ScanStatus",
    "Segment": "kavo.db.models.scan.Segment",
    "storing_process_meta": "kavo.db.models.scan.storing_process_meta",
    "insert": "sqlalchemy.insert",
    "Session": "sqlalchemy.orm.Session",
    "flag_modified": "sqlalchemy.orm.attributes.flag_modified",
})
__getattr__ = deferred.module_attribute


def get_metric_from_pipeline(pipeline: Optional["kavo.pipeline.Pipeline"], metric_type: str) -> List[Dict]:
    """Get Metrics from a pipeline"""
    if pipeline is None:
        return []
    return pipeline.store.get(metric_type + "_metrics", {}).get(pipeline.name, [])


def _stored_project(session: Session, project) -> ProjectRecord:
    record = session.get(deferred.ProjectRecord, project.id)
    if record is None:
        raise ValueError("Project {!r} has no record in the database".format(project.id))
    return record


def _project_to_change(session: Session, project) -> ProjectRecord:
    user = deferred.User.get_current_user(session)
    record = _stored_project(session, project)
    if not record.may_change(session, user):
        raise PermissionError(
            "Project '{}' cannot be changed: the current user neither owns it nor may write to it.".format(record.name)
        )
    return record


def _snapshot_to_change(session: Session, snapshot_id) -> Snapshot:
    """The stored snapshot, when the current user may add scans to its stored project.

    The rights are those of the stored record: an object in hand may carry any id.
    """
    record = session.get(deferred.Snapshot, snapshot_id) if snapshot_id is not None else None
    if record is None:
        raise ValueError("Snapshot {!r} has no record in the database".format(snapshot_id))
    user = deferred.User.get_current_user(session)
    project = record.project
    if project is None or not project.may_change(session, user):
        raise PermissionError(
            "Scans cannot be stored in snapshot {!r}: the current user neither owns its project nor may "
            "write to it.".format(record.name)
        )
    return record


def store_created_project(project: "kavo.projects.Project"):  # noqa: F821
    """Save newly created project to database"""
    session = get_session()
    check_storable("project name", project.name, session.get_bind().dialect.name)
    with rollback_on_failure(session):
        record = deferred.ProjectRecord.to_db(session, project)
        session.add(record)
        session.commit()
    project.id = record.id
    handle_event(Events.DB_RECORD_CREATED, record)


def store_updated_project(project: "kavo.projects.Project"):  # noqa: F821
    """Update a project record"""
    session = get_session()
    check_storable("project name", project.name, session.get_bind().dialect.name)
    with rollback_on_failure(session):
        record = _project_to_change(session, project)
        record.name = project.name
        record.selection_criteria = project._selection_criteria
        session.commit()
    handle_event(Events.DB_RECORD_CREATED, record)


def store_updated_kpis(project: "kavo.projects.Project", kpis: Dict):  # noqa: F821
    """Update the KPIs on the project record"""
    session = get_session()
    with rollback_on_failure(session):
        record = _project_to_change(session, project)
        record.kpis = copy.deepcopy(kpis)
        # A dictionary equal to the stored one is written all the same: lists inside may have changed.
        deferred.flag_modified(record, "kpis")
        session.commit()
    handle_event(Events.DB_RECORD_CREATED, record)


def push_content_to_dashboard(record: Base):
    saas.submit_record_to_dashboard(record)


def validate_permissions_to_run_pipeline(project: "kavo.projects.Project"):  # noqa: F821
    session = get_session()
    with rollback_on_failure(session):
        user = deferred.User.get_current_user(session)
        if not project.id:
            return
        project.run_validated = False
        project.run_validated = _stored_project(session, project).may_change(session, user)


def _matching(session: Session, record_type: Base, kwargs):
    # Duplicates already stored are tolerated: the oldest row wins.
    primary_key = record_type.__mapper__.primary_key
    return session.query(record_type).filter_by(**kwargs).order_by(*primary_key).first()


def get_or_create(session: Session, record_type: Base, **kwargs) -> Base:
    """Get an existing record or create a new one with the given kwargs"""
    record = _matching(session, record_type, kwargs)
    return record if record is not None else record_type(**kwargs)


def get_record(session: Session, record_type: Base, **kwargs) -> Optional[Base]:
    return _matching(session, record_type, kwargs)


def _data_fields(dataset) -> Dict:
    # A dataset made without a name has None (the loader's default) or "": both go by the dataset's id.
    name = dataset.name if dataset.name not in ("", None) else dataset.id
    return {"name": name, "hash": dataset.overall_checksum}


_LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def check_storable(field: str, value, dialect: str) -> None:
    """Text the database cannot hold is refused with its field named, before anything is stored."""
    if not isinstance(value, str):
        return
    surrogate = _LONE_SURROGATE.search(value)
    if surrogate is not None:
        raise ValueError(
            "The {} {!r} cannot be stored: it holds a lone surrogate ({!r} at position {}), which is not "
            "a character. Correct the text first.".format(
                field, value, surrogate.group(), surrogate.start()
            )
        )
    if dialect == "postgresql" and "\x00" in value:
        raise ValueError(
            "The {} {!r} cannot be stored: PostgreSQL text cannot hold the NUL character (at position {}). "
            "Remove it first.".format(field, value, value.index("\x00"))
        )


def _check_snapshot_texts(snapshot, dialect: str) -> None:
    """The snapshot record is committed before its profiles: a name that fails them must fail first."""
    texts = [("snapshot name", snapshot.name)]
    texts += [("significant feature", name) for name in snapshot.significant_features]
    if snapshot.model is not None:
        texts.append(("model label", snapshot.model.model_label))
    for dataset in (snapshot.dataset, snapshot.comparison_dataset):
        if dataset is None:
            continue
        texts.append(("dataset name", dataset.name))
        if snapshot.generate_data_profiles:
            _check_profiled_names(dataset)
            texts += [("column name", name) for name in _profiled_names(dataset)]
    for field, value in texts:
        check_storable(field, value, dialect)


class _MadeByCreate:
    """What one snapshot's creation has stored so far, which a failure later in it takes away again."""

    def __init__(self):
        self.records: List[Base] = []  # the snapshot record first, then the data and model records new with it
        # checksums
        self.described: Dict[type, set] = {deferred.ChartSubmission: set(), deferred.DataFeatureProfile: set()}


# by id(snapshot): a snapshot compares by its fields, so it cannot be a key itself
_made_by_create: Dict[int, _MadeByCreate] = {}


@contextmanager
def stored_whole(snapshot):
    """The snapshot's records are all stored, or none is: a failure after its record was stored (a histogram,
    a profile, another handler) takes back what the creation stored, then lets the error through."""
    made = _made_by_create[id(snapshot)] = _MadeByCreate()
    try:
        yield
    except BaseException:
        if made.records:
            try:
                _take_back(made)
                snapshot.id = None
            except Exception:
                log.exception("The snapshot %r could not be taken out of the results database after its "
                              "creation failed", snapshot.name)
        raise
    finally:
        del _made_by_create[id(snapshot)]


def _note_described(snapshot, record_type, dataset) -> None:
    """Notes the checksum whose histograms or profiles are about to be stored, when none are stored yet."""
    made = _made_by_create.get(id(snapshot))
    if made is None:
        return
    data_hash = dataset.overall_checksum
    session = get_session()
    with rollback_on_failure(session):
        if session.query(record_type.id).filter(record_type.hash == data_hash).first() is None:
            made.described[record_type].add(data_hash)


def _take_back(made: _MadeByCreate) -> None:
    """Deletes what a failed creation stored, under the lock its storing took: a data or model record only where
    no other snapshot has come to use it since, histograms and profiles only where no data record has their
    checksum any more, so that nothing another process stored meanwhile is lost."""
    session = get_session()
    with rollback_on_failure(session):
        lock_database(session, "kavo.snapshot-created")
        snapshot_record, *shared = made.records
        snapshots = session.query(deferred.Snapshot)
        snapshots.filter(deferred.Snapshot.id == snapshot_record.id).delete(synchronize_session=False)
        for record in shared:
            users = ([deferred.Snapshot.model_id] if isinstance(record, deferred.Model)
                     else [deferred.Snapshot.data_id, deferred.Snapshot.comparison_data_id])
            if not any(session.query(deferred.Snapshot.id).filter(column == record.id).first() for column in users):
                session.query(type(record)).filter(type(record).id == record.id).delete(synchronize_session=False)
        for record_type, hashes in made.described.items():
            for data_hash in hashes:
                if session.query(deferred.Data.id).filter(deferred.Data.hash == data_hash).first() is None:
                    session.query(record_type).filter(record_type.hash == data_hash).delete(synchronize_session=False)
        session.commit()
    for record in made.records:
        if record in session:
            session.expunge(record)


def store_created_snapshot(snapshot: "kavo.snapshots.Snapshot"):  # noqa: F821
    """Store a created snapshot"""
    session = get_session()
    _check_snapshot_texts(snapshot, session.get_bind().dialect.name)
    with rollback_on_failure(session):
        _project_to_change(session, snapshot.project)
        # Snapshots of one dataset or model stored at once share one data or model record.
        lock_database(session, "kavo.snapshot-created")
        dataset, comparison_dataset = snapshot.dataset, snapshot.comparison_dataset
        data = get_or_create(session, deferred.Data, **_data_fields(dataset)) if dataset is not None else None
        comparison_data = None
        if comparison_dataset is not None:
            fields = _data_fields(comparison_dataset)
            # A new base record is not in the session yet, so a second lookup would miss it.
            same = dataset is not None and fields == _data_fields(dataset)
            comparison_data = data if same else get_or_create(session, deferred.Data, **fields)
        model = None
        if snapshot.model is not None:
            model = get_or_create(session, deferred.Model, architecture=snapshot.model.NAME,
                                  label=snapshot.model.model_label)
        record = deferred.Snapshot(
            name=snapshot.name,
            data=data,
            comparison_data=comparison_data,
            model=model,
            project_id=snapshot.project.id,
            stage=snapshot.stage,
            status=snapshot.status,
            significant_features=joined_names(snapshot.significant_features),
        )
        new_records = [item for item in (data, comparison_data, model) if item is not None and item.id is None]
        session.add(record)
        session.commit()
    snapshot.id = record.id
    made = _made_by_create.get(id(snapshot))
    if made is not None:
        made.records = [record, *new_records]
    handle_event(Events.DB_RECORD_CREATED, record)
    before_long_work_on(snapshot)  # its histograms follow


# Rows x columns of a snapshot's datasets past which the work on them is long: under it a scan (its pipelines,
# without a tree or cluster search) or a snapshot's histograms and profiles compute in well under 100 ms at two
# engine threads (the slowest, the leakage scan, 40-75 ms at this bound), too short a window to pay for the
# emptying of the log before it.
LONG_WORK_CELLS = 100_000


def before_long_work_on(snapshot, long_at_any_size: bool = False) -> None:
    """The commits of the call so far are settled before the work on the snapshot's datasets where it is long."""
    datasets = [dataset for dataset in (snapshot.dataset, snapshot.comparison_dataset) if dataset is not None]
    if long_at_any_size or sum(_cells_of(dataset) for dataset in datasets) > LONG_WORK_CELLS:
        before_long_work()


def _cells_of(dataset) -> float:
    # an object standing in for a dataset that does not say its size is taken for a long one
    rows = getattr(dataset, "number_of_samples", None)
    return math.inf if rows is None else rows * len(_profiled_names(dataset))


def joined_names(names) -> str:
    """The names joined with ",", CSV-quoted where a name holds a comma, a quote or a line break.

    Plain names are written exactly as a plain join would; ``csv.reader`` reads the list back.
    Datasets keep the column names of their table, which need not be text.
    """
    text = io.StringIO()
    csv.writer(text, lineterminator="").writerow([str(name) for name in names])
    return text.getvalue()


def _utcnow() -> datetime.datetime:
    return datetime.datetime.utcnow()


def scan_started(snapshot: "kavo.snapshots.Snapshot", scan_ref: Dict, scan_type: str):  # noqa: F821
    """Create a scan record for a starting pipeline"""
    session = get_session()
    with rollback_on_failure(session):
        # Scans of one snapshot started at once get different numbers, and one label one type.
        lock_database(session, "kavo.scan-started")
        _snapshot_to_change(session, snapshot.id)
        scantype = get_or_create(session, deferred.ScanType, name=scan_type)
        number = session.query(deferred.Scan).filter(deferred.Scan.snapshot_id == snapshot.id).count() + 1
        record = deferred.Scan(
            name="Scan {}".format(number),
            snapshot_id=snapshot.id,
            start_time=_utcnow(),
            status=deferred.ScanStatus.STARTED,
            type=scantype,
            meta=deferred.storing_process_meta(),
        )
        session.add(record)
        session.commit()
    scan_ref["scan"] = record
    handle_event(Events.DB_RECORD_CREATED, record)


def _segment_records(pipeline) -> List[Segment]:
    segments = pipeline.get_segments()
    by_rule = {}
    records = []
    for asegment in segments:
        record = create_segment_record(asegment)
        by_rule[asegment.business_rule] = record
        records.append(record)
    # Parents are sought among the same pipeline's segments only.
    for asegment, parent in zip(segments, kavo.pipeline_output.find_segment_parents(segments)):
        by_rule[asegment.business_rule].parent = by_rule[parent.business_rule] if parent is not None else None
    return records


def scan_finished(_, scan_record: Scan, pipelines: List["kavo.pipeline.Pipeline"]):
    """A scan has finished. Record the results"""
    session = get_session()
    with rollback_on_failure(session):
        _snapshot_to_change(session, scan_record.snapshot_id)
        scan_record.end_time = _utcnow()
        status = deferred.ScanStatus.COMPLETED
        for pipeline in pipelines:
            if pipeline.state != kavo.pipeline.PipelineState.COMPLETE:
                status = deferred.ScanStatus.FAILED
        scan_record.status = status

        segments, metrics, issues, aggregates = [], [], [], []
        for pipeline in pipelines:
            # Pipelines of one scan may name segments alike: an issue links to its own pipeline's.
            own_segments = _segment_records(pipeline)
            segments.extend(own_segments)
            for name, value in pipeline.store.get("metrics", {}).items():
                metrics.append(deferred.Metric(name=name, value=column_number(value)))
            for metric_type in ("computed", "diff", "protected"):
                metrics.extend(create_metric_record(entry) for entry in get_metric_from_pipeline(pipeline, metric_type))
            issues.extend(_issue_rows(own_segments, pipeline.get_issues_output()))
            aggregates.extend(create_issueaggregate_record(aggregate) for aggregate in pipeline.get_aggregate_issues())
        scan_record.segments = segments
        scan_record.metrics = metrics
        scan_record.issuesaggregate = aggregates
        scan_record.config = deferred.ScanConfig(config=get_config())
        session.add(scan_record)
        session.flush()  # the ids of the scan and its segments, which the issue rows refer to
        _insert_issues(session, scan_record, issues)
        session.commit()
    handle_event(Events.DB_RECORD_CREATED, scan_record)


def record_dataprofile(snapshot: "kavo.snapshots.Snapshot"):  # noqa: F821
    """Record and submit data profiles for datasets belonging to a snapshot"""
    if not snapshot.generate_data_profiles:
        return
    if snapshot.dataset is None:
        log.warning("Snapshot has no base dataset")
        return
    before_long_work_on(snapshot)  # its histograms are settled before the profiles are computed
    _note_described(snapshot, deferred.DataFeatureProfile, snapshot.dataset)
    kavo.charting.generate_data_profile(snapshot.dataset)
    if snapshot.comparison_dataset is not None:
        log.info("Generating profile for comparison dataset")
        _note_described(snapshot, deferred.DataFeatureProfile, snapshot.comparison_dataset)
        kavo.charting.generate_data_profile(snapshot.comparison_dataset)


def record_distributions(snapshot: "kavo.snapshots.Snapshot"):  # noqa: F821
    """Record and submit data distributions for data belonging to a scan"""
    if snapshot.dataset is None:
        log.warning("Dataset has no snapshot")
        return
    for dataset in (snapshot.dataset, snapshot.comparison_dataset):
        if dataset is not None:
            _note_described(snapshot, deferred.ChartSubmission, dataset)
            kavo.charting.generate_summary_histograms(dataset)


def _function_name(function) -> str:
    return function.__name__ if function else ""


def create_segment_record(asegment: "kavo.pipeline_output.Segment") -> Segment:
    """Create an segment record from a given segment"""
    return deferred.Segment(
        name=str(asegment.name),
        business_rule=str(asegment.business_rule),
        volume=column_number(asegment.volume),
        volume_percent_total=column_number(asegment.volume_percent_total),
        metric_tag=":" + ":".join(sorted(asegment.tags)) + ":",  # one text whatever the hash seed
    )


def _issue_rows(segments: List[Segment], issues) -> List[tuple]:
    """The issues' column values, each with the segment record it belongs to (the first of its name)."""
    by_name = {}
    for record in segments:
        by_name.setdefault(str(record.name), record)
    return [
        (
            by_name.get(str(aissue.segment)),
            dict(
                issue=str(aissue.name),
                feature=aissue.feature if aissue.feature else "",
                metric=_function_name(aissue.metric),
                metric_value=column_number(aissue.metric_value),
                measure=_function_name(aissue.measure),
                measure_value=column_number(aissue.measure_value),
                lower_threshold=column_number(aissue.threshold[0]),
                upper_threshold=column_number(aissue.threshold[1]),
                value=str(aissue.value) if aissue.value is not None else "",
                record=str(aissue.record) if aissue.record is not None else "",
            ),
        )
        for aissue in issues
    ]


def _insert_issues(session: Session, scan_record: Scan, rows: List[tuple]) -> None:
    """Scans store up to thousands of issues: one statement for all, not one object each."""
    if rows:
        session.execute(
            deferred.insert(deferred.Issue),
            [dict(values, scan_id=scan_record.id, segment_id=segment.id if segment is not None else None)
             for segment, values in rows],
        )
    session.expire(scan_record, ["issues"])


def create_issueaggregate_record(aissue_aggregate: "kavo.pipeline_output.IssueAggregate") -> IssueAggregate:
    """Create an issue aggregate record from a given issue aggregate"""
    return deferred.IssueAggregate(
        issue_name=str(aissue_aggregate.name),
        feature_count=len(aissue_aggregate.features),
        segment_count=len(aissue_aggregate.segments),
        issues_tested_count=column_number(aissue_aggregate.total_issues_tested),
        issues_found_count=column_number(aissue_aggregate.issues_found),
        metric=_function_name(aissue_aggregate.metric),
        measure=_function_name(aissue_aggregate.measure),
        lower_threshold=column_number(aissue_aggregate.threshold[0]),
        upper_threshold=column_number(aissue_aggregate.threshold[1]),
    )


def create_metric_record(metric_dict: Dict) -> Metric:
    """Create a metric db record"""
    if not metric_dict:
        raise ValueError("Empty Metric: {}".format(metric_dict))
    name, value = next(iter(metric_dict.items()))
    record = deferred.Metric(name=name)
    if isinstance(value, float):
        record.value = column_number(value)
    elif isinstance(value, tuple) and len(value) == 4:
        record.privileged = column_number(value[1])
        record.unprivileged = column_number(value[3])
    else:
        raise ValueError("Metric {} has unknown value: {!r} (expected float or tuple)".format(name, value))
    return record


def register_db_handlers():
    register_handler(Events.PROJECT_CREATED, store_created_project)
    register_handler(Events.PROJECT_UPDATED, store_updated_project)
    register_handler(Events.PROJECT_KPIS_UPDATED, store_updated_kpis)
    register_handler(Events.DB_RECORD_CREATED, push_content_to_dashboard)
    register_handler(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, validate_permissions_to_run_pipeline)
    register_handler(Events.SNAPSHOT_CREATED, store_created_snapshot)
    register_handler(Events.SNAPSHOT_CREATED, record_distributions)
    register_handler(Events.SNAPSHOT_CREATED, record_dataprofile)
    register_handler(Events.SCAN_STARTED, scan_started)
    register_handler(Events.SCAN_FINISHED, scan_finished)
    register_handler(Events.SUMMARY_CREATED, push_content_to_dashboard)
    register_handler(Events.DATA_PROFILE_CREATED, push_content_to_dashboard)
