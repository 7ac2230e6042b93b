import numpy as np
import pytest

from kavo.datasets.pandas import SimplePandasDataset


@pytest.fixture
def mixed():
    """Columns a, k, b, d: k an id feature, d a date feature."""
    x_train = np.arange(12.0).reshape(3, 4)
    x_test = np.arange(100.0, 104.0).reshape(1, 4)
    return SimplePandasDataset(
        x_train=x_train, y_train=np.array([0, 1, 0]), x_test=x_test, y_test=np.array([1]),
        feature_names=["a", "k", "b", "d"], categorical_features=["a"], continuous_features=["b"],
        id_features=["k"], date_features=["d"],
    )


def test_name_lists_and_column_views_line_up(mixed):
    assert mixed.all_feature_names == ("a", "k", "b", "d") and mixed.feature_names == ("a", "b")
    assert mixed.id_feature_names == ("k",) and mixed.date_feature_names == ("d",)
    np.testing.assert_array_equal(mixed.features[:, 1], [2.0, 6.0, 10.0, 102.0])
    np.testing.assert_array_equal(mixed.id_features_testing, [[101.0]])
    assert mixed.features_validation.shape == (0, 2) and mixed.date_features_validation.shape == (0, 1)
    # The model-facing views hold the feature columns a and b only, never the id or date columns.
    np.testing.assert_array_equal(mixed.features_training, [[0.0, 2.0], [4.0, 6.0], [8.0, 10.0]])
    np.testing.assert_array_equal(mixed.features_testing, [[100.0, 102.0]])
    np.testing.assert_array_equal(mixed.id_features_training, [[1.0], [5.0], [9.0]])
    assert mixed.features_training is not mixed.features_training and mixed.all_features is mixed.all_features
    assert mixed.target_testing is mixed.target_testing


def test_feature_columns_by_name(mixed):
    np.testing.assert_array_equal(mixed.feature("k"), [1.0, 5.0, 9.0, 101.0])
    np.testing.assert_array_equal(mixed.feature_testing("d"), [103.0])
    assert mixed.feature_validation("a").shape == (0,)
    assert not mixed.feature_training("a").flags.writeable
    for name in ("target", "nope"):
        with pytest.raises(ValueError, match="is not in list"):
            mixed.feature(name)


def test_type_predicates(mixed):
    assert mixed.is_categorical_feature("a") and mixed.is_continuous_feature("b")
    assert mixed.is_id_feature("k") and mixed.is_date_feature("d")
    assert not any(check(name) for check in (mixed.is_categorical_feature, mixed.is_continuous_feature)
                   for name in ("k", "d", "target", "nope"))
    assert mixed.is_target_categorical() and not mixed.is_target_continuous() and mixed.target_categorical
    assert mixed.get_restricted_features() == ("target",)


@pytest.mark.parametrize(
    "attribute, value, categorical, continuous",
    [
        ("categorical_features", ["b", "target"], {"b"}, {"a"}),
        ("categorical_features", [], set(), {"a", "b"}),
        ("continuous_features", ["a", "a"], {"b"}, {"a"}),
        ("continuous_features", ["target"], {"a", "b"}, set()),
    ],
)
def test_retyping(mixed, attribute, value, categorical, continuous):
    setattr(mixed, attribute, value)
    assert set(mixed.categorical_features) == categorical and set(mixed.continuous_features) == continuous
    assert mixed.feature_names == ("a", "b") and mixed.id_feature_names == ("k",)


@pytest.mark.parametrize(
    "value, message",
    [
        (["a", "zz"], r"Feature\(s\) \{'zz'\} not in dataset features\."),
        (["a", "k"], r"Feature\(s\) \{'k'\} are id or date features and cannot be re-typed\."),
        (["d"], r"Feature\(s\) \{'d'\} are id or date features"),
    ],
)
def test_retyping_is_all_or_nothing(mixed, value, message):
    with pytest.raises(ValueError, match=message):
        mixed.categorical_features = value
    assert mixed.categorical_features == ("a",) and mixed.continuous_features == ("b",)
    assert mixed.is_id_feature("k") and mixed.is_date_feature("d")


def test_to_dataframe(mixed):
    table = mixed.to_dataframe()
    assert list(table.columns) == ["a", "k", "b", "d", "target"]
    assert table["target"].tolist() == [0, 1, 0, 1] and str(table["a"].dtype) == "Int64"
    assert mixed.to_dataframe() is not table and mixed._histograms is None


def test_to_dataframe_replaces_a_feature_named_like_the_target():
    dataset = SimplePandasDataset(x_train=np.array([[1.0, 2.0]]), y_train=np.array([9]), feature_names=["a", "y"],
                                  categorical_features=["a", "y"], target_name="y")
    table = dataset.to_dataframe()
    assert list(table.columns) == ["a", "y"] and table["y"].tolist() == [9]


def test_bias_table_history_and_checksum_accessors(bias):
    dataset = bias()
    table = dataset.to_dataframe()
    assert list(table.columns) == ["a", "b", "target", "protected"]
    assert table["protected"].tolist() == [1, 0, 1, 0, 1, 1]
    assert dataset.get_dataset_history() is dataset.history and dataset.get_dataset_checksum() is dataset.checksum
    same_name = bias(protected_name="target").to_dataframe()
    assert list(same_name.columns) == ["a", "b", "target"] and same_name["target"].tolist() == [1, 0, 1, 0, 1, 1]
