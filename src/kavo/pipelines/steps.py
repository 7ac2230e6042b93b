from typing import List

from kavo.measures import cramersv, pearsons, pointbiserial, rankbiserial
from kavo.metrics import GroupComparison, true_pos_rate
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
