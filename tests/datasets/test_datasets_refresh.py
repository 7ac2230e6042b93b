import numpy as np
import pytest

from kavo.datasets.pandas import BiasPandasDataset
from kavo.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin


def small_bias_dataset():
    x = np.arange(12.0).reshape(6, 2)
    return BiasPandasDataset(x_train=x[:4], y_train=np.array([0, 1, 0, 1]), protected_train=np.array([0, 1, 0, 1]),
                             x_valid=x[4:], y_valid=np.array([1, 0]), protected_valid=np.array([1, 1]),
                             x_test=x[:0], y_test=np.array([], int), protected_test=np.array([], int),
                             col={"features_col": ["a", "b"], "cat_col": ["a"], "cont_col": ["b"]})


def test_replaced_protected_values_renew_categories_histogram_checksums_and_history():
    dataset = small_bias_dataset()
    dataset.get_feature_categories("a")
    assert dataset.get_feature_categories("protected") == (0, 1)
    old_histogram, old_overall = dataset.histogram("protected"), dataset.overall_checksum
    cached = BasePandasDatasetMixin.get_feature_categories.cache_len()

    dataset._replace_protected(np.full(4, 5), np.full(2, 5), np.array([], int))
    assert dataset.get_feature_categories("protected") == (5,)
    assert dataset.histogram("protected") != old_histogram
    assert dataset.overall_checksum != old_overall and len(dataset.history) == 2
    assert BasePandasDatasetMixin.get_feature_categories.cache_len() == cached - 1  # the feature entry went too
    assert not dataset._protected_train.flags.writeable


def test_protected_values_of_the_wrong_length_are_refused_and_change_nothing():
    dataset = small_bias_dataset()
    before = dataset.overall_checksum
    with pytest.raises(ValueError, match="Expecting 2 protected values in validation data but you provided 3"):
        dataset._replace_protected(np.full(4, 5), np.full(3, 5), np.array([], int))
    np.testing.assert_array_equal(dataset.protected, [0, 1, 0, 1, 1, 1])
    assert dataset.overall_checksum == before and len(dataset.history) == 1
