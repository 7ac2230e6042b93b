import logging
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import LabelEncoder, StandardScaler

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.datasets.pandas import BiasPandasDataset
from kavo.model import Model
from kavo.pipelines import FitModelStep, InferProtectedDataPipeline
from kavo.pipelines.infer_protected_pipeline import ProtectedInferenceStep
from kavo.store import Store

from sample_tables import ID_DATE_AND_OFFER, coded_sample
from segment_data import run_steps

LOOKUP = {"A": (0.6, 0.2), "B": (0.1, 0.3), "C": [0.3, 0.3]}
PARAMS = BiasParams("old", 7, 8, "yes", "no")


def linked_dataset(keys, linked, protected=None, splits=(None, 0, 0)):
    """Rows of (key, linked value) cut into training, validation and testing parts of the given sizes."""
    rows = len(linked)
    x = np.empty((rows, 2), dtype=object)
    x[:, 0], x[:, 1] = keys, linked
    protected = np.full(rows, 9) if protected is None else np.asarray(protected)
    target = np.array(["yes", "no"] * rows)[:rows]
    sizes = [rows - splits[1] - splits[2], splits[1], splits[2]]
    cuts = np.cumsum([0] + sizes)
    parts = {}
    for name, start, stop in zip(("train", "valid", "test"), cuts[:-1], cuts[1:]):
        parts["x_" + name], parts["y_" + name] = x[start:stop], target[start:stop]
        parts["protected_" + name] = protected[start:stop]
    return BiasPandasDataset(col={"features_col": ["key", "linked"], "cat_col": ["key", "linked"], "cont_col": []},
                             protected_name="group", **parts)


def infer(dataset, key="key", encoder=None, **step_arguments):
    step = ProtectedInferenceStep("gender", "linked", step_arguments.pop("lookup", LOOKUP), key, **step_arguments)
    return run_steps(step, dataset=dataset, encoder=encoder, bias_params=PARAMS).store


@pytest.mark.parametrize(
    "keys, linked, want",
    [
        (None, ["A"], [0]),
        (None, ["B"], [1]),
        (None, ["A", "B", "C"], [0, 1, 0]),
        ([5, 5, 5], ["A", "A", "B"], [0, 0, 0]),
        ([5, 5, 5], ["A", "B", "B"], [1, 1, 1]),
        ([2, 1, 2, 1], ["B", "A", "B", "A"], [1, 0, 1, 0]),
        ([1, 1, 2], ["C", "C", "C"], [0, 0, 0]),
    ],
    ids=["one-A", "one-B", "each-row-alone", "key-AAB", "key-ABB", "two-keys", "ties-give-class-0"],
)
def test_classes_follow_the_scores_of_each_group(keys, linked, want):
    dataset = linked_dataset(keys if keys is not None else np.arange(len(linked)), linked)
    store = infer(dataset, key="key" if keys is not None else None)
    np.testing.assert_array_equal(dataset.protected_training, want)
    assert store.bias_params == BiasParams("gender", 0, 1, "yes", "no")


def test_a_key_spanning_the_splits_is_decided_once_and_a_missing_key_keeps_its_rows():
    keys = [1, np.nan, 1, 2, 1, 2]
    dataset = linked_dataset(keys, ["B", "A", "B", "A", "A", "A"], protected=[9, 9, 9, 9, 9, 9], splits=(None, 2, 2))
    infer(dataset)
    # key 1 holds B, B, A: class 1 in every split; key 2 holds A, A: class 0
    np.testing.assert_array_equal(dataset.protected, [1, 9, 1, 0, 1, 0])
    assert not any(a.flags.writeable for a in (dataset._protected_train, dataset._protected_valid, dataset._protected_test))


def test_encoded_linked_values_are_decoded_before_the_lookup():
    encoder = LabelEncoder().fit(["A", "B"])
    dataset = linked_dataset([0, 1, 2], list(encoder.transform(["B", "A", "B"]).astype(float)))
    infer(dataset, key=None, encoder={"linked": encoder})
    np.testing.assert_array_equal(dataset.protected_training, [1, 0, 1])


