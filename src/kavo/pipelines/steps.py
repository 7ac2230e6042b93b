import contextlib
import numbers
from typing import Callable, List, Optional

import numpy as np
import pandas as pd

from kavo import _engine
from kavo._lazy import DeferredNames
from kavo.algorithms.tree_tables import feature_table, tree_table
from kavo.times import (as_it_is, date_zones, dates_as_times, matrix_with_times, milliseconds_written,
                        time_statistic_shown)
from kavo.datasets.pandas import BiasPandasDataset
from kavo.decisiontree import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree
from kavo.measures import cramersv, pearsons, pointbiserial, rankbiserial
from kavo.metrics import GroupComparison, accuracy, predictions_changed, true_pos_rate, without_overflow
from kavo.model import Model
from kavo.pipeline import Step
from kavo.pipeline_output import segment_mask
from kavo.pipelines.grouped_folds import stratified_group_split
from kavo.pipelines.leakage import one_measure_leakage
from kavo.pipelines.protected_stats import ProtectedStatsRun
from kavo.pipelines.scan_predictions import (
    fit_model, fit_on_training_rows, predict_split, prediction_array, reading_in_order, split_features)
from kavo.scan_checks import check_features_for_scan
from kavo.utils import flag_biased_groups, settle_feature_kinds, split_dataset

# SciPy's statistics and scikit-learn are imported where first needed
deferred = DeferredNames(globals(), {
    "entropy": "scipy.stats.entropy",
    "KMeans": "sklearn.cluster.KMeans",
    "GroupKFold": "sklearn.model_selection.GroupKFold",
    "GroupShuffleSplit": "sklearn.model_selection.GroupShuffleSplit",
    "KFold": "sklearn.model_selection.KFold",
    "StratifiedKFold": "sklearn.model_selection.StratifiedKFold",
    "StandardScaler": "sklearn.preprocessing.StandardScaler",
})
__getattr__ = deferred.module_attribute

# Which of the three lists a metric enters is decided by its name alone, so a user metric named
# like a library metric is treated like it. The group rates are only meaningful per group.
_NO_OVERALL_METRICS = ("equal_opportunity", "equal_odds_tpr", "equal_odds_tnr")
_NO_GROUP_METRICS = ("individual_fairness_cf",)
_NO_DIFF_METRICS = ("accuracy", "true_pos_rate", "true_neg_rate", "individual_fairness_cf")


class FitModelStep(Step):
    """Step for training the model"""

    def __init__(self, x=None, y=None, refit=True):
        # None: the training split of the store's dataset, read only when a fit is due, so that a fitted model
        # costs no copy of the training rows
        self.x = x
        self.y = y
        self.refit = refit

    def execute(self, log, pipeline, **kwargs):
        model = pipeline.get_model()
        if model.model_fitted:
            if not self.refit:
                return
            log.info("Refitting model")
        else:
            log.info("Fitting model")
        dataset = pipeline.store.dataset if self.x is None or self.y is None else None
        x = dataset.features_training if self.x is None else self.x
        y = dataset.target_training if self.y is None else self.y
        # a matrix of its own given as x is no dataset's to describe
        fit_model(model, x, y, dataset if self.x is None else None)


class CalculateMetricsStep(Step):
    def __init__(self, x=None, pred=None, label=None, protected=None, bias_params=None,
                 metrics: List = [true_pos_rate]):  # noqa: B006 - shared and only ever read
        self.x = x
        self.pred = pred
        self.label = label
        self.protected = protected
        self.bias_params = bias_params
        self.metrics = metrics

    def execute(self, log, pipeline, **kwargs):
        x, label, protected, dataset = self.x, self.label, self.protected, None
        if x is None:
            # the validation split of the store's dataset, read for this run only
            dataset = pipeline.store.dataset
            x = split_features(dataset, "validation")
            label = dataset.target_validation if label is None else label
            protected = dataset.protected_validation if protected is None else protected
        pred = self.pred
        if pred is None:
            # predicted afresh by every run and kept in the run's store, so a re-run never scores stale ones
            if dataset is None:
                pred = prediction_array(pipeline.model.predict(x))
            else:
                pred = predict_split(pipeline.model, dataset, "validation", features=x)
            pipeline.store.validation_predictions = pred
        store_metric_lists(pipeline, self.metrics, pred, label, protected, x, self.bias_params)
        log.info("Computed metrics for the initial dataset")


def _working_split(adataset) -> str:
    # Segment masks run over the training rows, or over the validation rows of a dataset without training rows.
    return "training" if adataset.number_of_training_samples > 0 else "validation"


def _record_thresholds(store, records) -> None:
    store.set_default("thresholds", [])
    store.thresholds.extend(records)


def _clear_own_entries(store, names) -> None:
    # Entries written only when not empty: an earlier run's value must not pass for this run's.
    for name in names:
        with contextlib.suppress(AttributeError):  # deletes the store's own entry only
            delattr(store, name)


def _first_free_label(store) -> int:
    labels = store.get("all_segment_labels", None)
    return int(labels[-1]) + 1 if labels else 0


def _save_segments(store, masks: dict, rules: dict, labels: list) -> None:
    """Adds the segments of one run to those the store (or a parent store) holds; a repeated label takes the new
    mask and rule in its old place."""
    if masks:
        if hasattr(store, "segment_masks"):
            store.segment_masks = {**store.segment_masks, **masks}
            store.segment_business_rules = {**store.segment_business_rules, **rules}
        else:
            store.segment_masks = masks
            store.segment_business_rules = rules
    if labels:
        if hasattr(store, "all_segment_labels"):
            all_labels = store.all_segment_labels
            all_labels.extend(labels)  # the list where it lives, a parent store's included
            store.all_segment_labels = all_labels
        else:
            store.all_segment_labels = labels


def generate_cluster_labels(data, seed=2, **kwargs):
    """The k-means cluster (0 to k - 1) of every row of ``data``; k is ``nr_groups``, 10 when not given.

    The columns are standardised first, so that no column decides the distances by its units.
    """
    nr_groups = kwargs.get("nr_groups")
    if nr_groups == 1:
        # One cluster is every row: k-means would only fail on what it cannot take (missing values, text).
        return np.zeros(len(data), dtype=np.int32)
    clusters = deferred.KMeans(n_clusters=nr_groups if nr_groups is not None else 10, random_state=seed)
    return np.asarray(clusters.fit(_standardised_columns(data)).labels_)


def _standardised_columns(data) -> np.ndarray:
    """Every column at zero mean and unit variance; a constant column at 0. Columns of values near the largest
    floats are scaled first, as the metrics scale them, so that their variance does not overflow."""
    columns = without_overflow(np.asarray(matrix_with_times(data), dtype=float))
    varying = np.ptp(columns, axis=0) != 0  # exact: a rounded spread of a constant column is not 0
    varying_columns = columns[:, varying]
    standardised = np.zeros_like(columns)
    standardised[:, varying] = (varying_columns - varying_columns.mean(axis=0)) / varying_columns.std(axis=0)
    return standardised


