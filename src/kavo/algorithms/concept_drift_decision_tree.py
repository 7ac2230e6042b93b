from collections import Counter
from typing import Any, Callable, List

import numpy as np
import pandas as pd

from kavo import _engine
from kavo.algorithms.abstract_decision_tree import KavoBaseDecisionTree, TreeNode
from kavo.algorithms.side_scores import RowScorer, combine_side_scores, is_nan, log_split_scores
from kavo.datasets.utils import _class_codes, _conditional_matrix, calculate_conditionals_from_counter
from kavo.drift_measures import DriftMeasure, earth_mover_distance, jensen_shannon_distance, kl_divergence

_NATIVE_DISTANCES = {kl_divergence: 0, jensen_shannon_distance: 1, earth_mover_distance: 2}


class KavoConceptDriftDecisionTree(KavoBaseDecisionTree):
    _SEARCH_HOOKS = KavoBaseDecisionTree._SEARCH_HOOKS + (
        "_score_masked_segment", "_score_codes", "_measure_first_column")

    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        score_feature: str,
        target_feature: str,
        measure: Callable[[List[float], List[float]], DriftMeasure] = kl_divergence,
        continuous: List[str] = None,
        categorical: List[str] = None,
        maximize: bool = True,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        find_most_granular: bool = False,
        number_of_bins: int = 10,
        **kwargs,
    ):
        super().__init__(
            x=x,
            y=y,
            continuous=continuous,
            categorical=categorical,
            threshold=threshold,
            min_samples=min_samples,
            max_depth=max_depth,
            maximize=maximize,
            find_most_granular=find_most_granular,
            **kwargs,
        )
        self.target_feature = target_feature
        self.score_feature = score_feature
        self.measure = measure
        self.number_of_bins = number_of_bins
        self.disjoint_mask = True
        feature_x = self.x[:, self.x_columns.index(score_feature)]
        feature_y = self.y[:, self.y_columns.index(score_feature)]
        target_x = self.x[:, self.x_columns.index(target_feature)]
        target_y = self.y[:, self.y_columns.index(target_feature)]
        self._feature_values_all = np.concatenate([feature_x, feature_y])
        self._target_values_all = np.concatenate([target_x, target_y])
        # Class numbers shared by both tables, so a matrix position means the same class
        # (category or quantile bin) on both sides; the target is always counted by class.
        self._feature_codes = _class_codes(feature_x, feature_y, self.is_categorical(score_feature), number_of_bins)
        self._target_codes = _class_codes(target_x, target_y, True, number_of_bins)

    def is_split_feature(self, acolumn: str) -> bool:
        return acolumn not in [self.score_feature, self.target_feature]

    def get_counter_values(self, values: List[Any], all_values: List[Any], is_categorical: bool = True):
        """The count of each category (every category of all_values, zero where values lack
        it) and the values; or, for a continuous column, of each quantile bin that occurs
        and the bin numbers."""
        if is_categorical:
            values_counter = Counter(values)
            for value in all_values:
                if value not in values_counter:
                    values_counter[value] = 0
            return values_counter, values
        breakpoints = np.arange(self.number_of_bins) / self.number_of_bins
        edges = np.quantile(np.asarray(all_values, dtype=float), breakpoints)
        digitized_values_list = np.digitize(np.asarray(values, dtype=float), edges)
        return Counter(digitized_values_list.tolist()), digitized_values_list

    @staticmethod
    def calculate_conditionals(target_counter, feature_counter, target_values, feature_values) -> np.ndarray:
        """P(target class | feature class): one row per target class, one column per feature
        class, both ascending; NaN in the column of a class without rows."""
        return calculate_conditionals_from_counter(target_counter, feature_counter, target_values, feature_values)

    def _score_codes(self, x_rows, y_rows):
        """The largest concept drift over the score feature's classes of these base and
        comparison rows; None without base or comparison rows, or for a NaN drift."""
        if len(x_rows) == 0 or len(y_rows) == 0:
            return None
        feature_x, feature_y, feature_classes = self._feature_codes
        target_x, target_y, target_classes = self._target_codes
        base = _conditional_matrix(target_x[x_rows], target_classes, feature_x[x_rows], feature_classes)
        comparison = _conditional_matrix(target_y[y_rows], target_classes, feature_y[y_rows], feature_classes)
        self.logger.debug(str(base))
        self.logger.debug(str(comparison))
        score = 0.0
        for column in range(base.shape[1]):
            base_column, comparison_column = base[:, column], comparison[:, column]
            if np.isnan(base_column).any() or np.isnan(comparison_column).any():
                continue
            if column == 0:
                score = self._measure_first_column(base, comparison)
                continue
            distance = self.measure(base_column, comparison_column).value
            score = score if score > distance else distance
        return None if is_nan(score) else score

    def _measure_first_column(self, base, comparison):
        try:
            return self.measure(base[:, 0], comparison[:, 0]).value
        except Exception:
            self.logger.debug("base cp shape = {}".format(base.shape))
            self.logger.debug("comp cp shape = {}".format(comparison.shape))
            self.logger.debug(str(base))
            self.logger.debug(str(comparison))
            raise

    def _score_masked_segment(self, anode: TreeNode, masked_segments=None) -> float:
        x_rows, y_rows = anode.x_int_mask, anode.y_int_mask
        if masked_segments is not None:
            x_rows = x_rows[np.asarray(masked_segments[0], dtype=bool)]
            y_rows = y_rows[np.asarray(masked_segments[1], dtype=bool)]
        return self._score_codes(x_rows, y_rows)

    def calculate_score(self, anode: TreeNode) -> Any:
        """Returns a score for this node."""
        return self._score_masked_segment(anode)

    def score_split(
        self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any, split_symbol: str
    ) -> Any:
        x_ids_lhs = np.asarray(split_function(self.get_x_masked_feature(anode, split_feature), split_value), dtype=bool)
        x_ids_rhs = np.logical_not(x_ids_lhs)
        y_ids_lhs = np.asarray(split_function(self.get_y_masked_feature(anode, split_feature), split_value), dtype=bool)
        y_ids_rhs = np.logical_not(y_ids_lhs)
        num_lhs, num_rhs = int(np.sum(x_ids_lhs)), int(np.sum(x_ids_rhs))
        left_score = self._score_masked_segment(anode, (x_ids_lhs, y_ids_lhs))
        right_score = self._score_masked_segment(anode, (x_ids_rhs, y_ids_rhs))
        prefix = "Score for feature {} ".format(self.score_feature)
        log_split_scores(self.logger, prefix, split_feature, split_symbol, split_value,
                         (num_lhs, num_rhs, left_score, right_score))
        return combine_side_scores(num_lhs, num_rhs, left_score, right_score, self.min_samples, self.maximize)

    def stop_split(self, anode: TreeNode) -> bool:
        return super().stop_split(anode) or anode.score == 0.0

    def get_title(self) -> str:
        return "Concept Drift for feature " + str(self.score_feature) + " RCA Decision Tree"

    def tree_scorer(self):
        """The native scorer of a built-in distance, else the distance called back from the
        engine."""
        native = self._native_scorer()
        if native is not None:
            return native
        return RowScorer(self._score_codes, self.min_samples, self.maximize, two_rows_per_side=False,
                         stop=_stops_at_zero)

    def _native_scorer(self):
        if self.measure not in _NATIVE_DISTANCES:
            return None
        feature_x, feature_y, feature_classes = self._feature_codes
        target_x, target_y, target_classes = self._target_codes
        return _engine.concept_drift_scorer(
            np.ascontiguousarray(feature_x), np.ascontiguousarray(feature_y), feature_classes,
            np.ascontiguousarray(target_x), np.ascontiguousarray(target_y), target_classes,
            _NATIVE_DISTANCES[self.measure], float(self.min_samples), bool(self.maximize),
        )

def _stops_at_zero(x_rows, y_rows, score):
    return score == 0.0
