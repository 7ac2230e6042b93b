"""Times the exact neighbour search of individual_fairness against scikit-learn's brute force.

Run by hand: ``python benchmarks/bench_neighbours.py``. Both sides standardise the same random rows and find the 10
nearest rows of every row; the neighbour sets are checked equal (random data has no exact ties).
"""
import time

import numpy as np
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from kavo import metrics

SHAPES = [(10_000, 9), (55_000, 9), (100_000, 9), (100_000, 20), (10_000, 50), (10_000, 100), (100_000, 100)]


def brute_force(x):
    scaled = StandardScaler().fit_transform(x)
    return NearestNeighbors(n_neighbors=10, algorithm="brute", n_jobs=-1).fit(scaled).kneighbors(
        scaled, return_distance=False)


def timed(function, x):
    start = time.perf_counter()
    result = function(x)
    return result, (time.perf_counter() - start) * 1000


def main():
    rng = np.random.default_rng(5)
    for rows, dims in SHAPES:
        x = rng.normal(size=(rows, dims))
        got, engine = timed(metrics._neighbour_positions, x)
        want, baseline = timed(brute_force, x)
        assert np.array_equal(got, want)
        print(f"neighbours {rows} x {dims}: engine {engine:.1f} ms, baseline {baseline:.1f} ms,"
              f" ratio {baseline / engine:.2f}x  (baseline: StandardScaler + NearestNeighbors(brute, n_jobs=-1))")
        print(f"  data: {rows} rows x {dims} features, 10 neighbours")


if __name__ == "__main__":
    main()
