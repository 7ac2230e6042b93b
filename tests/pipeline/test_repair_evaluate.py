import json

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import StratifiedGroupKFold, cross_val_predict
from sklearn.neighbors import KNeighborsClassifier
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier

from kavo.biasparams import BiasParams
from kavo.datasets.pandas import BiasPandasDataset
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.metrics import equal_opportunity, true_pos_rate
from kavo.model import Model
from kavo.pipeline import Pipeline, Step
from kavo.pipelines import (
    DataPipeline,
    DebiasPipeline,
    EvaluateDebiasPipeline,
    EvaluateSourcesBiasStep,
    FitSegmentStep,
    GetGroupLabelStep,
    ProfilerStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
    RepairResamplePipeline,
)
from kavo.store import Store

from sample_tables import ID_DATE_AND_OFFER, coded_sample

PARAMS = BiasParams("gender", "male", "female", 1, 0)
TABLES = ("profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean",
          "proxy_dataframe_clean", "corr_dataframe_clean", "issues_dataframe_final")


@pytest.fixture(scope="module")
def loans():
    return BiasDatasetBuilder.dataset(coded_sample(drop=ID_DATE_AND_OFFER), label="approved", bias_params=PARAMS)


class PurposeScanStep(Step):
    """Stands in for a bias-source scan: one segment per purpose, the unprivileged false-negative share of each
    as its table, and the thresholds of the two steps that record them."""

    def execute(self, log, pipeline, **kwargs):
        store = pipeline.store
        dataset = store.dataset
        purpose = dataset.features_training[:, dataset.feature_names.index("purpose")]
        store.segment_masks = {int(code): purpose == code for code in np.unique(purpose)}
        store.all_segment_labels = list(store.segment_masks)
        store.biased_segment_labels = []
        positives = pd.Series(dataset.target_training).groupby(purpose).mean()
        for name in TABLES:
            setattr(store, name, pd.DataFrame({"segment": positives.index, "positive_rate": positives.values}))
        store.issues_summary = pd.DataFrame({"issue": ["skew"], "features": ["N/A"], "segments": [[0]]})
        store.nr_issues_tested = 6
        store.set_default("thresholds", [])
        store.thresholds.extend([("ProfilerStep", "index_threshold", 20), ("ProfilerStep", "group_threshold", 1000),
                                 ("ProtectedStatsStep", "group_threshold", 1000),
                                 ("ProtectedStatsStep", "proxy_threshold", 0.5),
                                 ("profilerstep", "index_threshold", 7), ("TargetLeakageStep", "group_threshold", 5)])


@pytest.fixture(scope="module")
def debias(loans):
    data = DataPipeline(dataset=loans, bias_params=PARAMS, model=Model(make_pipeline(StandardScaler(),
                                                                                    LogisticRegression())),
                        metrics=[true_pos_rate, equal_opportunity])
    data.run()
    scan = Pipeline(name="scan", steps=[PurposeScanStep()])
    pipeline = DebiasPipeline(data_pipeline=data, metrics=data.metrics, identify_pipeline=scan,
                              repair_pipeline=RepairResamplePipeline(), name="debias")
    pipeline.run()
    return pipeline


def test_threshold_table_keeps_each_counted_pair_once(debias):
    table = debias.get_thresholds()
    assert list(table.columns) == ["threshold", "value", "definition"]
    assert sorted(zip(table["threshold"], table["value"])) == [
        ("group_threshold", 1000.0), ("index_threshold", 20.0), ("proxy_threshold", 0.5)]
    assert table["definition"].str.startswith(("integer", "%", "ratio")).all()
    assert pd.get_option("max_colwidth") == 200
    split = json.loads(debias.get_thresholds_json())
    assert split["columns"] == ["threshold", "value", "definition"] and split["index"] == [0, 1, 2]


def test_threshold_table_before_a_run_and_with_a_bad_entry(loans):
    data = DataPipeline(dataset=loans, bias_params=PARAMS)
    fresh = DebiasPipeline(data, steps=[])
    assert len(fresh.get_thresholds()) == 0
    fresh.store.thresholds.append(("LeakageStep", "a", 1, "four"))
    with pytest.raises(ValueError, match="too many values to unpack"):
        fresh.get_thresholds()


