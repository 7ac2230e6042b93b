import logging

import numpy as np
import pytest

from kavo.datasets.backend import DataBackend
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from kavo.db.events import Events
from kavo.drift_measures import jensen_shannon, jensen_shannon_distance, kl_divergence, kolmogorov_smirnov, psi
from kavo.pipeline import PipelineState
from kavo.pipelines import identify_rca_concept_drift_pipeline, identify_rca_drift_pipeline
from kavo.pipelines.identify_rca_concept_drift_pipeline import IdentifyConceptDriftIssuesRCA
from kavo.pipelines.identify_rca_drift_pipeline import IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA
from kavo.projects import Project
from kavo.utils import load_sample

RCA_PIPELINES = [IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA, IdentifyConceptDriftIssuesRCA]
STEP_NAMES = {
    IdentifyFeatureDriftIssuesRCA: "RCAFeatureDriftSegmentsStep",
    IdentifyTargetDriftIssuesRCA: "RCATargetDriftSegmentsStep",
    IdentifyConceptDriftIssuesRCA: "RCAConceptDriftSegmentsStep",
}


@pytest.fixture
def loans(drift_samples):
    return drift_samples


def numeric_dataset(rows, seed=0):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.normal(size=rows), rng.integers(0, 3, rows).astype(float)])
    return SimplePandasDataset(x_train=x, y_train=(x[:, 0] > 0).astype(float), feature_names=["c", "k"],
                               continuous_features=["c"], categorical_features=["k"])


def run_rca(pipeline_class, datasets, **arguments):
    arguments = {"threshold_lower": 0.0, "threshold_upper": 0.2, "ignore_lower_threshold": True,
                 "ignore_upper_threshold": False, **arguments}
    pipeline = pipeline_class(base_dataset=datasets[0], comparison_dataset=datasets[1], **arguments)
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    return pipeline


def flagged_rules(pipeline):
    rules = {segment.name: segment.business_rule for segment in pipeline.get_segments()}
    return [(issue.feature, rules[issue.segment], issue.measure_value) for issue in pipeline.get_issues_output()]


def test_feature_drift_rca_finds_the_age_drift_confined_to_the_north(loans):
    pipeline = run_rca(IdentifyFeatureDriftIssuesRCA, loans, drift_measures=[psi], features=["age", "credit_score"],
                       min_segment_size=300)
    flagged = flagged_rules(pipeline)
    age = sorted((score, rule) for feature, rule, score in flagged if feature == "age")
    assert age[-1][1] == '`region` == "north"'
    # credit_score does not drift; segments cut by the drifting income show less than the north does
    assert all(score < age[-1][0] / 2 for feature, _, score in flagged if feature == "credit_score")
    assert pipeline.get_segments()[0].business_rule == "all" and pipeline.get_segments()[0].name == 0
    [aggregate] = pipeline.get_aggregate_issues()
    assert aggregate.name == "feature_drift_RCA_above_threshold" and aggregate.issues_found == len(flagged)


PLANTED = ["region", "strong", "subtle", "local", "clean1", "clean2", "clean3"]


def planted_drift(rows, drifted, rng):
    """strong shifts 1.5 SD, subtle 0.6 SD, local 1.5 SD in region 0 only; the clean columns never drift.
    strong's shift empties its low segments of comparison rows."""
    region = rng.integers(0, 4, rows).astype(float)
    x = np.column_stack([
        region,
        rng.normal(1.5 if drifted else 0.0, 1.0, rows),
        rng.normal(0.6 if drifted else 0.0, 1.0, rows),
        rng.normal(0, 1, rows) + (1.5 if drifted else 0.0) * (region == 0),
        rng.normal(0, 1, rows), rng.lognormal(0, 1, rows), rng.integers(0, 5, rows).astype(float),
    ])
    return SimplePandasDataset(x_train=x, y_train=(x[:, 4] > 0).astype(float), feature_names=PLANTED,
                               continuous_features=PLANTED[1:6], categorical_features=["region", "clean3"])


def test_feature_drift_rca_gives_the_planted_findings_and_no_alarm_on_a_clean_column():
    rng = np.random.default_rng(11)
    datasets = planted_drift(20000, False, rng), planted_drift(15000, True, rng)
    pipeline = run_rca(IdentifyFeatureDriftIssuesRCA, datasets, drift_measures=[psi], features=PLANTED[1:],
                       threshold_upper=0.3, min_segment_size=1000)
    assert sorted((feature, rule) for feature, rule, _ in flagged_rules(pipeline)) == [
        ("local", "`region` == 0.0"), ("strong", "all"), ("subtle", "all")]