class GetGroupLabelStep(Step):
    """Step for generating cluster labels"""

    def __init__(self, nr_groups=None, cluster_labels=None, group_def=None):
        self.nr_groups = nr_groups
        self.cluster_labels = cluster_labels
        self.group_def = group_def

    def execute(self, log, pipeline):
        by_clusters = "unsupervised" in self.group_def
        by_levels = "feature_level" in self.group_def
        if by_clusters:
            pipeline.add_tag("IdentifyBiasSources - groups by unsupervised labels")
        if by_levels:
            pipeline.add_tag("IdentifyBiasSources - groups by feature levels")
        store = pipeline.store
        masks, rules, labels = {}, {}, []
        adataset = store.dataset
        first_label = _first_free_label(store)
        encoder = store.get("encoder", None)
        cluster_data = getattr(adataset, "features_" + _working_split(adataset))

        def add(mask, rule):
            label = first_label + len(labels)
            labels.append(label)
            masks[label] = mask
            rules[label] = rule

        if by_clusters:
            try:
                cluster_values = self._cluster_values(cluster_data, pipeline)
            except ValueError:
                # k-means' own message names no feature: say which hold what it cannot take
                check_features_for_scan(
                    adataset, _working_split(adataset), type(pipeline).__name__, "clusters the rows by k-means, "
                    "which takes numbers only", "Fill or drop them (and encode text as numbers), or segment with "
                    "IdentifyBiasSourcesAuto, which segments rows with missing values as well.", check_missing=True)
                raise
            for value in np.unique(cluster_values):
                add(cluster_values == value, "{} segment {}".format(store.segmentation_function, value))
        if by_levels:
            for cat_col in adataset.categorical_features:
                column = cluster_data[:, adataset.feature_names.index(cat_col)]
                for level in np.unique(column):
                    if encoder is not None and cat_col in encoder:
                        rule = '`{}` == "{}"'.format(cat_col, encoder[cat_col].inverse_transform([int(level)])[0])
                    else:
                        rule = "`{}` == {}".format(cat_col, level)
                    add(column == level, rule)
        _save_segments(store, masks, rules, labels)

    def _cluster_values(self, cluster_data, pipeline) -> np.ndarray:
        if self.cluster_labels is not None:
            pipeline.store.segmentation_function = "user_provided"
            return np.asarray(self.cluster_labels)
        if self.nr_groups is None:
            values = generate_cluster_labels(data=cluster_data, seed=pipeline.random_seed)
        elif not self.nr_groups:
            raise ValueError("nr_groups must be a positive number of clusters, got {!r}".format(self.nr_groups))
        else:
            values = generate_cluster_labels(data=cluster_data, nr_groups=self.nr_groups, seed=pipeline.random_seed)
        pipeline.store.segmentation_function = "kmeans"
        return values


# FitSegmentStep's results, by store entry name.
_SEGMENT_FIT_ENTRIES = ("segment_data", "segment_fit_metrics", "segment_bias_metrics", "failed_fit_segment_labels",
                        "segment_bias_metrics_segment", "segment_bias_metrics_protected")


# Two folds fit two clones on half the rows each: about the cost of one fit of the working split.
_OUT_OF_FOLD_SPLITS = 2
_SPLIT_SEED = 4
IN_SAMPLE_WARNING = ("The model cannot be cloned, so the segments are measured in-sample: on predictions of "
                     "rows the model may have been fitted on.")
HANDED_FITTED_WARNING = ("A model handed fitted is not refitted, so the segments are measured in-sample: on "
                         "predictions of rows the model may have been fitted on.")


class FitSegmentStep(Step):
    """Step measuring the model on a validation part of every segment, overall and per protected group.

    The validation parts are predicted out of fold: by clones of the model fitted on the folds of the working
    split that do not hold the row, or, with ``train_model_segment``, by a clone refitted on the segment's
    fitting part. The user's model is never fitted here when it can be cloned. Where the split holds copies of a
    row (the training split of a resampling repair), all copies fall in one fold and in one part.
    """

    def __init__(self, model: Model, fit_metrics: List[Callable] = None, bias_metric: Callable = true_pos_rate,
                 train_model_segment=False):
        self.model = model
        self.fit_metrics = fit_metrics if fit_metrics else [accuracy]
        self.bias_metric = bias_metric
        self.train_model_segment = train_model_segment

    def execute(self, log, pipeline):
        store = pipeline.store
        _clear_own_entries(store, _SEGMENT_FIT_ENTRIES)
        results = {name: {} for name in _SEGMENT_FIT_ENTRIES}
        failed = results["failed_fit_segment_labels"] = []
        adataset = store.dataset
        split = _working_split(adataset)
        cluster_data = getattr(adataset, "features_" + split)
        cluster_target = getattr(adataset, "target_" + split)
        cluster_protected = getattr(adataset, "protected_" + split)
        segment_masks = store.get("segment_masks", None)
        if segment_masks is None:
            raise ValueError(
                "FitSegmentStep has no segments to fit: the segmentation before it found none. Segments by feature "
                "levels need categorical features: name them with cat_col when the dataset is built.")
        # Copies of one row (a resampling repair draws them) are kept on one side of every fold and split, so
        # that no row is predicted by a model fitted on a copy of it.
        origin = training_row_origin(adataset) if split == "training" else None
        originals = len(cluster_target) if origin is None else len(np.unique(origin))
        if originals == len(cluster_target):
            origin = None  # no copies: the folds and parts of distinct rows
        population = None  # one prediction of every row of the working split, where one model serves all segments
        given = reading_in_order(self.model, adataset)  # the rows are the split's, in the dataset's order
        if self.train_model_segment:
            model = self._fitted_model(given, adataset)
        elif _can_clone(given):
            model = None
            # With fewer (original) rows than folds no segment has a validation part to predict.
            if segment_masks and originals >= _OUT_OF_FOLD_SPLITS:
                population = _out_of_fold_predictions(given, cluster_data, cluster_target, origin)
        else:
            log.warning(HANDED_FITTED_WARNING if _handed_fitted(given) else IN_SAMPLE_WARNING)
            model = self._fitted_model(given, adataset)
            population = _predictions_or_none(model, cluster_data)
        for label in segment_masks:
            mask = segment_mask(segment_masks[label], len(cluster_target), label)
            segment_x, segment_y = cluster_data[mask], cluster_target[mask]
            segment_protected = cluster_protected[mask]
            try:
                train_indx, valid_indx = _segment_parts(segment_x, None if origin is None else origin[mask])
            except ValueError:
                # Too few rows for a fitting and a validation part: not measured.
                failed.append(label)
                results["segment_bias_metrics"][label] = np.nan
                continue
            train_positions, valid_positions = list(train_indx), list(valid_indx)
            x_valid = segment_x[valid_positions]
            segment_model = model
            if self.train_model_segment:
                try:
                    segment_model = model.clone()
                    segment_model.fit(segment_x[train_positions], segment_y[train_positions])
                except Exception:
                    # Measured all the same, with the model of the whole population.
                    failed.append(label)
                    segment_model = model
            try:
                if population is None:
                    pred_valid = prediction_array(segment_model.predict(x_valid))
                else:
                    pred_valid = population[mask][valid_positions]
                self._measure(results, label, pred_valid, store, train_indx, valid_indx, x_valid,
                              segment_y[valid_positions], segment_protected[valid_positions])
            except Exception:
                log.exception("Failed to calculate failed_fit_segment_labels")
                failed.append(label)
        for name in _SEGMENT_FIT_ENTRIES:
            if results[name]:
                setattr(store, name, results[name])

    @staticmethod
    def _fitted_model(model, adataset):
        """The model fitted on the training split: the model itself when fitted, else a fitted clone of it."""
        if model.model_fitted is None:
            model = model.clone() if hasattr(model, "clone") else model
            fit_on_training_rows(model, adataset)
        return model

    def _measure(self, results, label, pred_valid, store, train_indx, valid_indx, x_valid, y_valid,
                 protected_valid) -> None:
        results["segment_data"][label] = (train_indx, valid_indx, pred_valid)
        fit_metrics = results["segment_fit_metrics"][label] = {}
        arguments = metric_arguments(pred_valid, y_valid, protected_valid, x_valid, store.bias_params)
        groups = GroupComparison(**arguments)  # one count of both groups serves every built-in metric
        for metric in self.fit_metrics:
            name = metric.__name__
            fit_metrics[name] = (metric(**arguments)[name], groups.side_by_side(metric)[name])
        name = self.bias_metric.__name__
        results["segment_bias_metrics_segment"][label] = self.bias_metric(**arguments)[name]
        results["segment_bias_metrics"][label] = groups.diff(self.bias_metric)[name]
        results["segment_bias_metrics_protected"][label] = groups.side_by_side(self.bias_metric)[name]


