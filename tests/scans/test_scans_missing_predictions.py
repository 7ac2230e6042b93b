"""Some predictions missing: each metric scores a missing prediction as the warning says it does, which the same
model answering those rows in that way shows."""
import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.model import Model
from kavo.projects import Project

PARAMS = BiasParams("gender", "M", "F", 1, 0)
ROWS = 400


def _table():
    rng = np.random.default_rng(21)
    frame = pd.DataFrame({"row": np.arange(ROWS, dtype=float), "income": rng.normal(50, 10, ROWS),
                          "gender": rng.choice(["F", "M"], ROWS)})
    frame["approved"] = (frame["income"] + rng.normal(0, 8, ROWS) > 50).astype(int)
    return frame


class ByRow(BaseEstimator, ClassifierMixin):
    """Answers each row by its number (the feature "row"): ``answers[row]``."""

    def __init__(self, answers=None):
        self.answers = answers

    def fit(self, x, y):
        return self

    def predict(self, x):
        return self.answers[np.asarray(x, dtype=float)[:, 0].astype(int)]


def _answers():
    table = _table()
    approved = table["approved"].to_numpy()
    guessed = (table["income"] > 50).to_numpy().astype(float)
    missing = np.random.default_rng(22).random(ROWS) < 0.2
    # the model's answers with some missing, and the same answers with each missing one given as a wrong answer, and
    # as the negative outcome
    return {"missing": np.where(missing, np.nan, guessed), "wrong": np.where(missing, 1 - approved, guessed),
            "negative": np.where(missing, 0.0, guessed)}


@pytest.fixture(scope="module")
def measured():
    project = Project("missing predictions")
    dataset = BiasDatasetBuilder.dataset(_table(), label="approved", bias_params=PARAMS)
    values = {}
    for kind, answers in _answers().items():
        snapshot = project.snapshots.create(name=kind, dataset=dataset, model=Model(model_fitted=ByRow(answers)),
                                            bias_params=PARAMS)
        snapshot.scan_accuracy_metrics({})
        snapshot.scan_bias_metrics({})
        # the values the scans store: the bias metrics as the privileged group's less the unprivileged group's
        values[kind] = {metric.name: metric.value for scan in project.snapshots.get_by_id(snapshot.id).scans
                        for metric in scan.metrics}
    return values


@pytest.mark.parametrize("metric, counted_as", [
    ("accuracy", "wrong"), ("true_pos_rate", "wrong"), ("true_neg_rate", "wrong"),
    ("equal_opportunity", "wrong"), ("equal_odds_tpr", "wrong"), ("equal_odds_tnr", "wrong"),
    ("demographic_parity", "negative"), ("individual_fairness", "negative"),
])
def test_each_metric_counts_a_missing_prediction_as_the_warning_says(measured, metric, counted_as):
    assert measured["missing"][metric] == pytest.approx(measured[counted_as][metric], nan_ok=True)


def test_the_two_ways_of_counting_differ_on_these_rows(measured):
    # else the table above would not tell them apart (on the actual positives a wrong answer is the negative one)
    for metric in ("accuracy", "true_neg_rate", "equal_odds_tnr", "demographic_parity"):
        assert measured["wrong"][metric] != pytest.approx(measured["negative"][metric])
