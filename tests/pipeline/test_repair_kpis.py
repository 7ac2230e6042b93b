import logging
import math

import numpy as np
import pytest

from kavo.biasparams import BiasParams
from kavo.pipelines.steps import DataPipelineKPIsStep, DebiasPipelineKPIsStep, false_negative_kpis
from kavo.store import Store

from repair_fixtures import LOG, PARAMS, HostPipeline


def validation(priv_positives, priv_missed, unpriv_positives, unpriv_missed):
    """Actual positives of each group, the first ones predicted negative, plus one actual negative each."""
    protected = ["m"] * (priv_positives + 1) + ["f"] * (unpriv_positives + 1)
    label = [1] * priv_positives + [0] + [1] * unpriv_positives + [0]
    pred = ([0] * priv_missed + [1] * (priv_positives - priv_missed) + [0]
            + [0] * unpriv_missed + [1] * (unpriv_positives - unpriv_missed) + [0])
    return np.array(pred), np.array(label), np.array(protected, dtype=object)


@pytest.mark.parametrize(
    "counts, expected",
    [
        ((50, 5, 40, 12), (10.0, 30.0, 20.0, 2.4, 6.0)),
        ((50, 10, 40, 4), (20.0, 10.0, 0, 0, 0)),  # the gap and what follows from it clamp to 0
        ((50, 0, 40, 0), (0.0, 0.0, 0.0, 0.0, 0.0)),
        ((0, 0, 40, 12), (math.nan, 30.0, math.nan, math.nan, math.nan)),  # no privileged actual positive
    ],
)
def test_false_negative_kpis_worked_examples(counts, expected):
    kpis = false_negative_kpis(*validation(*counts), PARAMS)
    assert list(kpis) == ["percentage_fn_privileged", "percentage_fn_unprivileged",
                          "diff_priv_unpriv_due_mislabel", "nr_customers_mislabeled_due_bias",
                          "additional_good_customers_potential_gain"]
    assert list(kpis.values()) == pytest.approx(list(expected), nan_ok=True)
    clamped = [value for value, want in zip(kpis.values(), expected) if want == 0 and not isinstance(want, float)]
    assert all(type(value) is int for value in clamped)


def test_false_negative_kpis_negative_zero_is_not_clamped():
    kpis = false_negative_kpis(*validation(50, 5, 40, 0), PARAMS)
    assert kpis["diff_priv_unpriv_due_mislabel"] == 0 and type(kpis["diff_priv_unpriv_due_mislabel"]) is int
    assert math.copysign(1, kpis["nr_customers_mislabeled_due_bias"]) == -1


def test_false_negative_kpis_group_lists_and_other_predictions():
    pred = np.array([0, 0, 0, 2, 1])
    label = np.array([1, 1, 1, 1, 1])
    protected = np.array(["a", "b", "c", "c", "c"], dtype=object)
    kpis = false_negative_kpis(pred, label, protected, BiasParams("g", ["a"], ["b", "c"], 1, 0))
    # the prediction 2 is an actual positive but never mislabeled
    assert kpis["percentage_fn_privileged"] == 100.0
    assert kpis["percentage_fn_unprivileged"] == pytest.approx(50.0)


def test_an_empty_validation_split_gives_nan_kpis():
    empty = np.array([], dtype=int)
    kpis = false_negative_kpis(empty, empty, np.array([], dtype=object), PARAMS)
    assert all(math.isnan(value) for value in kpis.values())


class FixedModel:
    def __init__(self, pred, fitted=True):
        self.pred, self.model_fitted, self.fits = pred, fitted, 0

    def fit(self, x, y):
        self.fits += 1
        self.model_fitted = True

    def predict(self, x):
        return self.pred


class ValidationOnly:
    """A dataset that offers what the KPI steps read."""

    def __init__(self, label, protected):
        self.target_validation, self.protected_validation = label, protected
        self.features_validation = np.zeros((len(label), 1))
        self.features_training, self.target_training = self.features_validation, label


def data_host(counts=(50, 5, 40, 12), fitted=True):
    pred, label, protected = validation(*counts)
    store = Store()
    store.dataset, store.bias_params, store.tags = ValidationOnly(label, protected), PARAMS, ["data pipeline"] * 2
    return HostPipeline(store, model=FixedModel(pred, fitted))


