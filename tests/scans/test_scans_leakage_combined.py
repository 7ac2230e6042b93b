import pytest

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.db.events import Events
from kavo.pipelines import DataPipeline, DebiasPipeline, IdentifyLeakagePipeline
from kavo.pipeline import PipelineState
from kavo.projects import Project

from sample_tables import ID_AND_DATE, coded_sample

PARAMS = BiasParams("gender", "male", "female", 1, 0)


@pytest.fixture(scope="module")
def project():
    return Project("combined leakage scan")


@pytest.fixture(scope="module")
def snapshot(project):
    dataset = BiasDatasetBuilder.dataset(coded_sample(drop=ID_AND_DATE), label="approved", bias_params=PARAMS)
    return project.snapshots.create(name="loans", dataset=dataset, model=None, bias_params=PARAMS)


def test_scan_leakage_finds_the_planted_leak_and_proxy(snapshot, events):
    # one correlation (numpy's corrcoef) for both tests: the leak at about 0.85, the proxy's codes at about
    # -0.58, so the threshold of the per-measure scans (0.75) finds only the leak
    _, issues, _ = snapshot.scan_leakage(leakage_threshold=0.75)
    assert issues["feature"].tolist() == ["offer_sent"]
    events.clear()
    segments, issues, aggregates = snapshot.scan_leakage(leakage_threshold=0.5)
    assert set(issues["feature"]) == {"offer_sent", "occupation"}
    assert len(segments) >= 1 and len(aggregates) == 2
    [pipelines] = [args[2] for event, args in events if event == Events.SCAN_FINISHED]
    assert [type(p) for p in pipelines] == [DataPipeline, IdentifyLeakagePipeline, DebiasPipeline]
    assert all(p.state == PipelineState.COMPLETE for p in pipelines)
    leakage, debias = pipelines[1], pipelines[2]
    assert leakage.store is debias.store and debias.store.dataset is snapshot.dataset
    # the baseline fitted the snapshot's default model; the leakage pipeline gave the tables
    assert pipelines[0].get_model_fit() is not None
    assert len(issues) == len(leakage.get_issues_output())


def test_scan_leakage_keeps_the_pipeline_default_threshold_and_refuses_a_simple_dataset(snapshot, project, events):
    _, issues, _ = snapshot.scan_leakage()
    assert issues.empty
    leakage = [args[2] for event, args in events if event == Events.SCAN_FINISHED][-1][1]
    assert leakage.issue_threshold == 0.9
    simple = SimpleDatasetBuilder.dataset(coded_sample(drop=ID_AND_DATE).drop(columns="gender"), label="approved")
    other = project.snapshots.create(name="simple", dataset=simple, model=None)
    events.clear()
    with pytest.raises(ValueError, match="does not contain an appropriate dataset"):
        other.scan_leakage()
    assert not [event for event, _ in events if event == Events.SCAN_STARTED]


@pytest.mark.parametrize("scan", ["scan_leakage", "scan_target_leakage", "scan_demographic_leakage"])
def test_leakage_thresholds_of_zero_and_one_are_the_bounds_of_an_association(snapshot, scan):
    # no association exceeds 1; the planted leak and proxy exceed 0, and so may others
    _, issues, _ = getattr(snapshot, scan)(leakage_threshold=1)
    assert issues.empty
    _, issues, _ = getattr(snapshot, scan)(leakage_threshold=0)
    _, above_half, _ = getattr(snapshot, scan)(leakage_threshold=0.5)
    assert set(above_half["feature"]) < set(issues["feature"])
