import copy
from typing import List

import pandas as pd

import kavo.model
from kavo.biasparams import check_protected_column
from kavo.metrics import true_pos_rate
from kavo.pipeline import Pipeline
from kavo.pipeline_output import segment_mask
from kavo.pipelines.data_pipeline import FITTED_MODEL_WARNING, DataPipeline, measuring_steps
from kavo.pipelines.scan_predictions import came_fitted
from kavo.scan_checks import check_data_pipeline, check_data_pipeline_ran, check_metric_functions
from kavo.pipelines.steps import (
    CalculatePipelineChangeStatsStep,
    CalculateRepairedMetricsStep,
    DebiasPipelineKPIsStep,
    FitRepairedModelStep,
    Step,
    repaired_model,
)
from kavo.store import Store


# The thresholds of the bias-source analysis that the summary table explains, with their definitions.
THRESHOLD_DEFINITIONS = {
    "index_threshold": "%, used in profiler method: if a group indexes for a feature above this threshold relative "
    "to the average, then it is highlighted as such",
    "limited_features_threshold": "ratio, used in IdentifyBiasSources pipeline: if the true positive rate for "
    "unprivileged class is lower than that for the privileged class by more than this threshold, then issue "
    "detected",
    "group_threshold": "integer, used in IdentifyBiasSources pipeline: if the group volume is lower than this "
    "threshold, then any findings for this group are inconclusive",
    "low_priv_sample_threshold": "ratio, used in IdentifyBiasSources pipeline: if the % volume of privileged class "
    "in this group is outside this threshold then issue found",
    "low_unpriv_sample_threshold": "ratio, used in IdentifyBiasSources pipeline: if the % volume of unprivileged "
    "class in this group is outside this threshold then issue found",
    "priv_skew_threshold": "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive unprivileged out "
    "of total unprivileged vs. its privileged equivalent is outside this threshold of difference then issue found",
    "unpriv_skew_threshold": "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive privileged out "
    "of total privileged vs. its unprivileged equivalent is outside this threshold of difference then issue found",
    "correlation_threshold": "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and "
    "target for unprivileged group vs. privileged group outside this threshold then issue identified, see docs",
    "proxy_threshold": "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and demographic "
    "outside this threshold then feature possible proxy for demographic, see docs",
}
_THRESHOLD_STEPS = ("ProfilerStep", "ProtectedStatsStep")