def test_data_pipeline_kpis_fill_ten_keys(caplog):
    pipeline = data_host(fitted=False)
    pipeline.store.tags.append("other")
    with caplog.at_level(logging.INFO):
        DataPipelineKPIsStep().execute(LOG, pipeline)
    kpis = pipeline.store.kpis
    assert list(kpis)[:2] == ["nr_pipelines_run", "types_pipeline_run"] and len(kpis) == 10
    assert kpis["nr_pipelines_run"] == 1 and sorted(kpis["types_pipeline_run"]) == ["data pipeline", "other"]
    assert kpis["nr_customers_mislabeled_due_bias"] == pytest.approx(2.4)
    assert kpis["decrease_in_nr_customers_mislabeled_due_bias"] == 0
    assert pipeline.model.fits == 1 and "Fitting model on the baseline pipeline dataset" in caplog.text


def test_data_pipeline_kpis_without_dataset_logs_and_keeps_the_two_keys(caplog):
    pipeline = data_host()
    del pipeline.store.dataset
    DataPipelineKPIsStep().execute(LOG, pipeline)
    assert list(pipeline.store.kpis) == ["nr_pipelines_run", "types_pipeline_run"]
    assert "There is no dataset available for the baseline pipeline" in caplog.text


class DebiasHost(HostPipeline):
    def __init__(self, data_pipeline, store, model, labels=4):
        super().__init__(store, model=model)
        self.data_pipeline = data_pipeline
        self.labels = list(range(labels))

    def get_identify_segment_all_labels(self):
        return self.labels


def debias_host(before_counts, after_counts):
    data = data_host(before_counts)
    DataPipelineKPIsStep().execute(LOG, data)
    store = Store(parent_store=data.store)
    store.issues_summary = {"segments": [[0, 1, 2], [], [1, 3]]}
    store.nr_issues_tested, store.repaired_datasets = 6, []
    store.tags.append("debias pipeline")
    return data, DebiasHost(data, store, FixedModel(validation(*after_counts)[0]))


@pytest.mark.parametrize(
    "before, after, decreases",
    [
        ((50, 5, 40, 12), (50, 5, 40, 12), (0.0, 0.0, 0.0)),  # no repair: the baseline predictions again
        ((50, 5, 40, 12), (50, 5, 40, 8), (50.0, 200 / 3, 200 / 3)),  # gap 20 -> 10, 2.4 -> 0.8
        ((50, 5, 40, 12), (50, 10, 40, 4), (100.0, 100.0, 100.0)),  # clamped to 0
        ((50, 10, 40, 4), (50, 5, 40, 12), (0, 0, 0)),  # a baseline of 0 gives 0
    ],
)
def test_debias_kpis_decrease_against_the_untouched_baseline(before, after, decreases):
    data, debias = debias_host(before, after)
    baseline = dict(data.store.kpis)
    DebiasPipelineKPIsStep().execute(LOG, debias)
    kpis = debias.store.kpis
    assert data.store.kpis == baseline and kpis is not data.store.kpis
    assert list(kpis)[-2:] == ["nr_issues_found", "nr_issues_tested"] and len(kpis) == 12
    assert (kpis["nr_issues_found"], kpis["nr_issues_tested"], kpis["nr_pipelines_run"]) == (5, 24, 0)
    assert sorted(kpis["types_pipeline_run"]) == ["data pipeline", "debias pipeline"]
    got = [kpis[key] for key in ("decrease_in_diff_priv_unpriv_due_mislabel",
                                 "decrease_in_nr_customers_mislabeled_due_bias",
                                 "percentage_capture_additional_good_customers")]
    assert got == pytest.approx(list(decreases))


def test_debias_kpis_a_second_run_still_measures_against_the_baseline():
    data, debias = debias_host((50, 5, 40, 12), (50, 5, 40, 8))
    DebiasPipelineKPIsStep().execute(LOG, debias)
    DebiasPipelineKPIsStep().execute(LOG, debias)
    assert debias.store.kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == pytest.approx(50.0)


def test_debias_kpis_without_issues_summary_write_nothing():
    data, debias = debias_host((50, 5, 40, 12), (50, 5, 40, 8))
    del debias.store.issues_summary
    DebiasPipelineKPIsStep().execute(LOG, debias)
    assert debias.store.kpis is data.store.kpis


def test_debias_kpis_without_model_keep_the_counts(caplog):
    data, debias = debias_host((50, 5, 40, 12), (50, 5, 40, 8))
    debias.model = None
    DebiasPipelineKPIsStep().execute(LOG, debias)
    assert debias.store.kpis == {"nr_pipelines_run": 0, "types_pipeline_run": debias.store.kpis["types_pipeline_run"],
                                 "nr_issues_found": 5, "nr_issues_tested": 24}
    assert "The pipeline does not have an available model" in caplog.text