def _can_clone(model) -> bool:
    # A clone without an architecture shares the fitted estimator, so it would predict rows it was fitted on.
    return hasattr(model, "clone") and getattr(model, "model_architecture", None) is not None


def _handed_fitted(model) -> bool:
    # a wrapper that could be cloned but holds only the fit it was handed: refitting it would measure another model
    return hasattr(model, "clone") and getattr(model, "model_fitted", None) is not None


def _segment_parts(segment_x, segment_origin=None):
    """The fitting and validation positions of a segment's rows; with ``segment_origin`` the copies of a row fall
    in one part. Raises ValueError where the rows give no two parts."""
    if segment_origin is None:
        return split_dataset(segment_x, [0.7, 0.3, 0.0], _SPLIT_SEED)[:2]
    splitter = deferred.GroupShuffleSplit(1, test_size=0.3, random_state=_SPLIT_SEED)
    fit_rows, valid_rows = next(splitter.split(segment_x, groups=segment_origin))
    return tuple(fit_rows.tolist()), tuple(valid_rows.tolist())


def _folds(x, y, groups):
    """Row positions of the folds: stratified by the target where every class fills each fold, and with
    ``groups`` all rows of one group in one fold."""
    _, counts = np.unique(y, return_counts=True)
    stratified = counts.min() >= _OUT_OF_FOLD_SPLITS
    if groups is None:
        splitter = deferred.StratifiedKFold if stratified else deferred.KFold
    elif stratified:
        return stratified_group_split(x, y, groups, _OUT_OF_FOLD_SPLITS, _SPLIT_SEED)
    else:
        splitter = deferred.GroupKFold
    return splitter(_OUT_OF_FOLD_SPLITS, shuffle=True, random_state=_SPLIT_SEED).split(x, y, groups)


def _out_of_fold_predictions(model, x, y, groups=None) -> np.ndarray:
    """The prediction of every row by a clone of the model fitted on the folds that do not hold the row;
    ``groups``: rows of one group (copies of one row) share a fold."""
    y = np.asarray(y)
    parts = []
    for fit_rows, predict_rows in _folds(x, y, groups):
        fold_model = model.clone()
        fold_model.fit(x[fit_rows], y[fit_rows])
        parts.append((predict_rows, np.asarray(prediction_array(fold_model.predict(x[predict_rows])))))
    predictions = np.empty(len(y), dtype=np.result_type(*(values for _, values in parts)))
    for predict_rows, values in parts:
        predictions[predict_rows] = values
    return predictions


def _predictions_or_none(model, x):
    """One prediction of every row, or None where it fails, so that each segment is predicted and fails alone."""
    try:
        predictions = model.predict(x)
    except Exception:
        return None
    return None if predictions is None else np.asarray(prediction_array(predictions))


class RankBiasedSegmentsStep(Step):
    """Step flagging the segments with the highest positive bias, at most ``cutoff`` of those measured"""

    def __init__(self, cutoff=0.4):
        self.cutoff = cutoff

    def execute(self, log, pipeline, **kwargs):
        _record_thresholds(pipeline.store, [("RankBiasedSegmentsStep", "cutoff", self.cutoff)])
        try:
            bias_metrics = pipeline.store.segment_bias_metrics
        except AttributeError:
            log.exception(
                "There is no segment_bias_metrics in pipeline.store during the execution of the RankBiasedSegmentsStep"
            )
            return
        pipeline.store.biased_segment_labels = flag_biased_groups(bias_metrics, self.cutoff)


class GetTreeSegmentLabelStep(Step):
    """Step for generating cluster labels"""

    def __init__(self, proxy_threshold=0.5, skew_threshold=0.2, correlation_threshold=0.2, group_threshold=1000,
                 max_tree_depth=5, continuous_continuous_measure=pearsons, categorical_categorical_measure=cramersv,
                 binary_continuous_measure=pointbiserial, categorical_continuous_measure=rankbiserial):
        self.proxy_threshold = proxy_threshold
        self.skew_threshold = skew_threshold
        self.correlation_threshold = correlation_threshold
        self.group_threshold = group_threshold
        self.max_tree_depth = max_tree_depth
        self.continuous_continuous_measure = continuous_continuous_measure
        self.categorical_categorical_measure = categorical_categorical_measure
        self.binary_continuous_measure = binary_continuous_measure
        self.categorical_continuous_measure = categorical_continuous_measure

    def execute(self, log, pipeline):
        store = pipeline.store
        adataset = store.dataset
        bias_params = store.bias_params
        protected = bias_params.protected
        protected_train = adataset.protected_training
        data = feature_table(adataset, slice(0, adataset.number_of_training_samples))
        data[protected] = protected_train
        data, zones = tree_table(data, adataset.feature_names)  # once for every tree
        pipeline.add_tag("IdentifyBiasSources - group by tree segmentation")
        cont_vars, cat_vars = settle_feature_kinds(
            data, list(adataset.continuous_features), list(adataset.categorical_features))
        target_train = adataset.target_training
        encoders = store.encoder
        shared = dict(categorical=cat_vars, continuous=cont_vars, protected=protected, encoders=encoders,
                      date_zones=zones)
        measures = dict(
            cont_cont_measure=self.continuous_continuous_measure,
            binary_cont_measure=self.binary_continuous_measure,
            cat_cat_measure=self.categorical_categorical_measure,
            cat_cont_measure=self.categorical_continuous_measure,
        )
        outcomes = dict(
            privileged=bias_params.privileged,
            unprivileged=bias_params.unprivileged,
            positive_class=bias_params.positive_outcome_label,
            negative_class=bias_params.negative_outcome_label,
        )
        proxy_config = dict(shared, threshold=self.proxy_threshold, **measures)
        correlation_config = dict(shared, threshold=self.correlation_threshold, **measures, **outcomes)
        segment_labels = {}
        measure_dict = {"proxy": {}, "correlation": {}}
        for afeature in data.columns:
            if afeature == protected:
                continue
            log.info("Checking proxy for feature " + str(afeature))
            proxy_tree = ProxyIssueDecisionTree(
                x=data, y=protected_train, max_depth=self.max_tree_depth, min_samples=self.group_threshold,
                **dict(proxy_config, score_feature=afeature))
            log.info("Calculated proxy using " + proxy_tree.score_measure.__name__)
            measure_dict["proxy"][afeature] = proxy_tree.score_measure
            log.info("Checking correlation for feature " + str(afeature))
            correlation_tree = CorrelationIssueDecisionTree(
                x=data, y=target_train, max_depth=self.max_tree_depth, min_samples=self.group_threshold,
                **dict(correlation_config, score_feature=afeature))
            log.info("Calculated correlation using " + correlation_tree.score_measure.__name__)
            measure_dict["correlation"][afeature] = correlation_tree.score_measure
            segment_labels.update(proxy_tree.get_segments())
            segment_labels.update(correlation_tree.get_segments())
        log.info("Checking Skew")
        skew_tree = SkewIssueDecisionTree(
            x=data, y=target_train, min_samples=self.group_threshold,
            **dict(shared, threshold=self.skew_threshold, **outcomes))
        segment_labels.update(skew_tree.get_segments())
        store.segmentation_function = "tree_segmentation"
        store.measure_dict = measure_dict
        if not segment_labels:
            segment_labels["All"] = np.ones(len(target_train), dtype=bool)
        # Numbered after the labels the store holds, so segments of earlier steps keep theirs.
        first = _first_free_label(store)
        labels = list(range(first, first + len(segment_labels)))
        masks = dict(zip(labels, segment_labels.values()))
        rules = dict(zip(labels, segment_labels))
        _save_segments(store, masks, rules, labels)