class DebiasPipeline(Pipeline):
    """ The DebiasPipeline calculates metrics on the Repaired datasets

    It runs a bias-source analysis (``identify_pipeline``) on the dataset of a data pipeline that has run,
    then a repair (``repair_pipeline``) of its training split, refits the model on the repaired rows and
    compares the refitted model with the data pipeline's baseline. Without a repair pipeline it measures the
    model again after the analysis; the bias parameters are the data pipeline's own, and must name the
    dataset's protected column.

    Example, with ``loans`` and ``params`` as in ``BiasDatasetBuilder.dataset``:
        >>> from kavo.model import DefaultRandomForestClassifier
        >>> from kavo.pipelines import DataPipeline, DebiasPipeline, IdentifyBiasSources, RepairResamplePipeline
        >>> data = DataPipeline(dataset=loans, bias_params=params, model=DefaultRandomForestClassifier())
        >>> data.run()
        >>> identify = IdentifyBiasSources(nr_groups=5, group_def=["unsupervised"])
        >>> debias = DebiasPipeline(data, identify_pipeline=identify,
        ...                         repair_pipeline=RepairResamplePipeline())
        >>> debias.run()
        >>> debias.get_issues_summary()         # the issues the analysis found, with their segments
        >>> debias.get_kpis()["decrease_in_diff_priv_unpriv_due_mislabel"]  # % of the gap the repair closed
    """

    TYPE = "debias"

    def __init__(
        self,
        data_pipeline: DataPipeline = None,
        metrics: List = None,
        store: Store = None,
        steps: List = None,
        identify_pipeline: Pipeline = None,
        repair_pipeline: Pipeline = None,
        random_seed=4,
        refit=False,
        **kwargs,
    ):
        """
        :param data_pipeline: source of the initial dataset, used as a baseline
        :param metrics: evaluate the dataset and model performance on fairness metrics
        :param steps: identify and repair pipelines used to debias
        """
        check_metric_functions(metrics, "metrics")
        self.metrics = metrics if metrics else [true_pos_rate]
        if not data_pipeline:
            raise ValueError("The DebiasPipeline needs a DataPipeline object that stores the dataset to be evaluated")
        check_data_pipeline(data_pipeline)
        self.model = data_pipeline.get_model()
        self.random_seed = random_seed
        self.data_pipeline = data_pipeline
        check_protected_column(data_pipeline.store.get("bias_params", None), data_pipeline.store.get("dataset", None))
        self.identify_pipeline = identify_pipeline
        self.repair_pipeline = repair_pipeline
        store = store if store else Store(parent_store=data_pipeline.store)
        steps = self._default_steps(store, refit) or steps
        if steps is None:
            raise ValueError(
                "A DebiasPipeline needs an identify pipeline, a repair pipeline or a list of steps to run"
            )
        for field in ("repaired_datasets", "thresholds"):
            store.set_default(field, [])
        for field in ("computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"):
            store.set_default(field, {})
        super().__init__(steps=steps, parent_pipeline=data_pipeline, store=store, **kwargs)
        for sub_pipeline in (identify_pipeline, repair_pipeline):
            if isinstance(sub_pipeline, Pipeline) and not sub_pipeline.parent_id:
                sub_pipeline.parent_id = self.id
        self.add_tag("debias pipeline")
        if came_fitted(self.model):
            self.log.warning(FITTED_MODEL_WARNING)

    def _default_steps(self, store, refit):
        """The step list that the sub-pipelines call for; None when neither is given."""
        identify, repair = self.identify_pipeline, self.repair_pipeline
        repaired_side = [
            FitRepairedModelStep(),
            CalculateRepairedMetricsStep(),
            CalculatePipelineChangeStatsStep(baseline_pipeline=self.data_pipeline),
        ]
        if identify is not None and repair is not None:
            return [identify, repair, *repaired_side, DebiasPipelineKPIsStep()]
        if identify is not None:
            return [identify, *measuring_steps(store, self.metrics, refit), DebiasPipelineKPIsStep()]
        if repair is not None:
            return [repair, *repaired_side]
        return None

    def run(self):
        check_data_pipeline_ran(self.data_pipeline, "DebiasPipeline")
        super().run()

    def init_steps(self):
        pass

    def get_debias_params_by_key(self, key):
        """used to return bias params artefacts logged by Name"""
        return None

    def get_debias_params_all(self):
        """used to return all bias params artefacts in project"""
        return self.store.bias_params

    def get_dataset(self):
        return self.store.dataset

    def get_repaired_dataset(self):
        return self.store.repaired_datasets[0]

    def get_model_architecture(self):
        """Return the model's architecture"""
        return self.model.model_architecture

    def get_model_fit(self):
        """Return the model's fit"""
        return self.model.model_fitted

    def get_model(self) -> kavo.model.Model:
        """Get the model from the pipeline"""
        return self.model

    def auto_debias(self):
        pass

    def get_thresholds(self) -> pd.DataFrame:
        """Returns a user friendly dataframe"""
        thresholds = self.store.thresholds
        threshold_rows = {}  # distinct rows in the order they were recorded, whatever the hash seed
        pd.set_option("max_colwidth", 200)  # the definitions print in full
        for step_name, threshold, value in thresholds:
            if step_name in _THRESHOLD_STEPS and threshold in THRESHOLD_DEFINITIONS:
                threshold_rows[(threshold, value)] = None
        definitions = pd.DataFrame(
            {"threshold": list(THRESHOLD_DEFINITIONS), "definition": list(THRESHOLD_DEFINITIONS.values())}
        )
        values = pd.DataFrame(list(threshold_rows), columns=["threshold", "value"])
        return values.merge(definitions, how="left", left_on=["threshold"], right_on=["threshold"])

    def get_thresholds_json(self):
        return self.get_thresholds().to_json(orient="split")

    def get_profiler(self):
        return self.store.profiler_dataframe_clean

    def get_profiler_top5(self):
        return self.store.profiler_dataframe_top5

    def get_issues_summary(self):
        return self.store.issues_summary

    def get_issues_list(self):
        return self.store.issues_dataframe_final

    def get_sampling_summary(self):
        return self.store.sampling_dataframe_clean

    def get_proxy_summary(self):
        return self.store.proxy_dataframe_clean

    def get_corr_summary(self):
        return self.store.corr_dataframe_clean

    def get_kpis(self):
        return self.store.kpis

    def get_identify_segment_all_labels(self):
        return segment_labels(self.store)

    def get_identify_segment_by_label(self, name):
        """Returns the rows in the dataset that were flagged by an identify
        method from the training dataset based on the segment label"""
        if name not in self.store.all_segment_labels:
            raise ValueError(f"{name} not in the segments definedby the identify method")
        return segment_rows(self.store, name)


