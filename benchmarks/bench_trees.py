"""Root-cause trees: split search and growth to depth 5 in the engine with a native
scorer, against the same tree grown through its Python hooks (vectorised numpy per
candidate), on the same data.

Run by hand: python benchmarks/bench_trees.py [rows ...]   (default 100000 1000000)
"""
import resource
import sys
import time

import numpy as np
import pandas as pd

from kavo import _engine
from kavo.algorithms.abstract_decision_tree import KavoBaseDecisionTree

FEATURES = 20


class MeanTree(KavoBaseDecisionTree):
    """A segment scores the share of its rows whose y is 1; a split scores its better side."""

    native = True

    def calculate_score(self, anode):
        values = self.get_y_masked_feature(anode)
        return float(values.mean()) if len(values) else None

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        left = split_function(self.get_x_masked_feature(anode, split_feature), split_value)
        values = self.get_y_masked_feature(anode)
        left_rows = np.count_nonzero(left)
        left_score = float(values[left].sum() / left_rows) if left_rows else None
        right_rows = len(values) - left_rows
        right_score = float(values[~left].sum() / right_rows) if right_rows else None
        if left_score is None or right_score is None:
            return right_score if left_score is None else left_score
        return right_score if right_score > left_score else left_score

    def tree_scorer(self):
        return _engine.mean_scorer(self.y[:, 0], True) if self.native else None


def make_tree(rows, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame(rng.normal(size=(rows, FEATURES)), columns=["f{}".format(i) for i in range(FEATURES)])
    y = pd.DataFrame({"y": (rng.random(rows) < 0.3 + 0.2 * (x["f3"] > 0.5)).astype(float)})
    return MeanTree(x=x, y=y, continuous=list(x.columns), categorical=[], threshold=2.0, max_depth=5)


def timed(call):
    start = time.perf_counter()
    result = call()
    return (time.perf_counter() - start) * 1000.0, result


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def shape(tree):
    return [(node.segment_name, node.score, node.child_indices) for node in tree.nodes]


def bench(rows):
    tree = make_tree(rows)
    data_mb = tree.x.nbytes / 2 ** 20
    before = peak_rss_mb()
    tree.native = True
    grow_engine, _ = timed(tree.build_decision_tree)
    grown_rss = peak_rss_mb() - before
    engine_tree = shape(tree)
    split_engine, split = timed(lambda: tree.find_best_split(tree.nodes[0]))
    tree.native = False
    split_python, python_split = timed(lambda: tree.find_best_split(tree.nodes[0]))
    grow_python, _ = timed(tree.build_decision_tree)
    assert split == python_split and shape(tree) == engine_tree, "engine and Python trees differ"
    cells = rows * FEATURES
    for case, engine_ms, baseline_ms in (("split search", split_engine, split_python),
                                         ("growth to depth 5", grow_engine, grow_python)):
        print("{} {}x{}: engine {:.1f} ms, baseline {:.1f} ms, ratio {:.1f}x".format(
            case, rows, FEATURES, engine_ms, baseline_ms, baseline_ms / engine_ms))
        print("  {} rows x {} features ({} nodes), engine {:.1f} M rows x features per second".format(
            rows, FEATURES, len(engine_tree), cells / engine_ms / 1000.0))
    print("  memory: data {:.0f} MB; peak growth beyond it {:.0f} MB = {:.1f} bytes per row per feature "
          "(node masks and row positions included)".format(data_mb, grown_rss, grown_rss * 2 ** 20 / cells))


if __name__ == "__main__":
    print("threads: {}".format(_engine.thread_count()))
    for rows in [int(arg) for arg in sys.argv[1:]] or [100000, 1000000]:
        bench(rows)
