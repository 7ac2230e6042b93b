import subprocess
import sys
from dataclasses import FrozenInstanceError

import numpy as np
import pytest

import kavo.datasets
import kavo.dataprofile
from kavo.dataprofile import DataProfile, DatasetType, FeatureDataProfile, FeatureType
from kavo.datasets import AbstractDataset, BiasDataset, DataBackend, SimpleDataset
from kavo.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from kavo.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin


def test_kinds_and_backend(simple, bias):
    simple_dataset, bias_dataset = simple(), bias()
    assert isinstance(simple_dataset, SimpleDataset) and not isinstance(simple_dataset, BiasDataset)
    assert isinstance(bias_dataset, BiasDataset) and isinstance(bias_dataset, AbstractDataset)
    assert isinstance(bias_dataset, BasePandasDatasetMixin) and not issubclass(BasePandasDatasetMixin, AbstractDataset)
    assert simple_dataset.data_backend is DataBackend.PANDAS and DataBackend.SPARK.value == 1


@pytest.mark.parametrize("kind", [AbstractDataset, SimpleDataset, BiasDataset])
def test_abstract_kinds_cannot_be_instantiated(kind):
    with pytest.raises(TypeError):
        kind()


def test_bias_kind_needs_all_protected_properties():
    members = {name: (lambda self: None) for name in BiasDataset.__abstractmethods__}
    del members["protected_testing"]
    with pytest.raises(TypeError):
        type("Partial", (BiasDataset,), members)()


def test_package_namespaces():
    assert kavo.datasets.__all__ == [
        "AbstractDataset", "SimpleDataset", "BiasDataset", "SimpleDatasetBuilder", "BiasDatasetBuilder",
        "calculate_conditional_probs", "DataBackend",
    ]
    assert [name for name in kavo.datasets.__all__ if not hasattr(kavo.datasets, name)] == []
    assert kavo.datasets.pandas.__all__ == ["SimplePandasDataset", "BiasPandasDataset"]
    assert kavo.dataprofile.__all__ == ["FeatureDataProfile", "FeatureType", "DataProfile", "DatasetType"]
    assert len(AbstractDataset.__abstractmethods__) == 59
    result = subprocess.run([sys.executable, "-c", "import kavo.datasets.pandas"], capture_output=True)
    assert result.returncode == 0, result.stderr


def test_feature_profile_record():
    profile = FeatureDataProfile("age")
    assert (profile.type, profile.distinct_values, profile.missing_values) == (FeatureType.Continuous, 0, 0)
    assert np.isnan(profile.minimum) and profile.missing_values_percentage == 0.0
    assert len({FeatureDataProfile(" age ", minimum=1.0), FeatureDataProfile(" age ", minimum=1.0)}) == 1
    with pytest.raises(FrozenInstanceError):
        profile.minimum = 3.0
    assert FeatureType(4) is FeatureType.Date and FeatureType.Categorical != 1


@pytest.mark.parametrize("name", ["", " ", "\t\n"])
def test_blank_feature_names_are_refused(name):
    with pytest.raises(ValueError, match="The feature data profile must have a non-empty feature name"):
        FeatureDataProfile(name)


def test_data_profile_refuses_a_repeated_column():
    first, second = DataProfile("d"), DataProfile("d")
    assert first.type is DatasetType.Base and first.hash == ""
    first.add_feature_profile(FeatureDataProfile("age"))
    first.add_feature_profile(FeatureDataProfile("Age"))
    with pytest.raises(ValueError) as error:
        first.add_feature_profile(FeatureDataProfile("age", FeatureType.ID))
    assert str(error.value) == 'A profile for "age" already exists.'
    assert [p.feature for p in first.feature_profiles] == ["age", "Age"] and second.feature_profiles == []
    with pytest.raises(TypeError):
        {first: 1}


@pytest.mark.parametrize("build", ["simple", "bias"])
def test_the_storage_hands_out_the_columns_as_kept(build, copying_on_write):
    import pandas as pd

    from kavo.biasparams import BiasParams
    from kavo.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
    from kavo.datasets.columns import TextColumn
    from kavo.datasets.storage import storage_of

    rng = np.random.default_rng(8)
    table = pd.DataFrame({"f": rng.normal(size=120), "t": rng.choice(["x", "y", None], size=120).astype(object),
                          "grp": rng.integers(0, 2, size=120), "target": rng.integers(0, 2, size=120)})
    if build == "simple":
        dataset = SimpleDatasetBuilder.dataset(table, label="target")
    else:
        dataset = BiasDatasetBuilder.dataset(table, label="target", bias_params=BiasParams("grp", 1, 0, 1, 0))
    storage = storage_of(dataset)
    order = storage.order
    assert order is not None  # the caller's arrays, kept unpermuted
    kept, boxed = storage.stored_feature("f")
    np.testing.assert_array_equal(kept[order], dataset.feature("f").astype(float))
    assert boxed and storage.typed_feature("f", slice(3, 9))[0].tolist() == dataset.feature("f")[3:9].tolist()
    held = storage.held_text("t")
    assert isinstance(held, TextColumn) and held[:].tolist() == dataset.feature("t").tolist()
    assert storage.held_text("f") is None and storage.held_text("nope") is None
    encoded = storage.encoded("t")
    present = encoded.codes >= 0
    assert encoded.codes.dtype == np.int64 and (~present).sum() == pd.isnull(held[:]).sum()
    assert encoded.categories[encoded.codes[present]].tolist() == held[:][present].tolist()
    assert storage_of(object()) is None and storage_of(table) is None
