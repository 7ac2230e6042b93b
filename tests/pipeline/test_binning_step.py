import numpy as np
import pytest

from kavo.pipelines import BinningStep
from segment_data import bias_dataset, run_steps

DEFAULT_LEVELS = [0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]


def edges_below(values, edges):
    """The bin number by its definition: the count of edges strictly below each value."""
    return (np.asarray(values, dtype=float)[:, None] > np.asarray(edges)[None, :]).sum(axis=1)


def test_default_levels_are_fresh_per_step():
    first, second = BinningStep(), BinningStep([])
    assert first.binning_quantiles == DEFAULT_LEVELS == second.binning_quantiles
    assert first.binning_quantiles is not second.binning_quantiles
    levels = [0.5]
    assert BinningStep(levels).binning_quantiles is levels


def test_deciles_of_the_training_column_bin_every_split_and_categories_are_copied():
    train = (np.column_stack([np.arange(1, 11), np.arange(10) % 3]), np.arange(10) % 2, np.arange(10) % 2)
    valid = (np.array([[0.5, 2], [1.5, 0], [11, 1]]), np.array([1, 0, 1]), np.array([0, 0, 1]))
    dataset = bias_dataset(train, valid, names=["amount", "kind"], categorical=["kind"],
                           target_name="paid", target_categorical=True, protected_name="group", name="loans")
    pipeline = run_steps(BinningStep(), dataset=dataset)

    edges = pipeline.store.feature_thresholds
    assert list(edges) == ["amount"]
    np.testing.assert_allclose(edges["amount"], [1, 1.9, 2.8, 3.7, 4.6, 5.5, 6.4, 7.3, 8.2, 9.1])
    binned = pipeline.store.binned_dataset
    np.testing.assert_array_equal(binned.features_training[:, 0], [0, 2, 3, 4, 5, 6, 7, 8, 9, 10])
    np.testing.assert_array_equal(binned.features_validation, [[0, 2], [1, 0], [10, 1]])
    np.testing.assert_array_equal(binned.features_training[:, 1], np.arange(10) % 3)
    assert binned.features_training.dtype == np.float64

    assert (binned.target_name, binned.target_categorical, binned.protected_name) == ("paid", True, "group")
    assert binned.col == {"features_col": ["amount", "kind"], "cat_col": ["kind"], "cont_col": ["amount"]}
    assert binned.name is None
    np.testing.assert_array_equal(binned.target_validation, valid[1])
    np.testing.assert_array_equal(binned.protected_validation, valid[2])
    assert binned.number_of_testing_samples == 0
    assert binned.history[:-1] == dataset.history and binned.history[-1][0] == binned.id


@pytest.mark.parametrize("levels", [None, [0.25, 0.5, 0.75], [0.9, 0.5, 0.1]], ids=["deciles", "quartiles", "falling"])
def test_bin_numbers_count_the_edges_below_each_value(levels):
    rng = np.random.default_rng(7)
    train = (rng.normal(size=(500, 3)).round(1), rng.integers(0, 2, 500), rng.integers(0, 2, 500))
    valid = (rng.normal(scale=2, size=(200, 3)), rng.integers(0, 2, 200), rng.integers(0, 2, 200))
    pipeline = run_steps(BinningStep(levels), dataset=bias_dataset(train, valid))
    for i, name in enumerate(["f0", "f1", "f2"]):
        edges = pipeline.store.feature_thresholds[name]
        np.testing.assert_array_equal(edges, np.quantile(train[0][:, i], levels or DEFAULT_LEVELS))
        if levels is not None and levels[0] > levels[-1]:
            # falling edges: the count of edges at or above the value
            expected = (valid[0][:, i][:, None] <= edges[None, :]).sum(axis=1)
        else:
            expected = edges_below(valid[0][:, i], edges)
        np.testing.assert_array_equal(pipeline.store.binned_dataset.features_validation[:, i], expected)


def test_constant_column_and_edges_from_validation_rows_when_training_is_empty():
    constant = run_steps(BinningStep(), dataset=bias_dataset(
        (np.full((6, 1), 3.0), np.zeros(6, int), np.arange(6) % 2),
        (np.array([[2.0], [3.0], [4.0]]), np.zeros(3, int), np.arange(3) % 2)))
    np.testing.assert_array_equal(constant.store.feature_thresholds["f0"], np.full(10, 3.0))
    np.testing.assert_array_equal(constant.store.binned_dataset.features_training[:, 0], np.zeros(6))
    np.testing.assert_array_equal(constant.store.binned_dataset.features_validation[:, 0], [0, 0, 10])

    no_training = run_steps(BinningStep([0.5]), dataset=bias_dataset(
        (np.empty((0, 1)), np.empty(0, int), np.empty(0, int)),
        (np.array([[1.0], [2.0], [9.0]]), np.zeros(3, int), np.arange(3) % 2)))
    np.testing.assert_array_equal(no_training.store.feature_thresholds["f0"], [2.0])
    assert no_training.store.binned_dataset.features_training.shape == (0, 1)
    np.testing.assert_array_equal(no_training.store.binned_dataset.features_validation[:, 0], [0, 0, 1])


def test_only_categorical_columns_give_float_copies_and_no_edges():
    train = (np.array([[1, 5], [2, 5], [1, 6]]), np.array([0, 1, 0]), np.array([1, 0, 1]))
    pipeline = run_steps(BinningStep(), dataset=bias_dataset(train, categorical=["f0", "f1"]))
    assert pipeline.store.feature_thresholds == {}
    np.testing.assert_array_equal(pipeline.store.binned_dataset.features_training, train[0])


def test_id_columns_are_left_out_and_the_binned_columns_keep_their_names():
    # The id column stands first: the binned columns must still sit under their own names.
    x = np.column_stack([np.arange(100, 110), np.arange(10) % 2, np.arange(10.0)])
    dataset = bias_dataset((x, np.arange(10) % 2, np.arange(10) % 2), names=["row_id", "kind", "amount"],
                           categorical=["kind"], id_features=["row_id"])
    binned = run_steps(BinningStep([0.5]), dataset=dataset).store.binned_dataset
    assert binned.feature_names == ("kind", "amount") and binned.id_feature_names == ()
    assert binned.number_of_features == 2
    np.testing.assert_array_equal(binned.feature("kind"), np.arange(10) % 2)
    np.testing.assert_array_equal(binned.feature("amount"), edges_below(np.arange(10.0), [4.5]))


def test_a_failing_run_leaves_the_earlier_entries():
    dataset = bias_dataset((np.arange(6.0).reshape(3, 2), np.array([0, 1, 0]), np.array([1, 0, 1])))
    pipeline = run_steps(BinningStep(), dataset=dataset)
    earlier = pipeline.store.binned_dataset
    pipeline.steps = [BinningStep([0.5, 2.0])]  # a level outside [0, 1]
    with pytest.raises(ValueError):
        pipeline.run()
    assert pipeline.store.binned_dataset is earlier
