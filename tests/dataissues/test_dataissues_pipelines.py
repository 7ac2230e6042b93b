import pickle
import re

import numpy as np
import pytest

from kavo.config import clear_config
from kavo.datasets.backend import DataBackend
from kavo.db.events import Events, add_global_handler, remove_global_handler
from kavo.pipeline import DEFAULT_ISSUE_LIMIT
from kavo.pipelines import IdentifyDataIssuesPipeline, IdentifySoloDatasetIssuesPipeline
from kavo.pipelines import data_issues_pipeline as steps
from kavo.projects import Project
from kavo.store import Store

PAIR_MESSAGE = "An IdentifyDataIssuesPipeline object needs a pair of Dataset objects from which to read data."


@pytest.fixture
def dataset(make_dataset):
    """Rows 0 and 2 repeat each other, row 1 misses its id, a > b in row 3."""
    return make_dataset({"k": [1.0, np.nan, 3.0, 4.0], "a": [1.0, 2.0, 1.0, 9.0], "b": [5.0, 6.0, 5.0, 0.0]},
                        target=[0, 1, 0, 1], cont=["a", "b"], ids=["k"])


@pytest.fixture
def other(make_dataset):
    return make_dataset({"k": [1.0, 2.0], "a": [0.0, 20.0], "b": [5.0, 6.0]}, target=[0, 1], cont=["a", "b"],
                        ids=["k"])


@pytest.mark.parametrize(
    "datasets, error",
    [(None, PAIR_MESSAGE), ([], PAIR_MESSAGE), ((), PAIR_MESSAGE), (["one"], "not enough values"),
     (["a", "b", "c"], "too many values")],
)
def test_pair_pipeline_refuses_anything_but_a_pair(datasets, error):
    with pytest.raises(ValueError, match=re.escape(error)):
        IdentifyDataIssuesPipeline(datasets=datasets)


@pytest.mark.parametrize("pair", [lambda a, b: (a, b), lambda a, b: [a, b]])
def test_pair_pipeline_attributes_and_base_options(dataset, other, pair):
    store = Store()
    pipeline = IdentifyDataIssuesPipeline(datasets=pair(dataset, other), store=store, filter_ids=["k"],
                                          range_feature_filter=["a"], name="mine", issue_storage_limit=5)
    assert (pipeline.exemplar_dataset, pipeline.comparison_dataset) == (dataset, other)
    assert pipeline.store is store and pipeline.name == "mine" and pipeline.issue_storage_limit == 5
    assert pipeline.filter_ids == ["k"] and pipeline.steps == []
    pipeline.init_steps()
    [step] = pipeline.steps
    pipeline.init_steps()
    assert pipeline.steps == [step] and isinstance(step, steps.TestDataIssuesStep)
    assert (step.range_feature_filter, step.identical_feature_filter, step.search_for_missing_features) == (["a"],
                                                                                                           None, True)


def test_solo_pipeline_defaults_and_steps(dataset):
    first, second = IdentifySoloDatasetIssuesPipeline(dataset), IdentifySoloDatasetIssuesPipeline(dataset)
    assert first.store is not second.store and first.issue_storage_limit == DEFAULT_ISSUE_LIMIT
    assert re.fullmatch(r"DataPipeline\d{4}", first.name) and first.TYPE == "data"
    first.init_steps()
    assert [type(step) for step in first.steps] == [steps.TestDataOrderingIssues, steps.TestMissingIDIssues,
                                                    steps.TestDataDuplicationIssues]
    assert first.steps[2].id_features == ["k"]


@pytest.mark.parametrize("build", [lambda d: IdentifySoloDatasetIssuesPipeline(d, steps=[]),
                                   lambda d: IdentifySoloDatasetIssuesPipeline(d, colour="red"),
                                   lambda d: IdentifyDataIssuesPipeline(datasets=[d, d], steps=[])])
def test_unknown_keywords_are_refused(dataset, build):
    with pytest.raises(TypeError):
        build(dataset)


def test_solo_pipeline_finds_every_kind_in_step_order(dataset):
    pipeline = IdentifySoloDatasetIssuesPipeline(dataset, orderings=[("a", "b")])
    pipeline.run()
    assert [(issue.name, issue.record) for issue in pipeline.get_issues_output()] == [
        ("order_violation", "k=4.0"), ("missing_id", 1), ("duplicate_record", "k=1.0"), ("duplicate_record", "k=3.0")]
    assert [aggregate.name for aggregate in pipeline.get_aggregate_issues()] == ["order_violation", "missing_id",
                                                                                 "duplicate_record"]
    assert len(pipeline.get_segments()) == 1


