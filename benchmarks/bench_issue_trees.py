"""Issue trees (proxy, correlation, skew): engine growth against the Python path on the same table.

The Python path is the same algorithm with every score computed in Python over pandas and numpy
(it is what a subclass that overrides a hook runs), so both grow identical trees.

Run by hand: python benchmarks/bench_issue_trees.py [rows ...]   (default 100000 1000000)
"""
import sys
import time

import numpy as np
import pandas as pd

from kavo.decisiontree import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree

N_FEATURES = 20
N_CATEGORICAL = 5


def make_table(rows, seed=0):
    """A protected group, 15 continuous and 5 categorical features, and a target skewed in one region."""
    rng = np.random.default_rng(seed)
    group = rng.integers(0, 2, size=rows)
    columns = {"group": group}
    for i in range(N_FEATURES - N_CATEGORICAL):
        columns[f"x{i}"] = np.round(rng.normal(size=rows) + 0.3 * group * (i == 0), 2)
    for i in range(N_CATEGORICAL):
        columns[f"c{i}"] = rng.choice([f"v{k}" for k in range(4 + i)], size=rows)
    x = pd.DataFrame(columns)
    rate = 0.4 + 0.2 * (x["x1"] > 0) + 0.3 * ((x["c0"] == "v1") & (group == 1))
    y = pd.Series((rng.random(rows) < rate).astype(int))
    return x, y


def python_path(cls):
    class PythonPath(cls):
        def calculate_score(self):
            return super().calculate_score()

    return PythonPath


def count_nodes(tree):
    return 1 + sum(count_nodes(child) for child in tree.children)


def timed(build):
    start = time.perf_counter()
    tree = build()
    return tree, (time.perf_counter() - start) * 1000


def main(sizes):
    for rows in sizes:
        x, y = make_table(rows)
        categorical = ["group"] + [f"c{i}" for i in range(N_CATEGORICAL)]
        config = dict(categorical=categorical, continuous=[c for c in x.columns if c not in categorical],
                      protected="group", privileged=1, unprivileged=0, positive_class=1, negative_class=0,
                      min_samples=rows // 50, max_depth=3)
        cases = [
            ("proxy", ProxyIssueDecisionTree, x["group"], dict(score_feature="x0", threshold=0.3)),
            ("correlation", CorrelationIssueDecisionTree, y, dict(score_feature="x1", threshold=0.3)),
            ("skew", SkewIssueDecisionTree, y, dict(threshold=0.25)),
        ]
        for name, cls, target, keywords in cases:
            engine_tree, engine_ms = timed(lambda: cls(x=x, y=target, **config, **keywords))
            python_tree, python_ms = timed(lambda: python_path(cls)(x=x, y=target, **config, **keywords))
            same = list(engine_tree.get_all_segments()) == list(python_tree.get_all_segments())
            print(f"{name} tree: engine {engine_ms:.1f} ms, baseline {python_ms:.1f} ms, "
                  f"ratio {python_ms / engine_ms:.1f}x")
            print(f"  {rows} rows x {N_FEATURES} features, {count_nodes(engine_tree)} nodes, "
                  f"same tree: {same}")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [100_000, 1_000_000])
