"""What the leakage pipelines share: their store, their result accessors and, for the manual ones,
the model they take from a parent and the segments they save."""
from kavo.pipeline import Pipeline
from kavo.pipeline_output import SegmentBuilder
from kavo.store import Store


def leakage_store(pipeline, store) -> Store:
    """The given store, else a new one that falls back to the parent pipeline's, with the metric
    dictionaries the pipelines' accessors read."""
    if not store:
        store = Store(parent_store=pipeline.store) if pipeline else Store()
    for key in ("computed_metrics", "protected_metrics", "diff_metrics"):
        store.set_default(key, {})
    return store


def label_group_def(group_def) -> list:
    """The kinds of segment the group-label step forms; "cluster_level" asks for its clustering."""
    if group_def is None:
        group_def = ["cluster_level", "feature_level"]
    return ["unsupervised" if kind == "cluster_level" else kind for kind in group_def]


class LeakageResults:
    """Result accessors of a leakage pipeline; each returns the stored object itself."""

    # The store entries of all the result rows, in the order get_issues_all returns them.
    DATA_KEYS = ("target_leakage_data", "demographic_leakage_data")

    def get_debias_params_by_key(self, key):
        """used to return bias params artefacts logged by Name"""
        return getattr(self.store.bias_params, key, None)

    def get_debias_params_all(self):
        """used to return all bias params artefacts in project"""
        return self.store.bias_params

    def get_profile(self):
        return self.store.profiler_dataframe_top5

    def get_dataset(self):
        return self.store.dataset

    def get_issues_all(self):
        data = tuple(getattr(self.store, key) for key in self.DATA_KEYS)
        return data if len(data) > 1 else data[0]

    def get_issues(self):
        return self.store.issues_summary


class ManualLeakagePipeline(LeakageResults, Pipeline):
    """A leakage pipeline on group labels: it takes over its parent's model and saves a segment per label."""

    TYPE = "identify-feature-leak"

    def __init__(self, pipeline, steps, store, random_seed, issue_threshold, group_threshold, **kwargs):
        self.random_seed = random_seed
        self.issue_threshold = issue_threshold
        self.group_threshold = group_threshold
        if not steps:
            steps = self.default_steps()
        super().__init__(steps=steps, parent_pipeline=pipeline, store=leakage_store(pipeline, store), **kwargs)
        self.add_tag("IdentifyDataLeakage")

    def default_steps(self) -> list:
        raise NotImplementedError

    def segment_tags(self, label) -> set:
        raise NotImplementedError

    def run(self):
        parent = self.parent
        if parent is not None and hasattr(parent, "model"):
            self.log.info("Using parent model")
            self.model = parent.model
            for step in self.steps:
                if hasattr(step, "model"):
                    step.model = self.model
        super().run()

    def finish_run(self):
        # Part of the run: a pipeline whose segments cannot be saved ends FAILED, not COMPLETE.
        self.save_segments()

    def save_segments(self):
        sb = SegmentBuilder()
        store = self.store
        for label in store.segment_masks:
            segment = (sb.reset().add_name(label).add_tag(self.segment_tags(label))
                       .add_business_rule(store.segment_business_rules[label]).add_mask(store.segment_masks[label])
                       .build())
            self.add_segment(segment)
