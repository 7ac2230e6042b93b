import numpy as np
import pandas as pd

from kavo import _engine
from kavo.algorithms.abstract_decision_tree import KavoBaseDecisionTree


def _mean(values):
    return float(np.mean(values)) if len(values) else None


def _better_side(tree, left, right):
    if left is None:
        return right
    if right is None:
        return left
    return right if (right > left if tree.maximize else right < left) else left


class RowMeanScorer:
    """The tree's score through the engine's Python callbacks."""

    def __init__(self, tree):
        self.tree = tree
        self.values = tree.y[:, 0].astype(float)

    def node_score(self, x_rows, y_rows):
        return _mean(self.values[x_rows])

    def split_score(self, left_x, left_y, right_x, right_y, feature, value):
        return _better_side(self.tree, _mean(self.values[left_x]), _mean(self.values[right_x]))


class MeanTree(KavoBaseDecisionTree):
    """Scores a segment by the mean of y's first column; a split by its better side."""

    path = "python"

    def calculate_score(self, anode):
        return _mean(self.get_y_masked_feature(anode).astype(float))

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        left = np.asarray(split_function(self.get_x_masked_feature(anode, split_feature), split_value), dtype=bool)
        values = self.get_y_masked_feature(anode).astype(float)
        return _better_side(self, _mean(values[left]), _mean(values[~left]))

    def get_title(self):
        return "Mean Tree"

    def tree_scorer(self):
        if self.path == "native":
            return _engine.mean_scorer(np.ascontiguousarray(self.y[:, 0], dtype=np.float64), bool(self.maximize))
        if self.path == "callback":
            return RowMeanScorer(self)
        return None


PATHS = ["python", "callback", "native"]


def mean_tree(path, x, y, **kwargs):
    tree = MeanTree(x=x, y=y, **kwargs)
    tree.path = path
    return tree


def random_table(seed, rows=120):
    """Continuous, categorical and integer columns with missing values, signed zeros and many ties."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({
        "age": rng.integers(18, 70, rows).astype(float),
        "income": np.round(rng.normal(50, 15, rows), 1),
        "city": rng.choice(["north", "south", "east", "rock and roll", "o'neil"], rows),
        "children": rng.integers(0, 4, rows),
        # rounding signed values gives -0.0 beside 0.0
        "balance": np.round(rng.normal(0, 0.6, rows)) * rng.choice([1.0, -1.0], rows),
    })
    x.loc[rng.random(rows) < 0.1, "age"] = np.nan
    x.loc[rng.random(rows) < 0.05, "income"] = np.nan
    city = x["city"].astype(object)
    city[rng.random(rows) < 0.1] = None
    x["city"] = city
    y = pd.DataFrame({"correct": (rng.random(rows) < 0.3 + 0.4 * (x["children"] > 1)).astype(float)})
    return x, y
