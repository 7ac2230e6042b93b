import logging

import numpy as np
import pytest
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from kavo.pipelines import NearestNeighborsStep
from kavo.store import Store
from segment_data import bias_dataset, run_steps


def random_dataset(rows=400, seed=4):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 4)) * [1.0, 10.0, 0.1, 3.0] + [0.0, 5.0, -2.0, 100.0]
    return bias_dataset((x, rng.integers(0, 2, rows), rng.integers(0, 2, rows)))


@pytest.mark.parametrize("scale_data, k", [(True, 10), (False, 10), (True, 3)])
def test_neighbours_and_distances_match_a_ball_tree_search(scale_data, k):
    dataset = random_dataset()
    store = run_steps(NearestNeighborsStep(k, scale_data=scale_data), dataset=dataset).store
    result = store.nearest_neighbors
    assert list(result) == ["indxs", "distances"] and result["indxs"].shape == result["distances"].shape == (400, k)
    data = dataset.features_training
    if scale_data:
        data = StandardScaler().fit_transform(data)
    distances, indices = NearestNeighbors(n_neighbors=k, algorithm="ball_tree").fit(data).kneighbors(data)
    np.testing.assert_array_equal(result["indxs"], indices)
    np.testing.assert_allclose(result["distances"], distances, rtol=1e-12, atol=1e-12)
    assert (np.diff(result["distances"], axis=1) >= 0).all() and (result["distances"][:, 0] == 0).all()
    assert store.thresholds == [("NearestNeighborsStep", "scale_data", scale_data)]


def test_scaled_search_ignores_the_units_of_a_column():
    dataset = random_dataset()
    x = dataset.features_training * [1.0, 1.0, 1000.0, 1.0] + [0.0, -40.0, 0.0, 0.0]
    rescaled = bias_dataset((x, dataset.target_training, dataset.protected_training))
    first = run_steps(NearestNeighborsStep(), dataset=dataset).store.nearest_neighbors
    second = run_steps(NearestNeighborsStep(), dataset=rescaled).store.nearest_neighbors
    np.testing.assert_array_equal(first["indxs"], second["indxs"])
    np.testing.assert_allclose(first["distances"], second["distances"], rtol=1e-9)


def test_equal_rows_find_each_other_the_lower_row_first():
    x = np.array([[0.0, 1.0], [5.0, 5.0], [0.0, 1.0], [9.0, 2.0]])
    result = run_steps(NearestNeighborsStep(2, scale_data=False), dataset=bias_dataset(
        (x, np.zeros(4, int), np.zeros(4, int)))).store.nearest_neighbors
    np.testing.assert_array_equal(result["indxs"][[0, 2]], [[0, 2], [0, 2]])
    np.testing.assert_array_equal(result["distances"][[0, 2]], np.zeros((2, 2)))


def test_two_runs_record_twice_into_a_parent_list_and_replace_the_result():
    parent = Store()
    parent.thresholds = []
    pipeline = run_steps(NearestNeighborsStep(3), store=Store(parent_store=parent), dataset=random_dataset())
    pipeline.store.dataset = random_dataset(seed=5)
    pipeline.run()
    assert parent.thresholds == [("NearestNeighborsStep", "scale_data", True)] * 2
    assert "thresholds" not in pipeline.store._db and "nearest_neighbors" not in parent._db
    expected = run_steps(NearestNeighborsStep(3), dataset=random_dataset(seed=5)).store.nearest_neighbors
    np.testing.assert_array_equal(pipeline.store.nearest_neighbors["indxs"], expected["indxs"])


@pytest.mark.parametrize(
    "entries, error, logged",
    [
        ({"dataset": random_dataset(rows=5)}, ValueError, []),
        ({}, AttributeError, []),
        ({"dataset": None}, ValueError,
         ["No dataset available at pipeline.store.dataset                for NearestNeighborsStep"]),
    ],
    ids=["fewer-rows-than-neighbours", "no-dataset", "dataset-none"],
)
def test_failures_leave_only_the_threshold_record(caplog, entries, error, logged):
    store = Store()
    with caplog.at_level(logging.ERROR), pytest.raises(error):
        run_steps(NearestNeighborsStep(), store=store, **entries)
    assert [r.message for r in caplog.records if r.name.startswith("kavo.pipeline")] == logged
    assert store.thresholds == [("NearestNeighborsStep", "scale_data", True)]
    assert not hasattr(store, "nearest_neighbors")


@pytest.mark.parametrize("k, error, message", [(0, ValueError, "at least 1, got 0"), (-1, ValueError, "got -1"),
                                                (2.5, TypeError, "whole number of neighbours, got 2.5"),
                                                ("3", TypeError, "got '3'")])
def test_a_number_of_neighbours_that_is_no_positive_whole_number_is_refused_by_name(k, error, message):
    store = Store()
    with pytest.raises(error, match="^n_neighbors must be .*" + message) as refused:
        run_steps(NearestNeighborsStep(k), store=store, dataset=random_dataset(rows=20))
    assert len(str(refused.value)) < 80 and not hasattr(store, "nearest_neighbors")


def test_a_numpy_whole_number_of_neighbours_is_taken():
    result = run_steps(NearestNeighborsStep(np.int64(2)), dataset=random_dataset(rows=20)).store.nearest_neighbors
    assert result["indxs"].shape == (20, 2)
