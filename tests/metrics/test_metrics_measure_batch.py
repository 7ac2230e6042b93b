import numpy as np
import pytest

from kavo import _engine, measures
from kavo.measure_batch import MeasureBatch

MEASURES = [measures.pearsons, measures.pointbiserial, measures.cramersv, measures.rankbiserial,
            measures.epsilonSquare]


def columns(rng, n):
    codes = rng.choice(["a", "b", "c", None], size=n).astype(object)
    return {
        "float": rng.normal(size=n).round(1),
        "with_nan": np.where(rng.random(n) < 0.2, np.nan, rng.integers(0, 3, size=n).astype(float)),
        "constant": np.full(n, 2.0),
        "all_missing": np.full(n, np.nan),
        "text": codes,
        "one_category": np.full(n, "z", dtype=object),
        "binary": rng.integers(0, 2, size=n),
    }


# (first, second) pairs each measure is called with in the steps: a categorical side and the other side
PAIRS = {
    measures.pearsons: [("float", "with_nan"), ("binary", "float"), ("constant", "float"), ("all_missing", "float")],
    measures.pointbiserial: [("binary", "float"), ("binary", "constant")],
    measures.cramersv: [("text", "binary"), ("text", "text"), ("one_category", "binary"), ("with_nan", "binary")],
    measures.rankbiserial: [("text", "float"), ("binary", "with_nan"), ("one_category", "float"),
                            ("text", "all_missing")],
    measures.epsilonSquare: [("text", "float"), ("binary", "with_nan"), ("one_category", "float")],
}


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_batch_values_equal_the_measures_on_every_row_set(seed):
    rng = np.random.default_rng(seed)
    n = 400
    data = columns(rng, n)
    row_sets = [np.arange(0), np.arange(1), np.arange(2), np.sort(rng.choice(n, 37, replace=False)), np.arange(n)]
    batch = MeasureBatch(row_sets)
    pairs = []
    for measure, names in PAIRS.items():
        for first, second in names:
            pair = batch.add_pair(data[first], data[second], lambda a, b, m=measure: m(a, b).value,
                                  measures.engine_measure_kind(measure))
            pairs.append((measure, first, second, pair))
            for r in range(len(row_sets)):
                batch.request(pair, r)
    batch.run()
    for measure, first, second, pair in pairs:
        for r, rows in enumerate(row_sets):
            want = measure(data[first][rows], data[second][rows]).value
            got = batch.value(pair, r)
            assert got == want or (np.isnan(got) and np.isnan(want)), (measure.__name__, first, second, len(rows))


def test_values_the_engine_cannot_read_go_to_the_measure():
    calls = []

    def measure(a, b):
        calls.append(len(a))
        return measures.pearsons(a, b).value

    batch = MeasureBatch([np.array([0, 1, 2])])
    pair = batch.add_pair(np.array(["x", "y", "x"], dtype=object), np.array([1.0, 2.0, 3.0]), measure, kind=0)
    batch.request(pair, 0)
    batch.run()
    with pytest.raises(ValueError, match="could not convert"):
        batch.value(pair, 0)
    assert calls == [3]


@pytest.mark.parametrize("measures_table, rows, task, message", [
    ([[0, 0, 1]], [np.array([0, 5])], (0, 0), "beyond a measure column"),
    ([[0, 0, 1]], [np.array([0, -1])], (0, 0), "negative row"),
    ([[0, 0, 1]], [np.array([0])], (1, 0), "task index out of range"),
    ([[0, 0, 2]], [np.array([0])], (0, 0), "column out of range"),
    ([[7, 0, 1]], [np.array([0])], (0, 0), "unknown measure kind"),
    ([[1, 2, 2]], [np.array([0])], (0, 0), "category code out of range"),
])
def test_engine_rejects_indices_outside_its_inputs(measures_table, rows, task, message):
    columns_ = [(np.arange(3.0),), (np.arange(3.0),), (np.array([0, 5, 1]), 2)]
    if measures_table[0][1] == 0 and measures_table[0][2] == 2:
        columns_ = columns_[:2]
    with pytest.raises(ValueError, match=message):
        _engine.measure_batch(columns=columns_, measures=np.array(measures_table, dtype=np.int64), row_sets=rows,
                              task_measures=np.array([task[0]]), task_rows=np.array([task[1]]))
