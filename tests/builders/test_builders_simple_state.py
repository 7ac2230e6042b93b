"""The simple builder's state: reset, setters, split ratios, feature kinds and build."""
import math

import numpy as np
import pytest

from kavo.datasets.builders import SimpleDatasetBuilder
from kavo.datasets.builders.simple_dataset_builder import DatasetError

NO_DATA = "No training, test or validation data provided."


def sizes(dataset):
    return (
        dataset.number_of_training_samples,
        dataset.number_of_validation_samples,
        dataset.number_of_testing_samples,
    )


def named_builder(names=("a", "b", "c", "d")):
    return SimpleDatasetBuilder().add_feature_names(list(names))


def test_new_and_reset_builder_hold_the_empty_state():
    builder = SimpleDatasetBuilder()
    assert not hasattr(builder, "random_seed")
    lists = [builder.feature_names, builder.categorical_features, builder.continuous_features,
             builder.date_features, builder.id_features]
    assert len({id(a) for a in lists}) == 5 and all(a == [] for a in lists)
    assert (builder.name, builder.target_name, builder.splits, builder.target_categorical) == (
        "", "", (), True)

    names = ["a", "b"]
    builder.add_feature_names(names).add_categorical_features(["a"])
    builder.add_train_test_valid_splits((0.5, 0.25, 0.25), random_seed=7).add_name("n")
    categorical = builder.categorical_features
    assert builder.reset() is builder
    assert builder.random_seed == 7
    assert (builder.feature_names, builder.categorical_features, builder.splits, builder.name) == (
        [], [], (), "")
    # Lists handed out before the reset keep their names.
    assert categorical == ["a"] and names == ["a", "b"]
    assert SimpleDatasetBuilder().categorical_features is not builder.categorical_features


@pytest.mark.parametrize("method, field", [
    ("add_name", "name"),
    ("add_target_name", "target_name"),
    ("add_feature_names", "feature_names"),
    ("add_feature_training_data", "training_data"),
    ("add_target_training_data", "training_target"),
    ("add_feature_validation_data", "validation_data"),
    ("add_target_validation_data", "validation_target"),
    ("add_feature_test_data", "test_data"),
    ("add_target_test_data", "test_target"),
    ("add_feature_data", "feature_data"),
    ("add_target_data", "target_data"),
])
def test_setters_keep_the_callers_object_and_chain(method, field):
    builder = SimpleDatasetBuilder()
    value = np.arange(3) if "data" in method else ["x"]
    assert getattr(builder, method)(value) is builder
    assert getattr(builder, field) is value


def test_target_kind_switches():
    builder = SimpleDatasetBuilder()
    assert builder.set_continuous_target().target_categorical is False
    assert builder.set_categorical_target().target_categorical is True


@pytest.mark.parametrize("ratios, stored", [
    ((0.6, 0.2, 0.2), "same"),
    ([0.5, 0.3, 0.2], "same"),
    ((1, 0, 0), "same"),
    # Sums to the double just below 1.0: rescaled, not refused.
    ((0.7, 0.2, 0.1), "scaled"),
    (np.array([0.6, 0.3, 0.1]), "scaled"),
])
def test_split_ratios_accepted(ratios, stored):
    builder = SimpleDatasetBuilder().add_train_test_valid_splits(ratios, random_seed=5)
    assert builder.random_seed == 5
    if stored == "same":
        assert builder.splits is ratios
    else:
        assert isinstance(builder.splits, tuple) and len(builder.splits) == 3
        assert math.isclose(sum(builder.splits), 1.0, abs_tol=1e-15)


@pytest.mark.parametrize("ratios, fault", [
    ((0.6, 0.2), "three split ratios"),
    ((0.25, 0.25, 0.25, 0.25), "three split ratios"),
    ((), "three split ratios"),
    (0.5, "sequence of three numbers"),
    ((60, 20, 20), "between 0 and 1"),
    ((1.2, -0.1, -0.1), "between 0 and 1"),
    ((float("nan"), 0.5, 0.5), "between 0 and 1"),
    (("0.6", 0.2, 0.2), "not a number"),
    ((True, 0, 0), "not a number"),
    ((0.5, 0.3, 0.3), "sum to 1"),
    ((0, 0, 0), "sum to 1"),
])
def test_split_ratios_refused_where_set(ratios, fault):
    builder = SimpleDatasetBuilder().add_train_test_valid_splits((0.5, 0.5, 0.0), random_seed=3)
    with pytest.raises(DatasetError, match=fault):
        builder.add_train_test_valid_splits(ratios, random_seed=9)
    assert (builder.splits, builder.random_seed) == ((0.5, 0.5, 0.0), 3)


