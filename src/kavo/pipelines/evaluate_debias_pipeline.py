from typing import List

from kavo.biasparams import check_protected_column
from kavo.pipeline import Pipeline
from kavo.pipelines.data_pipeline import DataPipeline
from kavo.pipelines.debias_pipeline import DebiasPipeline, EvaluateSourcesBiasStep, segment_labels, segment_rows
from kavo.store import Store

_LIST_ENTRIES = (
    "segment_masks",
    "segment_business_rules",
    "all_segment_labels",
    "repaired_datasets",
    "profiler_dataframe_clean",
    "profiler_dataframe_top5",
    "sampling_dataframe_clean",
    "proxy_dataframe_clean",
    "corr_dataframe_clean",
    "issues_dataframe_final",
    "issues_summary",
)
_DICT_ENTRIES = ("computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics")


class EvaluateDebiasPipeline(Pipeline):
    """Pipeline evaluates the results of the debias process from the DebiasPipeline.

    It runs the data pipeline and the bias-source analysis again on the first repaired dataset; each summary
    table is then read after the repair from this pipeline's store and before it from the debias pipeline's.

    Example, with ``debias`` a ``DebiasPipeline`` that has run (see its example):
        >>> from kavo.pipelines import EvaluateDebiasPipeline
        >>> evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
        >>> evaluation.run()
        >>> evaluation.get_issues_summary_before_repair()
        >>> evaluation.get_issues_summary_after_repair()
    """

    TYPE = "evaluate-debias"

    def __init__(self, data_pipeline: DataPipeline = None, debias_pipeline: DebiasPipeline = None,
                 identify_pipeline: Pipeline = None, steps: List = None, store: Store = None, random_seed=4,
                 **kwargs):
        if not debias_pipeline:
            raise ValueError("The debias_pipeline parameter cannot be None")
        self.debias_pipeline = debias_pipeline
        self.data_pipeline = data_pipeline if data_pipeline else debias_pipeline.data_pipeline
        self.identify_pipeline = identify_pipeline if identify_pipeline else debias_pipeline.identify_pipeline
        # a data pipeline given apart from the debias run must describe the groups of the same dataset
        check_protected_column(self.data_pipeline.store.get("bias_params", None),
                               debias_pipeline.store.get("dataset", None))
        self.random_seed = random_seed
        store = store if store else Store()
        steps = steps if steps else [EvaluateSourcesBiasStep()]
        for key in _LIST_ENTRIES:
            store.set_default(key, [])
        for key in _DICT_ENTRIES:
            store.set_default(key, {})
        super().__init__(steps=steps, store=store, parent_pipeline=debias_pipeline, **kwargs)

    def init_steps(self):
        pass

    def get_debias_params_all(self):
        """used to return all bias params artefacts in project"""
        return self.store.bias_params

    def get_dataset(self):
        return self.store.dataset

    def auto_debias(self):
        """The default place to generate a default debias pipeline."""

    def get_issues_list_after_repair(self):
        return self.store.issues_dataframe_final

    def get_issues_list_before_repair(self):
        return self.debias_pipeline.store.issues_dataframe_final

    def get_corr_summary_after_repair(self):
        return self.store.corr_dataframe_clean

    def get_corr_summary_before_repair(self):
        return self.debias_pipeline.store.corr_dataframe_clean

    def get_proxy_summary_after_repair(self):
        return self.store.proxy_dataframe_clean

    def get_proxy_summary_before_repair(self):
        return self.debias_pipeline.store.proxy_dataframe_clean

    def get_profiler_after_repair(self):
        return self.store.profiler_dataframe_clean

    def get_profiler_before_repair(self):
        return self.debias_pipeline.store.profiler_dataframe_clean

    def get_profiler_top5_after_repair(self):
        return self.store.profiler_dataframe_top5

    def get_profiler_top5_before_repair(self):
        return self.debias_pipeline.store.profiler_dataframe_top5

    def get_issues_summary_after_repair(self):
        return self.store.issues_summary

    def get_issues_summary_before_repair(self):
        return self.debias_pipeline.store.issues_summary

    def get_identify_segment_labels(self):
        """ Return segment labels from the Identify method ran on the repaired dataset"""
        return self.store.segment_masks

    def get_identify_segment_all_labels(self):
        """ Return all segment labels from the Identify method ran on the repaired dataset"""
        return segment_labels(self.store)

    def get_identify_segment_by_label(self, name):
        """ Returns the rows in the dataset that were flagged by the Identify method ran on the repaired dataset
        based on segment label """
        return segment_rows(self.store, name)
