from typing import List

from kavo.pipeline import Pipeline
from kavo.pipelines.steps import ResampleUnbiasedSegmentsStep
from kavo.store import Store


class RepairResamplePipeline(Pipeline):
    TYPE = "repair"

    def __init__(self, pipeline: Pipeline = None, steps: List = None, store: Store = None, debias_metrics=None,
                 random_seed=4, **kwargs):
        self.debias_metrics = debias_metrics
        self.random_seed = random_seed
        if not isinstance(store, Store):
            store = Store(parent_store=pipeline.store) if pipeline else Store()
        for field in ("computed_metrics", "protected_metrics", "diff_metrics"):
            store.set_default(field, {})
        if not steps:
            steps = [ResampleUnbiasedSegmentsStep(ratio_resample=1)]
        super().__init__(steps=steps, store=store, parent_pipeline=pipeline, **kwargs)

    def get_dataset(self):
        return self.store.dataset

    def get_debias_params_all(self):
        return []

    def get_debias_params_by_key(self, key):
        return None

    def auto_debias(self):
        return None
