"""A model of the user's own class that keeps its state under names no fitted check reads, on every road to a scan."""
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
HANDED_THRESHOLD = 1.0


class Threshold:
    """Predicts 1 above a threshold of the first feature, kept in ``m``: no attribute ends in "_"."""

    def __init__(self, m=None):
        self.m = m
        self.predictions = 0

    def fit(self, x, y):
        self.m = float(np.median(np.asarray(x, dtype=float)[:, 0]))
        return self

    def predict(self, x):
        self.predictions += 1  # a predict that keeps state: trying it must leave the caller's object alone
        return (np.asarray(x, dtype=float)[:, 0] > self.m).astype(int)


@pytest.fixture(scope="module")
def project():
    return Project("own model class")


def _table():
    rng = np.random.default_rng(7)
    table = pd.DataFrame(rng.normal(size=(400, 3)), columns=["a", "b", "c"])
    table["y"] = (table["a"] + rng.normal(scale=0.5, size=400) > 0).astype(int)
    table["group"] = rng.integers(0, 2, 400)
    return table


BUILDS = {
    "simple": lambda table: SimpleDatasetBuilder.dataset(table.drop(columns="group"), label="y"),
    "bias": lambda table: BiasDatasetBuilder.dataset(table, label="y", bias_params=PARAMS),
}

# road: (the model as handed, the threshold the scans measure by (None: the median of the training rows),
# the WARNING's words, or None for no WARNING)
ROADS = {
    "bare fitted": (lambda: Threshold(HANDED_THRESHOLD), HANDED_THRESHOLD, "the scans measure it as fitted, as it is"),
    "bare unfitted": (lambda: Threshold(), None, "the scans fit a copy of it on the training rows"),
    "in Model(model_fitted=...)": (lambda: Model(model_fitted=Threshold(HANDED_THRESHOLD)), HANDED_THRESHOLD, None),
    "in Model(model_architecture=...)": (lambda: Model(model_architecture=Threshold(HANDED_THRESHOLD)), None, None),
}


def _model_warnings(caplog):
    return [record.getMessage() for record in caplog.records
            if record.name == "kavo.model" and record.levelno >= logging.WARNING]


@pytest.mark.parametrize("build", BUILDS, ids=list(BUILDS))
@pytest.mark.parametrize("road", ROADS, ids=list(ROADS))
def test_an_object_that_does_not_tell_is_measured_as_it_predicts_and_one_warning_says_so(project, build, road, caplog):
    dataset = BUILDS[build](_table())
    make, threshold, said = ROADS[road]
    handed = make()
    own = handed if isinstance(handed, Threshold) else handed.model_fitted or handed.model_architecture
    before = (own.m, own.predictions)
    with caplog.at_level(logging.WARNING):
        snapshot = project.snapshots.create(name=road, dataset=dataset, model=handed)
    warned = _model_warnings(caplog)
    if said is None:
        assert warned == []
    else:
        assert len(warned) == 1 and said in warned[0]
        other = "Model(model_architecture=estimator)" if threshold is not None else "Model(model_fitted=estimator)"
        assert other in warned[0] and "Threshold" in warned[0]
    assert (own.m, own.predictions) == before  # the trial predicted on a copy

    _, issues, _ = snapshot.scan_accuracy_metrics({"accuracy": (0.999, 1.0)}, metric_filter=["accuracy"])
    if threshold is None:
        threshold = float(np.median(dataset.features_training[:, 0]))
    expected = np.mean((dataset.features_validation[:, 0] > threshold).astype(int) == dataset.target_validation)
    assert issues["metric_value"].tolist() == [round(expected, 2)]
    if road == "bare unfitted":
        assert handed.m is None and handed.predictions == 0  # the copy was fitted and measured


class CountedLogistic(LogisticRegression):
    predict_calls = 0

    def predict(self, x):
        CountedLogistic.predict_calls += 1
        return super().predict(x)


@pytest.mark.parametrize("fitted", [True, False], ids=["fitted", "unfitted"])
def test_an_estimator_whose_fitted_check_tells_is_not_tried_and_not_warned_of(project, fitted, caplog):
    dataset = BUILDS["simple"](_table())
    estimator = CountedLogistic()
    if fitted:
        estimator.fit(dataset.features_training, dataset.target_training)
    CountedLogistic.predict_calls = 0
    with caplog.at_level(logging.WARNING):
        snapshot = project.snapshots.create(name="counted", dataset=dataset, model=estimator)
    assert CountedLogistic.predict_calls == 0 and _model_warnings(caplog) == []
    assert (snapshot.model.model_fitted is estimator) is fitted


class Unfit:
    """Answers any rows, but with values the target never takes until it is fitted."""

    def __init__(self):
        self.m = None

    def fit(self, x, y):
        self.m = 1
        return self

    def predict(self, x):
        return np.full(len(x), -1 if self.m is None else self.m)


def test_an_object_that_predicts_values_the_target_never_takes_is_fitted_on_a_copy(project, caplog):
    handed = Unfit()
    with caplog.at_level(logging.WARNING):
        snapshot = project.snapshots.create(name="unfit", dataset=BUILDS["simple"](_table()), model=handed)
    (warned,) = _model_warnings(caplog)
    assert "values the target never takes" in warned and "Model(model_fitted=estimator)" in warned
    assert snapshot.model.model_fitted is None and snapshot.model.model_architecture is not handed
