"""A metric the validation rows leave undefined (NaN) is named in one WARNING with the split's size."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.model import Model
from kavo.projects import Project

PARAMS = BiasParams("group", 1, 0, 1, 0)


@pytest.fixture(scope="module")
def project():
    return Project("undefined metrics")


def _table(rows):
    rng = np.random.default_rng(5)
    return pd.DataFrame({"a": rng.normal(size=rows), "b": rng.normal(size=rows),
                         "group": np.arange(rows) % 2, "y": (np.arange(rows) // 2) % 2})


BUILDS = {
    "simple": lambda table, splits: SimpleDatasetBuilder.dataset(table, label="y", train_valid_test_splits=splits),
    "bias": lambda table, splits: BiasDatasetBuilder.dataset(table, label="y", bias_params=PARAMS,
                                                             remove_protected_from_features=False,
                                                             train_valid_test_splits=splits),
}
MODELS = {
    "bare unfitted": lambda dataset: LogisticRegression(),
    "in Model(model_fitted=...)": lambda dataset: Model(
        model_fitted=LogisticRegression().fit(dataset.features_training, dataset.target_training)),
}


def _undefined_warnings(caplog):
    return [record.getMessage() for record in caplog.records
            if record.levelno >= logging.WARNING and "not defined (NaN)" in record.getMessage()]


@pytest.mark.parametrize("model", MODELS, ids=list(MODELS))
@pytest.mark.parametrize("build", BUILDS, ids=list(BUILDS))
def test_one_validation_row_leaves_a_rate_undefined_and_one_warning_names_it(project, build, model, caplog):
    dataset = BUILDS[build](_table(40), (39 / 40, 1 / 40, 0.0))
    assert dataset.number_of_validation_samples == 1
    snapshot = project.snapshots.create(name="one row", dataset=dataset, model=MODELS[model](dataset),
                                        bias_params=PARAMS if build == "bias" else None)
    with caplog.at_level(logging.WARNING):
        _, issues, _ = snapshot.scan_accuracy_metrics({})
    undefined = issues.loc[issues["metric_value"].isna(), "name"].str.replace("_below_threshold", "").tolist()
    assert len(undefined) == 1
    (warned,) = _undefined_warnings(caplog)
    assert warned.startswith(f"'{undefined[0]}' is not defined (NaN) on the validation split of 1 row:")


@pytest.mark.parametrize("build", BUILDS, ids=list(BUILDS))
def test_metrics_defined_on_the_rows_give_no_such_warning(project, build, caplog):
    dataset = BUILDS[build](_table(200), (0.6, 0.4, 0.0))
    snapshot = project.snapshots.create(name="enough rows", dataset=dataset, model=LogisticRegression(),
                                        bias_params=PARAMS if build == "bias" else None)
    with caplog.at_level(logging.WARNING):
        snapshot.scan_accuracy_metrics({})
        if build == "bias":
            snapshot.scan_bias_metrics({})
    assert _undefined_warnings(caplog) == []


def test_a_bias_metric_without_a_group_in_the_validation_rows_is_named(project, caplog):
    dataset = BUILDS["bias"](_table(40), (39 / 40, 1 / 40, 0.0))
    snapshot = project.snapshots.create(name="one group", dataset=dataset, model=LogisticRegression(),
                                        bias_params=PARAMS)
    with caplog.at_level(logging.WARNING):
        _, issues, _ = snapshot.scan_bias_metrics({})
    (warned,) = _undefined_warnings(caplog)
    undefined = issues.loc[issues["metric_value"].isna(), "name"].str.replace("_above_threshold", "").tolist()
    assert undefined and warned.startswith(", ".join(f"'{name}'" for name in undefined))
    assert "on the validation split of 1 row:" in warned
