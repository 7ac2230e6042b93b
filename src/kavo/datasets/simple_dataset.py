from kavo.datasets.abstract_dataset import AbstractDataset


class SimpleDataset(AbstractDataset):
    """
    Abstract simple dataset class
    """