# The quantile levels of the bin edges: the minimum and the nine deciles up to the 90th percentile.
_DEFAULT_BINNING_QUANTILES = (0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9)


def make_binned_dataset(parent_dataset, x_train_b, y_train_b, protected_train_b, x_valid_b, y_valid_b,
                        protected_valid_b, x_test_b, y_test_b, protected_test_b, col, name):
    """A bias dataset of binned feature matrices that keeps the parent's history, target and protected names.

    The parent's id and date features are kept where ``col`` lists them among its features.
    """
    history = parent_dataset.history
    listed = set(col["features_col"])
    id_features = [aname for aname in parent_dataset.id_feature_names if aname in listed]
    date_features = [aname for aname in parent_dataset.date_feature_names if aname in listed]
    return BiasPandasDataset(
        x_train=x_train_b,
        y_train=y_train_b,
        protected_train=protected_train_b,
        x_valid=x_valid_b,
        y_valid=y_valid_b,
        protected_valid=protected_valid_b,
        x_test=x_test_b,
        y_test=y_test_b,
        protected_test=protected_test_b,
        col=col,
        history=history,
        target_name=parent_dataset.target_name,
        target_categorical=parent_dataset.target_categorical,
        protected_name=parent_dataset.protected_name,
        id_features=id_features,
        date_features=date_features,
        name=name,
    )


class BinningStep(Step):
    """Step replacing every continuous feature by its bin number among quantiles of the training column"""

    def __init__(self, binning_quantiles=None):
        self.binning_quantiles = binning_quantiles if binning_quantiles else list(_DEFAULT_BINNING_QUANTILES)

    def execute(self, log, pipeline):
        adataset = pipeline.store.dataset
        feature_names = adataset.feature_names
        cont_cols = adataset.continuous_features
        if cont_cols is None:
            log.info("Nothing to bin, all columns have categorical data")
            return
        cont_cols = set(cont_cols)  # a list would compare a tuple label with a numpy one elementwise
        splits = (adataset.features_training, adataset.features_validation, adataset.features_testing)
        binned = [np.empty((len(split), len(feature_names)), dtype=np.float64) for split in splits]
        feature_thresholds = {}
        for i, feature_name in enumerate(feature_names):
            # dates are taken by their times, as numbers
            if feature_name not in cont_cols:
                columns = [dates_as_times(source[:, i]) for source in splits]
                for column, target in zip(_category_codes(columns) or columns, binned):
                    target[:, i] = column
                continue
            # numbers beside id or date columns come as objects
            columns = [np.asarray(dates_as_times(source[:, i]), dtype=np.float64) for source in splits]
            feature = columns[0] if len(columns[0]) else columns[1]
            thresholds = np.quantile(feature, self.binning_quantiles, axis=0)
            feature_thresholds[feature_name] = thresholds
            for column, target in zip(columns, binned):
                target[:, i] = np.digitize(column, thresholds, right=True)
        # Only the ordinary features are binned, so the binned dataset lists only those.
        col = {
            "features_col": list(feature_names),
            "cat_col": [aname for aname in feature_names if aname in adataset.categorical_features],
            "cont_col": [aname for aname in feature_names if aname in cont_cols],
        }
        pipeline.store.binned_dataset = make_binned_dataset(
            adataset,
            binned[0], adataset.target_training, adataset.protected_training,
            binned[1], adataset.target_validation, adataset.protected_validation,
            binned[2], adataset.target_testing, adataset.protected_testing,
            col, None,
        )
        pipeline.store.feature_thresholds = feature_thresholds


def _category_codes(columns: List[np.ndarray]) -> Optional[List[np.ndarray]]:
    """One column of every split as the codes of its values, in sorted order across the splits (NaN for a missing
    value), as the issue trees split text by its values; None where the columns hold numbers."""
    try:
        for column in columns:
            np.asarray(column, dtype=np.float64)
        return None
    except (TypeError, ValueError):
        pass
    values = pd.Series(np.concatenate(columns), dtype=object)
    try:
        codes, _ = pd.factorize(values, sort=True)
    except TypeError:  # values of kinds that do not order
        codes, _ = pd.factorize(values)
    numbers = np.where(codes < 0, np.nan, codes.astype(np.float64))
    return np.split(numbers, np.cumsum([len(column) for column in columns])[:-1])


def _text_as_codes(matrix: np.ndarray) -> np.ndarray:
    """The feature matrix with each column of text as its codes (``_category_codes``); the matrix itself where it
    holds none."""
    result = matrix
    if matrix.ndim != 2 or matrix.dtype != object:
        return result
    for i in range(matrix.shape[1]):
        codes = _category_codes([matrix[:, i]])
        if codes is not None:
            result = matrix.copy() if result is matrix else result
            result[:, i] = codes[0]
    return result


def _neighbour_distances(points: np.ndarray, positions: np.ndarray) -> np.ndarray:
    # Differences summed in column order, as the search measures them, so the distances keep its order.
    total = np.zeros(positions.shape)
    for c in range(points.shape[1]):
        difference = points[positions, c] - points[:, c, None]
        total += difference * difference
    return np.sqrt(total)


def _neighbour_count(k) -> int:
    if not isinstance(k, numbers.Integral):
        raise TypeError("n_neighbors must be a whole number of neighbours, got {!r}".format(k))
    if k < 1:
        raise ValueError("n_neighbors must be at least 1, got {!r}".format(k))
    return int(k)


class NearestNeighborsStep(Step):
    """Step finding the nearest training rows of every training row, the row itself included.

    Euclidean distance, after standardising every column when ``scale_data`` is true. Of rows at exactly
    the same distance, the lower row position comes first.
    """

    def __init__(self, n_neighbors=10, scale_data=True):
        self.nr_neighbors = n_neighbors
        self.scale_data = scale_data

    def execute(self, log, pipeline):
        _record_thresholds(pipeline.store, [("NearestNeighborsStep", "scale_data", self.scale_data)])
        adataset = pipeline.store.dataset
        try:
            data = adataset.features_training
        except AttributeError as error:
            log.exception("No dataset available at pipeline.store.dataset                for NearestNeighborsStep")
            raise ValueError("NearestNeighborsStep needs a dataset with training features") from error
        if self.scale_data:
            data = deferred.StandardScaler().fit_transform(data)
        points = np.ascontiguousarray(data, dtype=np.float64)
        indices = _engine.nearest_neighbours(points, _neighbour_count(self.nr_neighbors))
        pipeline.store.nearest_neighbors = {"indxs": indices, "distances": _neighbour_distances(points, indices)}


