import logging

import numpy as np
import pytest

from kavo.pipelines.steps import (
    ResampleBiasedSegmentsStep,
    ResampleCustomSegmentsStep,
    ResampleUnbiasedSegmentsStep,
    make_repaired_dataset,
    resample_group,
)
from kavo.store import Store

from repair_fixtures import COL, LOG, PARAMS, HostPipeline, bias_dataset


def segment(counts):
    """Rows of the four cells in cell order (unprivileged positive, privileged positive, unprivileged negative,
    privileged negative), interleaved so that positions and cells differ."""
    cells = [("f", 1), ("m", 1), ("f", 0), ("m", 0)]
    rows = [cell for cell, count in zip(cells, counts) for _ in range(count)]
    order = np.random.default_rng(0).permutation(len(rows))
    protected = np.array([rows[i][0] for i in order], dtype=object)
    label = np.array([rows[i][1] for i in order], dtype=int)
    data = np.arange(len(rows) * 2, dtype=float).reshape(len(rows), 2)
    return data, label, protected


def resample(counts, ratio, seed=4):
    data, label, protected = segment(counts)
    return (data, label, protected), resample_group(data, label, protected, 1, 0, "m", "f", ratio, seed)


@pytest.mark.parametrize(
    "counts, ratio, sizes",
    [
        ((3, 10, 4, 4), 1, (10, 10, 4, 4)),
        ((3, 10, 4, 4), 0, (3, 3, 4, 4)),
        ((3, 10, 0, 0), 0.5, (6, 6, 0, 0)),  # 6.5 truncated
        ((3, 3, 0, 0), 0.3, (2, 2, 0, 0)),  # 3 * 0.7 + 3 * 0.3 is just below 3
        ((1, 6, 0, 0), 0.6, (3, 3, 0, 0)),
        ((3, 10, 0, 0), 2, (17, 17, 0, 0)),
        ((3, 10, 0, 0), -1, (3, 10, 0, 0)),  # a target below 1 draws nothing
        ((3, 0, 5, 0), 1, (3, 0, 5, 0)),  # one group only
        ((0, 0, 0, 0), 1, (0, 0, 0, 0)),
    ],
)
def test_resample_group_sizes_each_outcome_pair(counts, ratio, sizes):
    (data, label, protected), (x, y, p, pieces) = resample(counts, ratio)
    assert tuple(len(piece) for piece in pieces) == sizes
    rows = np.concatenate(pieces).astype(int)
    np.testing.assert_array_equal(x, data[rows])
    np.testing.assert_array_equal(y, label[rows])
    np.testing.assert_array_equal(p, protected[rows])
    assert x.shape == (sum(sizes), 2)
    # every piece holds rows of its own cell only
    for piece, (group, outcome) in zip(pieces, [("f", 1), ("m", 1), ("f", 0), ("m", 0)]):
        assert all(protected[piece] == group) and all(label[piece] == outcome)


def test_undrawn_cells_come_back_whole_in_position_order():
    (_, label, protected), (_, _, _, pieces) = resample((3, 0, 5, 0), 1)
    np.testing.assert_array_equal(pieces[0], np.nonzero((protected == "f") & (label == 1))[0])
    np.testing.assert_array_equal(pieces[2], np.nonzero((protected == "f") & (label == 0))[0])


def test_resample_group_is_reproducible_and_skips_rows_of_no_cell():
    data, label, protected = segment((3, 10, 4, 4))
    protected[0], label[1] = "x", 7  # a group in neither list, an outcome of neither label
    first = resample_group(data, label, protected, 1, 0, "m", "f", 1, 11)
    second = resample_group(data, label, protected, 1, 0, "m", "f", 1, 11)
    for a, b in zip(first[:3], second[:3]):
        np.testing.assert_array_equal(a, b)
    drawn = np.concatenate(first[3])
    assert 0 not in drawn and 1 not in drawn
    other = resample_group(data, label, protected, 1, 0, "m", "f", 1, 12)
    assert not np.array_equal(np.concatenate(other[3]), drawn)


