import numpy as np
import pytest

from kavo.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from kavo.measures import Measure, cramersv, pearsons, pointbiserial, rankbiserial
from kavo.pipelines import DemographicLeakageStep, TargetLeakageStep
from kavo.pipelines import leakage
from kavo.pipelines.pipeline_steps import DemographicCustomMetricLeakageStep, TargetCustomMetricLeakageStep
from kavo.pipelines.pipeline_steps.leakage_steps import AbstractCustomMetricLeakageStep, LeakageIssueParams
from kavo.store import Store


def issues_of(rows):
    return [(row[0], row[1]) for row in rows if row[3] != "no_issue"]


@pytest.mark.parametrize("threshold, target, demographic", [
    (0.75, [(0, "offer_sent")], [(0, "occupation")]),
    (0.9, [], []),
], ids=["0.75", "default"])
def test_planted_leak_and_proxy_of_the_sample_data(sample_dataset, pipeline_on, threshold, target, demographic):
    steps = [TargetCustomMetricLeakageStep(issue_threshold=threshold, group_threshold=500),
             DemographicCustomMetricLeakageStep(issue_threshold=threshold, group_threshold=500)]
    pipeline = pipeline_on(sample_dataset, steps)
    pipeline.run()
    store = pipeline.store
    assert issues_of(store.target_leakage_data) == target
    assert issues_of(store.demographic_leakage_data) == demographic
    assert [(i.segment, i.feature) for i in pipeline.issues] == target + demographic
    values = {row.feature_name: row.issue_measure_value for row in store.target_leakage_data}
    assert values["offer_sent"] == pytest.approx(0.85, abs=0.02)
    assert {row.feature_name: row.issue_measure_value for row in store.demographic_leakage_data}[
        "occupation"] == pytest.approx(0.81, abs=0.02)
    assert store.issues_summary == store.target_leakage_issues + store.demographic_leakage_issues
    assert [(a.name, a.measure) for a in pipeline.aggregate_issues] == [
        ("target_leakage_issue", pointbiserial), ("target_leakage_issue", cramersv),
        ("demographic_leakage_issue", pointbiserial), ("demographic_leakage_issue", cramersv)]
    assert store.thresholds[2] == ("TargetLeakageStep", "issue_metric", [cramersv, rankbiserial, pointbiserial,
                                                                           pearsons])
    assert store.tags == ["Identify Data Leakage - Target leakage", "Identify Data Leakage - Demographic leakage"]


def numeric_dataset(n=3000, seed=3):
    rng = np.random.default_rng(seed)
    target = rng.integers(0, 2, size=n)
    group = rng.integers(0, 2, size=n)
    x = np.column_stack([target + rng.normal(scale=0.3, size=n), group * 2.0 + rng.normal(scale=0.2, size=n),
                         rng.normal(size=n), rng.integers(0, 3, size=n).astype(float)])
    return BiasPandasDataset(x_train=x, y_train=target, protected_train=group, x_valid=x[:5], y_valid=target[:5],
                             protected_valid=group[:5],
                             col={"features_col": ["leak", "proxy", "noise", "level"], "cat_col": ["level"],
                                  "cont_col": ["leak", "proxy", "noise"]})


def test_one_measure_steps_find_leaks_natively_as_numpy_does(pipeline_on):
    dataset = numeric_dataset()
    masks = {0: np.ones(3000, dtype=bool), 1: np.arange(3000) < 999, 2: np.arange(3000) < 1000}
    pipelines = {}
    for path, metric in (("engine", np.corrcoef), ("numpy", lambda x, y: np.corrcoef(x, y))):
        pipelines[path] = pipeline_on(dataset, [TargetLeakageStep(issue_metric=metric, issue_threshold=0.7),
                                                DemographicLeakageStep(issue_metric=metric, issue_threshold=0.7)],
                                      masks=masks)
        pipelines[path].run()
    engine, numpy_path = pipelines["engine"].store, pipelines["numpy"].store
    for key in ("target_leakage_data", "demographic_leakage_data"):
        for ours, theirs in zip(getattr(engine, key), getattr(numpy_path, key)):
            assert ours[:2] == theirs[:2] and ours[3:] == theirs[3:]
            np.testing.assert_allclose(ours[2], theirs[2], rtol=1e-12)
    assert issues_of(engine.target_leakage_data) == [(0, "leak"), (1, "leak"), (2, "leak")]
    assert issues_of(engine.demographic_leakage_data) == [(0, "proxy"), (1, "proxy"), (2, "proxy")]
    # 999 rows: a leak row but no issue; 1000 rows: an issue, yet marked low volume; 3000: no marker
    assert [(i.name, i.segment) for i in pipelines["engine"].issues] == [
        ("target_leakage_issue", 0), ("target_leakage_issue", 2),
        ("demographic_leakage_issue", 0), ("demographic_leakage_issue", 2)]
    assert [row[5] for row in engine.target_leakage_data[::4]] == ["no_issue", "low_volume_group", "low_volume_group"]
    aggregate = pipelines["engine"].aggregate_issues[0]
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.measure) == (12, 2, np.corrcoef)
    assert aggregate.threshold == (0, 0.7)
    assert engine.issues_summary == engine.target_leakage_issues + engine.demographic_leakage_issues


@pytest.mark.parametrize("value, issue", [(0.9, "no_issue"), (-0.95, "target_leakage_issue"),
                                          (np.nan, "no_issue")])
