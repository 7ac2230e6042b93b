import numpy as np
import pytest

from kavo.biasparams import BiasParams
from kavo.datasets.pandas import BiasPandasDataset
from kavo.pipeline import Pipeline
from kavo.store import Store

REGIONS = ("north", "south", "east")
FEATURES = ["region", "occupation", "effort", "age"]


def planted_table(n=6000, seed=7, small=60):
    """Three regions and a small fourth one. In "east" `occupation` copies the group; in "south" the
    target follows `effort` among the privileged (group 1) alone; "north" is clean."""
    rng = np.random.default_rng(seed)
    region = np.array(list(np.repeat(REGIONS, (n - small) // 3)) + ["west"] * small, dtype=object)
    region = region[: len(region)]
    m = len(region)
    group = rng.integers(0, 2, size=m)
    occupation = rng.choice(["clerk", "nurse", "smith"], size=m).astype(object)
    east = region == "east"
    occupation[east] = np.where(rng.random(east.sum()) < 0.95, np.where(group[east] == 1, "smith", "nurse"),
                                occupation[east])
    effort = rng.normal(size=m)
    age = rng.integers(20, 70, size=m).astype(float)
    rate = np.full(m, 0.5)
    driven = (region == "south") & (group == 1)
    rate[driven] = 1 / (1 + np.exp(-4 * effort[driven]))
    target = (rng.random(m) < rate).astype(int)
    west = region == "west"
    group[west] = np.where(np.arange(west.sum()) < 5, 0, 1)  # nearly all privileged
    x = np.empty((m, 4), dtype=object)
    x[:, 0], x[:, 1], x[:, 2], x[:, 3] = region, occupation, effort, age
    return x, target, group


@pytest.fixture
def planted_pipeline():
    """A pipeline whose store holds the planted dataset and one segment per region."""

    def build(segment_bias_metrics=None, **table):
        x, target, group = planted_table(**table)
        dataset = BiasPandasDataset(
            x_train=x, y_train=target, protected_train=group, x_valid=x[:10], y_valid=target[:10],
            protected_valid=group[:10],
            col={"features_col": FEATURES, "cat_col": ["region", "occupation"], "cont_col": ["effort", "age"]})
        store = Store()
        store.dataset = dataset
        store.bias_params = BiasParams("protected", [1], [0], 1, 0)
        labels = list(REGIONS) + ["west"]
        store.segment_masks = {label: x[:, 0] == region for label, region in enumerate(labels)}
        store.segment_business_rules = {label: f'region == "{region}"' for label, region in enumerate(labels)}
        store.segment_bias_metrics = (segment_bias_metrics if segment_bias_metrics is not None
                                      else {0: 0.05, 1: 0.0, 2: 0.1, 3: 0.3})
        return Pipeline(name="stats", steps=[], store=store)

    return build