# The profile table's columns: one row per segment and feature, then the columns added per segment.
_PROFILER_COLUMNS = ["segment", "feature_name", "feature_all_statistic", "feature_segment_statistic",
                     "feature_segment_index", "feature_index_ranking", "comparison_with_average", "group_volume"]
_STATISTIC_COLUMNS = ("feature_all_statistic", "feature_segment_statistic")
_PROFILER_USER_VISIBLE = ["segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
                          "comparison_with_average", "group_volume"]
_PROFILER_OPTIONAL_ENTRIES = ("profiler_json", "profiler_json_top5", "entropy_segment_failed",
                              "relative_entropy_segment_failed")


def _entropy_or_none(values, entropy):
    """``entropy(values)`` (SciPy's, which the caller imports once for all its columns and segments), or None."""
    try:
        with np.errstate(all="ignore"):
            return entropy(values)
    except Exception:
        return None


def _segment_index(segment_statistic, all_statistic):
    """100 where the segment equals the population; None where the statistics give no finite index."""
    divisor = all_statistic if all_statistic != 0 else 0.1
    with np.errstate(all="ignore"):
        index = 100 * (1 + (segment_statistic - all_statistic) / divisor)
    return int(index) if np.isfinite(index) else None


class ProfilerStep(Step):
    """Step profiling every segment feature by feature against the whole population.

    A feature whose statistics give no finite index is classed "not_computed".
    """

    def __init__(self, descriptive_metric=np.mean, index_threshold=20, limited_features_threshold=0.2,
                 group_threshold=1000):
        self.descriptive_metric = descriptive_metric
        self.index_threshold = index_threshold
        self.limited_features_threshold = limited_features_threshold
        self.group_threshold = group_threshold

    def execute(self, log, pipeline):
        store = pipeline.store
        _record_thresholds(store, [
            ("ProfilerStep", "descriptive_metric", self.descriptive_metric),
            ("ProfilerStep", "index_threshold", self.index_threshold),
            ("ProfilerStep", "limited_features_threshold", self.limited_features_threshold),
            ("ProfilerStep", "group_threshold", self.group_threshold),
        ])
        _clear_own_entries(store, _PROFILER_OPTIONAL_ENTRIES)
        adataset = store.dataset
        # a date is profiled by its times, and its statistics shown as dates
        features = getattr(adataset, "features_" + _working_split(adataset))
        feature_names = adataset.feature_names
        zones = date_zones(pd.DataFrame(features, columns=list(feature_names)))
        shown = [time_statistic_shown(self.descriptive_metric, zones[name]) if name in zones else as_it_is
                 for name in feature_names]
        x = _text_as_codes(matrix_with_times(features))
        columns = [x[:, i] for i in range(len(feature_names))]
        # The population side is the same for every segment: computed once per feature.
        all_statistics = [self.descriptive_metric(column) for column in columns]
        all_entropy_known = [_entropy_or_none(column, deferred.entropy) is not None for column in columns]
        entropy_failed, relative_entropy_failed, profiler_data = [], [], []
        segment_entropy = None
        for label, mask in store.segment_masks.items():
            segment = x[segment_mask(mask, len(x), label)]
            group_volume = len(segment)
            for i, feature_name in enumerate(feature_names):
                values = segment[:, i]
                computed = _entropy_or_none(values, deferred.entropy)
                if computed is None:
                    entropy_failed.append((label, feature_name))
                else:
                    segment_entropy = computed
                # The relative entropy fails without a segment entropy so far or a population entropy.
                if segment_entropy is None or not all_entropy_known[i]:
                    relative_entropy_failed.append((label, feature_name))
                segment_statistic = self.descriptive_metric(values)
                index = _segment_index(segment_statistic, all_statistics[i])
                profiler_data.append((label, feature_name, shown[i](all_statistics[i]), shown[i](segment_statistic),
                                      np.nan if index is None else index,
                                      np.nan if index is None else abs(index - 100),
                                      self._comparison(index), group_volume))
        profile = pd.DataFrame(profiler_data, columns=_PROFILER_COLUMNS)
        profile["rank_index"] = profile.groupby("segment")["feature_index_ranking"].rank(ascending=False)
        # Built column by column, so that an empty dictionary still gives the column (NaN after the merge).
        bias_metrics = store.segment_bias_metrics
        if not bias_metrics and not store.segment_masks:
            # no row on either side of the join: the bias-metric column it should bring is missing
            raise KeyError("equal_opp_diff")
        bias_metrics = pd.DataFrame({"segment": list(bias_metrics),
                                     "equal_opp_diff": pd.Series(list(bias_metrics.values()), dtype=float)})
        profile = profile.merge(bias_metrics, how="outer", on="segment")
        profile["limited_features_issue"] = np.where(
            profile["equal_opp_diff"] > self.limited_features_threshold, "limited_features_issue", "no_issue")
        profile = profile.sort_values(["segment", "rank_index"], ascending=False)
        clean = profile.loc[profile["group_volume"] >= self.group_threshold]
        written = clean
        if zones:  # pandas writes a time in nanoseconds, which a far date's overflow
            written = clean.assign(**{name: clean[name].map(milliseconds_written) for name in _STATISTIC_COLUMNS})
        profiler_json = written.to_json(orient="split")
        top5 = clean.sort_values(["segment", "rank_index"], ascending=True).groupby("segment").head(5)
        profiler_json_top5 = written.loc[top5.index].to_json(orient="records")
        store.profiler_dataframe_clean = clean
        store.profiler_dataframe_top5 = top5[_PROFILER_USER_VISIBLE]
        for name, value in (("profiler_json", profiler_json), ("profiler_json_top5", profiler_json_top5),
                            ("entropy_segment_failed", entropy_failed),
                            ("relative_entropy_segment_failed", relative_entropy_failed)):
            if value:
                setattr(store, name, value)

    def _comparison(self, index) -> str:
        if index is None:
            return "not_computed"
        if index > 100 + self.index_threshold:
            return "above_average"
        if index < 100 - self.index_threshold:
            return "below_average"
        return "within_avg_interval"


class ProtectedStatsStep(Step):
    """Tests every segment for six families of issues of the protected attribute: low group volume,
    sample size, sample skew, proxies of the protected attribute, differences between the groups in
    the correlation of a feature with the target, and limited features."""

    def __init__(self, low_priv_sample_threshold=0.8, low_unpriv_sample_threshold=0.8, priv_skew_threshold=0.2,
                 unpriv_skew_threshold=0.2, limited_features_threshold=0.2, correlation_threshold=0.2,
                 proxy_threshold=0.5, group_threshold=1000, continuous_continuous_measure=pearsons,
                 categorical_categorical_measure=cramersv, binary_continuous_measure=pointbiserial,
                 categorical_continuous_measure=rankbiserial):
        self.group_threshold = group_threshold
        self.low_priv_sample_threshold = low_priv_sample_threshold
        self.low_unpriv_sample_threshold = low_unpriv_sample_threshold
        self.priv_skew_threshold = priv_skew_threshold
        self.unpriv_skew_threshold = unpriv_skew_threshold
        self.correlation_threshold = correlation_threshold
        self.proxy_threshold = proxy_threshold
        self.limited_features_threshold = limited_features_threshold
        self.continuous_continuous_measure = continuous_continuous_measure
        self.categorical_categorical_measure = categorical_categorical_measure
        self.binary_continuous_measure = binary_continuous_measure
        self.categorical_continuous_measure = categorical_continuous_measure

    def execute(self, log, pipeline, **kwargs):
        ProtectedStatsRun(self, pipeline).execute()


