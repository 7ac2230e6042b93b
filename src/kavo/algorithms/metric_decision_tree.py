import inspect
from functools import lru_cache
from typing import Any, Callable, List

import numpy as np
import pandas as pd

import kavo.model
from kavo import _engine, metrics
from kavo.algorithms.abstract_decision_tree import KavoBaseDecisionTree, TreeNode
from kavo.algorithms.side_scores import RowScorer, combine_side_scores, is_nan, log_split_scores
from kavo.metrics import _membership_codes, _numeric_matrix, _outcomes, _Unusable, accuracy, confusion_inputs, metric_diff

_METRIC_KEYWORDS = ["positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"]

# Metrics counted natively: 0 accuracy, 1 true positive rate, 2 true negative rate, 3 positive predictions.
_NATIVE_METRICS = {
    metrics.accuracy: 0,
    metrics.true_pos_rate: 1,
    metrics.equal_odds_tpr: 1,
    metrics.equal_opportunity: 1,
    metrics.true_neg_rate: 2,
    metrics.equal_odds_tnr: 2,
    metrics.demographic_parity: 3,
}


def _view(values, positions):
    view = np.asarray(values)[positions]
    view.flags.writeable = False
    return view


class KavoMetricDecisionTree(KavoBaseDecisionTree):
    _SEARCH_HOOKS = KavoBaseDecisionTree._SEARCH_HOOKS + (
        "_score_masked_segment", "_metric_value", "get_predictions", "get_protected", "get_target")

    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        metric: Callable = accuracy,
        model: kavo.model.Model = None,
        predictions: List[Any] = None,
        protected: List[Any] = None,
        continuous: List[str] = None,
        categorical: List[str] = None,
        maximize: bool = True,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        use_metric_diff: bool = False,
        find_most_granular: bool = False,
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
        self.protected = None if protected is None else np.asarray(protected)
        self.metric = metric
        self.model = model
        self.predictions = None if predictions is None else np.asarray(predictions)
        self.use_metric_diff = use_metric_diff
        if self.model is None and (self.predictions is None or len(self.predictions) == 0):
            raise ValueError("No model or model predictions provided in the config.")
        if self.predictions is None:
            predictions = self.model.predict(self.x)
            self.predictions = None if predictions is None else np.asarray(predictions)

    @lru_cache(maxsize=32)
    def get_predictions(self, anode: TreeNode):
        return _view(self.predictions, anode.x_int_mask)

    @lru_cache(maxsize=32)
    def get_protected(self, anode: TreeNode):
        return _view(self.protected, anode.x_int_mask)

    @lru_cache(maxsize=32)
    def get_target(self, anode: TreeNode):
        return self.get_y_masked(anode)[:, 0]

    def calculate_score(self, anode: TreeNode) -> Any:
        """Returns a score for this node."""
        return self._score_masked_segment(anode)

    def score_split(
        self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any, split_symbol: str
    ) -> Any:
        ids_lhs = np.asarray(split_function(self.get_x_masked_feature(anode, split_feature), split_value), dtype=bool)
        ids_rhs = np.logical_not(ids_lhs)
        num_lhs, num_rhs = int(np.sum(ids_lhs)), int(np.sum(ids_rhs))
        if num_lhs < 2 or num_rhs < 2:
            return None
        left_score = self._score_masked_segment(anode, ids_lhs)
        right_score = self._score_masked_segment(anode, ids_rhs)
        log_split_scores(self.logger, "Score ", split_feature, split_symbol, split_value,
                         (num_lhs, num_rhs, left_score, right_score))
        return combine_side_scores(num_lhs, num_rhs, left_score, right_score, self.min_samples, self.maximize)

    def _score_masked_segment(self, anode: TreeNode, masked_segment: List[bool] = None) -> float:
        pred, label = self.get_predictions(anode), self.get_target(anode)
        protected = self.get_protected(anode) if self.protected is not None else None
        data = self.get_x_masked(anode) if self._takes_data() else None
        if masked_segment is not None:
            pred, label = pred[masked_segment], label[masked_segment]
            protected = protected[masked_segment] if protected is not None else None
            data = data[masked_segment] if data is not None else None
        return self._metric_value(pred, label, protected, data)

    def _takes_data(self):
        # A metric of the rows' feature values (a neighbour search) gets them; without
        # them it could not be computed at all.
        try:
            return "data" in inspect.signature(self.metric).parameters
        except (TypeError, ValueError):
            return False

    def _metric_value(self, pred, label, protected, data=None):
        adict = {"pred": pred, "label": label}
        if self.protected is not None:
            adict["protected"] = protected
        if data is not None:
            adict["data"] = data
        for akeyword in _METRIC_KEYWORDS:
            if akeyword in self.config:
                adict[akeyword] = self.config[akeyword]
        if self.use_metric_diff:
            result = metric_diff(metric=self.metric, **adict)
        else:
            result = self.metric(**adict)
        # A metric without a value (a group with no positives) leaves the side unscored.
        value = result[self.metric.__name__]
        return None if is_nan(value) else value

    def get_title(self) -> str:
        return self.metric.__name__ + " metric RCA Decision Tree"

    def tree_scorer(self):
        """The native scorer of a metric counted from confusion counts, else the metric
        called back from the engine."""
        native = self._native_scorer()
        if native is not None:
            return native
        label = self.y[:, 0]
        takes_data = self._takes_data()

        def side_score(x_rows, y_rows):
            protected = self.protected[x_rows] if self.protected is not None else None
            data = self.x[x_rows] if takes_data else None
            return self._metric_value(self.predictions[x_rows], label[x_rows], protected, data)

        return RowScorer(side_score, self.min_samples, self.maximize, two_rows_per_side=True)

    def _native_scorer(self):
        if self.use_metric_diff and self.protected is None:
            return None
        if self.metric is metrics.individual_fairness:
            return self._fairness_scorer()
        if self.metric not in _NATIVE_METRICS:
            return None
        counts = self._metric_counts(self.y[:, 0])
        return _engine.metric_scorer(counts, _NATIVE_METRICS[self.metric], bool(self.use_metric_diff),
                                     float(self.min_samples), bool(self.maximize))

    def _fairness_scorer(self):
        """Individual fairness scored in the engine, where every side's rows convert as the whole table does:
        numbers without missing values (else the metric, called per side, says why a side has no value), and where
        the engine's scaling is the scaler's."""
        if not metrics.engine_scales_as_the_scaler():
            return None
        try:
            features = np.ascontiguousarray(_numeric_matrix(self.x))
            outcomes = _outcomes(self.predictions, self.config.get("positive_outcome_label"))
        except _Unusable:
            return None
        groups = np.zeros(0, dtype=np.uint8)
        if self.use_metric_diff:
            groups = np.ascontiguousarray(_membership_codes(
                self.protected, self.config.get("privileged"), self.config.get("unprivileged")), dtype=np.uint8)
        return _engine.individual_fairness_scorer(features, np.ascontiguousarray(outcomes), groups,
                                                  float(self.min_samples), bool(self.maximize))

    def _metric_counts(self, label):
        """Per row, the metric's denominator and numerator (1 and correct for accuracy,
        actual and true positive for the true positive rate, ...); per group (privileged,
        then unprivileged) for a difference of the metric."""
        positive = self.config.get("positive_outcome_label")
        negative = self.config.get("negative_outcome_label")
        kind = _NATIVE_METRICS[self.metric]
        if kind == 3:  # the share of positive predictions, counted without labels
            pred, _, pos, _ = confusion_inputs(self.predictions, None, positive, negative)
            counts = [np.ones(len(pred)), pred == pos]
        else:
            pred, label, pos, neg = confusion_inputs(self.predictions, label, positive, negative)
            correct = pred == label
            if kind == 0:
                counts = [np.ones(len(pred)), correct]
            else:
                actual = label == (pos if kind == 1 else neg)
                counts = [actual, correct & actual]
        block = np.column_stack(counts).astype(np.float64)
        if not self.use_metric_diff:
            return np.ascontiguousarray(block)
        groups = [np.isin(self.protected, self.config.get(key)) for key in ("privileged", "unprivileged")]
        return np.ascontiguousarray(np.hstack([block * group[:, None] for group in groups]))
