from kavo.datasets.bias_dataset import BiasDataset
from kavo.datasets.simple_dataset import SimpleDataset
from kavo.datasets.abstract_dataset import AbstractDataset
from kavo.datasets.builders import SimpleDatasetBuilder, BiasDatasetBuilder
from kavo.datasets.utils import calculate_conditional_probs
from kavo.datasets.backend import DataBackend

__all__ = [
    "AbstractDataset",
    "SimpleDataset",
    "BiasDataset",
    "SimpleDatasetBuilder",
    "BiasDatasetBuilder",
    "calculate_conditional_probs",
    "DataBackend",
]
