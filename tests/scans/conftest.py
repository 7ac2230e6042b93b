import pytest

from kavo.db.events import add_global_handler, remove_global_handler


def pytest_configure(config):
    # pytest-xdist registers the mark itself; a run without it knows it too
    config.addinivalue_line("markers", "xdist_group(name): run the tests of a group on one worker (--dist loadgroup)")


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


@pytest.fixture
def one_class_features():
    """Base and comparison datasets whose target drifts strongly (30 % to 80 % positive) beside an
    all-missing and a constant feature, which have one class each, and a categorical k."""
    import numpy as np

    from kavo.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

    rng = np.random.default_rng(4)
    datasets = []
    for positive in (0.3, 0.8):
        x = np.column_stack([np.full(600, np.nan), np.full(600, 3.0), rng.integers(0, 3, 600).astype(float)])
        datasets.append(SimplePandasDataset(x_train=x, y_train=(rng.random(600) < positive).astype(float),
                                            feature_names=["missing", "constant", "k"],
                                            continuous_features=["missing", "constant"], categorical_features=["k"]))
    return datasets
