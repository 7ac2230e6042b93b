import numpy as np
import pytest
from sklearn.neighbors import NearestNeighbors

from kavo import _engine

rng = np.random.default_rng(17)


def tie_broken_reference(points, k):
    """Brute force: rows ordered by squared distance, then by position."""
    squared = ((points[:, None, :] - points[None, :, :]) ** 2).sum(axis=2)
    positions = np.broadcast_to(np.arange(len(points)), squared.shape)
    return np.stack([np.lexsort((p, d))[:k] for d, p in zip(squared, positions)])


@pytest.mark.parametrize("rows, dims, k", [(10, 1, 10), (33, 2, 5), (500, 3, 10), (2000, 8, 10), (700, 40, 3), (9, 12, 9), (3000, 50, 10)])
def test_neighbours_match_a_brute_force_search_without_ties(rows, dims, k):
    points = rng.normal(size=(rows, dims)) * rng.uniform(0.1, 10, size=dims)
    want = NearestNeighbors(n_neighbors=k, algorithm="brute").fit(points).kneighbors(points, return_distance=False)
    np.testing.assert_array_equal(_engine.nearest_neighbours(points, k), want)


@pytest.mark.parametrize("rows, dims, levels", [(300, 2, 4), (1500, 3, 3), (200, 5, 2), (100, 1, 1), (900, 8, 2), (600, 12, 2)])
def test_equal_distances_go_to_the_lower_position(rows, dims, levels):
    # Integer grid points: distances are exact and many rows are duplicates of each other.
    points = rng.integers(0, levels, size=(rows, dims)).astype(np.float64)
    np.testing.assert_array_equal(_engine.nearest_neighbours(points, 10), tie_broken_reference(points, 10))


@pytest.mark.parametrize("cols", [6, 20])
def test_neighbours_of_a_strided_view_and_bad_input(cols):
    points = rng.normal(size=(80, cols))
    view = points[:, ::2]
    np.testing.assert_array_equal(_engine.nearest_neighbours(view, 4),
                                  _engine.nearest_neighbours(np.ascontiguousarray(view), 4))
    assert _engine.nearest_neighbours(points[:0], 0).shape == (0, 0)
    points[3, 1] = np.nan
    with pytest.raises(ValueError, match="finite"):
        _engine.nearest_neighbours(points, 4)
    with pytest.raises(ValueError, match="more neighbours"):
        _engine.nearest_neighbours(points[:3], 4)
