import json
import logging
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.cluster import KMeans
from sklearn.model_selection import StratifiedGroupKFold, StratifiedKFold, cross_val_predict
from sklearn.neighbors import KNeighborsClassifier
from sklearn.preprocessing import LabelEncoder

from kavo.datasets.pandas import BiasPandasDataset
from kavo.metrics import accuracy, true_pos_rate
from kavo.model import Model
from kavo.pipelines import FitSegmentStep, GetGroupLabelStep, ProfilerStep, RankBiasedSegmentsStep, grouped_folds
from kavo.pipelines.steps import (
    HANDED_FITTED_WARNING, IN_SAMPLE_WARNING, GetTreeSegmentLabelStep, _segment_index, generate_cluster_labels)
from kavo.utils import split_dataset
from kavo.store import Store
from day_dates import dates_of_days
from segment_data import BIAS_PARAMS, ScoreAboveZero, bias_dataset, planted_dataset, run_steps

LABELLINGS = {
    "given labels": lambda region: GetGroupLabelStep(cluster_labels=region, group_def=["unsupervised"]),
    "k-means": lambda region: GetGroupLabelStep(nr_groups=3, group_def=["unsupervised"]),
    "feature levels": lambda region: GetGroupLabelStep(group_def=["feature_level"]),
    "issue trees": lambda region: GetTreeSegmentLabelStep(group_threshold=1000, correlation_threshold=0.9),
}


@pytest.fixture(scope="module")
def planted():
    return planted_dataset()


@pytest.mark.parametrize("labelling", LABELLINGS)
def test_every_labelling_finds_ranks_and_profiles_the_planted_segment(planted, labelling):
    dataset, region_20 = planted
    region = dataset.features_training[:, 0]
    pipeline = run_steps(
        LABELLINGS[labelling](region),
        FitSegmentStep(Model(model_fitted=ScoreAboveZero())),
        RankBiasedSegmentsStep(cutoff=1.0),
        ProfilerStep(group_threshold=1000),
        dataset=dataset, bias_params=BIAS_PARAMS, encoder=None,
    )
    store = pipeline.store
    biased = store.biased_segment_labels[0]
    mask = store.segment_masks[biased]
    if labelling == "k-means":
        # On standardised columns the score splits the other regions and takes a few region-20 rows with them.
        assert region_20[mask].all() and mask.sum() >= 0.95 * region_20.sum()
    else:
        assert store.biased_segment_labels == [biased]
        np.testing.assert_array_equal(mask, region_20)
    # The privileged rows' true positive rate is 1 there, the unprivileged rows' well below.
    assert store.segment_bias_metrics[biased] > 0.25

    profile = store.profiler_dataframe_clean
    flagged = profile.loc[profile["limited_features_issue"] == "limited_features_issue", "segment"]
    assert set(flagged) == {biased}
    planted_row = profile[(profile["segment"] == biased) & (profile["feature_name"] == "region")].iloc[0]
    assert planted_row["feature_segment_statistic"] == 20
    assert planted_row["comparison_with_average"] == "above_average"
    assert planted_row["group_volume"] == mask.sum()
    top5 = store.profiler_dataframe_top5
    assert "region" in set(top5.loc[top5["segment"] == biased, "feature_name"])


# GetGroupLabelStep

def small_dataset(training_rows=40, seed=0):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.normal(size=training_rows), rng.integers(0, 3, training_rows)])
    return bias_dataset((x, rng.integers(0, 2, training_rows), rng.integers(0, 2, training_rows)),
                        names=["amount", "kind"], categorical=["kind"])


def test_clusters_then_feature_levels_are_numbered_in_one_run():
    dataset = small_dataset()
    pipeline = run_steps(GetGroupLabelStep(group_def=["unsupervised", "feature_level"]), dataset=dataset)
    store = pipeline.store
    assert store.tags == ["IdentifyBiasSources - groups by unsupervised labels",
                          "IdentifyBiasSources - groups by feature levels"]
    assert store.segmentation_function == "kmeans"
    assert store.all_segment_labels == list(range(13))
    assert [store.segment_business_rules[i] for i in range(10)] == ["kmeans segment {}".format(i) for i in range(10)]
    assert [store.segment_business_rules[i] for i in (10, 11, 12)] == ["`kind` == 0.0", "`kind` == 1.0",
                                                                       "`kind` == 2.0"]
    clusters = np.array([store.segment_masks[i] for i in range(10)])
    assert (clusters.sum(axis=0) == 1).all()  # every row in exactly one cluster
    np.testing.assert_array_equal(store.segment_masks[11], dataset.features_training[:, 1] == 1)

    again = run_steps(GetGroupLabelStep(group_def=["unsupervised"]), dataset=dataset)
    for label in range(10):
        np.testing.assert_array_equal(again.store.segment_masks[label], store.segment_masks[label])


