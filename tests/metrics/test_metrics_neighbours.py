import numpy as np
import pandas as pd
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


def _feature_rows(case, rows, dims):
    values = rng.normal(size=(rows, dims))
    if case == "constant column":
        values[:, 0] = 0.1
    elif case == "duplicate rows":
        values[rows // 2:] = values[: rows - rows // 2]
    elif case == "tiny spread on a large offset":
        values = 1e6 + values * 1e-9
    elif case == "unit spread a billion from zero":
        values = 1e9 + values
    elif case == "grid":
        values = rng.integers(0, 3, size=(rows, dims)).astype(np.float64)
    return values


CASES = ["plain", "constant column", "duplicate rows", "tiny spread on a large offset", "unit spread a billion from zero",
         "grid"]


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("rows, dims", [(1, 1), (10, 2), (257, 3), (20000, 4), (300, 9)])
def test_standardised_rows_are_the_scalers_to_the_bit(case, rows, dims):
    from sklearn.preprocessing import StandardScaler

    from kavo.metrics import _numeric_matrix, engine_scales_as_the_scaler

    if not engine_scales_as_the_scaler():
        pytest.skip("this numpy sums long columns in another order than the engine: the trees call the metric")
    # the matrix the metric hands the scaler, in its memory order
    values = _numeric_matrix(_feature_rows(case, rows, dims))
    want = StandardScaler().fit_transform(values)
    got = _engine.standardised(np.ascontiguousarray(values))
    np.testing.assert_array_equal(got.view(np.int64), want.view(np.int64))  # signed zeros too


def test_the_scaler_probe_holds_a_column_only_the_correction_term_scales_right():
    from sklearn.preprocessing import StandardScaler

    from kavo.metrics import _numeric_matrix, _scaler_probe_rows, engine_scales_as_the_scaler

    probe = _numeric_matrix(pd.DataFrame(_scaler_probe_rows()))
    scales = StandardScaler().fit(probe).scale_
    # each column's deviation without the two-pass correction term, summed as numpy sums a contiguous column
    uncorrected = []
    for column in probe.T:
        column = np.ascontiguousarray(column)
        uncorrected.append(np.sqrt(np.mean((column - column.mean()) ** 2)))
    assert uncorrected[-1] != scales[-1], "the probe must tell a scaling without the correction term from the scaler's"
    # numpy 2 sums in the engine's pairwise order: there the engine's scaling is the scaler's, and the trees
    # score individual fairness natively
    if int(np.__version__.split(".")[0]) >= 2:
        assert engine_scales_as_the_scaler()


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("rows, dims", [(9, 2), (10, 1), (40, 3), (333, 2), (2000, 8)])
@pytest.mark.parametrize("outcomes", ["0/1", "scores"])
def test_engine_individual_fairness_is_the_metrics(case, rows, dims, outcomes):
    from kavo import metrics

    data = _feature_rows(case, rows, dims)
    pred = rng.integers(0, 2, rows) if outcomes == "0/1" else rng.random(rows)
    want = metrics.individual_fairness(data=data, pred=pred)["individual_fairness"]
    got = _engine.individual_fairness(np.ascontiguousarray(data), pred.astype(np.float64))
    assert got == want or (np.isnan(want) and np.isnan(got))


def test_individual_fairness_rounds_half_way_values_as_numpy_does():
    from kavo import metrics

    # 13 far-apart clusters of identical rows (12 of five, one of four): only the first cluster, with one
    # positive row, has gaps (0.8 and four of 0.2), so the value is 1 - 1.6 / 64 = 0.975, which numpy
    # rounds up and Python's round of the float down
    centres = np.arange(13, dtype=np.float64)[:, None] * np.array([[10.0, -7.0]])
    data = np.repeat(centres, [5] * 12 + [4], axis=0)
    pred = np.zeros(64)
    pred[0] = 1.0
    assert metrics.individual_fairness(data=data, pred=pred)["individual_fairness"] == 0.98
    assert _engine.individual_fairness(np.ascontiguousarray(data), pred) == 0.98