def test_drift_rca_flags_a_shift_in_a_column_with_a_few_missing_values(caplog):
    rng = np.random.default_rng(2)
    datasets = []
    for shift in (0.0, 0.8):
        x = np.column_stack([rng.normal(shift, size=3000), rng.integers(0, 3, 3000).astype(float)])
        x[rng.random(3000) < 0.01, 0] = np.nan
        datasets.append(SimplePandasDataset(x_train=x, y_train=(x[:, 1] > 0).astype(float), feature_names=["c", "k"],
                                            continuous_features=["c"], categorical_features=["k"]))
    with caplog.at_level(logging.WARNING):
        pipeline = run_rca(IdentifyFeatureDriftIssuesRCA, datasets, drift_measures=[kolmogorov_smirnov],
                           features=["c"], min_segment_size=300)
        run_rca(IdentifyFeatureDriftIssuesRCA, datasets, drift_measures=[kolmogorov_smirnov], features=["c"],
                min_segment_size=300, threshold_lookup={"kolmogorov_smirnov": (0.0, 0.2)})
    assert [(feature, rule) for feature, rule, _ in flagged_rules(pipeline)] == [("c", "all")]
    warnings = [record.getMessage() for record in caplog.records if "can never flag" in record.getMessage()]
    assert len(warnings) == 1 and warnings[0].startswith("kolmogorov_smirnov is a p-value")


def test_concept_drift_rca_does_not_measure_a_feature_with_one_class(caplog, one_class_features):
    # a feature without two classes would only show the target's drift
    with caplog.at_level(logging.WARNING):
        pipeline = run_rca(IdentifyConceptDriftIssuesRCA, one_class_features, drift_measures=[kl_divergence],
                           min_segment_size=100)
    assert {feature for feature, _, _ in flagged_rules(pipeline)} <= {"k"}
    messages = [record.getMessage() for record in caplog.records]
    assert [message for message in messages if "fewer than two classes" in message] == [
        "Drift of missing not computed: it has fewer than two classes.",
        "Drift of constant not computed: it has fewer than two classes."]


def test_concept_drift_rca_finds_the_flipped_income_relation_of_home_loans():
    # split by purpose alone, so that the drift every segment shares does not hide the flipped one
    columns = ["income", "purpose", "approved"]
    datasets = [SimpleDatasetBuilder.dataset(load_sample(name)[columns], label="approved")
                for name in ("loans.csv", "loans_comparison.csv")]
    pipeline = run_rca(IdentifyConceptDriftIssuesRCA, datasets, drift_measures=[jensen_shannon_distance],
                       features=["income"], threshold_lookup={"jensen_shannon_distance": (0.0, 0.5)})
    assert [(feature, rule) for feature, rule, _ in flagged_rules(pipeline)] == [("income", '`purpose` == "home"')]
    assert pipeline.get_issues_output()[0].name == "concept_drift_RCA_above_threshold"


def test_target_drift_rca_tests_every_rule_of_every_measure(loans):
    pipeline = run_rca(IdentifyTargetDriftIssuesRCA, loans, drift_measures=[psi, kolmogorov_smirnov])
    aggregates = {a.measure.__name__: a for a in pipeline.get_aggregate_issues()}
    assert [a.name for a in aggregates.values()] == ["target_drift_RCA_above_threshold",
                                                     "target_drift_RCA_below_threshold"]
    # every measure's tree tests its root "all", the rule of the first segment, under that segment's name
    for aggregate in aggregates.values():
        assert aggregate.features == {"approved"} and aggregate.issues_found >= 1 and "0" in map(str, aggregate.segments)
    assert all(issue.feature == "approved" for issue in pipeline.get_issues_output())


class RecordingTree:
    """Stands in for a root-cause tree: records its keywords and returns fixed segments."""

    calls = []
    all_segments = {}
    crossing = {}

    def __init__(self, x, y, **options):
        self.options = options
        RecordingTree.calls.append((x, y, options))

    def build_decision_tree(self):
        pass

    def get_segments(self):
        return dict(RecordingTree.crossing)

    def get_all_segments(self, include_segments_below_min=False):
        assert include_segments_below_min
        return dict(RecordingTree.all_segments)


@pytest.fixture
def recording_tree(monkeypatch):
    monkeypatch.setattr(identify_rca_drift_pipeline, "KavoDriftDecisionTree", RecordingTree)
    monkeypatch.setattr(identify_rca_concept_drift_pipeline, "KavoConceptDriftDecisionTree", RecordingTree)
    mask = np.ones(4, dtype=bool)
    RecordingTree.calls = []
    RecordingTree.all_segments = {"all": (mask, 0.1), "`k` == 1": (mask, 0.5), "`k` == 2": (mask, 0.0)}
    RecordingTree.crossing = {"`k` == 1": (mask, 0.5)}
    return RecordingTree


