from typing import List

import numpy as np

from kavo.datasets.pandas import BiasPandasDataset
from kavo.measures import cramersv, pearsons, pointbiserial, rankbiserial
from kavo.metrics import GroupComparison, predictions_changed, true_pos_rate
from kavo.pipeline import Step
from kavo.pipelines.protected_stats import ProtectedStatsRun

# Which of the three lists a metric enters is decided by its name alone, so a user metric named
# like a library metric is treated like it. The group rates are only meaningful per group.
_NO_OVERALL_METRICS = ("equal_opportunity", "equal_odds_tpr", "equal_odds_tnr")
_NO_GROUP_METRICS = ("individual_fairness_cf",)
_NO_DIFF_METRICS = ("accuracy", "true_pos_rate", "true_neg_rate", "individual_fairness_cf")


class FitModelStep(Step):
    """Step for training the model"""

    def __init__(self, x, y, refit=True):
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
        model.fit(self.x, self.y)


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
        pred = self.pred
        if pred is None:
            # predicted afresh by every run and kept in the run's store, so a re-run never scores stale ones
            pred = pipeline.model.predict(self.x)
            pipeline.store.validation_predictions = pred
        store_metric_lists(pipeline, self.metrics, pred, self.label, self.protected, self.x, self.bias_params)
        log.info("Computed metrics for the initial dataset")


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
        splits = (adataset.features_training, adataset.features_validation, adataset.features_testing)
        binned = [np.empty((len(split), len(feature_names)), dtype=np.float64) for split in splits]
        feature_thresholds = {}
        for i, feature_name in enumerate(feature_names):
            if feature_name not in cont_cols:
                for source, target in zip(splits, binned):
                    target[:, i] = source[:, i]
                continue
            feature = splits[0][:, i] if len(splits[0]) else splits[1][:, i]
            thresholds = np.quantile(feature, self.binning_quantiles, axis=0)
            feature_thresholds[feature_name] = thresholds
            for source, target in zip(splits, binned):
                target[:, i] = np.digitize(source[:, i], thresholds, right=True)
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


def store_metric_lists(pipeline, metrics, pred, label, protected, data, bias_params):
    """The overall, per-group and difference lists of the metrics, stored under the pipeline's name."""
    computed, per_group, differences = [], [], []
    arguments = dict(
        pred=pred,
        label=label,
        protected=protected,
        data=data,
        positive_outcome_label=bias_params.positive_outcome_label,
        negative_outcome_label=bias_params.negative_outcome_label,
        privileged=bias_params.privileged,
        unprivileged=bias_params.unprivileged,
    )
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
    model.fit(dataset.features_training, dataset.target_training)
    pipeline.store.repaired_model = model
    return model


def _fitted_repaired_model(log, pipeline, dataset, message):
    model = repaired_model(pipeline)
    return model if model.model_fitted else _fit_copy(log, pipeline, dataset, message)


def _fit_if_unfitted(log, model, dataset, message):
    if not model.model_fitted:
        log.info(message)
        model.fit(dataset.features_training, dataset.target_training)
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
        pred = self.pred
        if pred is None or len(pred) == 0:
            pred = repaired_model(pipeline).predict(dataset.features_validation)
            pipeline.store.repaired_validation_predictions = pred
        metrics = pipeline.metrics
        if self.step_metrics:
            metrics = list(dict.fromkeys([*metrics, *self.step_metrics]))
        store_metric_lists(pipeline, metrics, pred, dataset.target_validation, dataset.protected_validation,
                           dataset.features_validation, pipeline.store.bias_params)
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
        predf = model.predict(repaired.features_validation)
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
        predi = model.predict(baseline.features_validation)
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
        kpis["types_pipeline_run"] = list(set(tags))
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
        kpis.update(_validation_kpis(model.predict(dataset.features_validation), dataset, pipeline.store.bias_params))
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
        kpis = {"nr_pipelines_run": 0, "types_pipeline_run": list(set(store.tags))}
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
        pred = model.predict(dataset.features_validation)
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
                          protected_valid_r, x_test_r, protected_test_r, y_test_r, col, name):
    """A bias dataset of the repaired splits whose history continues the parent's."""
    return BiasPandasDataset(
        x_train=x_train_r, y_train=y_train_r, protected_train=protected_train_r,
        x_valid=x_valid_r, y_valid=y_valid_r, protected_valid=protected_valid_r,
        x_test=x_test_r, y_test=y_test_r, protected_test=protected_test_r,
        col=col, history=parent_dataset.history, name=name,
    )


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
        if dataset.number_of_training_samples > 0:
            working = dataset.features_training, dataset.target_training, dataset.protected_training
        else:
            working = dataset.features_validation, dataset.target_validation, dataset.protected_validation
        resampled, drawn = [], {}
        for label in labels:
            mask = self.mask(log, pipeline, label, len(working[0]))
            if mask is None:
                continue
            *arrays, drawn[label] = resample_group(*(array[mask] for array in working), *outcomes,
                                                   self.ratio_resample, pipeline.random_seed)
            resampled.append(arrays)
        training = self.joined(resampled)
        if training is None:
            return
        x_train, y_train, protected_train = training
        repaired = make_repaired_dataset(
            parent_dataset=dataset, x_train_r=x_train, y_train_r=y_train, protected_train_r=protected_train,
            x_valid_r=dataset.features_validation, y_valid_r=dataset.target_validation,
            protected_valid_r=dataset.protected_validation, x_test_r=dataset.features_testing,
            y_test_r=dataset.target_testing, protected_test_r=dataset.protected_testing, col=dataset.col,
            name=type(self).__name__,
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
        return masks[label]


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
        return mask

    def joined(self, resampled):
        # masks the user made are allowed to miss: then there is no repair, and no error
        return super().joined(resampled) if resampled else None
