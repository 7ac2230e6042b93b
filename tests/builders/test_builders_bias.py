"""The bias builder: protected values, their split, the synthetic column and the one-call forms."""
import re

import numpy as np
import pandas as pd
import pytest

from kavo.biasparams import BiasParams
from kavo.dataset_loader import dataset as load_dataset
from kavo.datasets.builders import BiasDatasetBuilder
from kavo.datasets.builders.simple_dataset_builder import DatasetError

import builder_tables

SYNTHETIC = re.compile(r"^protected_feature0\d{3}$")
PARTS = ("training", "validation", "testing")


def table(rows=40, seed=0):
    return builder_tables.table(rows, seed, "sex", ("f", "m"))


def protected_parts(dataset):
    return [np.asarray(getattr(dataset, "protected_" + part)) for part in PARTS]


def test_reset_clears_every_protected_field_and_setters_copy():
    builder = BiasDatasetBuilder()
    values = np.array([1, 0, 1])
    assert builder.add_protected_training_data(values) is builder
    values[0] = 9
    assert builder.protected_training_data.tolist() == [1, 0, 1]
    builder.add_protected_data(values).add_protected_name("sex").set_retain_protected_feature(1)
    assert builder.retain_protected_feature == 1
    builder.reset()
    fields = ("protected_data", "protected_training_data", "protected_validation_data",
              "protected_testing_data", "protected_name")
    assert [getattr(builder, f) for f in fields] == [None] * 5
    assert builder.retain_protected_feature is False
    with pytest.raises(AttributeError):
        builder.add_protected_data(None)


def test_build_by_ratio_keeps_rows_features_target_and_protected_together():
    rows = 30
    builder = (
        BiasDatasetBuilder()
        .add_feature_names(["row"])
        .add_continuous_features(["row"])
        .add_target_name("t")
        .add_feature_data(np.arange(rows, dtype=float).reshape(-1, 1))
        .add_target_data(np.arange(rows) * 10)
        .add_protected_data(np.arange(rows) * 100)
        .add_protected_name("p")
        .add_train_test_valid_splits((0.6, 0.2, 0.2), random_seed=2)
    )
    dataset = builder.build()
    assert dataset.protected_name == "p"
    for part, protected in zip(PARTS, protected_parts(dataset)):
        row = np.asarray(getattr(dataset, "feature_" + part)("row"))
        assert np.array_equal(np.asarray(getattr(dataset, "target_" + part)), row * 10)
        assert np.array_equal(protected, row * 100)
    assert [len(p) for p in protected_parts(dataset)] == [18, 6, 6]
    builder.protected_data = None
    with pytest.raises(DatasetError, match="No protected data provided."):
        builder.build()


def test_build_without_data_is_refused():
    with pytest.raises(DatasetError, match="No training, test or validation data provided."):
        BiasDatasetBuilder().add_protected_training_data(np.zeros(2)).build()


def test_synthetic_protected_column_is_seeded_and_left_out_of_the_features():
    x = table()
    first = BiasDatasetBuilder.from_dataframe(x)
    again = BiasDatasetBuilder.from_dataframe(table(rows=25))
    other_seed = [BiasDatasetBuilder.from_dataframe(x, random_seed=s) for s in range(3, 8)]
    assert SYNTHETIC.match(first.protected_name)
    assert first.protected_name == again.protected_name
    assert set(first.protected_data.tolist()) <= {0, 1} and len(first.protected_data) == 40
    assert np.array_equal(first.protected_data[:25], again.protected_data)
    assert any(not np.array_equal(b.protected_data, first.protected_data) for b in other_seed)
    assert first.feature_names == ["age", "sex", "income"] and first.target_name == "label"
    assert list(x.columns) == ["age", "sex", "income", "label"]


def test_retained_synthetic_column_never_becomes_the_default_target():
    builder = BiasDatasetBuilder.from_dataframe(table(), retain_protected_feature=True)
    assert builder.target_name == "label"
    assert builder.feature_names[-1] == builder.protected_name
    assert builder.retain_protected_feature is False
    dataset = builder.build()
    assert dataset.target_name == "label"