def test_resample_group_rejects_a_ratio_that_is_not_a_number():
    data, label, protected = segment((3, 10, 4, 4))
    with pytest.raises(ValueError):
        resample_group(data, label, protected, 1, 0, "m", "f", float("nan"), 4)


def test_make_repaired_dataset_continues_the_parents_history():
    parent = bias_dataset(["m", "f"], [1, 0], history=[("earlier", "A", {})], name="parent")
    before = list(parent.history)
    x, y, p = parent.features_training, parent.target_training, parent.protected_training
    xv, yv, pv = parent.features_validation, parent.target_validation, parent.protected_validation
    repaired = make_repaired_dataset(parent, x, y, p, xv, yv, pv, xv[:1], pv[:1], yv[:1], COL, "repaired")
    assert parent.history == before
    assert repaired.history[:-1] == before and repaired.history[-1][1] == "repaired"
    # the testing arguments stand features, protected values, outcomes
    assert list(repaired.protected_testing) == ["m"] and list(repaired.target_testing) == [1]
    assert repaired.target_name == "target" and repaired.protected_name == "protected"


# ---- the three steps ------------------------------------------------------------------------------------------

TRAIN_PROTECTED = ["f", "m", "m", "m", "f", "m", "f", "m"]
TRAIN_Y = [1, 1, 1, 0, 0, 1, 0, 0]


def host(labels=(0, 1, 2), biased=(1,), **fields):
    store = Store()
    store.dataset = bias_dataset(TRAIN_PROTECTED, TRAIN_Y)
    store.bias_params = PARAMS
    store.all_segment_labels = list(labels)
    store.biased_segment_labels = list(biased)
    store.segment_masks = {0: np.arange(8) < 4, 1: np.arange(8) >= 4, 2: np.arange(8) % 2 == 0}
    for name, value in fields.items():
        setattr(store, name, value)
    return HostPipeline(store)


@pytest.mark.parametrize(
    "step, labels, tag",
    [
        (ResampleBiasedSegmentsStep(), [1], "Repair - Resample biased groups"),
        (ResampleUnbiasedSegmentsStep(), [0, 2], "Repair - Resample unbiased groups"),
        (ResampleBiasedSegmentsStep(feature_list=[2, 0]), [2, 0], "Repair - Resample biased groups"),
        (ResampleCustomSegmentsStep(segment_masks={"b": np.arange(8) >= 4}), ["b"],
         "Repair - Resample user-defined groups"),
    ],
)
def test_resampling_steps_append_one_repaired_dataset(step, labels, tag):
    pipeline = host()
    step.execute(LOG, pipeline)
    store = pipeline.store
    assert store.thresholds == [(type(step).__name__, "ratio_resample", 1)] and store.tags == [tag]
    assert list(store.resampling_indx) == labels
    (repaired,) = store.repaired_datasets
    assert repaired.name == type(step).__name__
    masks = getattr(step, "segment_masks", None) or store.segment_masks
    expected = [resample_group(*(a[masks[label]] for a in (store.dataset.features_training,
                                                             store.dataset.target_training,
                                                             store.dataset.protected_training)),
                               1, 0, "m", "f", 1, 4) for label in labels]
    np.testing.assert_array_equal(repaired.features_training, np.concatenate([e[0] for e in expected]))
    np.testing.assert_array_equal(repaired.target_training, np.concatenate([e[1] for e in expected]))
    # column a numbers the rows: each repaired row names the training row it was drawn from
    np.testing.assert_array_equal(repaired.training_origin, repaired.features_training[:, 0])
    np.testing.assert_array_equal(repaired.features_validation, store.dataset.features_validation)
    np.testing.assert_array_equal(repaired.protected_testing, store.dataset.protected_testing)