@pytest.mark.parametrize(
    "step, segmentation_function, rules",
    [
        (GetGroupLabelStep(nr_groups=1, group_def="unsupervised"), "kmeans", {0: "kmeans segment 0"}),
        (GetGroupLabelStep(cluster_labels=[5, 5, 9, 9, 5] * 8, group_def=["unsupervised"]), "user_provided",
         {0: "user_provided segment 5", 1: "user_provided segment 9"}),
        (GetGroupLabelStep(cluster_labels=["b", "a"] * 20, group_def=["unsupervised"]), "user_provided",
         {0: "user_provided segment a", 1: "user_provided segment b"}),
    ],
    ids=["one-cluster", "user-numbers", "user-texts"],
)
def test_cluster_segments_take_consecutive_labels_and_the_values_name_them(step, segmentation_function, rules):
    store = run_steps(step, dataset=small_dataset()).store
    assert store.segmentation_function == segmentation_function
    assert store.segment_business_rules == rules
    assert store.all_segment_labels == list(rules)
    if len(rules) == 1:
        assert store.segment_masks[0].all() and len(store.segment_masks[0]) == 40


def test_a_group_def_without_known_kinds_writes_nothing():
    store = run_steps(GetGroupLabelStep(group_def=["cluster_level"]), dataset=small_dataset()).store
    for name in ("tags", "segmentation_function", "segment_masks", "all_segment_labels"):
        assert not hasattr(store, name)


def test_fitting_segments_where_the_levels_found_none_names_the_cause():
    rng = np.random.default_rng(0)
    dataset = bias_dataset((rng.normal(size=(40, 2)), rng.integers(0, 2, 40), rng.integers(0, 2, 40)),
                           names=["amount", "rate"], categorical=[])
    with pytest.raises(ValueError, match="no segments to fit.*cat_col"):
        run_steps(GetGroupLabelStep(group_def=["feature_level"]), FitSegmentStep(Model(model_fitted=ScoreAboveZero())),
                  dataset=dataset, bias_params=BIAS_PARAMS, encoder=None)


def test_new_segments_follow_those_of_a_parent_store_and_leave_its_dictionaries():
    parent = Store()
    parent.segment_masks = {7: np.ones(40, dtype=bool)}
    parent.segment_business_rules = {7: "earlier"}
    parent.all_segment_labels = labels = [3, 7]
    store = run_steps(GetGroupLabelStep(group_def=["feature_level"]), store=Store(parent_store=parent),
                      dataset=small_dataset()).store
    assert list(store.segment_masks) == [7, 8, 9, 10]
    assert store.segment_business_rules[7] == "earlier" and store.segment_business_rules[8] == "`kind` == 0.0"
    assert list(parent.segment_masks) == [7] and parent.segment_business_rules == {7: "earlier"}
    assert labels == [3, 7, 8, 9, 10] and store._db["all_segment_labels"] is labels


def test_encoded_levels_are_named_and_quoted():
    encoder = LabelEncoder().fit(["low", "mid", "top"])
    store = run_steps(GetGroupLabelStep(group_def=["feature_level"]), dataset=small_dataset(),
                      encoder={"kind": encoder, "other": None}).store
    assert list(store.segment_business_rules.values()) == ['`kind` == "low"', '`kind` == "mid"', '`kind` == "top"']


def test_levels_come_from_validation_rows_without_training_rows():
    x = np.array([[0.5, 1], [0.1, 2], [0.3, 1]])
    dataset = bias_dataset((np.empty((0, 2)), np.empty(0, int), np.empty(0, int)),
                           (x, np.array([1, 0, 1]), np.array([0, 1, 1])), names=["amount", "kind"],
                           categorical=["kind"])
    store = run_steps(GetGroupLabelStep(group_def=["feature_level"]), dataset=dataset).store
    np.testing.assert_array_equal(store.segment_masks[0], [True, False, True])


def test_zero_clusters_is_refused():
    with pytest.raises(ValueError, match="nr_groups"):
        run_steps(GetGroupLabelStep(nr_groups=0, group_def=["unsupervised"]), dataset=small_dataset())


def test_clusters_are_those_of_the_standardised_columns_whatever_their_units():
    rng = np.random.default_rng(3)
    x = np.column_stack([rng.normal(size=300), rng.normal(size=300) + 3 * (rng.random(300) < 0.5), np.full(300, 0.1)])
    standardised = np.column_stack([(x[:, :2] - x[:, :2].mean(axis=0)) / x[:, :2].std(axis=0), np.zeros(300)])
    want = KMeans(n_clusters=4, random_state=7).fit(standardised).labels_
    for data in (x, x * [1e4, 1.0, 1e6] + [5e5, -2.0, 3.0]):
        np.testing.assert_array_equal(generate_cluster_labels(data, seed=7, nr_groups=4), want)


# FitSegmentStep

class FlakyArchitecture:
    """A scikit-learn-like estimator whose fit fails on fewer than ``fewest`` rows; predicts the majority."""

    def __init__(self, fewest=0):
        self.fewest = fewest

    def get_params(self, deep=True):
        return {"fewest": self.fewest}

    def set_params(self, **params):
        self.fewest = params["fewest"]
        return self

    def fit(self, x, y):
        if len(x) < self.fewest:
            raise RuntimeError("too few rows")
        self.answer_ = int(np.round(np.mean(y)))
        return self

    def predict(self, x):
        return np.full(len(x), self.answer_)


