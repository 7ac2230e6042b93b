import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def planted():
    """Rows whose outcome depends on one segment: sex f and age above 60."""
    rng = np.random.default_rng(7)
    rows = 1200
    x = pd.DataFrame({"age": rng.integers(18, 80, rows).astype(float), "sex": rng.choice(["m", "f"], rows),
                      "region": rng.choice(["n", "s", "e", "w"], rows)})
    segment = ((x["sex"] == "f") & (x["age"] > 60)).to_numpy()
    y = np.where(rng.random(rows) < np.where(segment, 0.95, 0.2), "yes", "no")
    return x, y, segment
