from typing import List, Sequence

import numpy as np

from kavo.datasets import SimpleDataset
from kavo.datasets.checksum import checksums
from kavo.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin


class SimplePandasDataset(BasePandasDatasetMixin, SimpleDataset):
    """
    Implementation of the Simple dataset class using pandas and numpy
    """

    def __init__(
        self,
        x_train: np.ndarray = None,
        y_train: np.ndarray = None,
        x_valid: np.ndarray = None,
        y_valid: np.ndarray = None,
        x_test: np.ndarray = None,
        y_test: np.ndarray = None,
        feature_names: Sequence[str] = None,
        categorical_features: Sequence[str] = None,
        continuous_features: Sequence[str] = None,
        date_features: Sequence[str] = None,
        id_features: Sequence[str] = None,
        history: List = None,
        target_name: str = None,
        name: str = None,
        target_categorical: bool = True,
    ):
        super().__init__(
            x_train=x_train,
            y_train=y_train,
            x_valid=x_valid,
            y_valid=y_valid,
            x_test=x_test,
            y_test=y_test,
            feature_names=feature_names,
            categorical_features=categorical_features,
            continuous_features=continuous_features,
            date_features=date_features,
            id_features=id_features,
            history=history,
            target_name=target_name,
            name=name,
            target_categorical=target_categorical,
        )
        digests, self._overall_checksum = checksums(self._checksum_arrays())
        self._checksum.update(digests)

    def _checksum_arrays(self):
        x_train, x_valid, x_test = self._checksummed_splits()
        return [
            ("x_train", x_train),
            ("y_train", self._y_train),
            ("x_valid", x_valid),
            ("y_valid", self._y_valid),
            ("x_test", x_test),
            ("y_test", self._y_test),
        ]
