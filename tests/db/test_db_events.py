import pytest

from kavo.db import events
from kavo.db.events import Events, add_global_handler, handle_event, register_handler, remove_global_handler
from kavo.db import handlers


@pytest.fixture
def empty_bus():
    saved = dict(events.EVENT_HANDLERS), set(events.GLOBAL_HANDLERS)
    events.EVENT_HANDLERS.clear()
    events.GLOBAL_HANDLERS.clear()
    yield
    events.EVENT_HANDLERS.clear()
    events.EVENT_HANDLERS.update(saved[0])
    events.GLOBAL_HANDLERS.clear()
    events.GLOBAL_HANDLERS.update(saved[1])


def test_per_event_then_global_handlers_in_order(empty_bus):
    calls = []
    first = lambda *args: calls.append(("first", args))  # noqa: E731
    register_handler(Events.SCAN_STARTED, first)
    register_handler(Events.SCAN_STARTED, lambda *args: calls.append(("second", args)))
    register_handler(Events.SCAN_STARTED, first)
    glob = lambda *args: calls.append(("global", args))  # noqa: E731
    add_global_handler(glob)
    add_global_handler(glob)
    handle_event(Events.SCAN_STARTED, 1, 2)
    assert calls == [
        ("first", (1, 2)),
        ("second", (1, 2)),
        ("first", (1, 2)),
        ("global", (Events.SCAN_STARTED, 1, 2)),
    ]


def test_unheard_event_and_value_text(empty_bus):
    calls = []
    register_handler(Events.PROJECT_CREATED, lambda *args: calls.append("per-event"))
    add_global_handler(lambda event, *args: calls.append(event))
    handle_event(Events.SUMMARY_CREATED)
    handle_event("project-created", "p")
    assert calls == [Events.SUMMARY_CREATED, "project-created"]
    assert Events.SUMMARY_CREATED not in events.EVENT_HANDLERS


def test_failing_handler_stops_dispatch(empty_bus):
    calls = []

    def fail(*args):
        raise RuntimeError("boom")

    register_handler(Events.SCAN_FINISHED, fail)
    register_handler(Events.SCAN_FINISHED, lambda *args: calls.append("later"))
    add_global_handler(lambda *args: calls.append("global"))
    with pytest.raises(RuntimeError, match="boom"):
        handle_event(Events.SCAN_FINISHED, None)
    assert calls == []


def test_remove_global_handler(empty_bus):
    calls = []
    glob = lambda *args: calls.append(args)  # noqa: E731
    assert remove_global_handler(glob) is False
    add_global_handler(glob)
    assert remove_global_handler(glob) is True
    handle_event(Events.SCAN_STARTED)
    assert calls == []


def test_register_db_handlers(empty_bus):
    handlers.register_db_handlers()
    push = handlers.push_content_to_dashboard
    assert dict(events.EVENT_HANDLERS) == {
        Events.PROJECT_CREATED: [handlers.store_created_project],
        Events.PROJECT_UPDATED: [handlers.store_updated_project],
        Events.PROJECT_KPIS_UPDATED: [handlers.store_updated_kpis],
        Events.DB_RECORD_CREATED: [push],
        Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE: [handlers.validate_permissions_to_run_pipeline],
        Events.SNAPSHOT_CREATED: [handlers.store_created_snapshot, handlers.record_distributions, handlers.record_dataprofile],
        Events.SCAN_STARTED: [handlers.scan_started],
        Events.SCAN_FINISHED: [handlers.scan_finished],
        Events.SUMMARY_CREATED: [push],
        Events.DATA_PROFILE_CREATED: [push],
    }
    assert events.GLOBAL_HANDLERS == set()
