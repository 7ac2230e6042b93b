"""Within a scan a fitted model predicts each split once; every scan predicts afresh, with the same results."""
import contextlib
import itertools

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.model import Model, PrecalculatedModel
from kavo.pipeline import Step
from kavo.pipelines import DataPipeline, DebiasPipeline, IdentifyBiasSources, RepairResamplePipeline
from kavo.pipelines.scan_predictions import predict_split, predictions_shared_in_scan
from kavo.pipelines.steps import CalculateMetricsStep, FitModelStep
from kavo.projects import Project

PARAMS = BiasParams("group", 1, 0, 1, 0)


class CountedRegression(LogisticRegression):
    """Records every prediction: the estimator that made it and the number of rows."""

    calls = []

    def predict(self, x):
        CountedRegression.calls.append((self, len(x)))
        return super().predict(x)


def planted_table(rows=1500, seed=3):
    rng = np.random.default_rng(seed)
    group = rng.integers(0, 2, rows)
    table = pd.DataFrame({"x": rng.normal(size=rows), "proxy": group + rng.normal(scale=0.4, size=rows),
                          "noise": rng.normal(size=rows), "group": group})
    table["y"] = (table["x"] - 0.8 * (group == 0) + rng.normal(scale=0.5, size=rows) > 0).astype(int)
    return table


@pytest.fixture(scope="module")
def planted():
    return BiasDatasetBuilder.dataset(planted_table(), label="y", bias_params=PARAMS)


@pytest.fixture(scope="module")
def project():
    return Project("shared predictions")


def predictions_by(estimator):
    return [rows for who, rows in CountedRegression.calls if who is estimator]


SCANS = {
    "bias sources, clusters": lambda snapshot: snapshot.scan_bias_sources(nr_groups=3),
    "bias sources, issue trees": lambda snapshot: snapshot.scan_bias_sources(auto=True),
    "leakage": lambda snapshot: snapshot.scan_leakage(),
    "bias metrics": lambda snapshot: snapshot.scan_bias_metrics({}),
    "accuracy metrics": lambda snapshot: snapshot.scan_accuracy_metrics({}),
    "bias metrics root causes": lambda snapshot: snapshot.scan_bias_metrics_rca(metric_filter=["demographic_parity"]),
}


@pytest.mark.parametrize("fitted", [False, True], ids=["fitted-by-the-scan", "fitted-by-the-user"])
@pytest.mark.parametrize("scan", SCANS)
def test_a_scan_predicts_each_split_once_and_the_next_scan_predicts_afresh(project, planted, scan, fitted):
    estimator = CountedRegression()
    if fitted:
        model = Model(model_fitted=estimator.fit(planted.features_training, planted.target_training))
    else:
        model = Model(model_architecture=estimator)
    snapshot = project.snapshots.create(name=scan, dataset=planted, model=model, bias_params=PARAMS)
    CountedRegression.calls = []
    first = SCANS[scan](snapshot)
    assert snapshot.model.model_fitted is estimator
    # the validation rows first, whole; a model without an architecture cannot be cloned for the segments'
    # folds, so the bias-source segments are measured in-sample, on its prediction of the training rows
    one_scan = [planted.number_of_validation_samples]
    if fitted and scan.startswith("bias sources"):
        one_scan.append(planted.number_of_training_samples)
    assert predictions_by(estimator) == one_scan
    second = SCANS[scan](snapshot)
    assert predictions_by(estimator) == one_scan * 2
    for before, after in zip(first, second):
        pd.testing.assert_frame_equal(before.drop(columns=["id", "scan_id"], errors="ignore"),
                                      after.drop(columns=["id", "scan_id"], errors="ignore"))


def test_each_model_and_dataset_is_answered_with_its_own_predictions(planted):
    other = BiasDatasetBuilder.dataset(planted_table(seed=8), label="y", bias_params=PARAMS)
    x, y = planted.features_training, planted.target_training
    models = [Model(model_architecture=LogisticRegression()) for _ in range(2)]
    models[0].fit(x, y)
    models[1].fit(x, 1 - y)
    with predictions_shared_in_scan():
        for _ in range(2):
            for model, dataset, split in itertools.product(models, (planted, other), ("training", "validation")):
                rows = getattr(dataset, "features_" + split)
                np.testing.assert_array_equal(predict_split(model, dataset, split), model.predict(rows))


class KeepPredictions(Step):
    """Keeps the validation predictions the step before it left in the store."""

    def __init__(self):
        self.kept = []

    def execute(self, log, pipeline, **kwargs):
        self.kept.append(pipeline.store.validation_predictions)