def test_synthetic_column_never_overwrites_a_column_of_the_same_name():
    name = BiasDatasetBuilder.from_dataframe(table()).protected_name
    x = table().assign(**{name: np.arange(40.0)})
    builder = BiasDatasetBuilder.from_dataframe(x, target_feature="label")
    assert builder.protected_name != name and SYNTHETIC.match(builder.protected_name)
    assert name in builder.feature_names


@pytest.mark.parametrize("retain", [False, True])
def test_named_protected_column(retain):
    x = table()
    x["group"] = np.where(x["sex"] == "f", "1", "0").astype(object)
    before = x.copy()
    cat = ["sex", "group"]
    builder = BiasDatasetBuilder.from_dataframe(
        x, target_feature="label", cat_features=cat, protected_feature="group",
        retain_protected_feature=retain)
    assert cat == ["sex", "group"]
    assert builder.protected_name == "group"
    assert builder.protected_data.dtype.kind in "iu"  # digits written as text became numbers
    assert ("group" in builder.feature_names) is retain
    assert ("group" in builder.categorical_features) is retain
    pd.testing.assert_frame_equal(x, before)


def test_bias_conversion_leaves_datetime_columns_alone():
    x = table().assign(when=pd.date_range("2020-01-01", periods=40))
    builder = BiasDatasetBuilder.from_dataframe(
        x, target_feature="label", protected_feature="sex", date_features=["when"])
    when = builder.feature_data[:, builder.feature_names.index("when")]
    assert isinstance(when[0], pd.Timestamp)


@pytest.mark.parametrize("call, message", [
    (lambda: BiasDatasetBuilder.from_dataframe(table(), protected_feature="race"),
     "Protected feature 'race' not present in dataframe."),
    # the quotes show the trailing blank
    (lambda: BiasDatasetBuilder.from_dataframe(table(), protected_feature="sex "),
     "Protected feature 'sex ' not present in dataframe."),
    (lambda: BiasDatasetBuilder.from_dataframe(
        table().rename(columns={"age": "sex"}), protected_feature="sex"),
     "Duplicate columns in dataframe: 'sex'."),
    (lambda: BiasDatasetBuilder.from_dataframe(
        table(), target_feature="sex", protected_feature="sex"),
     "Target feature 'sex' is also the protected feature: the target and the protected attribute must be two "
     "different columns."),
    (lambda: BiasDatasetBuilder.from_dataframe(
        table(), target_feature="sex", protected_feature="sex", retain_protected_feature=True),
     "Target feature 'sex' is also the protected feature: the target and the protected attribute must be two "
     "different columns."),
    (lambda: BiasDatasetBuilder.dataset(table(), label="sex", bias_params=BiasParams("sex", "m", "f", 1, 0)),
     "Target feature 'sex' is also the protected feature: the target and the protected attribute must be two "
     "different columns."),
    (lambda: BiasDatasetBuilder.datasets(table(), label="sex", bias_params=BiasParams("sex", "m", "f", 1, 0)),
     "Target feature 'sex' is also the protected feature: the target and the protected attribute must be two "
     "different columns."),
    (lambda: BiasDatasetBuilder.from_nparray(table().to_numpy(), ["a", "b"]),
     "The number of feature names does not match the number of columns in the provided array."),
    (lambda: BiasDatasetBuilder.from_split_dataframes(
        table(), table(), table().drop(columns="sex"), protected_feature="sex"),
     "Protected feature 'sex' not present in testing dataframe."),
    (lambda: BiasDatasetBuilder.from_split_dataframes(
        table().drop(columns="sex"), None, table().drop(columns="sex"), protected_feature="sex"),
     "Protected feature 'sex' not present in training dataframe."),
    (lambda: BiasDatasetBuilder.from_split_dataframes(),
     "No feature data provided."),
    (lambda: BiasDatasetBuilder.from_split_nparrays(
        np.zeros((2, 4)), np.zeros((2, 5)), np.zeros((2, 4)), ["a", "b", "c", "d"]),
     "The number of feature names does not match the number of columns in the validation array."),
])
def test_bias_factory_refusals(call, message):
    with pytest.raises(DatasetError) as info:
        call()
    assert str(info.value) == message


