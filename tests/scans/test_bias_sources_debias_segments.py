"""The debias pipeline's view of the segments its bias-source scan defined."""
import pickle

import numpy as np
import pandas as pd
import pytest

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.pipeline import Pipeline, Step
from kavo.pipelines import DataPipeline, DebiasPipeline

PARAMS = BiasParams("group", 1, 0, 1, 0)


class ThreeSegmentsStep(Step):
    """Stands in for a bias-source scan: a band of x, an empty segment and the whole population."""

    def execute(self, log, pipeline, **kwargs):
        store = pipeline.store
        x = store.dataset.features_training[:, 0]
        store.segment_masks = {0: x > 0.5, 1: np.zeros(len(x), dtype=bool), 2: np.ones(len(x), dtype=bool)}
        store.all_segment_labels = [0, 1, 2, 3]  # 3 is listed without a mask
        store.issues_summary = pd.DataFrame({"issue": [], "features": [], "segments": []})
        store.nr_issues_tested = 6


@pytest.fixture(scope="module")
def dataset():
    rng = np.random.default_rng(3)
    table = pd.DataFrame({"x": rng.random(300), "z": rng.normal(size=300), "group": rng.integers(0, 2, 300)})
    table["y"] = (table["x"] + 0.3 * table["group"] + rng.normal(scale=0.2, size=300) > 0.7).astype(int)
    return BiasDatasetBuilder.dataset(table, label="y", bias_params=PARAMS)


@pytest.fixture(scope="module")
def data_pipeline(dataset):
    pipeline = DataPipeline(dataset=dataset, bias_params=PARAMS)
    pipeline.run()
    return pipeline


def debias(data_pipeline):
    return DebiasPipeline(data_pipeline=data_pipeline, identify_pipeline=Pipeline(steps=[ThreeSegmentsStep()]))


@pytest.fixture(scope="module")
def ran(data_pipeline):
    pipeline = debias(data_pipeline)
    pipeline.run()
    return pipeline


def test_before_the_scan_ran_there_are_no_segments(data_pipeline):
    pipeline = debias(data_pipeline)
    with pytest.raises(AttributeError) as missing:
        pipeline.get_identify_segment_all_labels()
    assert missing.value.args == ("there is no mask available for the segment",)
    with pytest.raises(AttributeError) as missing:
        pipeline.get_identify_segment_by_label(0)
    assert missing.value.args == ("all_segment_labels",)


def test_segment_rows_are_the_training_rows_under_the_mask(ran, dataset):
    labels = ran.get_identify_segment_all_labels()
    assert labels == [0, 1, 2, 3] and labels is ran.store.all_segment_labels
    x, y, protected = ran.get_identify_segment_by_label(0)
    band = dataset.features_training[:, 0] > 0.5
    np.testing.assert_array_equal(x, dataset.features_training[band])
    np.testing.assert_array_equal(y, dataset.target_training[band])
    np.testing.assert_array_equal(protected, dataset.protected_training[band])
    empty = ran.get_identify_segment_by_label(1)
    assert empty[0].shape == (0, len(dataset.feature_names)) and len(empty[1]) == len(empty[2]) == 0
    whole = ran.get_identify_segment_by_label(2.0)  # labels compare by value
    for got, want in zip(whole, (dataset.features_training, dataset.target_training, dataset.protected_training)):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("name, message", [(99, "99 not in the segments definedby the identify method"),
                                           ("2", "2 not in the segments definedby the identify method")])
def test_an_unknown_label_is_refused_by_name(ran, name, message):
    with pytest.raises(ValueError) as refused:
        ran.get_identify_segment_by_label(name)
    assert refused.value.args == (message,)


def test_a_listed_label_without_mask_is_the_mappings_key_error(ran):
    with pytest.raises(KeyError):
        ran.get_identify_segment_by_label(3)


def test_segments_left_in_the_data_pipelines_store_are_found(data_pipeline, dataset):
    pipeline = debias(data_pipeline)
    parent = pipeline.store._parent_store
    mask = np.ones(dataset.number_of_training_samples, dtype=bool)
    try:
        parent.all_segment_labels, parent.segment_masks = [7], {7: mask}
        assert pipeline.get_identify_segment_all_labels() == [7]
        assert len(pipeline.get_identify_segment_by_label(7)[1]) == mask.sum()
    finally:
        del parent.all_segment_labels, parent.segment_masks


def test_a_restored_pipeline_keeps_its_labels_but_not_its_rows(ran):
    restored = pickle.loads(pickle.dumps(ran))
    assert restored.get_identify_segment_all_labels() == [0, 1, 2, 3]
    with pytest.raises(AttributeError) as missing:
        restored.get_identify_segment_by_label(0)
    assert missing.value.args == ("There is no mask available for the segment",)