def test_kind_setters_keep_each_name_in_one_kind():
    builder = named_builder()
    builder.add_id_features(["a"]).add_date_features(["b"]).add_categorical_features(["a", "c"])
    assert (builder.id_features, builder.date_features) == ([], ["b"])
    assert builder.categorical_features == ["a", "c"]
    assert builder.continuous_features == ["d"]

    continuous = builder.continuous_features
    builder.add_continuous_features(["c", "c"])
    assert builder.continuous_features is continuous and continuous == ["c"]
    assert sorted(builder.categorical_features) == ["a", "d"]

    builder.add_id_features(["d"])
    assert builder.categorical_features == ["a"] and builder.id_features == ["d"]
    # The caller's list is copied, not held.
    given = ["a"]
    builder.add_categorical_features(given)
    given.append("b")
    assert builder.categorical_features == ["a"]


@pytest.mark.parametrize("method", [
    "add_categorical_features", "add_continuous_features", "add_id_features", "add_date_features",
])
def test_kind_setters_refuse_unknown_names_and_change_nothing(method):
    builder = named_builder(["a", "b"]).add_categorical_features(["a"])
    before = (list(builder.categorical_features), list(builder.continuous_features))
    with pytest.raises(DatasetError) as info:
        getattr(builder, method)(np.array(["a", "zz", "zz"]))
    assert str(info.value) == "The features {'zz'} are not in the set"
    assert (builder.categorical_features, builder.continuous_features) == before


@pytest.mark.parametrize("fill", [
    lambda b: b,
    lambda b: b.add_target_training_data(np.arange(3)),
    lambda b: b.add_feature_data(np.zeros((4, 2))).add_target_data(np.arange(4)),
    lambda b: b.add_train_test_valid_splits().add_feature_training_data(np.array(1.0)),
    lambda b: b.add_feature_validation_data(np.array(1.0)).add_feature_test_data(None),
], ids=["empty", "targets-only", "whole-data-without-ratios", "ratios-without-whole-data",
        "zero-dimensional"])
def test_build_without_data_is_refused(fill):
    with pytest.raises(DatasetError, match=NO_DATA):
        fill(named_builder(["a", "b"])).build()


def _kinded(builder):
    return builder.add_continuous_features(list(builder.feature_names))


def test_build_from_explicit_parts_hands_over_the_callers_arrays():
    x_train, y_train = np.zeros((3, 2)), np.array([0, 1, 0])
    x_valid = np.empty((0, 2))
    builder = _kinded(named_builder(["a", "b"])).add_target_name("t").add_name("ds")
    builder.add_feature_training_data(x_train).add_target_training_data(y_train)
    builder.add_feature_validation_data(x_valid)
    dataset = builder.build()
    assert sizes(dataset) == (3, 0, 0)
    assert (dataset.name, dataset.target_name) == ("ds", "t")
    assert not x_train.flags.writeable and not y_train.flags.writeable


def test_build_cuts_whole_data_by_ratio_reproducibly_and_ignores_explicit_parts():
    rows = 50
    x = np.column_stack([np.arange(rows), np.arange(rows) * 10.0])
    y = np.arange(rows) * 100
    builder = _kinded(named_builder(["a", "b"])).add_target_name("t")
    builder.add_feature_data(x).add_target_data(y).add_train_test_valid_splits((0.6, 0.2, 0.2), 4)
    builder.add_feature_training_data(np.zeros((1, 2))).add_target_training_data(np.zeros(1))
    first, second = builder.build(), builder.build()
    assert sizes(first) == (30, 10, 10)
    assert np.array_equal(first.target_training, second.target_training)
    # Every row keeps its own target, and the three parts cover all rows once.
    for part in ("training", "validation", "testing"):
        a = getattr(first, "feature_" + part)("a")
        assert np.array_equal(getattr(first, "target_" + part), np.asarray(a) * 100)
    assert sorted(np.concatenate([first.target_training, first.target_validation,
                                  first.target_testing])) == list(y)
    assert x.flags.writeable


def test_build_by_ratio_without_target_data_is_refused():
    builder = _kinded(named_builder(["a"])).add_feature_data(np.zeros((10, 1)))
    with pytest.raises(DatasetError, match="No target data provided."):
        builder.add_train_test_valid_splits().build()