@pytest.mark.parametrize("privileged, unprivileged", [(0, 1), (1, 0), (2, 0)])
def test_privileged_class_names_the_groups_and_the_classes_stay_0_and_1(privileged, unprivileged):
    dataset = linked_dataset([0, 1], ["A", "B"])
    store = infer(dataset, privileged_class=privileged)
    assert (store.bias_params.privileged, store.bias_params.unprivileged) == (privileged, unprivileged)
    np.testing.assert_array_equal(dataset.protected_training, [0, 1])


def test_the_log_names_both_features_and_the_testing_keys(caplog):
    with caplog.at_level(logging.INFO):
        infer(linked_dataset([3, 4, 5], ["A", "A", "B"], splits=(None, 0, 2)))
    messages = [r.message for r in caplog.records if r.name.startswith("kavo.pipeline")]
    assert messages[1:3] == ['Infering protected feature "gender" using feature "linked"', "[4 5]"]


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"lookup": {"A": (0.0, 0.2), "B": (0.1, 0.3)}}, "linked value 'A'"),
        ({"lookup": {"A": (0.6, 0.2), "B": (0.1, -0.3)}}, "linked value 'B'"),
        ({"lookup": {"A": (0.6, np.inf), "B": (0.1, 0.3)}}, "linked value 'A'"),
        ({"lookup": {"A": (0.6, np.nan), "B": (0.1, 0.3)}}, "linked value 'A'"),
        ({"class0_prior": 0.0}, "class0_prior"),
        ({"class1_prior": float("nan")}, "class1_prior"),
    ],
)
def test_unusable_likelihoods_and_priors_are_refused_and_leave_the_dataset_alone(arguments, message):
    dataset = linked_dataset([0, 1, 1], ["A", "B", "B"], protected=[5, 5, 5])
    before = (dataset.overall_checksum, len(dataset.history), dataset.get_feature_categories("group"))
    with pytest.raises(ValueError, match=message):
        infer(dataset, **arguments)
    np.testing.assert_array_equal(dataset.protected, [5, 5, 5])
    assert (dataset.overall_checksum, len(dataset.history), dataset.get_feature_categories("group")) == before


@pytest.mark.parametrize(
    "lookup, error",
    [({"A": (0.6, 0.2)}, KeyError), ({"A": (0.6,), "B": (0.1, 0.3)}, IndexError)],
    ids=["value-without-entry", "short-pair"],
)
def test_an_incomplete_table_fails_before_anything_changes(lookup, error):
    dataset = linked_dataset([0, 1], ["A", "B"], protected=[5, 5])
    with pytest.raises(error):
        infer(dataset, lookup=lookup)
    np.testing.assert_array_equal(dataset.protected, [5, 5])


def test_a_store_without_bias_params_fails_before_the_dataset_changes():
    dataset = linked_dataset([0, 1], ["A", "B"], protected=[5, 5])
    with pytest.raises(AttributeError, match="bias_params"):
        run_steps(ProtectedInferenceStep("gender", "linked", LOOKUP, "key"), store=Store(), dataset=dataset,
                  encoder=None)
    np.testing.assert_array_equal(dataset.protected, [5, 5])


def test_after_the_inference_the_dataset_describes_its_new_protected_values():
    dataset = linked_dataset([0, 0, 1, 1], ["A", "A", "B", "B"], protected=[5, 5, 5, 5], splits=(None, 1, 1))
    assert dataset.get_feature_categories("group") == (5,)
    assert dataset.histogram("group") is not None  # builds the cached table
    checksum, overall, history = dict(dataset.checksum), dataset.overall_checksum, len(dataset.history)

    infer(dataset)
    np.testing.assert_array_equal(dataset.protected, [0, 0, 1, 1])
    assert dataset.get_feature_categories("group") == (0, 1)
    rebuilt = BiasPandasDataset(
        x_train=dataset.features_training, y_train=dataset.target_training, protected_train=dataset.protected_training,
        x_valid=dataset.features_validation, y_valid=dataset.target_validation,
        protected_valid=dataset.protected_validation, x_test=dataset.features_testing,
        y_test=dataset.target_testing, protected_test=dataset.protected_testing, col=dataset.col,
        protected_name="group")
    assert dataset.histogram("group") == rebuilt.histogram("group")
    assert dataset.checksum == rebuilt.checksum and dataset.overall_checksum == rebuilt.overall_checksum
    assert dataset.overall_checksum != overall and dataset.checksum["x_train"] == checksum["x_train"]
    assert dataset.checksum["protected_train"] != checksum["protected_train"]
    assert len(dataset.history) == history + 1
    assert dataset.history[-1] == (dataset.id, dataset.name, dataset.checksum)
    assert dataset.history[-2][2] == checksum


