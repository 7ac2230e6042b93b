"""The Hellinger distance with its permutation p-value: values, edge samples, and the engine's
draws against numpy's own shuffles."""
import numpy as np
import pandas as pd
import pytest

from kavo import _engine
from kavo.drift_measures import (
    _hellinger_test_in_python,
    calculate_hellinger_distance,
    calculate_subset_distance_dist,
    hellinger_distance,
)


@pytest.mark.parametrize("dist1, dist2, distance", [
    (list("aabb"), list("aa"), 0.541196100146197),
    (list("aaab"), list("ab"), 0.18459191128251448),
    (list("aabb"), list("cd"), 1.0),
    (list("aaaa"), list("aa"), 0.0),
    ([1, 1.0, 2, 2], [True, 2], 0.0),  # 1, 1.0 and True are one class
])
def test_distance_of_class_shares(dist1, dist2, distance):
    assert calculate_hellinger_distance(dist1, dist2) == pytest.approx(distance, abs=1e-15)
    np.random.seed(0)
    assert hellinger_distance(dist1, dist2)[0] == pytest.approx(distance, abs=1e-15)


def test_p_value_of_the_worked_example_and_of_equal_samples():
    np.random.seed(13)
    distance, pvalue = hellinger_distance(list("aabb"), list("aa"))
    # {a, a} and {b, b} are each a sixth of the subsets of size two, both exactly as far
    assert distance == 0.541196100146197 and 0.28 < pvalue < 0.39
    sample = pd.Series(list("abcab"))
    assert hellinger_distance(sample, sample) == (0.0, 1.0)
    # every subset of a sample as long as the parent is the parent itself
    assert hellinger_distance(list("aabb"), list("abbb")) == (0.18459191128251448, 0.0)


def test_empty_samples():
    assert hellinger_distance([], []) == (0.0, 1.0)
    with pytest.raises(ZeroDivisionError):
        hellinger_distance(["a"], [])
    with pytest.raises(ZeroDivisionError):
        _hellinger_test_in_python([], ["a"])


def test_subset_distances_take_the_longer_sample_as_parent():
    seen = []

    def statistic(parent, subset):
        seen.append((list(parent), len(subset)))
        return 0.5

    null = calculate_subset_distance_dist(list("ab"), list("abcd"), statistic, num_samples=3)
    assert null.tolist() == [0.5] * 3 and seen == [(list("abcd"), 2)] * 3
    assert calculate_subset_distance_dist(list("ab"), list("abcd"), statistic, num_samples=0).shape == (0,)


def _samples(rng, size):
    pools = [np.array(["a", "b", 'q"uote', "d"], dtype=object), np.arange(5), np.array([0.0, -0.0, 1.5, np.nan])]
    pool = pools[rng.integers(len(pools))]
    return pool[rng.integers(len(pool), size=size)]


@pytest.mark.parametrize("case", range(12))
def test_engine_draws_as_numpy_shuffles(case):
    rng = np.random.default_rng(case)
    parent = _samples(rng, int(rng.integers(1, 300)))
    child = parent[rng.random(len(parent)) < rng.random()] if case % 3 else _samples(rng, int(rng.integers(1, 300)))
    if len(child) == 0:
        child = parent[:1]
    np.random.seed(case)
    engine = hellinger_distance(parent, child)
    engine_state = np.random.get_state()
    np.random.seed(case)
    python = _hellinger_test_in_python(parent, child)
    python_state = np.random.get_state()
    assert engine == python
    assert np.array_equal(engine_state[1], python_state[1]) and engine_state[2] == python_state[2]


def test_long_samples_draw_as_numpy_shuffles():
    # positions above 2**16 take masks of every width up to 17 bits
    rng = np.random.default_rng(3)
    parent = rng.integers(0, 4, 70000)
    child = parent[:25000]
    np.random.seed(5)
    state = np.random.get_state()
    distance, pvalue, key, position = _engine.hellinger_permutation_test(
        np.concatenate([parent, child]).astype(np.int64), len(parent), 4, 5, state[1], state[2])
    np.random.seed(5)
    selected = np.zeros(len(parent), dtype=bool)
    selected[:len(child)] = True
    null = []
    for _ in range(5):
        np.random.shuffle(selected)
        null.append(calculate_hellinger_distance(parent, parent[selected]))
    after = np.random.get_state()
    assert np.array_equal(key, after[1]) and position == after[2]
    assert distance == calculate_hellinger_distance(parent, child)
    assert pvalue == np.mean(np.array(null) >= distance)