@pytest.mark.parametrize("refit_between", [False, True], ids=["same-fit", "refit-between"])
def test_a_model_refitted_within_a_scan_is_predicted_again(planted, refit_between):
    estimator = CountedRegression()
    model = Model(model_architecture=estimator)
    kept = KeepPredictions()
    x, y = planted.features_training, planted.target_training
    between = [FitModelStep(x, 1 - y, refit=True)] if refit_between else []
    measure = CalculateMetricsStep(bias_params=PARAMS)
    steps = [FitModelStep(), measure, kept, *between, measure, kept]
    CountedRegression.calls = []
    with predictions_shared_in_scan():
        DataPipeline(dataset=planted, bias_params=PARAMS, model=model, steps=steps).run()
    first, last = kept.kept
    assert len(predictions_by(estimator)) == (2 if refit_between else 1)
    np.testing.assert_array_equal(last, estimator.predict(planted.features_validation))
    assert (last is first) is not refit_between and np.array_equal(last, first) is not refit_between


def debias_results(dataset, shared: bool):
    """The results of a data pipeline and a bias-source scan, repair and refit over it."""
    model = Model(model_architecture=LogisticRegression())
    data = DataPipeline(dataset=dataset, bias_params=PARAMS, model=model, record_to_db=False)
    debias = DebiasPipeline(data, identify_pipeline=IdentifyBiasSources(nr_groups=3, group_def=["unsupervised"]),
                            repair_pipeline=RepairResamplePipeline(), record_to_db=False)
    with predictions_shared_in_scan() if shared else contextlib.nullcontext():
        data.run()
        debias.run()
    store = debias.store
    named = lambda metrics: [metrics[pipeline.name] for pipeline in (data, debias)]  # noqa: E731
    return (named(store.computed_metrics), named(store.protected_metrics), named(store.diff_metrics), store.kpis,
            data.store.kpis, store.compared_pred_metrics, store.segment_bias_metrics,
            list(store.repaired_validation_predictions), list(store.validation_predictions))


def test_shared_predictions_leave_every_result_of_a_repairing_debias_run_as_it_was(planted):
    shared, alone = debias_results(planted, True), debias_results(planted, False)
    assert repr(shared) == repr(alone)


@pytest.mark.parametrize("scan", ["bias metrics", "accuracy metrics"])
def test_a_metric_scan_of_a_fitted_model_reads_no_training_rows(monkeypatch, project, planted, scan):
    model = Model(model_architecture=LogisticRegression())
    model.fit(planted.features_training, planted.target_training)
    snapshot = project.snapshots.create(name=scan, dataset=planted, model=model, bias_params=PARAMS)
    reads = []
    read = type(planted).features_training

    def recorded(dataset):
        reads.append(dataset)
        return read.fget(dataset)

    monkeypatch.setattr(type(planted), "features_training", property(recorded))
    SCANS[scan](snapshot)
    assert reads == []


def spied(reads, name, function):
    def spy(*args, **kwargs):
        reads.append(name)
        return function(*args, **kwargs)
    return spy


@pytest.mark.parametrize("scan, reads_expected", [
    (lambda snapshot: snapshot.scan_bias_metrics({}, metric_filter=["demographic_parity", "equal_opportunity"]), []),
    (lambda snapshot: snapshot.scan_accuracy_metrics({}), []),
    (SCANS["bias metrics root causes"], []),
    # individual fairness compares each row with its neighbours in the matrix
    (SCANS["bias metrics"], ["matrix"]),
], ids=["bias metrics of the group rates", "accuracy metrics", "bias metrics root causes", "bias metrics"])
def test_a_metric_scan_looks_up_precalculated_predictions_by_the_typed_columns_alone(monkeypatch, project, planted,
                                                                                      scan, reads_expected):
    table = planted_table()
    model = PrecalculatedModel(table.drop(columns=["y", "group"]).assign(p=table["y"]), "p")
    snapshot = project.snapshots.create(name="precalculated", dataset=planted, model=model, bias_params=PARAMS)
    reads = []
    dataset_type = type(planted)
    monkeypatch.setattr(dataset_type, "features_validation",
                        property(spied(reads, "matrix", dataset_type.features_validation.fget)))
    monkeypatch.setattr(PrecalculatedModel, "predict", spied(reads, "join", PrecalculatedModel.predict))
    scan(snapshot)
    assert reads == reads_expected