def test_evaluation_reruns_the_scan_on_the_first_repaired_dataset(debias):
    identify_before = debias.identify_pipeline.store
    tables_before = {name: getattr(debias.store, name) for name in TABLES}
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias, name="evaluation")
    assert evaluation.get_issues_summary_after_repair() == [] and evaluation.parent_id == debias.id
    evaluation.run()
    repaired = debias.get_repaired_dataset()
    assert evaluation.get_dataset() is repaired and evaluation.get_debias_params_all() is PARAMS
    # the scan ran on a copy: the debias run's own results stay as they were
    assert debias.identify_pipeline.store is identify_before
    for name, table in tables_before.items():
        assert getattr(debias.store, name) is table
    # before and after side by side: the resampling balanced the positive rates per purpose segment
    before, after = evaluation.get_profiler_before_repair(), evaluation.get_profiler_after_repair()
    assert before is tables_before["profiler_dataframe_clean"] and after is not before
    assert not np.allclose(before["positive_rate"], after["positive_rate"])
    assert list(evaluation.get_identify_segment_labels()) == evaluation.get_identify_segment_all_labels()
    computed = evaluation.store.computed_metrics
    assert "evaluation" in computed and not any(name.startswith("DebiasPipeline") for name in computed)
    # the repaired model measured again: its bias on the validation rows is lower than the baseline's
    before_bias = debias.data_pipeline.store.diff_metrics[debias.data_pipeline.name][0]["equal_opportunity"]
    after_bias = evaluation.store.diff_metrics["evaluation"][0]["equal_opportunity"]
    assert abs(after_bias) < abs(before_bias)
    assert evaluation.store.diff_metrics["evaluation"] == debias.data_pipeline.store.diff_metrics["debias"]
    x, y, protected = evaluation.get_identify_segment_by_label(0)
    mask = evaluation.store.segment_masks[0]
    np.testing.assert_array_equal(x, repaired.features_training[mask])
    assert len(y) == len(protected) == mask.sum()
    assert evaluation.store.compared_pred_metrics == {}


def test_evaluation_construction_and_accessor_failures(debias, loans):
    with pytest.raises(ValueError, match="The debias_pipeline parameter cannot be None"):
        EvaluateDebiasPipeline()
    store = Store()
    store.issues_summary = "kept"
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias, store=store, steps=[])
    assert isinstance(evaluation.steps[0], EvaluateSourcesBiasStep) and store.issues_summary == "kept"
    assert evaluation.data_pipeline is debias.data_pipeline and evaluation.random_seed == 4
    with pytest.raises(ValueError) as raised:
        evaluation.get_identify_segment_by_label(3)
    assert raised.value.args == ("3", " not in the segments definedby the identify method")
    del store.all_segment_labels
    with pytest.raises(AttributeError, match="there is no mask available"):
        evaluation.get_identify_segment_all_labels()
    unrepaired = DebiasPipeline(debias.data_pipeline, identify_pipeline=Pipeline(steps=[PurposeScanStep()]))
    unrepaired.store.repaired_datasets = []
    with pytest.raises(IndexError):
        EvaluateDebiasPipeline(debias_pipeline=unrepaired).run()


def bias_source_scan():
    """The bias-source steps as a scan of the categorical levels runs them."""
    return Pipeline(name="bias-sources", steps=[
        GetGroupLabelStep(group_def=["feature_level"]),
        FitSegmentStep(Model(DecisionTreeClassifier(max_depth=6, random_state=0))),
        RankBiasedSegmentsStep(),
        ProfilerStep(group_threshold=100),
        ProtectedStatsStep(group_threshold=100),
    ])


def skewed_segments(issues_summary) -> set:
    return set().union(*issues_summary.loc[issues_summary["issue"] == "skewed_unpriv_sample", "segments"])


def test_debias_and_evaluation_with_the_bias_source_steps_show_the_bias_before_and_after(loans):
    data = DataPipeline(dataset=loans, bias_params=PARAMS, metrics=[true_pos_rate, equal_opportunity])
    data.run()
    debias = DebiasPipeline(data, metrics=data.metrics, identify_pipeline=bias_source_scan(),
                            repair_pipeline=RepairResamplePipeline(), name="debias")
    debias.run()
    thresholds = debias.get_thresholds()
    assert len(thresholds) == 9 and dict(zip(thresholds["threshold"], thresholds["value"]))["group_threshold"] == 100
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias, name="evaluation")
    evaluation.run()
    before, after = evaluation.get_issues_summary_before_repair(), evaluation.get_issues_summary_after_repair()
    # the planted label bias shows as a skewed unprivileged sample in the segments; the repair removes most of it
    skewed_before, skewed_after = skewed_segments(before), skewed_segments(after)
    assert skewed_before and skewed_after < skewed_before
    assert ("proxy_issue", "occupation") in set(zip(before["issue"], before["features"]))
    before_bias = data.store.diff_metrics[data.name][0]["equal_opportunity"]
    after_bias = evaluation.store.diff_metrics["evaluation"][0]["equal_opportunity"]
    assert 0 < after_bias < before_bias
    assert set(evaluation.get_profiler_after_repair()["segment"]) <= set(evaluation.get_identify_segment_all_labels())


