import numpy as np
import pandas as pd
import pytest

from kavo.datasets.pandas import BiasPandasDataset, SimplePandasDataset


@pytest.fixture
def copying_on_write():
    """pandas' copy-on-write, under which a dataset built at once keeps the caller's arrays and its split order;
    pandas 3 always copies on write (and warns when told to)."""
    if int(pd.__version__.split(".")[0]) >= 3:
        yield
        return
    with pd.option_context("mode.copy_on_write", True):
        yield


@pytest.fixture
def simple():
    """Builds a SimplePandasDataset; every argument can be overridden."""

    def build(**overrides):
        arguments = dict(
            x_train=np.array([[1.0, 10.0, 100.0], [2.0, 20.0, 200.0], [3.0, 30.0, 300.0]]),
            y_train=np.array([0, 1, 0]),
            x_valid=np.array([[4.0, 40.0, 400.0], [5.0, 50.0, 500.0]]),
            y_valid=np.array([1, 1]),
            feature_names=["a", "b", "k"],
            categorical_features=["a"],
            continuous_features=["b"],
            id_features=["k"],
        )
        arguments.update(overrides)
        return SimplePandasDataset(**arguments)

    return build


@pytest.fixture
def bias():
    """Builds a BiasPandasDataset; every argument can be overridden."""

    def build(**overrides):
        arguments = dict(
            x_train=np.array([[1.0, 10.0], [2.0, 20.0], [3.0, 30.0]]),
            y_train=np.array([0, 1, 0]),
            protected_train=np.array([1, 0, 1]),
            x_valid=np.array([[4.0, 40.0]]),
            y_valid=np.array([1]),
            protected_valid=np.array([0]),
            x_test=np.array([[5.0, 50.0], [6.0, 60.0]]),
            y_test=np.array([0, 1]),
            protected_test=np.array([1, 1]),
            col={"features_col": ["a", "b"], "cat_col": ["a"], "cont_col": ["b"]},
        )
        arguments.update(overrides)
        return BiasPandasDataset(**arguments)

    return build
