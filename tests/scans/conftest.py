import pytest

from kavo.db.events import add_global_handler, remove_global_handler


@pytest.fixture
def events():
    """Every event raised while the test runs, in order, as (event, arguments)."""
    raised = []

    def record(event, *args):
        raised.append((event, args))

    add_global_handler(record)
    yield raised
    remove_global_handler(record)
