import numpy as np
import pandas as pd


def table(rows=40, seed=0, text_column="city", text_values=("north", "south")):
    """A small table of two numbers, a text column and a 0/1 "label"."""
    rng = np.random.RandomState(seed)
    return pd.DataFrame({
        "age": rng.uniform(18, 90, rows),
        text_column: rng.choice(list(text_values), rows).astype(object),
        "income": rng.normal(50, 10, rows),
        "label": rng.randint(0, 2, rows),
    })
