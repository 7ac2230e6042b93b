import numpy as np
import pandas as pd

from kavo.eda_decisiontree import KavoEDADecisionTree


class PythonSearchTree(KavoEDADecisionTree):
    """Overrides the split search hook, so it grows through the Python hooks."""

    def find_best_split(self):
        return super().find_best_split()


def nodes_of(tree):
    """Every node of the tree in pre-order."""
    out, work = [], [tree]
    while work:
        node = work.pop()
        out.append(node)
        work.extend(reversed(node.children))
    return out


def random_table(seed, rows):
    """Columns as real data holds them: signed zeros, integer-valued floats, NaN and None, ties,
    text with quotes."""
    rng = np.random.default_rng(seed)
    text = np.array(["a", 'say "hi"', "it's", "b c", None], dtype=object)
    return pd.DataFrame({
        "kind": text[rng.integers(0, len(text), rows)],
        "code": rng.choice([0.0, -0.0, 1.0, 2.0, np.nan], rows),
        "age": np.where(rng.random(rows) < 0.1, np.nan, rng.integers(18, 30, rows).astype(float)),
        "level": rng.choice([-0.0, 0.0, 0.5, 3.0], rows),
    })