def test_split_factory_synthetic_values_per_part():
    training, testing = table(rows=12), table(rows=7, seed=1)
    before = training.copy()
    builder = BiasDatasetBuilder.from_split_dataframes(training, None, testing)
    full = BiasDatasetBuilder.from_split_dataframes(training, table(rows=3), testing)
    pd.testing.assert_frame_equal(training, before)
    assert SYNTHETIC.match(builder.protected_name) and builder.protected_name == full.protected_name
    assert builder.protected_validation_data.dtype == np.int64
    assert [len(builder.protected_training_data), len(builder.protected_validation_data),
            len(builder.protected_testing_data)] == [12, 0, 7]
    assert np.array_equal(builder.protected_training_data, full.protected_training_data)
    assert builder.target_name == "label" and builder.protected_name not in builder.feature_names
    dataset = builder.build()
    assert [len(p) for p in protected_parts(dataset)] == [12, 0, 7]


def test_split_factory_named_and_retained_protected_column():
    parts = [table(rows=n, seed=n) for n in (10, 4, 6)]
    for part in parts:
        part["sex"] = part["sex"].map({"f": "1", "m": "0"}).astype(object)
    builder = BiasDatasetBuilder.from_split_dataframes(
        *parts, protected_feature="sex", retain_protected_feature=True, cat_features=["sex"])
    assert builder.target_name == "label" and "sex" in builder.categorical_features
    assert builder.protected_training_data.dtype.kind in "iu"
    assert parts[0]["sex"].dtype.kind not in "iuf"
    synthetic = BiasDatasetBuilder.from_split_dataframes(*parts, retain_protected_feature=True)
    assert synthetic.target_name == "label"
    assert synthetic.feature_names[-1] == synthetic.protected_name


def test_from_split_nparrays_builds_with_a_named_protected_column():
    names = ["age", "sex", "income", "label"]
    arrays = [table(rows=n, seed=n).to_numpy() for n in (9, 3, 3)]
    dataset = BiasDatasetBuilder.from_split_nparrays(
        *arrays, names, protected_feature="sex", cat_features=["label"]).build()
    assert dataset.protected_name == "sex"
    assert [len(p) for p in protected_parts(dataset)] == [9, 3, 3]
    assert "sex" not in dataset.all_feature_names


def test_dataset_takes_the_protected_column_from_bias_params():
    params = BiasParams("sex", "f", "m", 1, 0)
    dataset = BiasDatasetBuilder.dataset(table(), bias_params=params)
    assert dataset.protected_name == "sex" and "sex" not in dataset.all_feature_names
    assert [len(p) for p in protected_parts(dataset)] == [32, 8, 0]
    kept = BiasDatasetBuilder.dataset(table(), bias_params=params,
                                      remove_protected_from_features=False)
    assert "sex" in kept.all_feature_names
    synthetic = BiasDatasetBuilder.dataset(table())
    assert SYNTHETIC.match(synthetic.protected_name) and synthetic.target_name == "label"


def test_one_call_forms_read_the_dataset_section(config_section):
    config_section({
        "label": "label",
        "bias_params": {"protected": "sex", "privileged": "m", "unprivileged": "f",
                        "positive_outcome_label": 1, "negative_outcome_label": 0},
    })
    assert BiasDatasetBuilder.dataset(table()).protected_name == "sex"
    split = BiasDatasetBuilder.datasets(training_features=table(rows=10))
    assert (split.protected_name, split.target_name) == ("sex", "label")
    assert BiasDatasetBuilder.bias_params().unprivileged == "f"
    own = BiasParams("age", None, None, None, None)
    assert BiasDatasetBuilder.bias_params(own, protected="x") is own


