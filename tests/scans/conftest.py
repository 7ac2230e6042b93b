"""Stand-ins for the neighbours of the scans that may not have landed yet.

Each stand-in is installed only when the real module cannot be imported, so once the metric
registries, the event bus and the results database are in the package the tests run on them.
The stand-ins keep to the interfaces the scans use and nothing more.
"""
import importlib
import itertools
import sys
import types
from collections import defaultdict
from enum import Enum

import numpy as np
import pytest


def _missing(module_name):
    try:
        importlib.import_module(module_name)
        return False
    except ImportError:
        return True


def _install(name, **members):
    parent = name.rpartition(".")[0]
    if parent not in sys.modules and _missing(parent):
        _install(parent)
    module = types.ModuleType(name)
    module.__path__ = []
    module.__dict__.update(members)
    sys.modules[name] = module
    parent, _, child = name.rpartition(".")
    if parent in sys.modules:
        setattr(sys.modules[parent], child, module)
    return module


def _fake_metrics():
    def _rate(pred, label, outcome):
        pred, label = np.asarray(pred), np.asarray(label)
        wanted = label == outcome
        return float(np.sum(wanted & (pred == label)) / np.sum(wanted)) if wanted.any() else np.nan

    def accuracy(pred=None, label=None, **kwargs):
        return {"accuracy": round(float(np.mean(np.asarray(pred) == np.asarray(label))), 2)}

    def true_pos_rate(pred=None, label=None, positive_outcome_label=None, **kwargs):
        return {"true_pos_rate": _rate(pred, label, positive_outcome_label)}

    def true_neg_rate(pred=None, label=None, negative_outcome_label=None, **kwargs):
        return {"true_neg_rate": _rate(pred, label, negative_outcome_label)}

    def demographic_parity(pred=None, positive_outcome_label=None, **kwargs):
        pred = np.asarray(pred)
        return {"demographic_parity": float(np.mean(pred == positive_outcome_label)) if len(pred) else np.nan}

    def equal_odds_tpr(pred=None, label=None, positive_outcome_label=None, **kwargs):
        return {"equal_odds_tpr": _rate(pred, label, positive_outcome_label)}

    def equal_odds_tnr(pred=None, label=None, negative_outcome_label=None, **kwargs):
        return {"equal_odds_tnr": _rate(pred, label, negative_outcome_label)}

    def equal_opportunity(pred=None, label=None, positive_outcome_label=None, **kwargs):
        return {"equal_opportunity": _rate(pred, label, positive_outcome_label)}

    def _groups(metric, pred, label, protected, data, privileged, unprivileged, **labels):
        values = []
        for group in (privileged, unprivileged):
            rows = np.isin(np.asarray(protected), np.atleast_1d(np.asarray(group, dtype=object)))
            selected = dict(pred=np.asarray(pred)[rows], label=np.asarray(label)[rows], **labels)
            if data is not None:
                selected["data"] = np.asarray(data)[rows]
            values.append(metric(**selected)[metric.__name__])
        return values

    def metric_protected(metric=None, pred=None, label=None, protected=None, data=None, privileged=None,
                         unprivileged=None, positive_outcome_label=None, negative_outcome_label=None, **kwargs):
        p, u = _groups(metric, pred, label, protected, data, privileged, unprivileged,
                       positive_outcome_label=positive_outcome_label, negative_outcome_label=negative_outcome_label)
        return {metric.__name__: ("privileged", p, "unprivileged", u)}

    def metric_diff(metric=None, pred=None, label=None, protected=None, data=None, privileged=None,
                    unprivileged=None, positive_outcome_label=None, negative_outcome_label=None, **kwargs):
        p, u = _groups(metric, pred, label, protected, data, privileged, unprivileged,
                       positive_outcome_label=positive_outcome_label, negative_outcome_label=negative_outcome_label)
        return {metric.__name__: np.nan if u == 0 else p - u}

    _install(
        "kavo.metrics",
        ACCURACY_METRICS=[accuracy, true_pos_rate, true_neg_rate],
        BIAS_METRICS=[demographic_parity, equal_odds_tpr, equal_odds_tnr, equal_opportunity],
        accuracy=accuracy, true_pos_rate=true_pos_rate, true_neg_rate=true_neg_rate,
        demographic_parity=demographic_parity, equal_opportunity=equal_opportunity,
        metric_protected=metric_protected, metric_diff=metric_diff,
    )


class _FakeEvents(Enum):
    PROJECT_CREATED = "project-created"
    PROJECT_UPDATED = "project-updated"
    PROJECT_KPIS_UPDATED = "project-kpis-updated"
    DB_RECORD_CREATED = "db-record-created"
    VALIDATE_PERMISSIONS_TO_RUN_PIPELINE = "validate-permissions-to-run-pipeline"
    SNAPSHOT_CREATED = "snapshot-created"
    SCAN_STARTED = "scan-started"
    SCAN_FINISHED = "scan-finished"
    SUMMARY_CREATED = "summary-created"
    DATA_PROFILE_CREATED = "data-profile-created"


