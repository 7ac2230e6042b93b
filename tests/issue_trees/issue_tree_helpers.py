"""Shared helpers of the issue-tree tests."""
import math

import numpy as np
import pandas as pd


def python_path(cls):
    """The same tree with one hook overridden, which makes it grow in Python."""

    class PythonPath(cls):
        def calculate_score(self):
            return super().calculate_score()

    PythonPath.__name__ = cls.__name__
    return PythonPath


def _same_number(a, b) -> bool:
    return (math.isnan(a) and math.isnan(b)) or a == b


def _items(items):
    return [("nan" if isinstance(v, float) and math.isnan(v) else v) for v in items]


def tree_shape(node):
    """Everything growth decides about a node and its subtree, NaN equal to NaN."""
    return (
        node.segment_name, int(node.number_of_samples), node.depth, node.split_column, _items(node.split_items),
        "nan" if math.isnan(node.score) else float(node.score), [tree_shape(child) for child in node.children],
    )


def assert_same_tree(engine_tree, python_tree):
    assert tree_shape(engine_tree) == tree_shape(python_tree)
    engine_segments, python_segments = engine_tree.get_all_segments(), python_tree.get_all_segments()
    assert list(engine_segments) == list(python_segments)
    for name, mask in python_segments.items():
        np.testing.assert_array_equal(engine_segments[name], mask)


def random_table(seed: int, rows: int) -> pd.DataFrame:
    """Groups, a binary target and features with ties, missing values, signed zeros and few categories."""
    rng = np.random.default_rng(seed)
    group = rng.choice(["a", "b"], size=rows, p=[0.45, 0.55])
    table = pd.DataFrame({
        "group": group,
        "level": rng.integers(0, 6, size=rows).astype(float),
        "amount": np.round(rng.normal(10, 3, size=rows), 1),
        "colour": rng.choice(["red", "green", "blue"], size=rows),
        "size": rng.integers(1, 4, size=rows),
        "score": rng.normal(size=rows),
        # rounding signed values gives -0.0 beside 0.0, as a number and as a category
        "offset": np.round(rng.normal(0, 0.6, size=rows)) * rng.choice([1.0, -1.0], size=rows),
        "shade": rng.choice([0.0, -0.0, 1.0], size=rows),
    })
    table.loc[rng.random(rows) < 0.05, "level"] = np.nan
    table.loc[rng.random(rows) < 0.05, "colour"] = None
    table["target"] = (rng.random(rows) < np.where(group == "a", 0.3, 0.6) + 0.1 * (table["size"] == 2)).astype(int)
    return table


FEATURES = ["group", "level", "amount", "colour", "size", "score", "offset", "shade"]
CATEGORICAL = ["group", "colour", "size", "shade"]
CONTINUOUS = ["level", "amount", "score", "offset"]