def metric_arguments(pred, label, protected, data, bias_params) -> dict:
    """The keyword arguments of a metric call on one population."""
    return dict(
        pred=pred,
        label=label,
        protected=protected,
        data=data,
        positive_outcome_label=bias_params.positive_outcome_label,
        negative_outcome_label=bias_params.negative_outcome_label,
        privileged=bias_params.privileged,
        unprivileged=bias_params.unprivileged,
    )


def store_metric_lists(pipeline, metrics, pred, label, protected, data, bias_params):
    """The overall, per-group and difference lists of the metrics, stored under the pipeline's name."""
    computed, per_group, differences = [], [], []
    arguments = metric_arguments(pred, label, protected, data, bias_params)
    groups = GroupComparison(**arguments)  # the built-in metrics share one count of both groups
    for metric in metrics:
        name = metric.__name__
        if name not in _NO_OVERALL_METRICS:
            computed.append(metric(**arguments))
        if name not in _NO_GROUP_METRICS:
            per_group.append(groups.side_by_side(metric))
        if name not in _NO_DIFF_METRICS:
            differences.append(groups.diff(metric))
    name = pipeline.name
    pipeline.store.computed_metrics[name] = computed
    pipeline.store.protected_metrics[name] = per_group
    pipeline.store.diff_metrics[name] = differences


# ---- refitting and measuring on repaired data -------------------------------------------------------------

_SELECTOR_UNSUPPORTED = (
    "{} takes the newest repaired dataset: choosing one by repaired_dataset_index or repaired_dataset_id "
    "is not supported"
)


def _refuse_selectors(step, repaired_dataset_index, repaired_dataset_id):
    if repaired_dataset_index or repaired_dataset_id:
        raise NotImplementedError(_SELECTOR_UNSUPPORTED.format(type(step).__name__))


def repaired_model(pipeline):
    """The model refitted on repaired data in this run's store, else the pipeline's own model.

    A repair fits a copy, so the user's model and the baseline predictions stay as they were."""
    return pipeline.store.get("repaired_model", None) or pipeline.get_model()


def _fit_copy(log, pipeline, dataset, message):
    """A copy of the pipeline's model fitted on the dataset's training split, kept as the run's repaired model."""
    log.info(message)
    model = pipeline.get_model().clone()
    fit_on_training_rows(model, dataset)
    pipeline.store.repaired_model = model
    return model


def _fitted_repaired_model(log, pipeline, dataset, message):
    model = repaired_model(pipeline)
    return model if model.model_fitted else _fit_copy(log, pipeline, dataset, message)


def _fit_if_unfitted(log, model, dataset, message):
    if not model.model_fitted:
        log.info(message)
        fit_on_training_rows(model, dataset)
    return model


class FitRepairedModelStep(Step):
    """Fit the model to a repaired dataset in the pipeline store."""

    def __init__(self, repaired_dataset_index=None, repaired_dataset_id=None, refit=True):
        _refuse_selectors(self, repaired_dataset_index, repaired_dataset_id)
        self.repaired_dataset_index = repaired_dataset_index
        self.repaired_dataset_id = repaired_dataset_id
        self.refit = refit

    def execute(self, log, pipeline, **kwargs):
        try:
            repaired_datasets = pipeline.store.repaired_datasets
        except AttributeError:
            log.exception("No repaired datasets are available in the                pipeline store for the "
                          "FitRepairedModelStep")
            return
        try:
            dataset = repaired_datasets[-1]
        except IndexError:
            log.exception("There were no repaired datasets available")
            return
        current = repaired_model(pipeline)
        if current.model_fitted and not self.refit:
            return
        _fit_copy(log, pipeline, dataset, "Refitting model" if current.model_fitted else "Fitting model")


class CalculateRepairedMetricsStep(Step):
    """The pipeline's metrics for the repaired model on the newest repaired dataset's validation split."""

    def __init__(self, repaired_dataset_index=None, repaired_dataset_id=None, pred=None, step_metrics=None):
        _refuse_selectors(self, repaired_dataset_index, repaired_dataset_id)
        self.repaired_dataset_index = repaired_dataset_index
        self.repaired_dataset_id = repaired_dataset_id
        self.pred = pred
        self.step_metrics = step_metrics

    def execute(self, log, pipeline, **kwargs):
        try:
            dataset = pipeline.store.repaired_datasets[-1]
        except (AttributeError, IndexError):
            log.exception(" There is no repaired dataset available for CalculateRepairedMetricsStep")
            return
        features = dataset.features_validation
        pred = self.pred
        if pred is None or len(pred) == 0:
            pred = predict_split(repaired_model(pipeline), dataset, "validation", features=features)
            pipeline.store.repaired_validation_predictions = pred
        metrics = pipeline.metrics
        if self.step_metrics:
            metrics = list(dict.fromkeys([*metrics, *self.step_metrics]))
        store_metric_lists(pipeline, metrics, pred, dataset.target_validation, dataset.protected_validation,
                           features, pipeline.store.bias_params)
        log.info("Computed metrics for the repaired dataset")


class CalculatePipelineChangeStatsStep(Step):
    """Summarize changes in predictions for the validation dataset between a baseline_pipeline and a pipeline with
    a repaired dataset."""

    def __init__(self, baseline_pipeline=None, metrics: List = None):
        self.metrics = metrics if metrics else [predictions_changed]
        self.baseline_pipeline = baseline_pipeline

    def execute(self, log, pipeline, **kwargs):
        try:
            repaired = pipeline.store.repaired_datasets[-1]
        except IndexError:
            log.exception("There are no repaired datasets to compare to the initial dataset")
            return
        try:
            model = _fitted_repaired_model(log, pipeline, repaired, "Fitting model on the repaired dataset")
        except AttributeError:
            log.exception("The pipeline does not have an available model")
            return
        predf = predict_split(model, repaired, "validation")
        try:
            baseline = self.baseline_pipeline.store.dataset
        except AttributeError:
            log.exception("There is no dataset available for the baseline pipeline")
            return
        try:
            model = _fit_if_unfitted(log, self.baseline_pipeline.get_model(), baseline,
                                     "Fitting model on the baseline pipeline dataset")
        except AttributeError:
            log.exception("There is no model available for the baseline pipeline")
            return
        predi = predict_split(model, baseline, "validation")
        if len(predf) != len(predi):
            raise IndexError(
                "The length of the array with model predictions for the baseline pipeline validation dataset is "
                "different than the length of the array with model predictions for the pipeline validation "
                "dataset. The two arrays with predictions cannot be compared"
            )
        for metric in self.metrics:
            bias_params = pipeline.store.bias_params
            compared = metric(predi=predi, predf=predf, positive_outcome_label=bias_params.positive_outcome_label,
                              negative_outcome_label=bias_params.negative_outcome_label)
            pipeline.store.compared_pred_metrics = compared
            log.info("Compare pipeline predictions: %s", compared)


# ---- KPIs of the model's false negatives per group ---------------------------------------------------------

_KPI_ORDER = (
    "nr_pipelines_run",
    "types_pipeline_run",
    "percentage_fn_privileged",
    "percentage_fn_unprivileged",
    "diff_priv_unpriv_due_mislabel",
    "nr_customers_mislabeled_due_bias",
    "additional_good_customers_potential_gain",
    "decrease_in_diff_priv_unpriv_due_mislabel",
    "decrease_in_nr_customers_mislabeled_due_bias",
    "percentage_capture_additional_good_customers",
)
# Each decrease of a debias run, with the baseline figure it is measured against.
_KPI_DECREASES = (
    ("decrease_in_diff_priv_unpriv_due_mislabel", "diff_priv_unpriv_due_mislabel"),
    ("decrease_in_nr_customers_mislabeled_due_bias", "nr_customers_mislabeled_due_bias"),
    ("percentage_capture_additional_good_customers", "additional_good_customers_potential_gain"),
)


