"""Root-cause segmentation trees."""
from kavo.algorithms.drift_decision_tree import KavoDriftDecisionTree
from kavo.algorithms.metric_decision_tree import KavoMetricDecisionTree
from kavo.algorithms.concept_drift_decision_tree import KavoConceptDriftDecisionTree

__all__ = ["KavoDriftDecisionTree", "KavoMetricDecisionTree", "KavoConceptDriftDecisionTree"]
