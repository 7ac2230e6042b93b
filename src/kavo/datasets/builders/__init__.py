from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder

__all__ = ["SimpleDatasetBuilder", "BiasDatasetBuilder"]