def _percent(count, total):
    # A group without actual positives (or an empty split) has no rate: NaN, not a ZeroDivisionError.
    return 100 * count / total if total else float("nan")


def _not_below_zero(value):
    return 0 if value < 0 else value


def false_negative_kpis(pred, label, protected, bias_params) -> dict:
    """The five false-negative KPIs of one set of validation predictions, in their key order."""
    label, pred = np.asarray(label), np.asarray(pred)
    actual_positive = label == bias_params.positive_outcome_label
    mislabeled = actual_positive & (pred == bias_params.negative_outcome_label)
    (missed_priv, positive_priv), (missed_unpriv, positive_unpriv) = (
        (int(np.count_nonzero(mislabeled & member)), int(np.count_nonzero(actual_positive & member)))
        for member in (np.isin(protected, bias_params.privileged), np.isin(protected, bias_params.unprivileged))
    )
    fn_privileged = _percent(missed_priv, positive_priv)
    fn_unprivileged = _percent(missed_unpriv, positive_unpriv)
    gap = fn_unprivileged - fn_privileged
    mislabeled_due_bias = missed_unpriv * gap / 100
    potential_gain = _percent(mislabeled_due_bias, positive_unpriv)
    return {
        "percentage_fn_privileged": fn_privileged,
        "percentage_fn_unprivileged": fn_unprivileged,
        "diff_priv_unpriv_due_mislabel": _not_below_zero(gap),
        "nr_customers_mislabeled_due_bias": _not_below_zero(mislabeled_due_bias),
        "additional_good_customers_potential_gain": _not_below_zero(potential_gain),
    }


def _validation_kpis(pred, dataset, bias_params) -> dict:
    return false_negative_kpis(pred, dataset.target_validation, dataset.protected_validation, bias_params)


class DataPipelineKPIsStep(Step):
    """Business KPIs of the baseline model's false negatives per group, on the validation split."""

    def __init__(self):
        self.type = "data pipeline"

    def execute(self, log, pipeline):
        tags = pipeline.store.tags
        pipeline.store.set_default("kpis", {})
        kpis = pipeline.store.kpis
        kpis["nr_pipelines_run"] = 1
        kpis["types_pipeline_run"] = list(dict.fromkeys(tags))
        try:
            dataset = pipeline.store.dataset
        except AttributeError:
            log.exception("There is no dataset available for the baseline pipeline")
            return
        try:
            model = _fit_if_unfitted(log, pipeline.get_model(), dataset, "Fitting model on the baseline pipeline dataset")
        except AttributeError:
            log.exception("There is no model available for the baseline pipeline")
            return
        kpis.update(_validation_kpis(predict_split(model, dataset, "validation"), dataset, pipeline.store.bias_params))
        for decrease, _ in _KPI_DECREASES:
            kpis[decrease] = 0


class DebiasPipelineKPIsStep(Step):
    """The KPIs again after a debias run, with the bias-source issue counts and the decreases against the data
    pipeline's KPIs.

    The run's KPIs are a dictionary of their own in the debias store: the data pipeline's baseline stays as it
    was, so every debias run over it is measured against the same baseline."""

    def __init__(self):
        self.type = "debias pipeline"

    def execute(self, log, pipeline):
        store = pipeline.store
        try:
            issues_summary = store.issues_summary
        except AttributeError:
            return
        counts = {
            "nr_issues_found": int(sum(len(segments) for segments in issues_summary["segments"])),
            "nr_issues_tested": store.nr_issues_tested * len(pipeline.get_identify_segment_all_labels()),
        }
        kpis = {"nr_pipelines_run": 0, "types_pipeline_run": list(dict.fromkeys(store.tags))}
        store.kpis = {**kpis, **counts}  # what a run without a usable model leaves
        try:
            dataset = store.repaired_datasets[-1]
        except IndexError:
            dataset = store.dataset
        try:
            model = _fitted_repaired_model(log, pipeline, dataset, "Fitting model on the repaired dataset")
        except AttributeError:
            log.exception("The pipeline does not have an available model")
            return
        pred = predict_split(model, dataset, "validation")
        baseline = pipeline.data_pipeline.store.kpis
        kpis.update(_validation_kpis(pred, dataset, store.bias_params))
        for decrease, figure in _KPI_DECREASES:
            before = baseline[figure]
            kpis[decrease] = 0 if before == 0 else 100 * (before - kpis[figure]) / before
        store.kpis = {**kpis, **counts}


# ---- repair by resampling ------------------------------------------------------------------------------

def resample_group(data, label, protected, positive_outcome, negative_outcome, privileged, unprivileged, ratio,
                   random_seed):
    """Rebalance one segment: the privileged and unprivileged rows of each outcome drawn, with replacement, to one
    common size between the smaller (ratio 0) and the larger (ratio 1) of their counts.

    Returns the drawn feature rows, outcomes and protected values, and the drawn row positions of the four cells
    (unprivileged positive, privileged positive, unprivileged negative, privileged negative)."""
    is_unprivileged, is_privileged = np.isin(protected, unprivileged), np.isin(protected, privileged)
    is_positive, is_negative = label == positive_outcome, label == negative_outcome
    cells = [np.nonzero(group & outcome)[0] for outcome in (is_positive, is_negative)
             for group in (is_unprivileged, is_privileged)]
    rng = np.random.default_rng(seed=random_seed)
    pieces = []
    for first, second in (cells[:2], cells[2:]):
        smaller, larger = sorted((len(first), len(second)))
        target = int(smaller * (1 - ratio) + larger * ratio)
        if target > 0 and smaller > 0:
            first, second = (rng.choice(cell, size=target, replace=True) for cell in (first, second))
        pieces += [first, second]
    rows = np.concatenate(pieces)
    return data[rows], label[rows], protected[rows], tuple(pieces)


def make_repaired_dataset(parent_dataset, x_train_r, y_train_r, protected_train_r, x_valid_r, y_valid_r,
                          protected_valid_r, x_test_r, protected_test_r, y_test_r, col, name, training_origin=None):
    """A bias dataset of the repaired splits whose history continues the parent's.

    ``training_origin``: the parent row each training row was drawn from, one number per row, kept as the
    dataset's ``training_origin`` so that copies of one row can be told apart from distinct rows."""
    repaired = BiasPandasDataset(
        x_train=x_train_r, y_train=y_train_r, protected_train=protected_train_r,
        x_valid=x_valid_r, y_valid=y_valid_r, protected_valid=protected_valid_r,
        x_test=x_test_r, y_test=y_test_r, protected_test=protected_test_r,
        col=col, history=parent_dataset.history, name=name,
    )
    if training_origin is not None:
        repaired.training_origin = np.asarray(training_origin)
    return repaired


def training_row_origin(dataset):
    """The original row of each training row of a repaired dataset (copies share one), or None for a dataset
    whose training rows are its own."""
    return getattr(dataset, "training_origin", None)


