import numpy as np
import pandas as pd
import pytest

from kavo.utils import settle_feature_kinds


@pytest.fixture
def table():
    # Column 7 holds few distinct values among many rows, so the guess types it categorical.
    rows = 5000
    return pd.DataFrame({"b": np.arange(rows, dtype=float), 7: np.arange(rows) % 2, "a": np.linspace(0, 1, rows)})


@pytest.mark.parametrize(
    "continuous, categorical, want",
    [
        (["a"], ["b"], (["a"], ["b"])),
        (["a"], [], (["a"], ["b", 7])),
        ([], [7], (["b", "a"], [7])),
        ([], [], (["b", "a"], [7])),
        ([""], [None], (["b", "a"], [7])),
        (["a", "b"], [""], (["a", "b"], [7])),
    ],
    ids=["both-given", "continuous-given", "categorical-given", "guessed", "falsy-entries-guessed",
         "complement-in-column-order"],
)
def test_missing_kinds_are_completed_in_column_order_with_the_tables_own_labels(table, continuous, categorical, want):
    assert settle_feature_kinds(table, continuous, categorical) == want
