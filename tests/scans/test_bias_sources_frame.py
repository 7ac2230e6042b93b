"""The scan frame around several pipelines: all reach the scan-finished event, one gives the tables."""
import numpy as np
import pandas as pd
import pytest

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.db.events import Events
from kavo.db.models import get_session
from kavo.db.models.scan import ScanStatus
from kavo.model import DefaultRandomForestClassifier
from kavo.pipeline import Pipeline, PipelineState, Step
from kavo.pipeline_output import SegmentBuilder
from kavo.projects import Project

PARAMS = BiasParams("group", 1, 0, 1, 0)


class AddSegment(Step):
    def __init__(self, rule):
        self.rule = rule

    def execute(self, log, pipeline, **kwargs):
        pipeline.add_segment(
            SegmentBuilder().add_name("0").add_business_rule(self.rule).add_mask(np.ones(4, dtype=bool)).build()
        )


class Fail(Step):
    def execute(self, log, pipeline, **kwargs):
        raise RuntimeError("second pipeline failed")


@pytest.fixture(scope="module")
def snapshot():
    rows = np.random.default_rng(0).integers(0, 2, size=(40, 3))
    table = pd.DataFrame(rows, columns=["group", "x", "y"])
    dataset = BiasDatasetBuilder.dataset(table, label="y", bias_params=PARAMS)
    return Project("several pipelines").snapshots.create(
        name="small", dataset=dataset, model=DefaultRandomForestClassifier(), bias_params=PARAMS
    )


def finished(events):
    return [args for event, args in events if event == Events.SCAN_FINISHED]


def started_record(events):
    (args,) = [args for event, args in events if event == Events.SCAN_STARTED]
    return args[1]["scan"]


def test_every_pipeline_is_stored_and_the_result_pipeline_gives_the_tables(events, snapshot):
    first, second = (Pipeline(name=name, steps=[AddSegment(rule)]) for name, rule in (("a", "x == 1"), ("b", "y == 1")))

    def run_both():
        first.run()
        second.run()
        return [first, second], second

    segments, issues, aggregates = snapshot._scan("BIAS SOURCES", run_pipelines=run_both)
    ((_, record, pipelines),) = finished(events)
    assert pipelines == [first, second]
    assert list(segments["business_rule"]) == ["y == 1"] and issues.empty and aggregates.empty
    get_session().refresh(record)
    assert record.status == ScanStatus.COMPLETED
    assert sorted(segment.business_rule for segment in record.segments) == ["x == 1", "y == 1"]


def test_a_failing_pipeline_fails_the_scan_with_its_own_error(events, snapshot):
    first, second = Pipeline(name="a", steps=[AddSegment("x == 1")]), Pipeline(name="b", steps=[Fail()])

    def run_both():
        first.run()
        second.run()
        return [first, second], second

    with pytest.raises(RuntimeError, match="second pipeline failed"):
        snapshot._scan("BIAS SOURCES", run_pipelines=run_both)
    record = started_record(events)
    get_session().refresh(record)
    assert record.status == ScanStatus.FAILED and record.end_time is not None
    assert finished(events) == [] and second.state == PipelineState.FAILED
