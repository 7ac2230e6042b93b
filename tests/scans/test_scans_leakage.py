import pytest

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.db.events import Events
from kavo.pipelines import IdentifyDemographicLeakagePipeline, IdentifyTargetLeakagePipeline
from kavo.projects import Project

from sample_tables import ID_AND_DATE, coded_sample

PARAMS = BiasParams("gender", "male", "female", 1, 0)


@pytest.fixture(scope="module")
def snapshot():
    # the one-cluster labelling step clusters the raw features, so the text columns go in as codes
    dataset = BiasDatasetBuilder.dataset(coded_sample(drop=ID_AND_DATE), label="approved", bias_params=PARAMS)
    return Project("leakage scans").snapshots.create(name="loans", dataset=dataset, model=None, bias_params=PARAMS)


def finished_pipelines(events):
    return [args[2] for event, args in events if event == Events.SCAN_FINISHED]


@pytest.mark.parametrize("scan, pipeline_class, planted", [
    ("scan_target_leakage", IdentifyTargetLeakagePipeline, "offer_sent"),
    ("scan_demographic_leakage", IdentifyDemographicLeakagePipeline, "occupation"),
])
def test_leakage_scans_find_what_was_planted_only_below_the_default_threshold(snapshot, events, scan, pipeline_class,
                                                                              planted):
    segments, issues, aggregates = getattr(snapshot, scan)(leakage_threshold=0.75)
    assert issues["feature"].tolist() == [planted]
    assert issues["measure_value"].iloc[0] == pytest.approx(0.85 if planted == "offer_sent" else 0.81, abs=0.02)
    assert len(segments) == 1 and segments["tags"].iloc[0] == {"pointbiserial", "cramersv"}
    assert {measure.__name__ for measure in aggregates["measure"]} == {"pointbiserial", "cramersv"}
    [(pipeline,)] = finished_pipelines(events)
    assert type(pipeline) is pipeline_class
    assert pipeline.group_threshold == pytest.approx(0.02 * snapshot.dataset.number_of_training_samples)
    # without a threshold the pipeline keeps its default of 0.9, above both planted values
    _, issues, _ = getattr(snapshot, scan)(minimum_segment_size=35)
    assert issues.empty
    pipeline = finished_pipelines(events)[-1][0]
    assert (pipeline.issue_threshold, pipeline.group_threshold) == (0.9, 35)


def test_an_unknown_measure_name_is_refused_before_the_scan_starts(snapshot, events):
    with pytest.raises(ValueError, match='Unable to find categorical/categorical correlation measure "theil"'):
        snapshot.scan_demographic_leakage(categorical_categorical_measure="theil", binary_continuous_measure="x")
    assert events == []


def test_demographic_scan_of_a_dataset_without_groups_is_refused_before_it_is_recorded(events):
    dataset = SimpleDatasetBuilder.dataset(coded_sample(drop=ID_AND_DATE).drop(columns="gender"), label="approved")
    snapshot = Project("leakage scans").snapshots.create(name="simple", dataset=dataset, model=None)
    _, issues, _ = snapshot.scan_target_leakage(leakage_threshold=0.75)
    assert issues["feature"].tolist() == ["offer_sent"]
    events.clear()
    with pytest.raises(ValueError) as refused:
        snapshot.scan_demographic_leakage()
    assert str(refused.value) == (
        "The snapshot does not contain an appropriate dataset for this scan: scan_demographic_leakage needs a "
        "dataset with a protected attribute, built with BiasDatasetBuilder.dataset(table, label=..., "
        "bias_params=...); the snapshot's is a SimplePandasDataset.")
    assert [event for event, _ in events if event in (Events.SCAN_STARTED, Events.SCAN_FINISHED)] == []