def working_split(dataset):
    """Features, targets and protected values of the split that segment masks cover: the training split, or the
    validation split of a dataset without training rows."""
    if dataset.number_of_training_samples > 0:
        return dataset.features_training, dataset.target_training, dataset.protected_training
    return dataset.features_validation, dataset.target_validation, dataset.protected_validation


def segment_labels(store):
    """The labels of the segments that a bias-source scan defined in the store."""
    try:
        return store.all_segment_labels
    except AttributeError:
        raise AttributeError("there is no mask available for the segment") from None


def segment_rows(store, name):
    """The rows of the segment labelled `name`: features, targets and protected values."""
    if name not in store.all_segment_labels:
        raise ValueError(str(name), " not in the segments definedby the identify method")
    try:
        mask = store.segment_masks[name]
        split = working_split(store.dataset)
        return tuple(values[segment_mask(mask, len(split[0]), name)] for values in split)
    except AttributeError:
        raise AttributeError("There is no mask available for the segment") from None


def fresh_copy(pipeline: Pipeline) -> Pipeline:
    """A copy of a pipeline that runs apart from it: own step objects and result lists, no parent yet; the
    pipeline that runs it hands it a store."""
    duplicate = copy.copy(pipeline)
    if pipeline.steps:
        duplicate.steps = [fresh_copy(step) if isinstance(step, Pipeline) else copy.copy(step)
                           for step in pipeline.steps]
    duplicate.issues, duplicate.dataissues, duplicate.aggregate_issues, duplicate.segments = [], [], [], []
    duplicate.child_pipelines = []
    duplicate.parent_id = None
    return duplicate


# What the evaluation copies from the re-run's store, in this order.
EVALUATED_FIELDS = (
    "segment_masks",
    "all_segment_labels",
    "repaired_datasets",
    "profiler_dataframe_clean",
    "profiler_dataframe_top5",
    "sampling_dataframe_clean",
    "proxy_dataframe_clean",
    "corr_dataframe_clean",
    "issues_dataframe_final",
    "issues_summary",
    "computed_metrics",
    "diff_metrics",
    "protected_metrics",
)


class EvaluateSourcesBiasStep(Step):
    """ Apply an identify method on a repaired dataset"""

    def execute(self, log, pipeline):
        debias, data = pipeline.debias_pipeline, pipeline.data_pipeline
        repaired_dataset = debias.store.repaired_datasets[0]
        bias_params = data.store.bias_params
        # the model the repair fitted, measured again; the baseline model where no repair fitted one
        rerun_data = DataPipeline(dataset=repaired_dataset, bias_params=bias_params, model=repaired_model(debias),
                                  metrics=data.metrics, encoder=data.encoder, record_to_db=False)
        rerun_data.run()
        # a copy, so that the identify pipeline of the debias run keeps its results from before the repair
        identify = pipeline.identify_pipeline
        rerun = DebiasPipeline(data_pipeline=rerun_data, metrics=debias.metrics, record_to_db=False,
                               identify_pipeline=None if identify is None else fresh_copy(identify))
        if hasattr(debias.store, "encoder"):
            rerun.store.encoder = debias.store.encoder
        rerun.run()
        store = pipeline.store
        for field in EVALUATED_FIELDS:
            setattr(store, field, getattr(rerun.store, field))
        store.dataset, store.bias_params = repaired_dataset, bias_params
        for metrics in (store.computed_metrics, store.diff_metrics, store.protected_metrics):
            metrics[pipeline.name] = metrics.pop(rerun.name)