def test_bias_params_without_configuration_is_empty():
    assert BiasDatasetBuilder.bias_params() == BiasParams(None, None, None, None, None)
    assert BiasDatasetBuilder.bias_params(protected="sex").protected == "sex"


def test_datasets_joins_targets_and_builds_every_part():
    features = table(rows=20).drop(columns="label")
    target = table(rows=20)[["label"]]
    dataset = BiasDatasetBuilder.datasets(
        features, target, features.iloc[:6], target.iloc[:6], features.iloc[6:9],
        target.iloc[6:9], bias_params=BiasParams("sex", "f", "m", 1, 0), name="bias")
    assert (dataset.name, dataset.target_name) == ("bias", "label")
    assert [len(p) for p in protected_parts(dataset)] == [20, 6, 3]


@pytest.mark.parametrize(
    "params, fragment",
    [
        (BiasParams("sex", "F", "m", 1, 0), "'F' is not a value of 'sex' (values: 'f', 'm')"),
        (BiasParams("sex", "f", ["m", "x"], 1, 0), "'x' is not a value of 'sex' (values: 'f', 'm')"),
        (BiasParams("sex", "f", "m", 2, 0), "2 is not a value of 'label' (values: 0, 1)"),
        (BiasParams("sex", "f", "m", 1, "0"), "'0' is not a value of 'label' (values: 0, 1)"),
    ],
)
@pytest.mark.parametrize("form", ["dataset", "datasets"])
def test_group_values_and_outcome_labels_absent_from_the_data_are_refused(form, params, fragment):
    if form == "dataset":
        build = lambda: BiasDatasetBuilder.dataset(table(), label="label", bias_params=params)  # noqa: E731
    else:
        frame = table()
        build = lambda: BiasDatasetBuilder.datasets(  # noqa: E731
            frame.iloc[:30], validation_features=frame.iloc[30:], label="label", bias_params=params)
    with pytest.raises(ValueError) as caught:
        build()
    assert str(caught.value) == fragment


def test_outcome_labels_match_by_value_and_lists_of_groups_are_accepted():
    frame = table().assign(label=lambda t: t["label"].astype(float))
    dataset = BiasDatasetBuilder.dataset(frame, label="label", bias_params=BiasParams("sex", ["f"], ["m"], 1, 0))
    assert dataset.protected_name == "sex"


def _two_columns():
    frame = builder_tables.table()
    return frame.assign(region=np.where(frame["age"] > 50, "east", "west"))


TWO_PROTECTED = BiasParams(["city", "region"], "north", "south", 1, 0)


@pytest.mark.parametrize("build", [
    lambda: BiasDatasetBuilder.dataset(_two_columns(), label="label", bias_params=TWO_PROTECTED),
    lambda: BiasDatasetBuilder.datasets(_two_columns()[:30], None, _two_columns()[30:], None, label="label",
                                        bias_params=TWO_PROTECTED),
    lambda: BiasDatasetBuilder.from_dataframe(_two_columns(), target_feature="label",
                                              protected_feature=("city", "region")),
    lambda: BiasDatasetBuilder.from_split_dataframes(_two_columns()[:30], _two_columns()[30:], None,
                                                     target_feature="label", protected_feature={"city", "region"}),
    lambda: BiasDatasetBuilder.from_nparray(_two_columns().to_numpy(), list(_two_columns().columns),
                                            target_feature="label", protected_feature=["city", "region"]),
    lambda: load_dataset(_two_columns(), label="label", bias_params=TWO_PROTECTED),
], ids=["dataset", "datasets", "from_dataframe", "from_split_dataframes", "from_nparray", "loader"])
def test_two_protected_columns_are_refused_with_what_works_on_every_road(build):
    with pytest.raises(ValueError) as caught:
        build()
    assert re.fullmatch(
        r"The protected column is given as several, '(city|region)', '(city|region)', but a dataset has one "
        r"protected column\. Measure each column on its own: build a dataset with each as its protected column "
        r"\(bias_params of that one name\) and scan each\.", str(caught.value))