def fit_dataset(rows=60, seed=1):
    rng = np.random.default_rng(seed)
    x = np.column_stack([np.arange(rows, dtype=float), rng.normal(size=rows), rng.normal(size=rows)])
    return bias_dataset((x, rng.integers(0, 2, rows), rng.integers(0, 2, rows)))


def test_constructor_defaults():
    model = Model(model_fitted=ScoreAboveZero())
    step = FitSegmentStep(model)
    assert (step.fit_metrics, step.bias_metric, step.train_model_segment) == ([accuracy], true_pos_rate, False)
    assert FitSegmentStep(model, fit_metrics=[]).fit_metrics == [accuracy]
    metrics = [true_pos_rate]
    assert FitSegmentStep(model, fit_metrics=metrics).fit_metrics is metrics


def test_segment_metrics_are_those_of_the_validation_part():
    dataset = fit_dataset()
    mask = dataset.features_training[:, 0] >= 10
    store = run_steps(FitSegmentStep(Model(model_fitted=ScoreAboveZero())), dataset=dataset,
                      bias_params=BIAS_PARAMS, segment_masks={"late": mask}).store
    train_indx, valid_indx, pred = store.segment_data["late"]
    assert sorted(train_indx + valid_indx) == list(range(50)) and len(valid_indx) == 15
    positions = list(valid_indx)
    y = dataset.target_training[mask][positions]
    group = dataset.protected_training[mask][positions]
    np.testing.assert_array_equal(pred, dataset.features_training[mask][positions, 1] > 0)

    def tpr(rows):
        return np.mean(pred[rows & (y == 1)] == 1)

    assert store.segment_bias_metrics["late"] == pytest.approx(tpr(group == 1) - tpr(group == 0))
    assert store.segment_bias_metrics_segment["late"] == pytest.approx(tpr(np.ones_like(y, dtype=bool)))
    assert store.segment_bias_metrics_protected["late"] == pytest.approx(
        ("privileged", tpr(group == 1), "unprivileged", tpr(group == 0)))
    overall, per_group = store.segment_fit_metrics["late"]["accuracy"]
    assert overall == round(np.mean(pred == y), 2)
    assert per_group[0] == "privileged" and per_group[1] == round(np.mean((pred == y)[group == 1]), 2)
    assert "failed_fit_segment_labels" not in store._db

    rerun = run_steps(FitSegmentStep(Model(model_fitted=ScoreAboveZero())), dataset=dataset,
                      bias_params=BIAS_PARAMS, segment_masks={"late": mask}).store
    assert rerun.segment_data["late"][:2] == (train_indx, valid_indx)


def test_segments_too_small_to_split_are_not_measured():
    dataset = fit_dataset()
    rows = dataset.features_training[:, 0]
    masks = {"none": rows < 0, "one": rows == 3, "two": rows < 2}
    store = run_steps(FitSegmentStep(Model(model_fitted=ScoreAboveZero())), dataset=dataset,
                      bias_params=BIAS_PARAMS, segment_masks=masks).store
    assert store.failed_fit_segment_labels == ["none", "one"]
    assert np.isnan(store.segment_bias_metrics["none"]) and np.isnan(store.segment_bias_metrics["one"])
    assert list(store.segment_data) == ["two"] and len(store.segment_data["two"][1]) == 1


def test_fits_are_made_on_clones_and_a_failed_refit_is_measured_with_the_whole_fit():
    dataset = fit_dataset()
    rows = dataset.features_training[:, 0]
    user_model = Model(model_architecture=FlakyArchitecture(fewest=10))
    masks = {"big": rows < 40, "small": rows >= 48}  # 12 rows: 8 to refit on, too few
    store = run_steps(FitSegmentStep(user_model, train_model_segment=True), dataset=dataset,
                      bias_params=BIAS_PARAMS, segment_masks=masks).store
    assert user_model.model_fitted is None and not user_model.has_model_fit_run
    assert store.failed_fit_segment_labels == ["small"]
    assert list(store.segment_bias_metrics) == ["big", "small"]
    whole = int(np.round(np.mean(dataset.target_training)))
    np.testing.assert_array_equal(store.segment_data["small"][2], whole)


def test_a_failed_measurement_is_logged_and_listed_after_a_failed_refit(caplog):
    dataset = fit_dataset()
    rows = dataset.features_training[:, 0]
    step = FitSegmentStep(Model(model_architecture=FlakyArchitecture(fewest=10)), train_model_segment=True)
    with caplog.at_level(logging.ERROR):
        store = run_steps(step, dataset=dataset, segment_masks={"small": rows >= 48, "big": rows < 40}).store
    assert [r.message for r in caplog.records] == ["Failed to calculate failed_fit_segment_labels"] * 2
    assert store.failed_fit_segment_labels == ["small", "small", "big"]
    assert list(store.segment_data) == ["small", "big"] and store.segment_fit_metrics == {"small": {}, "big": {}}
    assert not hasattr(store, "segment_bias_metrics")


def test_a_rerun_leaves_no_stale_failure_list():
    dataset = fit_dataset()
    rows = dataset.features_training[:, 0]
    pipeline = run_steps(FitSegmentStep(Model(model_fitted=ScoreAboveZero())), dataset=dataset,
                         bias_params=BIAS_PARAMS, segment_masks={"one": rows == 0})
    assert pipeline.store.failed_fit_segment_labels == ["one"]
    pipeline.store.segment_masks = {"all": rows >= 0}
    pipeline.run()
    assert not hasattr(pipeline.store, "failed_fit_segment_labels")
    assert list(pipeline.store.segment_bias_metrics) == ["all"]


