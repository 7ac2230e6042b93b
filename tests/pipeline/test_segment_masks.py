"""Every step reads a segment mask alike: booleans, or 0/1 of full length read as booleans; other masks are
refused, naming the segment."""
import numpy as np
import pandas as pd
import pytest

from kavo.model import Model
from kavo.pipelines import (
    FitSegmentStep,
    ProfilerStep,
    ProtectedStatsStep,
    ResampleCustomSegmentsStep,
    ResampleUnbiasedSegmentsStep,
    TargetLeakageStep,
)
from kavo.pipelines.debias_pipeline import segment_rows
from kavo.store import Store
from segment_data import BIAS_PARAMS, ScoreAboveZero, planted_dataset, run_steps

DATASET, REGION_20 = planted_dataset(rows=1200)
LOW_SCORE = DATASET.features_training[:, 1] < 0


def run_with(step_or_none, masks, **options):
    entries = dict(dataset=DATASET, bias_params=BIAS_PARAMS, segment_masks=masks,
                   segment_business_rules={label: str(label) for label in masks},
                   segment_bias_metrics={label: 0.1 for label in masks}, all_segment_labels=list(masks),
                   biased_segment_labels=[])
    if step_or_none is None:  # the rows a debias pipeline hands out for a segment
        store = Store()
        for key, value in entries.items():
            setattr(store, key, value)
        return [segment_rows(store, label) for label in masks]
    return run_steps(step_or_none(masks, **options), **entries)


def profile(masks):
    return run_with(lambda _: ProfilerStep(group_threshold=0), masks).store.profiler_dataframe_clean


def protected_stats(masks):
    pipeline = run_with(lambda _: ProtectedStatsStep(group_threshold=0), masks)
    return [(issue.name, issue.feature, issue.segment, issue.value) for issue in pipeline.get_issues_output()]


def leakage(masks):
    step = TargetLeakageStep(group_threshold=0, issue_threshold=0.1)
    return pd.DataFrame(run_with(lambda _: step, masks).store.target_leakage_data)


def resampled(step):
    def rows(masks):
        repaired = run_with(step, masks).store.repaired_datasets[-1]
        return [repaired.features_training, repaired.target_training, repaired.protected_training]
    return rows


def fitted_segments(masks):
    store = run_with(lambda _: FitSegmentStep(Model(model_fitted=ScoreAboveZero())), masks).store
    return [store.segment_data, store.segment_fit_metrics, store.segment_bias_metrics]


def debias_rows(masks):
    return run_with(None, masks)


READERS = {
    "fit segments": fitted_segments,
    "profiler": profile,
    "protected stats": protected_stats,
    "leakage": leakage,
    "resample custom": resampled(lambda masks: ResampleCustomSegmentsStep(segment_masks=masks)),
    "resample unbiased": resampled(lambda masks: ResampleUnbiasedSegmentsStep()),
    "debias segment rows": debias_rows,
}


def assert_same(first, second):
    if isinstance(first, pd.DataFrame):
        pd.testing.assert_frame_equal(first, second)
    elif isinstance(first, dict):
        assert first.keys() == second.keys()
        for key in first:
            assert_same(first[key], second[key])
    elif isinstance(first, (list, tuple)):
        assert len(first) == len(second)
        for one, other in zip(first, second):
            assert_same(one, other)
    elif isinstance(first, np.ndarray):
        np.testing.assert_array_equal(first, second)
    else:
        np.testing.assert_equal(first, second)  # a metric undefined in both (NaN) counts as the same


@pytest.mark.parametrize("reader", READERS.values(), ids=READERS.keys())
def test_a_full_length_mask_of_zeros_and_ones_reads_as_the_boolean_mask(reader):
    booleans = {0: REGION_20, "low": LOW_SCORE}
    as_booleans = reader(booleans)
    assert_same(reader({label: mask.astype(np.int64) for label, mask in booleans.items()}), as_booleans)
    assert_same(reader({label: mask.astype(float).tolist() for label, mask in booleans.items()}), as_booleans)


POSITIONS = (np.flatnonzero(REGION_20), IndexError, "The mask of segment 'south' has shape")
A_TWO = (REGION_20 * 2, ValueError, "The mask of segment 'south' holds values other than booleans or 0 and 1")


# a user's mask of another length is left out of the custom resampling with a warning, as before
@pytest.mark.parametrize("reader, mask, error, message", [
    (reader, *refused) for name, reader in READERS.items() for refused in (POSITIONS, A_TWO)
    if not (name == "resample custom" and refused is POSITIONS)
])
def test_a_mask_that_is_neither_boolean_nor_zeros_and_ones_is_refused_naming_the_segment(reader, mask, error,
                                                                                        message):
    with pytest.raises(error, match=message):
        reader({0: LOW_SCORE, "south": mask})
