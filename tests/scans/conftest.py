import pytest

from kavo.db.events import EVENT_HANDLERS, Events, add_global_handler, remove_global_handler
from kavo.db.handlers import register_db_handlers

# The package initialiser wires the persistence handlers once; do it here when it has not.
if not EVENT_HANDLERS.get(Events.SCAN_STARTED):
    register_db_handlers()


@pytest.fixture
def events():
    """Every event raised while the test runs, in order, as (event, arguments)."""
    raised = []

    def record(event, *args):
        raised.append((event, args))

    add_global_handler(record)
    yield raised
    remove_global_handler(record)