class RecordingNeighbour(KNeighborsClassifier):
    """One nearest neighbour: it reproduces the labels of the rows it was fitted on. Records its fits' sizes."""

    fits = []

    def fit(self, x, y):
        RecordingNeighbour.fits.append(len(x))
        return super().fit(x, y)


@pytest.mark.parametrize("fitted_first, distinct_origins", [(False, False), (True, False), (False, True)],
                         ids=["unfitted", "fitted", "drawn-without-copies"])
def test_segments_are_measured_on_out_of_fold_predictions_of_two_clones(fitted_first, distinct_origins, caplog):
    dataset = fit_dataset(rows=200)
    if distinct_origins:
        # a repair that drew every row once: the folds and parts of rows of their own
        dataset.training_origin = np.arange(200)[::-1] * 3
    x, y = dataset.features_training, dataset.target_training
    user_model = Model(model_architecture=RecordingNeighbour(n_neighbors=1))
    if fitted_first:
        user_model.fit(x, y)
    fitted, RecordingNeighbour.fits = user_model.model_fitted, []
    masks = {"early": x[:, 0] < 80, "late": x[:, 0] >= 80}
    with caplog.at_level(logging.WARNING):
        store = run_steps(FitSegmentStep(user_model), dataset=dataset, bias_params=BIAS_PARAMS,
                          segment_masks=masks).store
    assert RecordingNeighbour.fits == [100, 100] and user_model.model_fitted is fitted
    assert not [record for record in caplog.records if record.levelno >= logging.WARNING]
    folds = StratifiedKFold(2, shuffle=True, random_state=4)
    out_of_fold = cross_val_predict(KNeighborsClassifier(n_neighbors=1), x, y, cv=folds)
    for label, mask in masks.items():
        _, valid_indx, pred = store.segment_data[label]
        np.testing.assert_array_equal(pred, out_of_fold[mask][list(valid_indx)])
    assert list(store.segment_bias_metrics) == list(masks)


