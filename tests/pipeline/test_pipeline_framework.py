import datetime
import gc
import logging
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from kavo import pipeline as pipeline_module
from kavo.pipeline import DEFAULT_ISSUE_LIMIT, Pipeline, PipelineState, Step
from kavo.pipeline_output import Issue, IssueAggregate, Segment
from kavo.store import Store


class Recorder(Step):
    """Writes its label into the store and remembers how it was called."""

    def __init__(self, label, journal):
        self.label = label
        self.journal = journal

    def execute(self, log, pipeline, **kwargs):
        self.journal.append((self.label, log, pipeline, kwargs))
        setattr(pipeline.store, self.label, f"written by {self.label}")


class Failing(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.add_issue(make_issue("before failure"))
        raise RuntimeError("step failed")


class FileMetric(Step):
    """Files one metric result under the running pipeline's name, as the metric steps do."""

    def __init__(self, name, value):
        self.name, self.value = name, value

    def execute(self, log, pipeline, **kwargs):
        pipeline.store.set_default("computed_metrics", {})
        pipeline.store.computed_metrics.setdefault(pipeline.name, []).append({self.name: self.value})


class ReadStore(Step):
    def __init__(self, name, seen):
        self.name, self.seen = name, seen

    def execute(self, log, pipeline, **kwargs):
        self.seen.append(pipeline.store.get(self.name, None))


def make_issue(name="issue"):
    return Issue(name=name, feature="f", segment="all", threshold=(0.0, 1.0))


def make_segment(name, rule, tags):
    return Segment(name=name, business_rule=rule, mask=[True, False], tags=set(tags))


def messages(caplog):
    return [(record.name, record.levelname, record.getMessage()) for record in caplog.records]


@pytest.fixture
def info_logs(caplog):
    caplog.set_level(logging.INFO, logger="kavo.pipeline")
    return caplog


# --- construction -------------------------------------------------------------------------


def test_default_construction():
    np.random.seed(11)
    first = Pipeline()
    np.random.seed(11)
    pipe = Pipeline()
    assert pipe.name == first.name
    assert pipe.name.startswith("BasePipeline0") and len(pipe.name) == len("BasePipeline") + 4
    assert pipe.steps is None and pipe.store._parent_store is None
    assert getattr(pipe.store, pipe.name.lower()) is pipe.store
    assert (pipe.state, pipe.deleted, pipe.child_pipelines, pipe.id) == (PipelineState.IDLE, False, [], -1)
    assert (pipe.parent_id, pipe.start_date, pipe.record_to_db, pipe.model) == (None, None, True, None)
    assert (pipe.issues, pipe.dataissues, pipe.segments, pipe.aggregate_issues) == ([], [], [], [])
    assert pipe.issue_storage_limit == DEFAULT_ISSUE_LIMIT == 10000
    assert pipe.log.name == "kavo.pipeline." + pipe.name
    assert pipeline_module._pipelines_by_id[-1] is pipe
    assert list(vars(pipe)) == [
        "name", "steps", "store", "state", "deleted", "child_pipelines", "id", "log", "parent_id",
        "start_date", "record_to_db", "issues", "dataissues", "aggregate_issues", "segments",
        "issue_storage_limit", "model",
    ]


@pytest.mark.parametrize(
    "type_name, prefix",
    [("base", "BasePipeline"), ("identify-feature-leak-auto", "IdentifyFeatureLeakAutoPipeline"), ("EDA", "EdaPipeline")],
)
def test_default_name_from_type(type_name, prefix):
    kind = type("Kind", (Pipeline,), {"TYPE": type_name})
    name = kind().name
    assert name[: len(prefix)] == prefix
    digits = name[len(prefix):]
    assert len(digits) == 4 and digits.isdigit() and digits[0] == "0" and 1 <= int(digits) <= 999


def test_given_name_is_used_and_empty_name_is_replaced():
    assert Pipeline(name="").name.startswith("BasePipeline")
    pipe = Pipeline(name="MyScan")
    assert pipe.log is logging.getLogger("kavo.pipeline.MyScan")
    assert pipe.store.myscan is pipe.store


def test_given_store_wins_over_inherited_and_is_rebound():
    given, inherited = Store(), Store()
    Pipeline(name="First", store=given)
    pipe = Pipeline(name="Second", store=given, inherit_store=inherited)
    assert pipe.store is given
    assert given.second is given and given.get("first", "unbound") == "unbound"


def test_inherited_store_reads_through_and_writes_apart():
    inherited = Store()
    inherited.shared = 1
    pipe = Pipeline(inherit_store=inherited)
    pipe.store.own = 2
    assert pipe.store._parent_store is inherited
    assert pipe.store.shared == 1 and inherited.get("own", None) is None


def test_subclass_attributes_set_before_construction_are_kept():
    preset_store, preset_model = Store(), object()

    class Preset(Pipeline):
        def __init__(self):
            self.model = preset_model
            self.store = preset_store
            super().__init__(name="Preset")

    pipe = Preset()
    assert pipe.model is preset_model and pipe.store is preset_store
    assert preset_store.preset is preset_store
    assert list(vars(pipe))[:3] == ["model", "store", "name"]


def test_parent_pipeline_sets_parent_id_only():
    parent = Pipeline(name="Parent")
    child = Pipeline(name="Child", parent_pipeline=parent)
    assert child.parent_id == parent.id and parent.child_pipelines == []


@pytest.mark.parametrize("steps", [None, []])
def test_run_without_steps_refuses_before_anything(steps, info_logs):
    pipe = Pipeline(steps=steps)
    with pytest.raises(NotImplementedError, match="^Pipeline must define steps$"):
        pipe.run()
    assert pipe.state is PipelineState.IDLE and pipe.start_date is None
    assert messages(info_logs) == []


def test_init_steps_leaves_a_step_list_alone():
    steps = [Recorder("a", [])]
    pipe = Pipeline(steps=steps)
    assert pipe.init_steps() is None and pipe.steps is steps


def test_step_without_execute_cannot_be_made():
    with pytest.raises(TypeError):
        Step()
    with pytest.raises(TypeError):
        type("NoExecute", (Step,), {})()


# --- parents -----------------------------------------------------------------------------


def test_parent_is_the_constructing_pipeline_even_after_others_are_built():
    parent = Pipeline(name="Parent")
    child = Pipeline(name="Child", parent_pipeline=parent)
    Pipeline(name="Newer")
    assert child.parent is parent


def test_parent_is_the_running_pipeline():
    seen = []

    class AskParent(Step):
        def execute(self, log, pipeline, **kwargs):
            seen.append(pipeline.parent)

    inner = Pipeline(name="Inner", steps=[AskParent()])
    outer = Pipeline(name="Outer", steps=[inner])
    Pipeline(name="BuiltLater")
    outer.run()
    assert seen == [outer] and inner.parent is outer


def test_parent_without_link_falls_back_to_registry_and_vanishes_with_it():
    orphan = Pipeline(name="Orphan")
    assert orphan.parent is None
    orphan.parent_id = -1
    assert orphan.parent is orphan  # the registry holds the latest pipeline under -1

    parent = Pipeline(name="Gone")
    child = Pipeline(name="Child", parent_pipeline=parent)
    del parent
    gc.collect()
    assert child.parent is child
    del child
    gc.collect()
    assert orphan.parent is None


# --- run loop ----------------------------------------------------------------------------


def test_run_calls_steps_in_order_with_log_and_pipeline(info_logs):
    journal = []
    pipe = Pipeline(name="Plain", steps=[Recorder("a", journal), Recorder("b", journal)])
    pipe.run()
    assert [(label, log, target, kwargs) for label, log, target, kwargs in journal] == [
        ("a", pipe.log, pipe, {}),
        ("b", pipe.log, pipe, {}),
    ]
    assert pipe.state is PipelineState.COMPLETE
    assert messages(info_logs) == [
        ("kavo.pipeline.Plain", "INFO", "Starting pipeline"),
        ("kavo.pipeline.Plain", "INFO", "Completed pipeline"),
    ]
    assert pipe.start_date.tzinfo is None
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    assert abs(now - pipe.start_date) < datetime.timedelta(minutes=1)


def test_failing_step_stops_the_run_and_keeps_earlier_results(info_logs):
    journal = []
    pipe = Pipeline(name="Breaks", steps=[Recorder("a", journal), Failing(), Recorder("b", journal)])
    with pytest.raises(RuntimeError, match="step failed"):
        pipe.run()
    assert [entry[0] for entry in journal] == ["a"]
    assert pipe.state is PipelineState.FAILED
    assert [issue.name for issue in pipe.get_issues_output()] == ["before failure"]
    assert ("kavo.pipeline.Breaks", "INFO", "Completed pipeline") not in messages(info_logs)

    pipe.steps = [Recorder("c", journal)]
    pipe.run()
    assert pipe.get_issues_output() == [] and pipe.state is PipelineState.COMPLETE


def test_steps_that_cannot_be_iterated_fail_the_run():
    pipe = Pipeline(steps=42)
    with pytest.raises(TypeError):
        pipe.run()
    assert pipe.state is PipelineState.FAILED


def test_run_empties_the_result_lists_in_place():
    pipe = Pipeline(steps=[Recorder("a", [])])
    lists = [pipe.get_issues_output(), pipe.get_dataissues_output(), pipe.get_segments(), pipe.get_aggregate_issues()]
    pipe.add_issue(make_issue())
    pipe.add_dataissue("data issue")
    pipe.add_segment(make_segment("s", "r", []))
    pipe.add_aggregate_issue(IssueAggregate("issue"))
    pipe.run()
    assert lists == [[], [], [], []]
    assert [pipe.issues, pipe.dataissues, pipe.segments, pipe.aggregate_issues] == lists
    assert all(a is b for a, b in zip(lists, [pipe.issues, pipe.dataissues, pipe.segments, pipe.aggregate_issues]))


def test_deleted_pipeline_still_runs():
    pipe = Pipeline(steps=[Recorder("a", [])])
    pipe.delete()
    pipe.run()
    assert pipe.state is PipelineState.COMPLETE


def test_nested_pipeline_shares_store_keeps_own_results_and_logs_phases(info_logs):
    seen = []

    class ReportIssue(Step):
        def execute(self, log, pipeline, **kwargs):
            pipeline.add_issue(make_issue("inner issue"))

    inner_store = Store()
    inner = Pipeline(name="Inner", store=inner_store, steps=[ReadStore("early", seen), Recorder("late", []), ReportIssue()])
    outer = Pipeline(name="Outer", steps=[Recorder("early", []), inner, ReadStore("late", seen)])
    outer.run()

    assert seen == ["written by early", "written by late"]
    assert inner.store is outer.store and inner_store.get("late", None) is None
    assert outer.store.outer is outer.store  # the shared store stays bound to the outer pipeline
    assert [issue.name for issue in inner.issues] == ["inner issue"] and outer.issues == []
    assert (inner.state, outer.state) == (PipelineState.COMPLETE, PipelineState.COMPLETE)
    assert messages(info_logs) == [
        ("kavo.pipeline.Outer", "INFO", "Starting pipeline"),
        ("kavo.pipeline.Outer", "INFO", "Start Phase Inner"),
        ("kavo.pipeline.Inner", "INFO", "Starting pipeline"),
        ("kavo.pipeline.Inner", "INFO", "Completed pipeline"),
        ("kavo.pipeline.Outer", "INFO", "Completed Phase Inner"),
        ("kavo.pipeline.Outer", "INFO", "Completed pipeline"),
    ]


def test_nested_failure_fails_every_enclosing_pipeline(info_logs):
    inner = Pipeline(name="Inner", steps=[Failing()])
    middle = Pipeline(name="Middle", steps=[inner])
    outer = Pipeline(name="Outer", steps=[middle])
    with pytest.raises(RuntimeError, match="step failed"):
        outer.run()
    assert {p.state for p in (inner, middle, outer)} == {PipelineState.FAILED}
    assert not any(text.startswith("Completed") for _, _, text in messages(info_logs))


@pytest.mark.parametrize(
    "outer_id, outer_parent_id, nested_parent_id, expected",
    [
        (-1, None, None, -1),
        (7, None, None, 7),
        (0, 5, None, 5),
        (0, None, 0, None),
        (7, None, 3, 3),
    ],
)
def test_nested_parent_id_rule(outer_id, outer_parent_id, nested_parent_id, expected):
    nested = Pipeline(name="Nested", steps=[Recorder("a", [])])
    nested.parent_id = nested_parent_id
    outer = Pipeline(name="Outer", steps=[nested])
    outer.id, outer.parent_id = outer_id, outer_parent_id
    outer.run()
    assert nested.parent_id == expected


def test_metric_accessors_return_the_shared_mappings():
    inner = Pipeline(name="Inner", steps=[FileMetric("true_pos_rate", 0.5)])
    outer = Pipeline(name="Outer", steps=[FileMetric("accuracy", 0.9), inner])
    outer.run()
    metrics = outer.get_metrics_for_pipeline()
    assert metrics == {"Outer": [{"accuracy": 0.9}], "Inner": [{"true_pos_rate": 0.5}]}
    assert inner.get_metrics_for_pipeline() is metrics


@pytest.mark.parametrize("accessor", ["get_metrics_for_pipeline", "get_diff_metrics", "get_protected_metrics"])
def test_missing_metric_mapping_is_a_fresh_empty_one(accessor):
    pipe = Pipeline()
    empty = getattr(pipe, accessor)()
    empty["x"] = [1]
    assert getattr(pipe, accessor)() == {}
    assert pipe.store._db == {}


def test_metric_mapping_of_inherited_store_is_found():
    base = Store()
    base.diff_metrics = {"Data": [{"accuracy": 0.1}]}
    assert Pipeline(inherit_store=base).get_diff_metrics() is base.diff_metrics


# --- model name --------------------------------------------------------------------------


class RandomForestLike:
    NAME = "RandomForest"


@pytest.mark.parametrize("model, expected", [(RandomForestLike(), "RandomForest"), (object(), "Unknown"), (0, "Unknown")])
def test_algorithm_name_of_own_model(model, expected):
    pipe = Pipeline()
    pipe.model = model
    assert pipe.get_algorithm_class_name() == expected


def test_algorithm_name_climbs_to_parent_and_its_override():
    parent = Pipeline(name="Parent")
    parent.model = RandomForestLike()
    child = Pipeline(name="Child", parent_pipeline=parent)
    grandchild = Pipeline(name="Grandchild", parent_pipeline=child)
    assert grandchild.get_algorithm_class_name() == "RandomForest"

    class Overriding(Pipeline):
        def get_algorithm_class_name(self):
            return "from override"

    special = Overriding()
    assert Pipeline(parent_pipeline=special).get_algorithm_class_name() == "from override"
    assert Pipeline().get_algorithm_class_name() is None


def test_algorithm_name_climb_stops_on_a_loop():
    inner = Pipeline(name="Inner", steps=[Recorder("a", [])])
    outer = Pipeline(name="Outer", parent_pipeline=inner, steps=[inner])
    outer.run()  # now each is the other's parent
    assert (outer.parent, inner.parent) == (inner, outer)
    assert outer.get_algorithm_class_name() is None and inner.get_algorithm_class_name() is None
    lonely = Pipeline(name="Self")
    lonely.parent_id = -1  # the registry answers with the pipeline itself
    assert lonely.parent is lonely and lonely.get_algorithm_class_name() is None


def test_algorithm_name_propagates_other_errors():
    class Broken:
        @property
        def NAME(self):
            raise KeyError("broken")

    pipe = Pipeline()
    pipe.model = Broken()
    with pytest.raises(KeyError):
        pipe.get_algorithm_class_name()


# --- deletion ----------------------------------------------------------------------------


@pytest.fixture
def family():
    parent, a, b, c = (Pipeline(name=name) for name in ("Parent", "A", "B", "C"))
    parent.child_pipelines = [a, b]
    a.child_pipelines = [c]
    for pipe, new_id in zip((parent, a, b, c), (1, 2, 3, 4)):
        pipe.id = new_id
    return parent, a, b, c


def test_delete_flags_subtree_and_warns_bottom_up(family, caplog):
    caplog.set_level(logging.WARNING, logger="kavo.pipeline")
    parent, *children = family
    for _ in range(2):
        caplog.clear()
        assert parent.delete() is None
        assert all(p.deleted for p in family)
        assert messages(caplog) == [
            ("kavo.pipeline.A", "WARNING", "Also deleted child pipelines: C"),
            ("kavo.pipeline.Parent", "WARNING", "Also deleted child pipelines: A, B"),
        ]


def test_delete_without_children_logs_nothing(caplog):
    caplog.set_level(logging.WARNING, logger="kavo.pipeline")
    pipe = Pipeline()
    pipe.delete()
    assert pipe.deleted and caplog.records == []


@pytest.mark.parametrize(
    "sought, found, undeleted",
    [(1, "Parent", {"Parent"}), (4, "C", {"C"}), (99, None, set()), ("4", None, set())],
)
def test_undelete_restores_only_the_match(family, sought, found, undeleted):
    parent = family[0]
    parent.delete()
    result = parent.undelete(sought)
    assert (result.name if result else None) == found
    assert {p.name for p in family if not p.deleted} == undeleted


def test_undelete_takes_first_match_in_preorder(family):
    parent, a, b, c = family
    c.id = b.id = 9
    parent.delete()
    assert parent.undelete(9) is c and b.deleted


def test_cyclic_children_do_not_loop(family):
    parent, a, b, c = family
    c.child_pipelines = [parent]
    parent.delete()
    assert all(p.deleted for p in family)
    assert parent.undelete(99) is None


def test_child_listed_under_two_parents_is_visited_per_list(caplog):
    caplog.set_level(logging.WARNING, logger="kavo.pipeline")
    top, left, right, shared, leaf = (Pipeline(name=n) for n in ("Top", "Left", "Right", "Shared", "Leaf"))
    top.child_pipelines = [left, right]
    left.child_pipelines = right.child_pipelines = [shared]
    shared.child_pipelines = [leaf]
    top.delete()
    assert [m for _, _, m in messages(caplog)].count("Also deleted child pipelines: Leaf") == 2


# --- result lists ------------------------------------------------------------------------


def test_issue_limit_keeps_the_first_and_warns_once_per_run(caplog):
    caplog.set_level(logging.WARNING, logger="kavo.pipeline")
    pipe = Pipeline(name="Limited", issue_storage_limit=3, steps=[Recorder("a", [])])
    issues = [make_issue(f"i{n}") for n in range(5)]
    results = [pipe.add_issue(issue) for issue in issues]
    assert results == [None] * 5
    assert pipe.get_issues_output() == issues[:3]
    assert messages(caplog) == [
        ("kavo.pipeline.Limited", "WARNING", "Issue storage limit of 3 reached: further issues are not stored")
    ]
    pipe.run()
    for issue in issues:
        pipe.add_issue(issue)
    assert len(caplog.records) == 2


def test_issue_limit_is_read_at_every_call():
    pipe = Pipeline(issue_storage_limit=2)
    for n in range(3):
        pipe.add_issue(make_issue(f"i{n}"))
    pipe.issue_storage_limit = 4
    for n in range(3, 6):
        pipe.add_issue(make_issue(f"i{n}"))
    assert [issue.name for issue in pipe.issues] == ["i0", "i1", "i3", "i4"]
    pipe.issue_storage_limit = 1
    pipe.add_issue(make_issue("late"))
    assert len(pipe.issues) == 4


def test_default_limit_and_unlimited_lists():
    pipe = Pipeline()
    issue = make_issue()
    for _ in range(DEFAULT_ISSUE_LIMIT + 5):
        pipe.add_issue(issue)
        pipe.add_dataissue(issue)
        pipe.add_aggregate_issue(issue)
    assert len(pipe.issues) == DEFAULT_ISSUE_LIMIT
    assert len(pipe.dataissues) == len(pipe.aggregate_issues) == DEFAULT_ISSUE_LIMIT + 5


def test_zero_limit_stores_no_issue_but_other_records():
    pipe = Pipeline(issue_storage_limit=0)
    pipe.add_issue(make_issue())
    pipe.add_dataissue("d")
    pipe.add_aggregate_issue(IssueAggregate("a"))
    assert (len(pipe.issues), len(pipe.dataissues), len(pipe.aggregate_issues)) == (0, 1, 1)


def test_limit_that_does_not_compare_raises_type_error():
    pipe = Pipeline(issue_storage_limit=None)
    with pytest.raises(TypeError):
        pipe.add_issue(make_issue())
    assert pipe.issues == []


def test_aggregate_counts_after_adding_show_through():
    pipe = Pipeline()
    aggregate = IssueAggregate("issue")
    pipe.add_aggregate_issue(aggregate)
    aggregate.add_issue_found(make_issue())
    assert pipe.get_aggregate_issues()[0].issues_found == 1


def test_get_issues_gives_a_new_empty_table_each_call():
    pipe = Pipeline()
    first, second = pipe.get_issues(), pipe.get_issues()
    assert isinstance(first, pd.DataFrame) and first.empty and first.columns.empty
    assert first is not second


def test_add_segment_merges_by_business_rule():
    pipe = Pipeline()
    first = make_segment("first", "age > 30", ["accuracy"])
    assert pipe.add_segment(first) == "first"
    assert pipe.add_segment(make_segment("second", "age > 30", ["recall"])) == "first"
    assert pipe.add_segment(make_segment("third", "age <= 30", ["recall"])) == "third"
    assert [s.name for s in pipe.get_segments()] == ["first", "third"]
    assert pipe.segments[0] is first and first.tags == {"accuracy", "recall"}


def test_add_tag_creates_or_extends_the_nearest_list():
    pipe = Pipeline()
    pipe.add_tag("one")
    pipe.add_tag("two")
    assert pipe.store.tags == ["one", "two"]

    base = Store()
    base.tags = ["base"]
    child = Pipeline(inherit_store=base)
    assert child.add_tag("child") is None
    assert base.tags == ["base", "child"] and "tags" not in child.store._db


# --- pickling and text forms -------------------------------------------------------------


def test_pickled_pipeline_keeps_state_but_not_its_logger():
    inner = Pipeline(name="Inner", steps=[Recorder("r", [])])
    pipe = Pipeline(name="Saved", steps=[inner], issue_storage_limit=7)
    pipe.store.dataset = "heavy"
    pipe.store.kept = [1, 2]
    pipe.model = RandomForestLike()
    pipe.run()
    pipe.add_issue(make_issue("kept issue"))
    pipe.add_segment(make_segment("seg", "rule", ["t"]))
    pipe.add_aggregate_issue(IssueAggregate("kept issue", issues_found=2))
    pipe.child_pipelines.append(inner)
    pipe.delete()

    state = pipe.__getstate__()
    assert "log" not in state and list(state) == [key for key in vars(pipe) if key != "log"]
    restored = pickle.loads(pickle.dumps(pipe, protocol=4))

    assert pipe.log is logging.getLogger("kavo.pipeline.Saved")
    assert restored.log is pipe.log
    assert restored.steps[0].log is inner.log
    assert (restored.name, restored.state, restored.deleted, restored.issue_storage_limit) == (
        "Saved", PipelineState.COMPLETE, True, 7,
    )
    # NaN defaults make issues unequal after a round trip, so compare their text forms.
    assert list(map(repr, restored.issues)) == list(map(repr, pipe.issues))
    assert restored.segments == pipe.segments
    assert restored.aggregate_issues == pipe.aggregate_issues
    assert restored.start_date == pipe.start_date and isinstance(restored.model, RandomForestLike)
    assert restored.store.kept == [1, 2] and restored.store.get("dataset", None) is None
    assert restored.steps[0].store is restored.store
    assert pipeline_module._pipelines_by_id.get(-1) is not restored


def test_setstate_without_name_keeps_existing_log():
    pipe = Pipeline(name="Existing")
    pipe.__setstate__({"extra": 1})
    assert pipe.log.name == "kavo.pipeline.Existing" and pipe.extra == 1


def test_text_forms():
    class FitModelStep(Step):
        def execute(self, log, pipeline, **kwargs):
            pass

    assert repr(Pipeline(name="DebiasPipeline0042")) == "<DebiasPipeline0042 (-1)>"
    assert repr(FitModelStep()) == "<Step: FitModelStep>"


# --- logging set-up at import ------------------------------------------------------------

RUN_ONE = """
from kavo.pipeline import Pipeline, Step
class Noop(Step):
    def execute(self, log, pipeline, **kwargs):
        pass
Pipeline(name="Shown", steps=[Noop()]).run()
"""


@pytest.mark.parametrize(
    "prelude, shown",
    [("", True), ("import logging, sys; logging.basicConfig(stream=sys.stderr, level=logging.WARNING)", False)],
)
def test_import_configures_root_logger_only_when_unconfigured(prelude, shown):
    code = textwrap.dedent(prelude + "\n" + RUN_ONE)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    lines = ["INFO:kavo.pipeline.Shown:Starting pipeline", "INFO:kavo.pipeline.Shown:Completed pipeline"]
    assert (result.stdout.splitlines() == lines) is shown
    assert "Starting pipeline" not in result.stderr


def test_the_http_librarys_records_stay_off_standard_output():
    code = RUN_ONE + textwrap.dedent("""
        import logging
        logging.getLogger("urllib3.connectionpool").warning("Retrying (Retry(total=None, connect=1)) after ...")
        logging.getLogger("urllib3").error("the library's own error")
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.splitlines() == [
        "INFO:kavo.pipeline.Shown:Starting pipeline", "INFO:kavo.pipeline.Shown:Completed pipeline"]
    assert result.stderr == ""


def test_a_run_that_fails_after_its_steps_ends_failed():
    class SavesAfterSteps(Pipeline):
        def finish_run(self):
            raise KeyError("segment without a rule")

    pipe = SavesAfterSteps(steps=[Recorder("a", [])])
    with pytest.raises(KeyError):
        pipe.run()
    assert pipe.state is PipelineState.FAILED