def test_with_two_repaired_datasets_the_first_is_returned_and_evaluated(loans):
    data = DataPipeline(dataset=loans, bias_params=PARAMS, model=Model(make_pipeline(StandardScaler(),
                                                                                    LogisticRegression())))
    data.run()
    for seed in (4, 9):  # two repairs over one data pipeline fill its one list
        DebiasPipeline(data, identify_pipeline=Pipeline(steps=[PurposeScanStep()]),
                       repair_pipeline=RepairResamplePipeline(random_seed=seed)).run()
    debias = DebiasPipeline(data, identify_pipeline=Pipeline(steps=[PurposeScanStep()]), steps=[])
    first, second = data.store.repaired_datasets
    assert not np.array_equal(first.features_training, second.features_training)
    assert debias.get_repaired_dataset() is first
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
    evaluation.run()
    assert evaluation.get_dataset() is first
    x, _, _ = evaluation.get_identify_segment_by_label(0)
    np.testing.assert_array_equal(x, first.features_training[evaluation.store.segment_masks[0]])


def test_segment_rows_come_from_the_validation_split_of_a_dataset_without_training_rows():
    x_valid = np.arange(12.0).reshape(6, 2)
    dataset = BiasPandasDataset(x_train=np.empty((0, 2)), y_train=np.empty(0, int), protected_train=np.empty(0),
                                x_valid=x_valid, y_valid=np.array([1, 0, 1, 0, 1, 1]),
                                protected_valid=np.array([1, 1, 0, 0, 1, 0]),
                                col={"features_col": ["a", "b"], "cat_col": [], "cont_col": ["a", "b"]})
    mask = np.array([True, False, True, True, False, False])
    for pipeline in (DebiasPipeline(DataPipeline(dataset=dataset, bias_params=PARAMS), steps=[]),
                     EvaluateDebiasPipeline(debias_pipeline=DebiasPipeline(
                         DataPipeline(dataset=dataset, bias_params=PARAMS), steps=[]), steps=[])):
        pipeline.store.dataset = dataset
        pipeline.store.segment_masks, pipeline.store.all_segment_labels = {"band": mask}, ["band"]
        x, y, protected = pipeline.get_identify_segment_by_label("band")
        np.testing.assert_array_equal(x, x_valid[mask])
        assert y.tolist() == [1, 1, 0] and protected.tolist() == [1, 0, 0]


class KeepSegmentData(Step):
    """Keeps the per-segment predictions of each run; its copies in a re-run share the list."""

    def __init__(self):
        self.runs = []

    def execute(self, log, pipeline, **kwargs):
        self.runs.append(pipeline.store.segment_data)


@pytest.mark.parametrize("train_model_segment", [False, True], ids=["folds", "segment refits"])
def test_after_a_repair_copies_of_a_row_are_predicted_by_a_clone_that_saw_none_of_them(loans, train_model_segment):
    data = DataPipeline(dataset=loans, bias_params=PARAMS, model=Model(make_pipeline(StandardScaler(),
                                                                                    LogisticRegression())))
    data.run()
    keep = KeepSegmentData()
    # one neighbour answers a row with the label of its copy, wherever the clone was fitted on one
    scan = bias_source_scan()
    scan.steps[1:2] = [FitSegmentStep(Model(KNeighborsClassifier(n_neighbors=1)),
                                      train_model_segment=train_model_segment), keep]
    debias = DebiasPipeline(data, identify_pipeline=scan, repair_pipeline=RepairResamplePipeline(), name="debias")
    debias.run()
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
    evaluation.run()
    repaired = debias.get_repaired_dataset()
    x, y, origin = repaired.features_training, repaired.target_training, repaired.training_origin
    assert len(np.unique(origin)) < len(origin)
    folds = StratifiedGroupKFold(2, shuffle=True, random_state=4)
    out_of_fold = cross_val_predict(KNeighborsClassifier(n_neighbors=1), x, y, groups=origin, cv=folds)
    before, after = keep.runs
    masks = {label: np.asarray(mask, dtype=bool) for label, mask in evaluation.store.segment_masks.items()}
    assert set(after) == set(masks) and len(masks) > 5
    for label, (fit_indx, valid_indx, pred) in after.items():
        segment_origin = origin[masks[label]]
        assert not set(segment_origin[list(fit_indx)]) & set(segment_origin[list(valid_indx)])
        if train_model_segment:
            segment_x, segment_y = x[masks[label]], y[masks[label]]
            fitted = KNeighborsClassifier(n_neighbors=1).fit(segment_x[list(fit_indx)], segment_y[list(fit_indx)])
            np.testing.assert_array_equal(pred, fitted.predict(segment_x[list(valid_indx)]))
        else:
            np.testing.assert_array_equal(pred, out_of_fold[masks[label]][list(valid_indx)])
