"""Define Abstract Dataset class"""
from abc import ABCMeta, abstractmethod
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

from kavo.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from kavo.datasets.backend import DataBackend


class AbstractDataset(metaclass=ABCMeta):
    """Abstract dataset class"""

    @property
    @abstractmethod
    def data_backend(self) -> DataBackend:
        pass

    @property
    @abstractmethod
    def overall_checksum(self) -> str:
        pass

    @property
    @abstractmethod
    def checksum(self) -> Dict[str, str]:
        pass

    @property
    @abstractmethod
    def history(self) -> List[Tuple[str, str, dict]]:
        pass

    @property
    @abstractmethod
    def id(self) -> str:
        pass

    @property
    @abstractmethod
    def number_of_features(self) -> int:
        pass

    @property
    @abstractmethod
    def number_of_id_features(self) -> int:
        pass

    @property
    @abstractmethod
    def number_of_date_features(self) -> int:
        pass

    @property
    @abstractmethod
    def number_of_samples(self) -> int:
        pass

    @property
    @abstractmethod
    def number_of_training_samples(self) -> int:
        pass

    @property
    @abstractmethod
    def number_of_validation_samples(self) -> int:
        pass

    @property
    @abstractmethod
    def number_of_testing_samples(self) -> int:
        pass

    @property
    @abstractmethod
    def all_features(self) -> Any:
        pass

    @property
    @abstractmethod
    def features(self) -> Any:
        pass

    @property
    @abstractmethod
    def id_features(self) -> Any:
        pass

    @property
    @abstractmethod
    def date_features(self) -> Any:
        pass

    @property
    @abstractmethod
    def features_training(self) -> Any:
        pass

    @property
    @abstractmethod
    def id_features_training(self) -> Any:
        pass

    @property
    @abstractmethod
    def date_features_training(self) -> Any:
        pass

    @property
    @abstractmethod
    def target_training(self) -> Any:
        pass

    @property
    @abstractmethod
    def features_validation(self) -> Any:
        pass

    @property
    @abstractmethod
    def id_features_validation(self) -> Any:
        pass

    @property
    @abstractmethod
    def date_features_validation(self) -> Any:
        pass

    @property
    @abstractmethod
    def target_validation(self) -> Any:
        pass

    @property
    @abstractmethod
    def features_testing(self) -> Any:
        pass

    @property
    @abstractmethod
    def id_features_testing(self) -> Any:
        pass

    @property
    @abstractmethod
    def date_features_testing(self) -> Any:
        pass

    @property
    @abstractmethod
    def target_testing(self) -> Any:
        pass

    @property
    @abstractmethod
    def target(self) -> Any:
        pass

    @property
    @abstractmethod
    def target_categorical(self) -> bool:
        pass

    @property
    @abstractmethod
    def categorical_features(self) -> Tuple[str, ...]:
        """Return the names of the categorical features stored in the dataset

        Returns:
            Tuple[str, ...]: A list containing the names of all categorical features in the dataset
        """

    @categorical_features.setter
    @abstractmethod
    def categorical_features(self, value: Sequence[str]):
        pass

    @property
    @abstractmethod
    def continuous_features(self) -> Tuple[str, ...]:
        """Returns the names of the continuous features stored in the dataset

        Returns:
            Tuple[str, ...]: A list containing the names of all continuous features in the dataset
        """

    @continuous_features.setter
    @abstractmethod
    def continuous_features(self, value: Sequence[str]):
        pass

    @property
    @abstractmethod
    def target_name(self) -> str:
        """Return the name of the target

        Returns:
            str: The name of the target
        """

    @property
    @abstractmethod
    def all_feature_names(self) -> Tuple[str, ...]:
        """Return the names of the features stored in the dataset

        Returns:
            Tuple[str, ...]: A list containing the names of all features in the dataset
        """

    @property
    @abstractmethod
    def feature_names(self) -> Tuple[str, ...]:
        """Return the names of the features stored in the dataset excluding the id and date features

        Returns:
            Tuple[str, ...]: A list containing the names of all features in the dataset excluding the id and date features
        """

    @property
    @abstractmethod
    def id_feature_names(self) -> Tuple[str, ...]:
        """Return the names of the features that store ids

        Returns:
            Tuple[str, ...]: A list containing the names of the id features
        """

    @property
    @abstractmethod
    def date_feature_names(self) -> Tuple[str, ...]:
        """Return the names of the features that store dates

        Returns:
            Tuple[str, ...]: A list containing the names of the date features
        """

    @abstractmethod
    def feature(self, name: str) -> Any:
        """ Returns all data in the dataset for the specified feature.

        Args:
            name (str): The name of the feature.

        Returns:
            Any: The data for the specified feature
        """

    @abstractmethod
    def feature_training(self, name: str) -> Any:
        """ Returns training data for the specified feature.

        Args:
            name (str): The name of the feature.

        Returns:
            Any: The training data for the specified feature
        """

    @abstractmethod
    def feature_validation(self, name: str) -> Any:
        """ Returns validation data for the specified feature.

        Args:
            name (str): The name of the feature.

        Returns:
            Any: The validation data for the specified feature
        """

    @abstractmethod
    def feature_testing(self, name: str) -> Any:
        """ Returns testing data for the specified feature.

        Args:
            name (str): The name of the feature.

        Returns:
            Any: The testing data for the specified feature
        """

    @abstractmethod
    def is_target_categorical(self) -> bool:
        pass

    @abstractmethod
    def is_categorical_feature(self, afeature: str) -> bool:
        pass

    @abstractmethod
    def is_continuous_feature(self, afeature: str) -> bool:
        pass

    @abstractmethod
    def is_target_continuous(self) -> bool:
        pass

    @abstractmethod
    def is_id_feature(self, afeature: str) -> bool:
        pass

    @abstractmethod
    def is_date_feature(self, afeature: str) -> bool:
        pass

    @abstractmethod
    def get_restricted_features(self) -> Tuple[str, ...]:
        pass

    @abstractmethod
    def get_feature_profile(
        self,
        afeature: str,
        feature_vals: List[Any],
        atype: FeatureType,
    ) -> FeatureDataProfile:
        pass

    @abstractmethod
    def generate_data_profile(self) -> DataProfile:
        pass

    @abstractmethod
    def histogram(self, feature_name: str, bins: int = 15):
        pass

    @abstractmethod
    def get_feature_categories(self, name: str) -> Tuple[str, ...]:
        pass

    @abstractmethod
    def feature_min(self, name: str) -> Any:
        pass

    @abstractmethod
    def feature_max(self, name: str) -> Any:
        pass

    @abstractmethod
    def feature_combined_std(self, other_dataset: "AbstractDataset", name: str) -> float:
        pass

    @abstractmethod
    def compare_feature(self, other_dataset: "AbstractDataset", afeature: str) -> bool:
        pass

    @abstractmethod
    def check_column_ordering_violations(
        self,
        gt_feature: str,
        lt_feature: str,
        ids: Optional[Tuple[str, ...]] = None,
    ) -> Iterator:
        pass

    @abstractmethod
    def check_duplicate_row_violations(
        self,
        duplicate_features_subset: Optional[Tuple[str, ...]] = None,
        ids: Optional[Tuple[str, ...]] = None,
    ) -> Iterator:
        pass

    @abstractmethod
    def check_missing_ids(self, id_feature: str, primary_ids: Optional[List[str]] = None) -> Iterator:
        pass
