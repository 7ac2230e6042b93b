from typing import List

import numpy as np

from kavo.datasets.pandas import BiasPandasDataset
from kavo.metrics import GroupComparison, true_pos_rate
from kavo.pipeline import Step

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
        if self.pred is None:
            self.pred = pipeline.model.predict(self.x)
        computed, per_group, differences = [], [], []
        arguments = dict(
            pred=self.pred,
            label=self.label,
            protected=self.protected,
            data=self.x,
            positive_outcome_label=self.bias_params.positive_outcome_label,
            negative_outcome_label=self.bias_params.negative_outcome_label,
            privileged=self.bias_params.privileged,
            unprivileged=self.bias_params.unprivileged,
        )
        groups = GroupComparison(**arguments)  # the built-in metrics share one count of both groups
        for metric in self.metrics:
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