# InferProtectedDataPipeline on the sample loans

REGIONS = ["east", "north", "south", "west"]
REGION_LOOKUP = {"east": (0.4, 0.1), "north": (0.2, 0.3), "south": (0.3, 0.2), "west": (0.1, 0.4)}
LOAN_PARAMS = BiasParams("gender", "male", "female", 1, 0)


@pytest.fixture
def loans():
    return BiasDatasetBuilder.dataset(coded_sample(drop=ID_DATE_AND_OFFER), label="approved", bias_params=LOAN_PARAMS)


def inference_pipeline(loans, **kwargs):
    arguments = dict(dataset=loans, encoder={"region": LabelEncoder().fit(REGIONS)}, bias_params=LOAN_PARAMS,
                     model=Model(make_pipeline(StandardScaler(), LogisticRegression())), infer_feature="inferred", linked_feature="region",
                     feature_prob_lookup=REGION_LOOKUP, privileged_class=1)
    arguments.update(kwargs)
    return InferProtectedDataPipeline(**arguments)


def expected_classes(loans, key=None):
    """The posterior decision written with a pandas merge and a group sum."""
    rows = pd.DataFrame({"region": np.asarray(REGIONS)[loans.feature("region").astype(int)],
                         "key": loans.feature(key) if key else np.arange(loans.number_of_samples)})
    table = pd.DataFrame([(name, np.log(a), np.log(b)) for name, (a, b) in REGION_LOOKUP.items()],
                         columns=["region", "log0", "log1"])
    scores = rows.merge(table, on="region", how="left").groupby("key")[["log0", "log1"]].transform("sum")
    return (scores["log1"] > scores["log0"]).astype(int).to_numpy()


@pytest.mark.parametrize("key", [None, "occupation"])
def test_the_pipeline_infers_first_and_its_metrics_read_the_inferred_groups(loans, key):
    pipeline = inference_pipeline(loans, data_key_column=key)
    pipeline.run()
    assert [type(step).__name__ for step in pipeline.steps] == [
        "ProtectedInferenceStep", "FitModelStep", "_MetricsOfInferredValues", "DataPipelineKPIsStep", "BinningStep"]
    want = expected_classes(loans, key)
    np.testing.assert_array_equal(loans.protected, want)
    assert pipeline.store.bias_params == BiasParams("inferred", 1, 0, 1, 0)
    assert loans.get_feature_categories("gender") == tuple(np.unique(want))
    np.testing.assert_array_equal(pipeline.store.binned_dataset.protected, want)

    group_rates = pipeline.store.protected_metrics[pipeline.name][0]["true_pos_rate"]
    pred, label = pipeline.store.validation_predictions, loans.target_validation
    inferred = loans.protected_validation
    for group, rate in ((1, group_rates[1]), (0, group_rates[3])):
        rows = (inferred == group) & (label == 1)
        assert rate == pytest.approx(np.mean(pred[rows] == 1))
    pipeline.run()
    assert sum(isinstance(step, ProtectedInferenceStep) for step in pipeline.steps) == 1


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"infer_feature": None, "dataset": None}, "infer_feature must be specified."),
        ({"infer_feature": ""}, "infer_feature must be specified."),
        ({"linked_feature": ""}, "linked_feature must be specified."),
        ({"feature_prob_lookup": {}}, "feature_prob_lookup (linked likelihoods) must be specified."),
    ],
)
def test_the_pipeline_needs_the_feature_names_and_the_likelihoods(loans, arguments, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        inference_pipeline(loans, **arguments)


def test_given_steps_run_as_given_and_store_fields_are_read_when_the_run_starts(loans):
    step = FitModelStep(loans.features_training, loans.target_training)
    given = inference_pipeline(loans, steps=[step], refit=True)
    given.run()
    assert given.steps == [step] and given.refit is True
    assert set(loans.protected) == {"male", "female"}  # no inference step ran

    pipeline = inference_pipeline(loans, steps=[])
    pipeline.store.feature_lookup_probs = {name: (b, a) for name, (a, b) in REGION_LOOKUP.items()}
    pipeline.run()
    np.testing.assert_array_equal(loans.protected, 1 - expected_classes(loans))