def test_leak_threshold_is_strict_and_keeps_the_sign(pipeline_on, value, issue):
    step = TargetLeakageStep(issue_metric=lambda x, y: [[1.0, value], [value, 1.0]], group_threshold=10)
    pipeline = pipeline_on(numeric_dataset(n=40), [step])
    pipeline.run()
    rows = pipeline.store.target_leakage_data
    assert {row[3] for row in rows} == {issue}
    assert all(row[2] == value or (np.isnan(value) and np.isnan(row[2])) for row in rows)
    assert [i.measure_value for i in pipeline.issues] == ([value] * 4 if issue != "no_issue" else [])


def test_demographic_step_needs_the_target_rows(pipeline_on):
    pipeline = pipeline_on(numeric_dataset(n=40), [DemographicLeakageStep()])
    with pytest.raises(AttributeError, match="target_leakage_issues"):
        pipeline.run()
    assert len(pipeline.store.demographic_leakage_data) == 4 and not pipeline.aggregate_issues


def test_custom_steps_replace_their_earlier_summary_rows_in_their_own_store(pipeline_on, sample_dataset):
    parent = Store()
    parent.issues_summary = ["an earlier scan's row"]
    step = TargetCustomMetricLeakageStep(issue_threshold=0.75, group_threshold=500)
    pipeline = pipeline_on(sample_dataset, [step], parent=parent)
    pipeline.run()
    pipeline.run()
    assert parent.issues_summary == ["an earlier scan's row"]
    assert pipeline.store.issues_summary == ["an earlier scan's row"] + pipeline.store.target_leakage_issues
    assert len(pipeline.store.target_leakage_issues) == 1


def test_custom_step_refuses_a_dataset_without_the_reference_variable(pipeline_on):
    x = np.arange(6.0).reshape(3, 2)
    dataset = SimplePandasDataset(x_train=x, y_train=np.array([0, 1, 0]), feature_names=["a", "b"],
                                  continuous_features=["a", "b"])
    pipeline = pipeline_on(dataset, [DemographicCustomMetricLeakageStep()])
    with pytest.raises(ValueError, match='Unable to run "DemographicLeakageStep" analysis on pipeline dataset.'):
        pipeline.run()
    assert pipeline.store.tags == ["Identify Data Leakage - Demographic leakage"]
    pipeline = pipeline_on(dataset, [TargetCustomMetricLeakageStep()])
    pipeline.run()
    assert len(pipeline.store.target_leakage_data) == 2


def named(name):
    def measure(x, y):
        return Measure(name, 0.0)
    measure.__name__ = name
    return measure


def test_measure_choice_by_kinds_of_feature_and_reference(pipeline_on):
    measures = dict(cont_cont_measure=named("cc"), cat_cat_measure=named("kk"), cat_cont_measure=named("kc"),
                    binary_cont_measure=named("bc"))
    rng = np.random.default_rng(0)
    x = np.column_stack([rng.normal(size=30), rng.integers(0, 2, size=30), rng.integers(0, 3, size=30)])
    features = {"features_col": ["c", "two", "three"], "cat_col": ["two", "three"], "cont_col": ["c"]}

    def chosen(step, **dataset):
        data = BiasPandasDataset(x_train=x, protected_train=rng.integers(0, 2, size=30), col=features, **dataset)
        pipeline = pipeline_on(data, [step])
        pipeline.run()
        return [a.measure.__name__ for a in pipeline.aggregate_issues], step.issue_measure_used.__name__

    continuous = dict(y_train=rng.normal(size=30), target_categorical=False)
    assert chosen(TargetCustomMetricLeakageStep(**measures), **continuous) == (["cc", "bc", "kc"], "kc")
    assert chosen(TargetCustomMetricLeakageStep(**measures), y_train=rng.integers(0, 2, size=30)) == (
        ["bc", "kk"], "kk")
    # the protected attribute is a set of groups whatever the target is
    assert chosen(DemographicCustomMetricLeakageStep(**measures), **continuous) == (["bc", "kk"], "kk")


def test_abstract_step_and_result_row():
    with pytest.raises(TypeError):
        AbstractCustomMetricLeakageStep()
    step = TargetCustomMetricLeakageStep(pearsons, cramersv, rankbiserial, pointbiserial, 1)
    assert (step.issue_threshold, step.group_threshold, step.issue_measure_used) == (1, 1000, None)
    assert LeakageIssueParams(1, "f", 0.5, "no_issue", 3, "no_issue") == (1, "f", 0.5, "no_issue", 3, "no_issue")


def test_working_split_is_validation_without_training_rows(monkeypatch):
    dataset = numeric_dataset(n=40)
    monkeypatch.setattr(type(dataset), "number_of_training_samples", property(lambda self: 0))
    features, target = leakage.working_split(dataset, "target")
    assert len(features) == len(target) == 5


def test_pearson_of_groups_named_by_text_reads_them_as_0_and_1(pipeline_on, monkeypatch):
    dataset = numeric_dataset()
    numbers = dataset.protected_training
    steps = [TargetLeakageStep(), DemographicLeakageStep(issue_threshold=0.7)]
    pipeline = pipeline_on(dataset, steps)
    pipeline.run()
    monkeypatch.setattr(type(dataset), "protected_training",
                        property(lambda self: np.where(numbers == 1, "b", "a").astype(object)))
    texts = pipeline_on(dataset, [TargetLeakageStep(), DemographicLeakageStep(issue_threshold=0.7)])
    texts.run()
    assert texts.store.demographic_leakage_data == pipeline.store.demographic_leakage_data
