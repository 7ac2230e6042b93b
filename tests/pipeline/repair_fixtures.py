"""Small bias datasets and a stand-in pipeline for the repair tests."""
import logging

import numpy as np

from kavo.biasparams import BiasParams
from kavo.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from kavo.store import Store

PARAMS = BiasParams("sex", "m", "f", 1, 0)
COL = {"features_col": ["a", "b"], "cat_col": [], "cont_col": ["a", "b"]}
LOG = logging.getLogger("repair-tests")


def bias_dataset(protected_train, y_train, protected_valid=("m", "f"), y_valid=(1, 0), history=None, name=None):
    """A dataset whose feature rows number the rows (column a) of each split."""
    def split(protected, y):
        protected, y = np.array(protected, dtype=object), np.array(y)
        rows = np.arange(len(y), dtype=float)
        return np.column_stack([rows, rows * 10]).reshape(len(y), 2), y, protected

    x_train, y_train, p_train = split(protected_train, y_train)
    x_valid, y_valid, p_valid = split(protected_valid, y_valid)
    return BiasPandasDataset(x_train=x_train, y_train=y_train, protected_train=p_train, x_valid=x_valid,
                             y_valid=y_valid, protected_valid=p_valid, x_test=x_valid, y_test=y_valid,
                             protected_test=p_valid, col=COL, history=history, name=name)


class HostPipeline:
    """What the repair steps use of a pipeline: a store, tags, a seed, a model and a name."""

    def __init__(self, store=None, model=None, random_seed=4, name="host", metrics=None):
        self.store = store if store is not None else Store()
        self.model = model
        self.random_seed = random_seed
        self.name = name
        self.metrics = metrics or []

    def add_tag(self, tag):
        self.store.set_default("tags", [])
        self.store.tags.append(tag)

    def get_model(self):
        return self.model
