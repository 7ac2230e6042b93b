from typing import List

from kavo.pipeline import Pipeline
from kavo.pipelines.steps import ResampleUnbiasedSegmentsStep
from kavo.store import Store


class RepairResamplePipeline(Pipeline):
    """The repair stage of a debias run: resamples the segments not flagged as biased into a repaired dataset.

    Its default step balances the positive and negative outcomes of both groups in each such segment of
    the training split; ``random_seed`` (default 4) seeds the draws. Hand it to a ``DebiasPipeline`` as its
    ``repair_pipeline``: the debias pipeline runs it after its bias-source analysis.

    Example, with ``data`` a ``DataPipeline`` that has run (see ``DebiasPipeline``):
        >>> from kavo.pipelines import DebiasPipeline, IdentifyBiasSources, RepairResamplePipeline
        >>> repair = RepairResamplePipeline(random_seed=4)
        >>> identify = IdentifyBiasSources(nr_groups=5, group_def=["unsupervised"])
        >>> debias = DebiasPipeline(data, identify_pipeline=identify,
        ...                         repair_pipeline=repair)
        >>> debias.run()
        >>> repaired = debias.get_repaired_dataset()
        >>> len(repaired.features_training), len(data.get_dataset().features_training)
    """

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