def _fake_event_bus():
    handlers = defaultdict(list)
    global_handlers = set()

    def handle_event(event_name, *args):
        for handler in list(handlers.get(event_name, [])):
            handler(*args)
        for handler in list(global_handlers):
            handler(event_name, *args)

    _install(
        "kavo.db.events",
        Events=_FakeEvents,
        EVENT_HANDLERS=handlers,
        handle_event=handle_event,
        register_handler=lambda event, handler: handlers[event].append(handler),
        add_global_handler=global_handlers.add,
        remove_global_handler=lambda handler: global_handlers.discard(handler),
    )


class _Record:
    _ids = itertools.count(1)

    def __init__(self, **fields):
        self.id = f"r{next(self._ids)}"
        self.__dict__.update(fields)


class _ProjectRecord(_Record):
    pass


class _SnapshotRecord(_Record):
    pass


class _ScanRecord(_Record):
    pass


class _ScanStatus(Enum):
    STARTED = "started"
    COMPLETED = "completed"
    FAILED = "failed"


class _Query:
    def __init__(self, rows):
        self._rows = rows

    def all(self):
        return list(self._rows.values())

    def get(self, key):
        return self._rows.get(key)


class _FakeSession:
    """The thread's session of the results database, kept in memory."""

    def __init__(self):
        self.rows = defaultdict(dict)
        self.commits = 0

    def add(self, record):
        self.rows[type(record)][record.id] = record

    def query(self, record_class):
        return _Query(self.rows[record_class])

    def get(self, record_class, key):
        return self.rows[record_class].get(key)

    def commit(self):
        self.commits += 1


def _fake_database():
    session = _FakeSession()
    _install("kavo.db.models", get_session=lambda: session)
    _install("kavo.db.models.project", Project=_ProjectRecord)
    _install("kavo.db.models.snapshot", Snapshot=_SnapshotRecord)
    _install("kavo.db.models.scan", Scan=_ScanRecord, ScanStatus=_ScanStatus)
    _install("kavo.charting", generate_summary_histograms=lambda dataset, bins=15: {})

    from kavo.db.events import Events, register_handler
    from kavo.pipeline import PipelineState

    def project_created(project):
        record = _ProjectRecord(name=project.name, selection_criteria=project._selection_criteria)
        session.add(record)
        project.id = record.id

    def project_updated(project):
        record = session.get(_ProjectRecord, project.id)
        record.name, record.selection_criteria = project.name, project._selection_criteria

    def snapshot_created(snapshot):
        record = _SnapshotRecord(name=snapshot.name, significant_features=",".join(snapshot.significant_features))
        session.add(record)
        snapshot.id = record.id

    def scan_started(snapshot, scan_ref, scan_type):
        count = sum(1 for scan in session.rows[_ScanRecord].values() if scan.snapshot_id == snapshot.id)
        record = _ScanRecord(name=f"Scan {count + 1}", snapshot_id=snapshot.id, scan_type=scan_type,
                             status=_ScanStatus.STARTED, end_time=None)
        session.add(record)
        scan_ref["scan"] = record

    def scan_finished(snapshot, scan_record, pipelines):
        failed = any(pipeline.state != PipelineState.COMPLETE for pipeline in pipelines)
        scan_record.status = _ScanStatus.FAILED if failed else _ScanStatus.COMPLETED
        scan_record.end_time = "now"
        scan_record.metrics = [dict(pipeline.store.get("metrics", {})) for pipeline in pipelines]

    for event, handler in ((Events.PROJECT_CREATED, project_created), (Events.PROJECT_UPDATED, project_updated),
                           (Events.SNAPSHOT_CREATED, snapshot_created), (Events.SCAN_STARTED, scan_started),
                           (Events.SCAN_FINISHED, scan_finished)):
        register_handler(event, handler)


if _missing("kavo.metrics"):
    _fake_metrics()
if _missing("kavo.db.events"):
    _fake_event_bus()
if _missing("kavo.db.models"):
    _fake_database()
elif _missing("kavo.db.handlers") is False:
    from kavo.db.events import EVENT_HANDLERS, Events
    from kavo.db.handlers import register_db_handlers

    if not EVENT_HANDLERS.get(Events.SCAN_STARTED):
        register_db_handlers()


@pytest.fixture
def events():
    """Every event raised while the test runs, in order, as (event, arguments)."""
    from kavo.db.events import add_global_handler, remove_global_handler

    raised = []

    def record(event, *args):
        raised.append((event, args))

    add_global_handler(record)
    yield raised
    remove_global_handler(record)