def _grouped_rows(rows, shares, groups, rare, seed):
    """(labels, groups) of ``rows`` rows: labels drawn with ``shares`` and ``rare`` rows of one more class, groups by
    name; "copies" groups share a label, as the copies of a row drawn by a repair do."""
    rng = np.random.default_rng(seed)
    if groups == "singletons":
        group = np.arange(rows)
    elif groups == "one huge":
        group = np.where(rng.random(rows) < 0.4, -1, rng.integers(0, rows, rows))
    elif groups == "equal fours":
        group = np.repeat(np.arange(rows // 4), 4)
    elif groups == "text":
        group = np.array([f"g{value}" for value in rng.integers(0, rows // 3, rows)], dtype=object)
    else:  # "copies" or "mixed": rows drawn with replacement from a third as many originals
        group = rng.integers(0, rows // 3, rows) * 7
    labels = rng.choice(len(shares), size=rows, p=shares)
    if groups == "copies":
        _, origin = np.unique(group, return_inverse=True)
        labels = rng.choice(len(shares), size=origin.max() + 1, p=shares)[origin]
    if groups == "equal fours":  # two rows of either class in every group: every group and score ties
        labels = np.tile([0, 1, 1, 0], rows // 4)
    labels[rng.choice(rows, rare, replace=False)] = len(shares)
    return labels, group


def _split_or_failure(split):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            folds = [(fit.tolist(), test.tolist()) for fit, test in split()]
        except ValueError as error:
            folds = str(error)
    return folds, [str(warning.message) for warning in caught]


@pytest.mark.parametrize("rows, shares, groups, rare, n_splits, in_engine", [
    (2000, [0.5, 0.5], "singletons", 0, 2, True),
    (3000, [0.75, 0.25], "copies", 0, 2, True),
    (3000, [0.6, 0.3, 0.1], "mixed", 0, 2, True),
    (1500, [0.8, 0.2], "one huge", 0, 2, True),
    (800, [0.5, 0.5], "equal fours", 0, 2, True),
    (800, [0.5, 0.5], "equal fours", 0, 3, True),
    (2400, [0.3, 0.3, 0.2, 0.2], "text", 0, 5, True),
    (4000, [1 / 12] * 12, "copies", 0, 3, True),  # more classes than numpy sums one after the other
    (300, [1.0], "mixed", 0, 10, True),  # one class: its folds summed pairwise
    (600, [1.0], "singletons", 3, 2, True),
    (600, [1.0], "singletons", 3, 5, False),  # fewer rows of a class than folds: scikit-learn warns
    (12, [0.5, 0.5], "equal fours", 0, 5, False),  # fewer groups than folds
], ids=["singletons", "copies", "three-classes", "one-huge-group", "tied-groups", "tied-groups-three-folds",
        "text-groups-five-folds", "twelve-classes", "one-class-ten-folds", "rare-class", "rare-class-five-folds",
        "three-groups-five-folds"])
def test_grouped_folds_are_those_of_scikit_learn(rows, shares, groups, rare, n_splits, in_engine, monkeypatch):
    y, group = _grouped_rows(rows, shares, groups, rare, seed=rows + n_splits)
    x = np.zeros((rows, 1))
    assigned = []
    engine_assign = grouped_folds._engine.assign_group_folds

    def assign(*arguments):
        assigned.append(arguments)
        return engine_assign(*arguments)

    monkeypatch.setattr(grouped_folds._engine, "assign_group_folds", assign)
    ours = _split_or_failure(lambda: grouped_folds.stratified_group_split(x, y, group, n_splits, 4))
    theirs = _split_or_failure(lambda: StratifiedGroupKFold(n_splits, shuffle=True, random_state=4).split(x, y, group))
    assert ours == theirs
    assert len(assigned) == int(in_engine and grouped_folds._SHUFFLED is not None)
    if in_engine:
        assert len(ours[0]) == n_splits and all(test for _, test in ours[0])


class CountedScore(ScoreAboveZero):
    def __init__(self):
        self.calls = 0

    def predict(self, x):
        self.calls += 1
        return super().predict(x)


class ContractModel:
    """A model by the wrapper contract alone: ``model_fitted``, ``fit`` and ``predict``."""

    def __init__(self, fitted=None):
        self.model_fitted = fitted

    def fit(self, x, y):
        self.model_fitted = CountedScore()
        return self

    def predict(self, x):
        return self.model_fitted.predict(x)


@pytest.mark.parametrize(
    "make_model, warning",
    [(ContractModel, IN_SAMPLE_WARNING), (lambda: ContractModel(CountedScore()), IN_SAMPLE_WARNING),
     (lambda: Model(model_fitted=CountedScore()), HANDED_FITTED_WARNING)],
    ids=["contract-unfitted", "contract-fitted", "wrapper-without-architecture"],
)
def test_a_model_that_cannot_be_cloned_or_came_fitted_predicts_the_working_split_once_in_sample_and_says_why(
        make_model, warning, caplog):
    dataset = fit_dataset()
    rows = dataset.features_training[:, 0]
    masks = {"early": rows < 20, "middle": (rows >= 20) & (rows < 40), "late": rows >= 40}
    model = make_model()
    with caplog.at_level(logging.WARNING):
        store = run_steps(FitSegmentStep(model), dataset=dataset, bias_params=BIAS_PARAMS, segment_masks=masks).store
    assert [record.message for record in caplog.records if record.levelno >= logging.WARNING] == [warning]
    assert model.model_fitted.calls == 1
    for label, mask in masks.items():
        _, valid_indx, pred = store.segment_data[label]
        np.testing.assert_array_equal(pred, dataset.features_training[mask][list(valid_indx), 1] > 0)


class EarlyRowsScore(ScoreAboveZero):
    """Predicts only rows whose first column is below 40, as a table of precalculated predictions would."""

    def predict(self, x):
        if (np.asarray(x)[:, 0] >= 40).any():
            raise ValueError("not precalculated")
        return super().predict(x)


def test_where_the_whole_split_cannot_be_predicted_each_segment_is_predicted_alone(caplog):
    dataset = fit_dataset()
    rows = dataset.features_training[:, 0]
    with caplog.at_level(logging.ERROR):
        store = run_steps(FitSegmentStep(Model(model_fitted=EarlyRowsScore())), dataset=dataset,
                          bias_params=BIAS_PARAMS, segment_masks={"early": rows < 40, "late": rows >= 40}).store
    assert store.failed_fit_segment_labels == ["late"] and list(store.segment_bias_metrics) == ["early"]
    assert [record.message for record in caplog.records] == ["Failed to calculate failed_fit_segment_labels"]


def test_segment_refits_are_clones_fitted_on_each_fitting_part():
    dataset = fit_dataset(rows=200)
    x, y = dataset.features_training, dataset.target_training
    user_model = Model(model_architecture=KNeighborsClassifier(n_neighbors=3))
    masks = {"early": x[:, 0] < 80, "late": x[:, 0] >= 80}
    store = run_steps(FitSegmentStep(user_model, train_model_segment=True), dataset=dataset,
                      bias_params=BIAS_PARAMS, segment_masks=masks).store
    for label, mask in masks.items():
        train_indx, valid_indx, pred = store.segment_data[label]
        assert (train_indx, valid_indx) == split_dataset(x[mask], [0.7, 0.3, 0.0], 4)[:2]
        segment_fit = KNeighborsClassifier(n_neighbors=3).fit(x[mask][list(train_indx)], y[mask][list(train_indx)])
        np.testing.assert_array_equal(pred, segment_fit.predict(x[mask][list(valid_indx)]))
    assert user_model.model_fitted is None


# RankBiasedSegmentsStep

@pytest.mark.parametrize(
    "cutoff, values, want",
    [
        (0.4, [0.30, np.nan, -0.10, 0.05, 0.30, 0.0], [1, 5]),
        (1.0, [0.2, 0.0, -0.1], [1]),
        (0.4, [0.5, 0.4], []),
        (0.4, [], []),
        (0.4, [-0.1, -0.2, 0.3, -0.3, 0.0], [3]),
    ],
    ids=["worked-example", "all-examined", "two-never-yield", "empty", "non-positive-top-dropped"],
)
def test_ranking(cutoff, values, want):
    metrics = {label: value for label, value in enumerate(values, start=1)}
    store = run_steps(RankBiasedSegmentsStep(cutoff), segment_bias_metrics=metrics).store
    assert store.biased_segment_labels == want
    assert store.thresholds == [("RankBiasedSegmentsStep", "cutoff", cutoff)]


def test_ranking_without_bias_metrics_logs_and_records_into_the_parent_list(caplog):
    parent = Store()
    parent.thresholds = []
    with caplog.at_level(logging.ERROR):
        store = run_steps(RankBiasedSegmentsStep(), store=Store(parent_store=parent)).store
    assert [r.message for r in caplog.records] == [
        "There is no segment_bias_metrics in pipeline.store during the execution of the RankBiasedSegmentsStep"]
    assert caplog.records[0].exc_info is not None
    assert parent.thresholds == [("RankBiasedSegmentsStep", "cutoff", 0.4)] and "thresholds" not in store._db
    assert not hasattr(store, "biased_segment_labels")


# GetTreeSegmentLabelStep

def test_trees_without_segments_give_one_segment_of_every_row_and_log_per_feature(caplog):
    rng = np.random.default_rng(2)
    x = rng.normal(size=(300, 2))
    dataset = bias_dataset((x, rng.integers(0, 2, 300), rng.integers(0, 2, 300)), names=["a", "b"])
    thresholds = [("earlier", "x", 1)]
    with caplog.at_level(logging.INFO):
        quiet = GetTreeSegmentLabelStep(proxy_threshold=0.9, skew_threshold=0.9, correlation_threshold=0.9,
                                        group_threshold=100)
        store = run_steps(quiet, dataset=dataset, bias_params=BIAS_PARAMS,
                          encoder=None, thresholds=thresholds).store
    assert store.segment_business_rules == {0: "All"} and store.all_segment_labels == [0]
    assert store.segment_masks[0].all() and len(store.segment_masks[0]) == 300
    assert store.segmentation_function == "tree_segmentation"
    assert store.tags == ["IdentifyBiasSources - group by tree segmentation"]
    assert store.thresholds == [("earlier", "x", 1)]
    lines = [r.message for r in caplog.records if r.message.startswith(("Checking", "Calculated"))]
    assert lines == [
        "Checking proxy for feature a", "Calculated proxy using pointbiserial",
        "Checking correlation for feature a", "Calculated correlation using pointbiserial",
        "Checking proxy for feature b", "Calculated proxy using pointbiserial",
        "Checking correlation for feature b", "Calculated correlation using pointbiserial",
        "Checking Skew",
    ]


def test_the_skew_tree_grows_past_the_depth_limit_of_the_other_trees():
    # the groups' outcomes are skewed one way where a equals b and the other way elsewhere: no single split
    # shows a skew, so the skew segments lie two splits deep
    rng = np.random.default_rng(5)
    a, b, group = rng.integers(0, 2, 4000), rng.integers(0, 2, 4000), rng.integers(0, 2, 4000)
    favoured = np.where(a == b, group == 1, group == 0)
    target = (rng.random(4000) < np.where(favoured, 0.9, 0.1)).astype(int)
    dataset = bias_dataset((np.column_stack([a, b]), target, group), names=["a", "b"], categorical=["a", "b"])
    step = GetTreeSegmentLabelStep(proxy_threshold=0.99, correlation_threshold=0.99, group_threshold=200,
                                   max_tree_depth=1)
    store = run_steps(step, dataset=dataset, bias_params=BIAS_PARAMS, encoder=None).store
    quarters = {"`a` == {:.1f} and `b` == {:.1f}".format(i, j): (a == i) & (b == j) for i in (0, 1) for j in (0, 1)}
    assert sorted(store.segment_business_rules.values()) == sorted(quarters)
    for label, rule in store.segment_business_rules.items():
        np.testing.assert_array_equal(store.segment_masks[label], quarters[rule])


def test_tree_measures_follow_the_protected_values_and_a_protected_feature_is_not_scored():
    rng = np.random.default_rng(3)
    x = np.column_stack([rng.normal(size=300), rng.integers(0, 3, 300)])
    protected = rng.integers(0, 3, 300)
    dataset = bias_dataset((x, rng.integers(0, 2, 300), protected), names=["amount", "group"])
    store = run_steps(GetTreeSegmentLabelStep(group_threshold=100), dataset=dataset,
                      bias_params=BIAS_PARAMS._replace(unprivileged=[0, 2]), encoder=None).store
    assert list(store.measure_dict) == ["proxy", "correlation"]
    assert store.measure_dict["proxy"] == {"amount": GetTreeSegmentLabelStep().categorical_continuous_measure}


def test_tree_segments_are_numbered_after_the_stored_ones(planted):
    dataset, region_20 = planted
    parent = Store()
    parent.segment_masks = {0: region_20}
    parent.segment_business_rules = {0: "given"}
    parent.all_segment_labels = labels = [0]
    store = run_steps(GetTreeSegmentLabelStep(group_threshold=1000, correlation_threshold=0.9),
                      store=Store(parent_store=parent), dataset=dataset, bias_params=BIAS_PARAMS, encoder=None).store
    assert store.segment_business_rules == {0: "given", 1: "`region` == 20.0"}
    assert labels == [0, 1] and parent.segment_business_rules == {0: "given"}


# ProfilerStep

@pytest.mark.parametrize(
    "segment, population, index",
    [(1, 3, 33), (-1, 3, -33), (0, 1, 0), (0.05, 0, 150), (0, 0, 100), (3, 3, 100), (np.nan, 1, None),
     (1, np.nan, None), (np.inf, 1, None)],
)
def test_segment_index_truncates_toward_zero_and_divides_a_zero_population_by_a_tenth(segment, population, index):
    assert _segment_index(segment, population) == index


@pytest.mark.parametrize("index, comparison", [(120, "within_avg_interval"), (121, "above_average"),
                                               (80, "within_avg_interval"), (79, "below_average"),
                                               (None, "not_computed")])
def test_comparison_with_average_is_strict(index, comparison):
    assert ProfilerStep(index_threshold=20)._comparison(index) == comparison


def profile_dataset():
    # Six features; on rows 0-3 the first two deviate equally and most, the others less and less.
    population = np.ones((8, 6))
    population[:4] = [4.0, 4.0, 1.5, 1.4, 1.3, 1.2]
    population[4:] = [0.0, 0.0, 0.5, 0.6, 0.7, 0.8]
    return bias_dataset((population, np.zeros(8, int), np.arange(8) % 2), names=list("abcdef"))


def test_profile_tables_keep_large_segments_rank_features_and_flag_bias_strictly_above_the_threshold():
    first_four = np.arange(8) < 4
    masks = {0: first_four, 1: first_four, 2: first_four, 3: first_four, 4: np.arange(8) >= 5}
    bias = {0: 0.2, 1: -0.5, 2: np.nan, 3: 0.21, 4: 0.9, 9: 0.5}
    pipeline = run_steps(ProfilerStep(group_threshold=4), dataset=profile_dataset(), segment_masks=masks,
                         segment_bias_metrics=bias)
    store = pipeline.store
    assert store.thresholds == [("ProfilerStep", "descriptive_metric", np.mean), ("ProfilerStep", "index_threshold", 20),
                                ("ProfilerStep", "limited_features_threshold", 0.2),
                                ("ProfilerStep", "group_threshold", 4)]
    clean = store.profiler_dataframe_clean
    assert list(clean.columns) == ["segment", "feature_name", "feature_all_statistic", "feature_segment_statistic",
                                   "feature_segment_index", "feature_index_ranking", "comparison_with_average",
                                   "group_volume", "rank_index", "equal_opp_diff", "limited_features_issue"]
    assert list(clean["segment"].unique()) == [3, 2, 1, 0]
    issues = clean.groupby("segment")["limited_features_issue"].first().to_dict()
    assert issues == {0: "no_issue", 1: "no_issue", 2: "no_issue", 3: "limited_features_issue"}

    segment = clean[clean["segment"] == 0]
    assert list(segment["feature_name"]) == list("fedcab")  # rank_index descending, ties in feature order
    assert list(segment["rank_index"]) == [6.0, 5.0, 4.0, 3.0, 1.5, 1.5]
    a = segment[segment["feature_name"] == "a"].iloc[0]
    assert (a["feature_all_statistic"], a["feature_segment_statistic"], a["feature_segment_index"]) == (2.0, 4.0, 200)
    assert (a["feature_index_ranking"], a["comparison_with_average"]) == (100, "above_average")

    top5 = store.profiler_dataframe_top5
    assert list(top5.columns) == ["segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
                                  "comparison_with_average", "group_volume"]
    assert list(top5.loc[top5["segment"] == 0, "feature_name"]) == list("abcde")
    assert len(top5) == 20

    split = json.loads(store.profiler_json)
    assert split["columns"] == list(clean.columns) and len(split["data"]) == 24
    records = json.loads(store.profiler_json_top5)
    assert len(records) == 20 and set(records[0]) == set(clean.columns)
    assert not hasattr(store, "entropy_segment_failed") and not hasattr(store, "relative_entropy_segment_failed")


def test_statistics_that_give_no_index_are_not_computed():
    x = np.array([[1.0, np.nan], [2.0, 1.0], [3.0, 2.0]])
    dataset = bias_dataset((np.empty((0, 2)), np.empty(0, int), np.empty(0, int)),
                           (x, np.array([0, 1, 0]), np.array([1, 0, 1])))
    masks = {0: np.array([True, True, False]), 1: np.zeros(3, dtype=bool)}
    with np.errstate(all="ignore"), pytest.warns(RuntimeWarning):
        store = run_steps(ProfilerStep(group_threshold=0), dataset=dataset, segment_masks=masks,
                          segment_bias_metrics={}).store
    table = store.profiler_dataframe_clean.set_index(["segment", "feature_name"])
    assert table.loc[(0, "f0"), "feature_segment_index"] == 75
    for key in ((0, "f1"), (1, "f0"), (1, "f1")):
        assert table.loc[key, "comparison_with_average"] == "not_computed"
        assert np.isnan(table.loc[key, "feature_segment_index"])
    assert table["equal_opp_diff"].isna().all() and (table["limited_features_issue"] == "no_issue").all()


DAYS = np.array([18000.0, 18001.0, 18004.0, np.nan, 18010.0, 18020.0])


def profile_of(days_column, metric):
    x = np.empty((6, 2), dtype=object)
    x[:, 0], x[:, 1] = list(days_column), [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    dataset = BiasPandasDataset(x_train=x, y_train=np.array([0, 1] * 3), protected_train=np.array([1, 0] * 3),
                                protected_valid=np.array([], int), protected_test=np.array([], int),
                                col={"features_col": ["opened", "n"], "cat_col": [], "cont_col": ["opened", "n"]})
    masks = {0: np.arange(6) < 4, 1: np.arange(6) >= 2}
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        store = run_steps(ProfilerStep(descriptive_metric=metric, group_threshold=0), dataset=dataset,
                          segment_masks=masks, segment_bias_metrics={}).store
    table = store.profiler_dataframe_clean.set_index(["segment", "feature_name"]).sort_index()
    return table.xs("opened", level="feature_name")


@pytest.mark.parametrize("zone", [None, "Europe/Amsterdam"])
@pytest.mark.parametrize("metric, shown", [  # to the second
    (np.nanmean, lambda days, zone: pd.Timestamp(days * 864e11, tz="UTC").round("s").tz_convert(zone)),
    (np.nanmax, lambda days, zone: pd.Timestamp(days * 864e11, tz="UTC").tz_convert(zone)),
    (np.nanstd, lambda days, zone: pd.Timedelta(days=days).round("s")),
    (len, lambda count, zone: count),
])
def test_a_dates_profile_gives_its_statistics_as_dates_and_its_index_as_its_days_do(zone, metric, shown):
    dates = pd.Series(dates_of_days(DAYS), dtype="datetime64[ns]").dt.tz_localize("UTC")
    if zone is None:
        dates = dates.dt.tz_localize(None)
    profile, twin = profile_of(dates.dt.tz_convert(zone) if zone else dates, metric), profile_of(DAYS, metric)
    for column in ("feature_all_statistic", "feature_segment_statistic"):
        expected = [shown(value, zone if zone else "UTC") for value in twin[column]]
        if zone is None and metric is not len and metric is not np.nanstd:
            expected = [stamp.tz_localize(None) for stamp in expected]
        assert list(profile[column]) == expected
    for column in ("feature_segment_index", "comparison_with_average", "group_volume"):
        assert list(profile[column]) == list(twin[column])


@pytest.mark.parametrize("zone", [None, "Europe/Amsterdam"])
@pytest.mark.parametrize("seconds", [[0, 0, 0, 0, 0, 3.6], [0.9, 0.7, 0.8, 0.6, 0.9, 0.9]],
                         ids=["one past the half", "each under a second"])
def test_a_dates_mean_is_shown_rounded_to_the_nearest_second(zone, seconds):
    dates = pd.Timestamp("2021-06-01 12:30:00", tz="UTC") + pd.to_timedelta(seconds, unit="s")
    dates = pd.Series(dates.tz_convert(zone) if zone else dates.tz_localize(None))
    profile = profile_of(dates, np.nanmean)
    masks = [np.arange(6) < 4, np.arange(6) >= 2]
    assert list(profile["feature_all_statistic"]) == [dates.mean().round("s")] * 2
    assert list(profile["feature_segment_statistic"]) == [dates[mask].mean().round("s") for mask in masks]


def test_no_segments_and_no_bias_metrics_fail_for_the_missing_bias_metric_column():
    with pytest.raises(KeyError) as missing:
        run_steps(ProfilerStep(), dataset=profile_dataset(), segment_masks={}, segment_bias_metrics={})
    assert missing.value.args == ("equal_opp_diff",)


def test_entropy_failures_are_listed_per_segment_and_feature():
    x = np.array([["a", 1.0], ["b", 2.0], ["a", 3.0]], dtype=object)
    dataset = BiasPandasDataset(x_train=x, y_train=np.array([0, 1, 0]), protected_train=np.array([1, 0, 1]),
                                protected_valid=np.array([], int), protected_test=np.array([], int),
                                col={"features_col": ["t", "n"], "cat_col": ["t"], "cont_col": ["n"]})
    masks = {0: np.array([True, True, False]), 1: np.array([False, True, True])}
    pipeline = run_steps(ProfilerStep(descriptive_metric=len, group_threshold=0), dataset=dataset,
                         segment_masks=masks, segment_bias_metrics={0: 0.1, 1: 0.3})
    store = pipeline.store
    pairs = [(0, "t"), (0, "n"), (1, "t"), (1, "n")]  # an object column gives scipy no numbers
    assert store.entropy_segment_failed == pairs and store.relative_entropy_segment_failed == pairs
    assert list(store.profiler_dataframe_clean["feature_segment_index"]) == [66, 66, 66, 66]

    store.dataset = profile_dataset()
    store.segment_masks = {0: np.arange(8) < 4}
    pipeline.run()
    assert not hasattr(store, "entropy_segment_failed") and not hasattr(store, "relative_entropy_segment_failed")