def test_trees_get_one_call_per_column_measure_and_side_with_mirrored_p_values(recording_tree):
    datasets = numeric_dataset(40), numeric_dataset(30, seed=1)
    encoders = {"k": object()}
    pipeline = run_rca(IdentifyFeatureDriftIssuesRCA, datasets, ignore_lower_threshold=False,
                       drift_measures=[psi, kolmogorov_smirnov], threshold_lookup={"psi": (0.1, 0.3)},
                       encoders=encoders, max_tree_depth=3, number_of_bins=4)
    calls = [(options["score_feature"], options["measure"].__name__, options["maximize"], options["threshold"])
             for _, _, options in recording_tree.calls]
    assert calls == [
        ("c", "psi", False, 0.1), ("c", "psi", True, 0.3),
        ("c", "kolmogorov_smirnov", False, 0.05), ("c", "kolmogorov_smirnov", True, 1.0),
        ("k", "psi", False, 0.1), ("k", "psi", True, 0.3),
        ("k", "kolmogorov_smirnov", False, 0.05), ("k", "kolmogorov_smirnov", True, 1.0),
    ]
    x, y, first = recording_tree.calls[0]
    assert list(x.columns) == ["c", "k"] and len(x) == 40 and len(y) == 30
    assert first["is_categorical"] is False and len(first["breakpoints"]) > 2
    assert (first["categorical"], first["continuous"], first["min_samples"]) == (["k"], ["c"], 1.0)
    assert (first["max_depth"], first["number_of_bins"], first["encoders"]) == (3, 4, encoders)
    last = recording_tree.calls[-1][2]
    assert last["is_categorical"] is True and last["breakpoints"] is None
    # rules keep their first label for the whole run; every occurrence is tested
    assert [(s.name, s.business_rule, s.tags) for s in pipeline.get_segments()] == [
        (0, "all", {"psi", "kolmogorov_smirnov"}), (1, "`k` == 1", {"psi", "kolmogorov_smirnov"}),
        (2, "`k` == 2", {"psi", "kolmogorov_smirnov"})]
    issues = pipeline.get_issues_output()
    assert len(issues) == 8 and {issue.segment for issue in issues} == {1}
    assert issues[2].name == "feature_drift_RCA_below_threshold" and issues[2].threshold == (0.05, 1.0)
    counts = [(a.name, a.measure.__name__, a.total_issues_tested, a.issues_found) for a in
              pipeline.get_aggregate_issues()]
    assert counts == [
        ("feature_drift_RCA_below_threshold", "psi", 6, 2), ("feature_drift_RCA_above_threshold", "psi", 6, 2),
        ("feature_drift_RCA_below_threshold", "kolmogorov_smirnov", 6, 2),
        ("feature_drift_RCA_above_threshold", "kolmogorov_smirnov", 6, 2),
    ]


def test_target_and_concept_steps_score_the_target(recording_tree):
    datasets = numeric_dataset(40), numeric_dataset(30, seed=1)
    target = run_rca(IdentifyTargetDriftIssuesRCA, datasets, drift_measures=[psi])
    x, y, options = recording_tree.calls[-1]
    assert options["score_feature"] == "target" and options["is_categorical"] is True
    assert list(x.columns) == ["c", "k", "target"] and list(y.columns) == ["c", "k", "target"]
    assert target.get_issues_output()[0].feature == "target"
    concept = run_rca(IdentifyConceptDriftIssuesRCA, datasets, drift_measures=[kl_divergence, jensen_shannon],
                      features=["c"])
    options = recording_tree.calls[-1][2]
    assert (options["score_feature"], options["target_feature"]) == ("c", "target")
    assert "breakpoints" not in options and "encoders" not in options
    assert concept.get_issues_output()[0].name == "concept_drift_RCA_above_threshold"


def test_unmeasurable_column_is_skipped_and_logged(recording_tree, caplog):
    rows = 10
    x = np.column_stack([np.full(rows, np.nan), np.arange(rows, dtype=float)])
    dataset = SimplePandasDataset(x_train=x, y_train=np.ones(rows), feature_names=["empty", "ramp"],
                                  continuous_features=["empty", "ramp"])
    with caplog.at_level(logging.WARNING):
        run_rca(IdentifyFeatureDriftIssuesRCA, (dataset, dataset), drift_measures=[psi])
    assert [options["score_feature"] for _, _, options in recording_tree.calls] == ["ramp"]
    assert "Drift of empty not computed" in caplog.text


