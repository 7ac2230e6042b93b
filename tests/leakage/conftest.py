import numpy as np
import pytest

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.pipeline import Pipeline
from kavo.store import Store
from kavo.utils import load_sample

SAMPLE_PARAMS = BiasParams("gender", "male", "female", 1, 0)


@pytest.fixture(scope="session")
def sample_dataset():
    """The bundled loans, where `offer_sent` leaks `approved` and `occupation` proxies `gender`."""
    table = load_sample("loans.csv").drop(columns=["loan_id", "application_date"])
    return BiasDatasetBuilder.dataset(table, label="approved", bias_params=SAMPLE_PARAMS)


@pytest.fixture
def pipeline_on():
    """A pipeline of the given steps on a store holding the dataset and segment masks (all rows by default)."""

    def build(dataset, steps, masks=None, parent=None):
        store = Store(parent_store=parent)
        store.dataset = dataset
        rows = dataset.number_of_training_samples or dataset.number_of_validation_samples
        store.segment_masks = masks if masks is not None else {0: np.ones(rows, dtype=bool)}
        return Pipeline(name="leaks", steps=steps, store=store)

    return build
