"""Decoupling database and rest of apps."""
from collections import defaultdict
from enum import Enum
from typing import Callable

from kavo.db.writing import kavo_call

__all__ = ["handle_event", "register_handler", "Events", "add_global_handler", "remove_global_handler"]


class Events(Enum):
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


EVENT_HANDLERS = defaultdict(list)
GLOBAL_HANDLERS = set()


@kavo_call()
def handle_event(event_name, *args):
    # .get leaves the registry untouched for events nobody listens to; the stored list itself is
    # iterated, so a handler added during the dispatch runs in it too.
    for handler in EVENT_HANDLERS.get(event_name, []):
        handler(*args)
    for handler in GLOBAL_HANDLERS:
        handler(event_name, *args)


def register_handler(event_type, handler):
    EVENT_HANDLERS[event_type].append(handler)


def add_global_handler(handler: Callable):
    """Add a handler to be called for each event"""
    GLOBAL_HANDLERS.add(handler)


def remove_global_handler(handler: Callable) -> bool:
    """Remove a global handler"""
    try:
        GLOBAL_HANDLERS.remove(handler)
    except KeyError:
        return False
    return True