@pytest.mark.parametrize("pipeline_class", RCA_PIPELINES)
def test_rca_pipelines_refuse_and_route_their_options(pipeline_class):
    base = numeric_dataset(1001)
    with pytest.raises(ValueError, match=f"^A {STEP_NAMES[pipeline_class]} object needs base and comparison"):
        pipeline_class(base_dataset=base, ignore_lower_threshold=True)
    with pytest.raises(ValueError, match="Both thresholds cannot be ignored."):
        pipeline_class(base_dataset=base, comparison_dataset=base, ignore_lower_threshold=True)
    with pytest.raises(TypeError):
        pipeline_class(base_dataset=base, comparison_dataset=base, ignore_lower=True)
    pipeline = pipeline_class(base_dataset=base, comparison_dataset=base, issue_storage_limit=3, name="rca",
                              max_tree_depth=2)
    [step] = pipeline.steps
    assert (pipeline.min_segment_size, step.group_threshold, step.max_tree_depth) == (21, 21, 2)
    assert (pipeline.name, pipeline.issue_storage_limit) == ("rca", 3) and step.kwargs == {}
    assert (step.ignore_lower, step.ignore_upper) == (False, True)
    assert pipeline_class(base_dataset=base, comparison_dataset=base, min_segment_size=7).min_segment_size == 7


@pytest.mark.parametrize("rows, size", [(1000, 20), (51, 2), (50, 1), (0, 0)])
def test_default_segment_size_is_two_percent_of_the_base_rows(rows, size):
    pipeline = IdentifyFeatureDriftIssuesRCA(base_dataset=numeric_dataset(rows), comparison_dataset=numeric_dataset(5))
    assert pipeline.min_segment_size == size


@pytest.fixture
def snapshot(loans):
    return Project("drift rca scans").snapshots.create(name="loans", dataset=loans[0], comparison_dataset=loans[1],
                                                       model=None)


def scan_types(events):
    return [args[2] for event, args in events if event == Events.SCAN_STARTED]


def test_rca_scans_return_three_tables_under_their_labels(events, snapshot):
    segments, issues, aggregates = snapshot.scan_drift_metrics_rca(drift_measures=["psi"], features=["age"])
    assert segments["business_rule"].iloc[0] == "all" and set(issues["feature"]) == {"age"}
    assert list(aggregates["name"]) == ["feature_drift_RCA_above_threshold"]
    _, issues, _ = snapshot.scan_target_drift_metrics_rca(drift_measures=["psi"], issue_storage_limit=1)
    assert len(issues) == 1
    _, _, aggregates = snapshot.scan_concept_drift_metrics_rca(concept_drift_measures=["kl_divergence"],
                                                              features=["income"], max_tree_depth=1)
    assert list(aggregates["name"]) == ["concept_drift_RCA_above_threshold"]
    assert scan_types(events) == ["DRIFT METRICS RCA", "DRIFT METRICS RCA", "CONCEPT DRIFT METRICS RCA"]


@pytest.mark.parametrize("method", ["scan_drift_metrics_rca", "scan_target_drift_metrics_rca",
                                    "scan_concept_drift_metrics_rca"])
def test_rca_scans_refuse_other_backends_before_any_event(monkeypatch, events, snapshot, method):
    monkeypatch.setattr(type(snapshot.dataset), "data_backend", property(lambda dataset: DataBackend.SPARK))
    with pytest.raises(NotImplementedError, match=f"^{method} not implemented for DataBackend.SPARK backend.$"):
        getattr(snapshot, method)()
    assert scan_types(events) == []


def test_rca_scan_keywords(events, snapshot):
    with pytest.raises(TypeError):
        snapshot.scan_target_drift_metrics_rca(max_tree_depth=2)
    assert scan_types(events) == []
    with pytest.raises(TypeError):
        snapshot.scan_drift_metrics_rca(min_segment_size=3)
    with pytest.raises(ValueError, match="^Unknown concept drift measure name"):
        snapshot.scan_concept_drift_metrics_rca(concept_drift_measures=["psi"])
    assert scan_types(events) == ["DRIFT METRICS RCA"]


def test_a_measure_that_cannot_read_a_column_is_skipped_for_it(loans, caplog):
    with caplog.at_level(logging.WARNING):
        pipeline = run_rca(IdentifyFeatureDriftIssuesRCA, loans, drift_measures=[kolmogorov_smirnov],
                           features=["region", "age"])
    assert "kolmogorov_smirnov not computed for region" in caplog.text
    # the p-value of age is low over all rows already, so the root is the drifting segment
    assert [(issue.feature, issue.segment, issue.name) for issue in pipeline.get_issues_output()] == [
        ("age", 0, "feature_drift_RCA_below_threshold")]