def test_a_repair_of_repaired_rows_traces_them_to_the_first_rows():
    pipeline = host()
    ResampleUnbiasedSegmentsStep().execute(LOG, pipeline)
    (first,) = pipeline.store.repaired_datasets
    again = HostPipeline()
    again.store.dataset, again.store.bias_params = first, PARAMS
    rows = first.number_of_training_samples
    ResampleCustomSegmentsStep(segment_masks={"late": np.arange(rows) >= rows // 3}).execute(LOG, again)
    (second,) = again.store.repaired_datasets
    assert second.number_of_training_samples > 0
    np.testing.assert_array_equal(second.training_origin, second.features_training[:, 0])


def test_labels_from_the_store_are_read_afresh_in_every_run():
    step = ResampleBiasedSegmentsStep()
    first, second = host(biased=(1,)), host(biased=(0, 2))
    step.execute(LOG, first)
    step.execute(LOG, second)
    assert step.feature_list is None
    assert list(first.store.resampling_indx) == [1] and list(second.store.resampling_indx) == [0, 2]


def test_two_runs_on_one_store_append_two_datasets_with_the_same_rows():
    pipeline = host()
    step = ResampleUnbiasedSegmentsStep()
    step.execute(LOG, pipeline)
    step.execute(LOG, pipeline)
    first, second = pipeline.store.repaired_datasets
    np.testing.assert_array_equal(first.features_training, second.features_training)
    assert len(pipeline.store.thresholds) == 2 and len(pipeline.store.tags) == 2


def test_parent_store_list_receives_the_dataset():
    pipeline = host()
    parent = Store()
    parent.repaired_datasets = []
    child = Store(parent_store=parent)
    for name in ("dataset", "bias_params", "all_segment_labels", "biased_segment_labels", "segment_masks"):
        setattr(child, name, getattr(pipeline.store, name))
    ResampleBiasedSegmentsStep().execute(LOG, HostPipeline(child))
    assert len(parent.repaired_datasets) == 1 and "repaired_datasets" not in child._db


def test_missing_labels_are_logged_and_nothing_is_made(caplog):
    pipeline = host()
    del pipeline.store.biased_segment_labels
    with caplog.at_level(logging.ERROR):
        ResampleUnbiasedSegmentsStep().execute(LOG, pipeline)
    assert caplog.records[0].getMessage().startswith("failed to retrieve a list of all segment labels")
    assert not hasattr(pipeline.store, "repaired_datasets") and len(pipeline.store.thresholds) == 1


def test_missing_masks_are_logged_per_label_then_nothing_to_join(caplog):
    pipeline = host()
    del pipeline.store.segment_masks
    with caplog.at_level(logging.ERROR), pytest.raises(ValueError, match="no segment to resample"):
        ResampleUnbiasedSegmentsStep().execute(LOG, pipeline)
    assert len([r for r in caplog.records if r.levelno == logging.ERROR]) == 2


def test_custom_masks_of_the_wrong_length_are_skipped_with_a_warning(caplog):
    pipeline = host(resampling_indx="earlier")
    step = ResampleCustomSegmentsStep(segment_masks={"long": np.ones(9, bool), "short": np.ones(7, bool)})
    with caplog.at_level(logging.WARNING):
        step.execute(LOG, pipeline)
    assert [r.getMessage() for r in caplog.records] == [
        "Length of mask for segment is shorter than the length of the training dataset"] * 2
    assert pipeline.store.resampling_indx == "earlier" and not hasattr(pipeline.store, "repaired_datasets")


def test_a_dataset_without_training_rows_resamples_its_validation_split():
    pipeline = host()
    pipeline.store.dataset = bias_dataset([], [], protected_valid=["f", "m", "m", "f"], y_valid=[1, 1, 0, 0])
    step = ResampleCustomSegmentsStep(segment_masks={"all": np.ones(4, bool)})
    step.execute(LOG, pipeline)
    (repaired,) = pipeline.store.repaired_datasets
    assert repaired.number_of_training_samples == 4
    np.testing.assert_array_equal(repaired.features_validation, pipeline.store.dataset.features_validation)
