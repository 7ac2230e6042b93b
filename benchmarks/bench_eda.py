"""Exploratory tree: growth with the engine's split search against the same tree grown through
the Python hooks (the KS test per side) and through hooks written in plain numpy (target
level counts per side by bincount); and hellinger_distance with its 1,000 permutations against the
Python path and a numpy loop drawing the same shuffles. Every baseline must give the engine's
result.

Run by hand: python benchmarks/bench_eda.py [rows ...]   (default 10000 100000 1000000)
Above PYTHON_PATH_ROWS rows the Python path is not run (its time grows as rows x candidates).
"""
import sys
import time
from functools import cached_property

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp

from kavo import _engine
from kavo.eda_decisiontree import KavoEDADecisionTree
from kavo.drift_measures import _hellinger_test_in_python, hellinger_distance

PYTHON_PATH_ROWS = 10000
PERMUTATION_ROWS = 100000


class PythonPathTree(KavoEDADecisionTree):
    def find_best_split(self):
        return super().find_best_split()


class NumpyTree(KavoEDADecisionTree):
    """The same split scores from the target's ranks: one bincount per side."""

    @cached_property
    def node_ranks(self):
        return self.config["ranks"][self.mask]

    def _side_statistic(self, side):
        cdf = self.config["cdf"]
        side_ranks = self.node_ranks[side]
        side_cdf = np.cumsum(np.bincount(side_ranks, minlength=len(cdf))) / len(side_ranks)
        return np.max(np.abs(cdf - side_cdf))


def table(rows, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"age": rng.integers(18, 90, rows).astype(float), "income": rng.lognormal(10, 1, rows),
                      "sex": rng.choice(["f", "m"], rows), "region": rng.choice(list("nsew"), rows)})
    shifted = (x["sex"] == "f").to_numpy() & (x["age"].to_numpy() > 60)
    y = np.round(rng.normal(np.where(shifted, 0.8, 0.0), 1.0), 2)
    return x, y


def timed(call):
    start = time.perf_counter()
    result = call()
    return (time.perf_counter() - start) * 1000.0, result


def shape(tree):
    out, work = [], [tree]
    while work:
        node = work.pop()
        out.append((node.segment_name, node.score, node.significance))
        work.extend(reversed(node.children))
    return out


def line(case, engine_ms, baseline, baseline_ms, size):
    print("{} ({}): engine {:.1f} ms, baseline {:.1f} ms, ratio {:.1f}x".format(
        case, baseline, engine_ms, baseline_ms, baseline_ms / engine_ms))
    print("  " + size)


def bench_growth(rows):
    x, y = table(rows)
    options = dict(categorical=["sex", "region"], continuous=["age", "income"], distance_metric=ks_2samp,
                   min_samples=max(rows // 50, 2), max_depth=4)
    engine_ms, engine = timed(lambda: KavoEDADecisionTree(x=x, y=y, **options))
    size = "{} rows x 4 features, {} nodes".format(rows, len(shape(engine)))
    distinct, ranks = np.unique(y, return_inverse=True)
    cdf = np.cumsum(np.bincount(ranks, minlength=len(distinct))) / rows
    numpy_ms, numpy_tree = timed(lambda: NumpyTree(x=x, y=y, ranks=ranks, cdf=cdf, **options))
    assert shape(numpy_tree) == shape(engine), "numpy and engine trees differ"
    line("tree growth {}".format(rows), engine_ms, "numpy hooks", numpy_ms, size)
    if rows <= PYTHON_PATH_ROWS:
        python_ms, python = timed(lambda: PythonPathTree(x=x, y=y, **options))
        assert shape(python) == shape(engine), "Python and engine trees differ"
        line("tree growth {}".format(rows), engine_ms, "Python path", python_ms, size)


def bench_permutations(rows):
    rng = np.random.default_rng(1)
    population = rng.choice(["a", "b", "c"], rows, p=[0.5, 0.3, 0.2])
    segment = population[rng.random(rows) < 0.3]
    np.random.seed(13)
    engine_ms, engine = timed(lambda: hellinger_distance(population, segment))

    def numpy_loop():
        codes, classes = pd.factorize(np.concatenate([population, segment]))
        parent, child = codes[:rows], codes[rows:]
        p = np.bincount(parent, minlength=len(classes)) / rows
        distance = np.sqrt(np.sum((np.sqrt(p) - np.sqrt(np.bincount(child, minlength=len(classes)) / len(child)))
                                  ** 2)) / np.sqrt(2)
        selected = np.zeros(rows, dtype=bool)
        selected[:len(child)] = True
        null = np.empty(1000)
        for i in range(1000):
            np.random.shuffle(selected)
            q = np.bincount(parent[selected], minlength=len(classes)) / len(child)
            null[i] = np.sqrt(np.sum((np.sqrt(p) - np.sqrt(q)) ** 2)) / np.sqrt(2)
        return distance, np.sum(null >= distance) / 1000

    np.random.seed(13)
    numpy_ms, numpy_result = timed(numpy_loop)
    assert numpy_result == engine, "numpy and engine p-values differ"
    size = "{} rows against a segment of {}, 3 classes, 1000 permutations".format(rows, len(segment))
    line("hellinger_distance", engine_ms, "numpy loop", numpy_ms, size)
    np.random.seed(13)
    python_ms, python = timed(lambda: _hellinger_test_in_python(population, segment))
    assert python == engine, "Python and engine p-values differ"
    line("hellinger_distance", engine_ms, "Python path", python_ms, size)


if __name__ == "__main__":
    print("threads: {}".format(_engine.thread_count()))
    for size in [int(arg) for arg in sys.argv[1:]] or [10000, 100000, 1000000]:
        bench_growth(size)
    bench_permutations(PERMUTATION_ROWS)
