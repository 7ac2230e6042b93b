import numpy as np
import pytest

from kavo.datasets.pandas import SimplePandasDataset


@pytest.fixture
def make_dataset():
    """A SimplePandasDataset from named columns (all rows in the training split).

    ``columns`` maps feature names to values, ``target`` holds the target values; the kinds are
    given by name. Numeric columns give a float matrix, any other column an object matrix.
    """

    def build(columns, target, cat=(), cont=(), ids=(), dates=(), target_name=None, target_categorical=True):
        names = list(columns)
        arrays = [np.asarray(values) for values in columns.values()]
        numeric = all(array.dtype.kind in "fiub" for array in arrays)
        x = np.empty((len(target), len(names)), dtype=np.float64 if numeric else object)
        for position, array in enumerate(arrays):
            x[:, position] = array
        return SimplePandasDataset(
            x_train=x, y_train=np.asarray(target), feature_names=names, categorical_features=list(cat),
            continuous_features=list(cont), id_features=list(ids), date_features=list(dates),
            target_name=target_name, target_categorical=target_categorical,
        )

    return build
