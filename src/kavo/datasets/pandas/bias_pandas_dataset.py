from typing import Any, Dict, List, Tuple

import numpy as np

from kavo.biasparams import UNNAMED_PROTECTED
from kavo.column_labels import plain_label
from kavo.dataprofile import DataProfile, FeatureType
from kavo.datasets import AbstractDataset, BiasDataset
from kavo.datasets import statistics
from kavo.datasets.checksum import checksums
from kavo.datasets.encoding import encode_values
from kavo.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin, best_dtypes
from kavo.numpy_columns import as_objects_kept

_SPLITS = ("training", "validation", "test")


class BiasPandasDataset(BasePandasDatasetMixin, BiasDataset):
    def __init__(
        self,
        x_train: np.ndarray = None,
        y_train: np.ndarray = None,
        protected_train: np.ndarray = None,
        x_valid: np.ndarray = None,
        y_valid: np.ndarray = None,
        protected_valid: np.ndarray = None,
        x_test: np.ndarray = None,
        y_test: np.ndarray = None,
        protected_test: np.ndarray = None,
        col: Dict[str, List] = None,
        distances_train: np.ndarray = None,
        indices_train: np.ndarray = None,
        distances_valid: np.ndarray = None,
        indices_valid: np.ndarray = None,
        history: List = None,
        target_name: str = None,
        target_categorical: bool = True,
        protected_name: str = None,
        id_features: List[str] = None,
        date_features: List[str] = None,
        name: str = None,
    ):
        if col is None:
            raise ValueError("col must not be None")
        if history is None:
            history = []
        if x_train is None:
            raise ValueError("x_train must not be None")
        if y_train is None:
            raise ValueError("y_train must not be None")
        feature_names, categorical_features, continuous_features = col["features_col"], col["cat_col"], col["cont_col"]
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
            id_features=id_features,
            date_features=date_features,
            target_name=target_name,
            target_categorical=target_categorical,
            name=name,
        )
        self._protected_train = protected_train
        self._protected_valid = protected_valid
        self._protected_test = protected_test
        self._protected_name = UNNAMED_PROTECTED if protected_name is None else plain_label(protected_name)
        self.col = col
        for protected_split in (self._protected_train, self._protected_valid, self._protected_test):
            if protected_split is not None:
                protected_split.flags.writeable = False
        for split, protected_split, rows in zip(
            _SPLITS, (self._protected_train, self._protected_valid, self._protected_test), self._split_rows()
        ):
            if protected_split is not None and len(protected_split) != rows:
                raise ValueError(
                    "Expecting {} protected values in {} data but you provided {}.".format(
                        rows, split, len(protected_split)
                    )
                )
        self.distances_train = distances_train
        self.indices_train = indices_train
        self.distances_valid = distances_valid
        self.indices_valid = indices_valid
        self._checksum, self._overall_checksum = checksums(self._checksum_arrays())
        self._history = list(history)
        self._history.append((self.id, self.name, self._checksum))

    def _checksum_arrays(self):
        x_train, x_valid, x_test = self._checksummed_splits()
        return [
            ("x_train", x_train),
            ("y_train", self._y_train),
            ("protected_train", self._protected_train),
            ("x_valid", x_valid),
            ("y_valid", self._y_valid),
            ("protected_valid", self._protected_valid),
            ("x_test", x_test),
            ("y_test", self._y_test),
            ("protected_test", self._protected_test),
        ]

    def _replace_protected(self, training, validation, testing) -> None:
        """Swaps in new protected values of the three splits (made read-only) and refreshes the dataset.

        All three are checked before any is swapped, so a refused call leaves the dataset as it was.
        """
        new_values = (training, validation, testing)
        for split, values, rows in zip(_SPLITS, new_values, self._split_rows()):
            if len(values) != rows:
                raise ValueError(
                    "Expecting {} protected values in {} data but you provided {}.".format(rows, split, len(values))
                )
        for values in new_values:
            values.flags.writeable = False
        self._protected_train, self._protected_valid, self._protected_test = new_values
        self._refresh()

    def _split_rows(self):
        return self.number_of_training_samples, self.number_of_validation_samples, self.number_of_testing_samples

    @property
    def protected_name(self) -> str:
        return self._protected_name

    @property
    def protected_training(self) -> Any:
        return self._protected_train.copy()

    @property
    def protected_validation(self) -> Any:
        return self._protected_valid.copy()

    @property
    def protected_testing(self) -> Any:
        return self._protected_test.copy()

    @property
    def protected(self) -> Any:
        return np.concatenate((self._protected_train, self._protected_valid, self._protected_test))

    def get_dataset_history(self):
        return self.history

    def get_dataset_checksum(self):
        return self._checksum

    def to_dataframe(self):
        table = super().to_dataframe()
        table[self.protected_name] = as_objects_kept(np.concatenate(
            (self.protected_training, self.protected_validation, self.protected_testing)
        ))
        return best_dtypes(table)

    def _table_column(self, name):
        return self.protected if name == self.protected_name else super()._table_column(name)

    def generate_data_profile(self) -> DataProfile:
        dataprofile = super().generate_data_profile()
        aprotected_feature = self.protected_name
        protected_vals = self.protected
        dataprofile.add_feature_profile(
            self.get_feature_profile(aprotected_feature, protected_vals, atype=FeatureType.Categorical)
        )
        return dataprofile

    def get_feature_categories(self, name: str) -> Tuple[str, ...]:
        if name == self.protected_name:
            # protected values can be replaced, so they are encoded afresh, not cached (features are, by the base)
            protected = self.protected
            return statistics.sorted_categories(protected, encode_values(protected), name)
        return super().get_feature_categories(name)

    def feature_min(self, name: str) -> Any:
        if name == self.protected_name:
            return statistics.column_min(self.protected)
        return super().feature_min(name)

    def feature_max(self, name: str) -> Any:
        if name == self.protected_name:
            return statistics.column_max(self.protected)
        return super().feature_max(name)

    def compare_feature(self, other_dataset: AbstractDataset, afeature: str):
        if afeature != self.protected_name:
            return super().compare_feature(other_dataset, afeature)
        return self.number_of_samples == other_dataset.number_of_samples and statistics.columns_equal(
            self.protected, other_dataset.protected
        )

    def _ordering_columns(self):
        columns = super()._ordering_columns()
        columns[self.protected_name] = lambda: (self.protected, False)
        return columns
