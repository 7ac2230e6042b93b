from abc import abstractmethod
from typing import Any

from kavo.datasets.simple_dataset import SimpleDataset


class BiasDataset(SimpleDataset):
    """
    Abstract bias dataset class
    """

    @property
    @abstractmethod
    def protected_name(self) -> Any:
        """Name of the protected attribute."""

    @property
    @abstractmethod
    def protected_training(self) -> Any:
        """Protected values of the training rows."""

    @property
    @abstractmethod
    def protected_validation(self) -> Any:
        """Protected values of the validation rows."""

    @property
    @abstractmethod
    def protected_testing(self) -> Any:
        """Protected values of the testing rows."""

    @property
    @abstractmethod
    def protected(self) -> Any:
        """Protected values of all rows."""
