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


@pytest.fixture(scope="session")
def drift_samples():
    """The bundled base and comparison loan tables as datasets, ids and dates left out."""
    from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
    from kavo.utils import load_sample

    return tuple(
        SimpleDatasetBuilder.dataset(load_sample(name).drop(columns=["loan_id", "application_date"]), label="approved")
        for name in ("loans.csv", "loans_comparison.csv")
    )