def test_solo_pipeline_with_orderings_pickles_made_and_run_and_finds_the_same_issues_unpickled(dataset):
    made = IdentifySoloDatasetIssuesPipeline(dataset, orderings=[("a", "b")])  # the orderings are measured here
    unpickled = pickle.loads(pickle.dumps(made))
    made.run()
    unpickled.run()
    issues = [(issue.name, issue.record) for issue in made.get_issues_output()]
    assert issues[0] == ("order_violation", "k=4.0")
    assert [(issue.name, issue.record) for issue in unpickled.get_issues_output()] == issues
    assert [(issue.name, issue.record) for issue in pickle.loads(pickle.dumps(made)).get_issues_output()] == issues


def test_pair_pipeline_with_a_missing_member_fails_when_it_runs(dataset):
    pipeline = IdentifyDataIssuesPipeline(datasets=[dataset, None])
    with pytest.raises(AttributeError):
        pipeline.run()


@pytest.fixture
def scan_events():
    raised = []

    def record(event, *args):
        raised.append((event, args))

    add_global_handler(record)
    clear_config()
    yield raised
    remove_global_handler(record)


def snapshot(dataset, comparison=None):
    return Project("data issues").snapshots.create(name="s", dataset=dataset, model=None,
                                                   comparison_dataset=comparison)


def finished_pipelines(raised):
    return [args[2] for event, args in raised if event == Events.SCAN_FINISHED]


def test_scan_with_one_dataset_runs_the_single_dataset_checks(scan_events, dataset):
    segments, issues, aggregates = snapshot(dataset).scan_data_issues(
        orderings=[("a", "b")], search_for_missing_features=False, identical_feature_filter=["a"])
    [[pipeline]] = finished_pipelines(scan_events)
    assert isinstance(pipeline, IdentifySoloDatasetIssuesPipeline)
    assert list(issues["name"]) == ["order_violation", "missing_id", "duplicate_record", "duplicate_record"]
    assert list(aggregates["name"]) == ["order_violation", "missing_id", "duplicate_record"]
    assert list(segments["name"]) == ["all"]
    started = [args for event, args in scan_events if event == Events.SCAN_STARTED]
    assert [args[2] for args in started] == ["DATA ISSUES"]


def test_scan_with_two_datasets_compares_them_and_ignores_the_single_dataset_options(scan_events, dataset, other):
    _, issues, aggregates = snapshot(dataset, other).scan_data_issues(
        orderings=[("a", "b")], filter_ids=["k"], duplicate_features_subset=["a"], identical_feature_filter=[])
    [[pipeline]] = finished_pipelines(scan_events)
    assert isinstance(pipeline, IdentifyDataIssuesPipeline)
    assert [(row.name, row.feature, row.value) for row in issues.itertuples()] == [
        ("feature_value_below_minimum", "a", 0.0), ("feature_value_above_maximum", "a", 20.0)]
    assert len(aggregates) == 7


@pytest.mark.parametrize("with_comparison", [False, True])
def test_scan_stores_at_most_the_issue_limit(scan_events, make_dataset, with_comparison):
    rows = 20
    table = make_dataset({"p": np.zeros(rows), "k": np.arange(rows, dtype=float)}, np.zeros(rows), cat=["p"],
                         ids=["k"])
    shifted = make_dataset({"p": np.arange(rows, dtype=float), "k": np.arange(rows, dtype=float)}, np.zeros(rows),
                           cat=["p"], ids=["k"])
    scanned = snapshot(table, shifted if with_comparison else None)
    _, issues, aggregates = scanned.scan_data_issues(issue_storage_limit=5)
    [pipeline] = finished_pipelines(scan_events)[-1]
    found = len(pipeline.get_dataissues_output()) if with_comparison else aggregates["issues_found"].sum()
    # pair: 19 new categories and identical ids and targets; solo: every row repeats another
    assert len(issues) == 5 and found == (21 if with_comparison else rows)


@pytest.mark.parametrize("comparison", [False, True])
def test_scan_without_a_base_dataset_fires_nothing(scan_events, dataset, comparison):
    scanned = snapshot(dataset, dataset if comparison else None)
    scanned.dataset = None
    before = len(scan_events)
    with pytest.raises(ValueError, match="The data scan requires at least a base dataset."):
        scanned.scan_data_issues()
    assert scan_events[before:] == []


def test_scan_reads_no_backend_and_a_failing_run_finishes_no_scan(scan_events, dataset, monkeypatch):
    class ElsewhereHeld:
        data_backend = DataBackend.SPARK

        def __getattr__(self, name):
            return getattr(dataset, name)

    _, issues, _ = snapshot(ElsewhereHeld()).scan_data_issues()
    assert list(issues["name"]) == ["missing_id", "duplicate_record", "duplicate_record"]
    before = len(scan_events)
    def fail(*args, **kwargs):
        raise IndexError("inside the run")

    monkeypatch.setattr(type(dataset), "find_duplicate_row_violations", fail)
    with pytest.raises(IndexError):
        snapshot(dataset).scan_data_issues()
    raised = [event for event, _ in scan_events[before:]]
    assert Events.SCAN_STARTED in raised and Events.SCAN_FINISHED not in raised
