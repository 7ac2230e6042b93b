"""The bias-source scan of a model handed fitted says why its segments are measured in-sample."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.model import Model
from kavo.pipelines.steps import HANDED_FITTED_WARNING, IN_SAMPLE_WARNING
from kavo.projects import Project

PARAMS = BiasParams("group", 1, 0, 1, 0)


@pytest.fixture(scope="module")
def project():
    return Project("bias sources of fitted models")


@pytest.fixture(scope="module")
def dataset():
    rng = np.random.default_rng(3)
    table = pd.DataFrame({"a": rng.normal(size=300), "k": rng.integers(0, 3, 300), "group": rng.integers(0, 2, 300)})
    table["y"] = (table["a"] + 0.5 * table["group"] + rng.normal(scale=0.7, size=300) > 0).astype(int)
    return BiasDatasetBuilder.dataset(table, label="y", cat_col=["k"], bias_params=PARAMS)


def _fitted(dataset):
    return LogisticRegression().fit(dataset.features_training, dataset.target_training)


ROADS = {
    "bare fitted": (_fitted, HANDED_FITTED_WARNING),
    "in Model(model_fitted=...)": (lambda dataset: Model(model_fitted=_fitted(dataset)), HANDED_FITTED_WARNING),
    "bare unfitted": (lambda dataset: LogisticRegression(), None),
    "in Model(model_architecture=...)": (lambda dataset: Model(model_architecture=LogisticRegression()), None),
}


@pytest.mark.parametrize("auto", [False, True], ids=["clusters", "auto"])
@pytest.mark.parametrize("road", ROADS, ids=list(ROADS))
def test_a_model_handed_fitted_is_measured_in_sample_for_that_reason(project, dataset, road, auto, caplog):
    make, expected = ROADS[road]
    snapshot = project.snapshots.create(name=road, dataset=dataset, model=make(dataset), bias_params=PARAMS)
    with caplog.at_level(logging.WARNING):
        snapshot.scan_bias_sources(auto=auto, nr_groups=3)
    said = [record.getMessage() for record in caplog.records
            if record.getMessage() in (HANDED_FITTED_WARNING, IN_SAMPLE_WARNING)]
    assert said == ([] if expected is None else [expected])