class _SegmentResampling(Step):
    """One flow for the resampling repairs: each chosen segment of the working split (the training split, or the
    validation split of a dataset without training rows) is rebalanced by resample_group, and the joined rows
    become the training split of a repaired dataset appended to the store."""

    TAG = ""

    def labels(self, log, pipeline):
        """The labels of the segments to resample, in order, or None when they cannot be found."""
        raise NotImplementedError

    def mask(self, log, pipeline, label, rows):
        """The segment's row mask over the working split of `rows` rows, or None to skip the segment."""
        raise NotImplementedError

    def joined(self, resampled):
        """The training arrays of the repaired dataset, or None when there is none to make."""
        if not resampled:
            raise ValueError(f"{type(self).__name__} found no segment to resample")
        return [np.concatenate(arrays) for arrays in zip(*resampled)]

    def execute(self, log, pipeline, **kwargs):
        store = pipeline.store
        store.set_default("thresholds", [])
        store.thresholds.append((type(self).__name__, "ratio_resample", self.ratio_resample))
        pipeline.add_tag(self.TAG)
        params = store.bias_params
        outcomes = (params.positive_outcome_label, params.negative_outcome_label, params.privileged,
                    params.unprivileged)
        labels = self.labels(log, pipeline)
        if labels is None:
            return
        dataset = store.dataset
        origin = None
        if dataset.number_of_training_samples > 0:
            working = dataset.features_training, dataset.target_training, dataset.protected_training
            origin = training_row_origin(dataset)  # a repair of repaired rows traces them to the first rows
        else:
            working = dataset.features_validation, dataset.target_validation, dataset.protected_validation
        if origin is None:
            origin = np.arange(len(working[0]))
        resampled, drawn, drawn_origins = [], {}, []
        for label in labels:
            mask = self.mask(log, pipeline, label, len(working[0]))
            if mask is None:
                continue
            *arrays, drawn[label] = resample_group(*(array[mask] for array in working), *outcomes,
                                                   self.ratio_resample, pipeline.random_seed)
            resampled.append(arrays)
            drawn_origins.append(origin[mask][np.concatenate(drawn[label])])
        training = self.joined(resampled)
        if training is None:
            return
        x_train, y_train, protected_train = training
        repaired = make_repaired_dataset(
            parent_dataset=dataset, x_train_r=x_train, y_train_r=y_train, protected_train_r=protected_train,
            x_valid_r=dataset.features_validation, y_valid_r=dataset.target_validation,
            protected_valid_r=dataset.protected_validation, x_test_r=dataset.features_testing,
            y_test_r=dataset.target_testing, protected_test_r=dataset.protected_testing, col=dataset.col,
            name=type(self).__name__, training_origin=np.concatenate(drawn_origins),
        )
        store.set_default("repaired_datasets", [])
        store.repaired_datasets.append(repaired)
        store.resampling_indx = drawn


class _StoreSegmentResampling(_SegmentResampling):
    """Resampling of segments that the store's segment labelling defined."""

    LABELS_MISSING = ""
    MASK_MISSING = ""

    def __init__(self, ratio_resample=1, feature_list=None):
        self.ratio_resample = ratio_resample
        # segment labels, despite the name; None takes them from the store afresh in every run
        self.feature_list = feature_list

    def labels(self, log, pipeline):
        if self.feature_list is not None:
            return self.feature_list
        try:
            return self.store_labels(pipeline.store)
        except AttributeError:
            log.exception(self.LABELS_MISSING)
            return None

    def store_labels(self, store):
        raise NotImplementedError

    def mask(self, log, pipeline, label, rows):
        try:
            masks = pipeline.store.segment_masks
        except AttributeError:
            log.exception(self.MASK_MISSING)
            return None
        return segment_mask(masks[label], rows, label)


class ResampleBiasedSegmentsStep(_StoreSegmentResampling):
    """Resample the segments flagged as biased (or the given segment labels) into a repaired dataset."""

    TAG = "Repair - Resample biased groups"
    LABELS_MISSING = ("failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels "
                      "during step ResampleBiasedSegmentsStep")
    MASK_MISSING = ("Failed to resample segment during                    ResampleBiasedSegmentsStep because there "
                    "is no mask                    to define it in pipeline.store.segment_masks[seg]")

    def store_labels(self, store):
        return store.biased_segment_labels

    def labels(self, log, pipeline):
        labels = super().labels(log, pipeline)
        if labels is not None:
            log.info(f"Biased Segments = {list(labels)}")
        return labels


class ResampleUnbiasedSegmentsStep(_StoreSegmentResampling):
    """Resample every segment not flagged as biased (or the given segment labels) into a repaired dataset."""

    TAG = "Repair - Resample unbiased groups"
    LABELS_MISSING = ("failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a "
                      "list of biased segments from pipeline.store.biased_segment_labels during step "
                      "ResampleUnbiasedSegmentsStep")
    MASK_MISSING = ("Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask to "
                    "define it in pipeline.store.segment_masks[seg]")

    def store_labels(self, store):
        all_labels, biased = store.all_segment_labels, store.biased_segment_labels
        # in the order of definition, each once
        return [label for label in dict.fromkeys(all_labels) if label not in biased]


class ResampleCustomSegmentsStep(_SegmentResampling):
    """Equalize the rows with positive and negative outcome of the privileged and unprivileged groups in the
    segments the user defines.

    :param ratio_resample: int, how many rows the resampled data gets, between the smaller (0) and the larger (1)
        row count of the two groups.
    :param segment_masks: dict, each key names a segment and may be anything; each value is a boolean array as long
        as the training features that marks the segment's rows."""

    TAG = "Repair - Resample user-defined groups"

    def __init__(self, ratio_resample=1, segment_masks=None):
        self.ratio_resample = ratio_resample
        self.segment_masks = segment_masks

    def labels(self, log, pipeline):
        return [label for label, _ in self.segment_masks.items()]

    def mask(self, log, pipeline, label, rows):
        mask = self.segment_masks[label]
        if len(mask) != rows:
            log.warning("Length of mask for segment is shorter than the length of the training dataset")
            return None
        return segment_mask(mask, rows, label)

    def joined(self, resampled):
        # masks the user made are allowed to miss: then there is no repair, and no error
        return super().joined(resampled) if resampled else None


class TargetLeakageStep(Step):
    """Assesses target leakage: features used by the model that are highly correlated with the target.
    Default issue_metric numpy corrcoef, default issue_threshold 0.9."""

    def __init__(self, issue_metric=np.corrcoef, issue_threshold=0.9, group_threshold=1000):
        self.group_threshold = group_threshold
        self.issue_threshold = issue_threshold
        self.issue_metric = issue_metric

    def execute(self, log, pipeline):
        aggregate = one_measure_leakage(self, pipeline, "TargetLeakageStep", "Identify Data Leakage - Target leakage",
                                        "target_leakage", "target")
        pipeline.add_aggregate_issue(aggregate)


class DemographicLeakageStep(Step):
    """Assesses demographic data leakage: features used by the model that are highly correlated with the
    demographic feature. Default issue_metric numpy corrcoef, default issue_threshold 0.9."""

    def __init__(self, issue_metric=np.corrcoef, issue_threshold=0.9, group_threshold=1000):
        self.group_threshold = group_threshold
        self.issue_threshold = issue_threshold
        self.issue_metric = issue_metric

    def execute(self, log, pipeline):
        aggregate = one_measure_leakage(self, pipeline, "DemographicLeakageStep",
                                        "Identify Data Leakage - Demographic leakage", "demographic_leakage",
                                        "protected")
        store = pipeline.store
        store.issues_summary = list(store.target_leakage_issues) + list(store.demographic_leakage_issues)
        pipeline.add_aggregate_issue(aggregate)
