from kavo.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from kavo.datasets.pandas.bias_pandas_dataset import BiasPandasDataset

__all__ = ["SimplePandasDataset", "BiasPandasDataset"]
