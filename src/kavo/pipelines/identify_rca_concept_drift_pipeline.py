"""Root causes of concept drift: the segments in which the relation between a feature and the target moved."""
from typing import Callable, Dict, List, Tuple

from kavo.algorithms import KavoConceptDriftDecisionTree
from kavo.datasets import AbstractDataset
from kavo.datasets.utils import _class_codes
from kavo.drift_measures import DriftMeasure
from kavo.pipeline import Pipeline
from kavo.pipelines.identify_rca_drift_pipeline import (RCAPipeline, RCASegmentsStep, feature_table, scored_columns,
                                                       split_candidates)


class RCAConceptDriftSegmentsStep(RCASegmentsStep):
    TAG = "RCAConceptDriftSegmentsStep - find measures below or below a threshold"
    ISSUE_PREFIX = "concept_drift_RCA"
    NOT_MEASURABLE = "it has fewer than two classes"

    def _tables(self):
        # both tables carry the target under the base dataset's name, the one the trees are given
        name = self.base_dataset.target_name
        return feature_table(self.base_dataset, name), feature_table(self.comparison_dataset, name)

    def _tree_options(self, tables, column):
        options = dict(split_candidates(self.base_dataset, self.shared_features), score_feature=column,
                       target_feature=self.base_dataset.target_name)
        # one class (all missing, constant): the tree would measure the target's own drift
        bins = self.kwargs.get("number_of_bins", 10)
        _, _, classes = _class_codes(*scored_columns(tables, column), column in options["categorical"], bins)
        return options if classes > 1 else None

    def _build_tree(self, tables, options):
        return KavoConceptDriftDecisionTree(x=tables[0], y=tables[1], **options, **self.kwargs)

    def _log_column(self, log, column):
        log.info(f"RCA concept drift scan for feature {column}")


class IdentifyConceptDriftIssuesRCA(RCAPipeline):
    TYPE = "identify-concept-drift"

    def __init__(
        self,
        pipeline: Pipeline = None,
        store=None,
        base_dataset: AbstractDataset = None,
        comparison_dataset: AbstractDataset = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        min_segment_size: int = None,
        drift_measures: List[Callable[[List[float], List[float]], DriftMeasure]] = None,
        features: List[str] = None,
        encoders: Dict = None,
        find_most_granular: bool = False,
        **kwargs,
    ):
        self._setup(pipeline, store, RCAConceptDriftSegmentsStep, dict(
            base_dataset=base_dataset, comparison_dataset=comparison_dataset, min_segment_size=min_segment_size,
            threshold_lower=threshold_lower, threshold_upper=threshold_upper, threshold_lookup=threshold_lookup,
            ignore_upper=ignore_upper_threshold, ignore_lower=ignore_lower_threshold, encoders=encoders,
            drift_measures_list=drift_measures, features=features, find_most_granular=find_most_granular,
        ), kwargs)
