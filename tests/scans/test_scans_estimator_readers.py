"""What an estimator the scan fits reads of the scan's matrix, told before the scan is recorded: a selection by
dtype is refused, a meta-estimator handing the rows to a pipeline that encodes its text is taken."""
import numpy as np
import pandas as pd
import pytest
from sklearn.compose import ColumnTransformer, make_column_selector
from sklearn.ensemble import BaggingClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.db.events import Events
from kavo.model import Model
from kavo.projects import Project

PARAMS = BiasParams("gender", "M", "F", 1, 0)


@pytest.fixture(scope="module")
def project():
    return Project("estimator readers")


def _table(rows=200):
    rng = np.random.default_rng(11)
    table = pd.DataFrame({"income": rng.normal(50, 10, rows), "years": rng.integers(0, 30, rows).astype(float),
                          "region": rng.choice(["north", "south", "east"], rows), "gender": rng.choice(["F", "M"], rows)})
    table["approved"] = (table["income"] + rng.normal(0, 5, rows) > 50).astype(int)
    return table


BUILDS = {
    "simple": lambda table: SimpleDatasetBuilder.dataset(table.drop(columns="gender"), label="approved"),
    "bias": lambda table: BiasDatasetBuilder.dataset(table, label="approved", bias_params=PARAMS),
}


def _recorded(events):
    return [event for event, _ in events if event in (Events.SCAN_STARTED, Events.SCAN_FINISHED)]


def _by_dtype():
    return make_pipeline(ColumnTransformer([("numbers", StandardScaler(), make_column_selector(dtype_include=np.number))],
                                           remainder="drop"), LogisticRegression())


def _bagged_encoding():
    # the text at position 2 of the matrix, encoded by the pipeline the meta-estimator hands the rows to
    encoding = make_pipeline(ColumnTransformer([("region", OneHotEncoder(handle_unknown="ignore"), [2])],
                                               remainder="passthrough"), LogisticRegression(max_iter=500))
    return BaggingClassifier(estimator=encoding, n_estimators=2, random_state=0)


ROADS = {"bare": lambda make: make(), "in Model(model_architecture=...)": lambda make: Model(model_architecture=make())}


@pytest.mark.parametrize("build", BUILDS, ids=list(BUILDS))
@pytest.mark.parametrize("road", ROADS, ids=list(ROADS))
def test_a_column_selector_by_dtype_is_refused_before_the_scan_is_recorded(events, project, road, build):
    snapshot = project.snapshots.create(name="by dtype", dataset=BUILDS[build](_table()), model=ROADS[road](_by_dtype),
                                        bias_params=PARAMS if build == "bias" else None)
    with pytest.raises(ValueError, match="^The model's ColumnTransformer selects columns by name, but the scan fits "
                                         "the model on a numpy matrix without column names"):
        snapshot.scan_accuracy_metrics({})
    assert _recorded(events) == []


@pytest.mark.parametrize("build", BUILDS, ids=list(BUILDS))
@pytest.mark.parametrize("road", ROADS, ids=list(ROADS))
def test_a_meta_estimator_around_a_pipeline_that_encodes_the_text_is_taken(events, project, road, build):
    snapshot = project.snapshots.create(name="bagged", dataset=BUILDS[build](_table()),
                                        model=ROADS[road](_bagged_encoding),
                                        bias_params=PARAMS if build == "bias" else None)
    snapshot.scan_accuracy_metrics({})
    assert _recorded(events) == [Events.SCAN_STARTED, Events.SCAN_FINISHED]


def _table_of_unseen_regions(rows=400):
    """Regions of one row each past the first rows: some fall in the validation rows only."""
    table = _table(rows)
    table.loc[:39, "region"] = [f"hamlet {k}" for k in range(40)]
    return table


def _default_encoding():
    return make_pipeline(ColumnTransformer([("region", OneHotEncoder(), [2])], remainder="passthrough"),
                         LogisticRegression(max_iter=500))


def _fitted(dataset):
    return _default_encoding().fit(dataset.features_training, dataset.target_training)


MODEL_ROADS = {
    "bare unfitted": lambda dataset: _default_encoding(),
    "bare fitted": _fitted,
    "wrapped unfitted": lambda dataset: Model(model_architecture=_default_encoding()),
    "wrapped fitted": lambda dataset: Model(model_fitted=_fitted(dataset)),
}
PREDICTING_SCANS = ["scan_accuracy_metrics", "scan_bias_metrics", "scan_accuracy_metrics_rca",
                    "scan_bias_metrics_rca", "scan_bias_sources", "scan_leakage"]


@pytest.mark.parametrize("scan", PREDICTING_SCANS)
@pytest.mark.parametrize("road", MODEL_ROADS)
def test_a_model_that_cannot_predict_the_rows_is_refused_before_the_record_with_the_first_line_of_its_error(
        events, project, road, scan):
    dataset = BUILDS["bias"](_table_of_unseen_regions())
    snapshot = project.snapshots.create(name="unseen", dataset=dataset, model=MODEL_ROADS[road](dataset),
                                        bias_params=PARAMS)
    with pytest.raises(ValueError, match=r"cannot predict the (dataset's|validation) rows: Found unknown categories "
                                         r"\[.*\] in column 0 during transform \(the error of Pipeline's predict\)\. "
                                         r"The validation rows hold categories") as caught:
        getattr(snapshot, scan)(**({"thresholds": {}} if "metrics" in scan else {}))
    assert 'handle_unknown="ignore"' in str(caught.value) and "\n" not in str(caught.value)
    assert _recorded(events) == []


class _CountedPredictions(LogisticRegression):
    predicted = []

    def predict(self, x):
        type(self).predicted.append(len(x))
        return super().predict(x)


@pytest.mark.parametrize("scan", PREDICTING_SCANS[:4])
@pytest.mark.parametrize("road", ["bare", "wrapped"])
def test_a_model_the_scan_fits_predicts_the_validation_rows_once_whose_check_it_passed(events, project, road, scan):
    dataset = BUILDS["bias"](_table())
    _CountedPredictions.predicted = []
    estimator = make_pipeline(ColumnTransformer([("region", OneHotEncoder(handle_unknown="ignore"), [2])],
                                                remainder="passthrough"), _CountedPredictions(max_iter=500))
    snapshot = project.snapshots.create(name="once", dataset=dataset, bias_params=PARAMS,
                                        model=estimator if road == "bare" else Model(model_architecture=estimator))
    getattr(snapshot, scan)(**({"thresholds": {}} if "metrics" in scan else {}))
    assert _recorded(events) == [Events.SCAN_STARTED, Events.SCAN_FINISHED]
    assert _CountedPredictions.predicted.count(dataset.number_of_validation_samples) == 1
