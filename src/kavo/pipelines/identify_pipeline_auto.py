from kavo.measures import cramersv, pearsons, pointbiserial, rankbiserial
from kavo.model import Model
from kavo.pipeline import Pipeline
from kavo.pipelines.identify_pipeline import BiasSourcesPipeline
from kavo.pipelines.steps import GetTreeSegmentLabelStep


class IdentifyBiasSourcesAuto(BiasSourcesPipeline):
    """Pipeline automatically segments the training dataset and evaluates each segment for bias"""

    def __init__(
        self,
        pipeline: Pipeline = None,
        identify_model: Model = None,
        train_model_segment=False,
        steps=None,
        store=None,
        fit_metrics=None,
        bias_metric=None,
        cutoff=0.4,
        name=None,
        random_seed=4,
        min_cluster_size=1000,
        continuous_continuous_measure=pearsons,
        categorical_categorical_measure=cramersv,
        binary_continuous_measure=pointbiserial,
        categorical_continuous_measure=rankbiserial,
        **kwargs,
    ):
        self._set_identify_attributes(
            identify_model,
            fit_metrics,
            bias_metric,
            random_seed,
            dict(
                continuous_continuous_measure=continuous_continuous_measure,
                categorical_continuous_measure=categorical_continuous_measure,
                binary_continuous_measure=binary_continuous_measure,
                categorical_categorical_measure=categorical_categorical_measure,
            ),
        )
        if not steps:
            steps = [
                GetTreeSegmentLabelStep(
                    proxy_threshold=0.5,
                    skew_threshold=0.2,
                    correlation_threshold=0.2,
                    group_threshold=min_cluster_size,
                    max_tree_depth=5,
                    continuous_continuous_measure=self.continuous_continuous_measure,
                    categorical_categorical_measure=self.categorical_categorical_measure,
                    categorical_continuous_measure=self.categorical_continuous_measure,
                    binary_continuous_measure=self.binary_continuous_measure,
                ),
                *self._evaluation_steps(train_model_segment, cutoff, min_cluster_size),
            ]
        super().__init__(pipeline, steps, store, name=name, **kwargs)
