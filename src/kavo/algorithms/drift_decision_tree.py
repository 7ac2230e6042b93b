from typing import Any, Callable, List

import numpy as np
import pandas as pd

from kavo import _engine
from kavo.algorithms.abstract_decision_tree import KavoBaseDecisionTree, TreeNode
from kavo.algorithms.side_scores import RowScorer, combine_side_scores, is_nan, log_split_scores
from kavo.calculation_handlers import default_histogram_handler, get_calculation_handler, get_histogram_calculator
from kavo.drift_measures import DriftMeasure, jensen_shannon, kolmogorov_smirnov, psi

_BINNED_DISTANCES = {psi: 0, jensen_shannon: 1}
_SAMPLE_MEASURES = {kolmogorov_smirnov: 0, psi: 1, jensen_shannon: 2}


class KavoDriftDecisionTree(KavoBaseDecisionTree):
    _SEARCH_HOOKS = KavoBaseDecisionTree._SEARCH_HOOKS + ("_measured",)

    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        score_feature: str,
        measure: Callable[[List[float], List[float]], DriftMeasure] = psi,
        continuous: List[str] = None,
        categorical: List[str] = None,
        maximize: bool = True,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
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
        self.score_feature = score_feature
        self.measure = measure
        self.disjoint_mask = True
        self.kwargs = dict(self.config)  # the measure's options: kwargs but the table's own keywords
        # A segment the comparison barely fills shows drift by chance: it needs the minimum
        # segment size scaled to the comparison's size, and two rows at least.
        scaled = self.min_samples * len(self.y) / len(self.x) if len(self.x) else 0.0
        self.min_comparison_rows = max(2.0, float(scaled))

    def is_split_feature(self, acolumn: str) -> bool:
        return acolumn != self.score_feature

    def _measured(self, base, comparison):
        # A side without base rows, with too few comparison rows, or a NaN drift, has no score.
        if len(base) == 0 or len(comparison) < self.min_comparison_rows:
            return None
        value = self.measure(base, comparison, **self.kwargs).value
        return None if is_nan(value) else value

    def calculate_score(self, anode: TreeNode) -> Any:
        """Returns a score for this node."""
        return self._measured(
            self.get_x_masked_feature(anode, self.score_feature), self.get_y_masked_feature(anode, self.score_feature)
        )

    def score_split(
        self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any, split_symbol: str
    ) -> Any:
        base = self.get_x_masked_feature(anode, self.score_feature)
        comparison = self.get_y_masked_feature(anode, self.score_feature)
        x_ids_lhs = np.asarray(split_function(self.get_x_masked_feature(anode, split_feature), split_value), dtype=bool)
        x_ids_rhs = np.logical_not(x_ids_lhs)
        y_ids_lhs = np.asarray(split_function(self.get_y_masked_feature(anode, split_feature), split_value), dtype=bool)
        y_ids_rhs = np.logical_not(y_ids_lhs)
        num_lhs, num_rhs = int(np.sum(x_ids_lhs)), int(np.sum(x_ids_rhs))
        if num_lhs < 2 or num_rhs < 2:
            return None
        left_score = self._measured(base[x_ids_lhs], comparison[y_ids_lhs])
        right_score = self._measured(base[x_ids_rhs], comparison[y_ids_rhs])
        prefix = "Score for feature {} ".format(self.score_feature)
        log_split_scores(self.logger, prefix, split_feature, split_symbol, split_value,
                         (num_lhs, num_rhs, left_score, right_score))
        return combine_side_scores(num_lhs, num_rhs, left_score, right_score, self.min_samples, self.maximize)

    def get_title(self) -> str:
        return "Feature [{}] Drift RCA Decision Tree".format(self.score_feature)

    def tree_scorer(self):
        """The native scorer of a built-in measure, else the measure called back from the engine."""
        x_values = self.x[:, self.x_columns.index(self.score_feature)]
        y_values = self.y[:, self.y_columns.index(self.score_feature)]
        native = self._native_scorer(x_values, y_values)
        if native is not None:
            return native

        def side_score(x_rows, y_rows):
            return self._measured(x_values[x_rows], y_values[y_rows])

        return RowScorer(side_score, self.min_samples, self.maximize, two_rows_per_side=True)

    def _native_scorer(self, x_values, y_values):
        options = self.kwargs
        policy = (float(self.min_samples), bool(self.maximize), self.min_comparison_rows)
        if self.measure is kolmogorov_smirnov:
            if get_calculation_handler("ks_2samp", np.ndarray) is not None:
                return None
            return _sample_scorer(x_values, y_values, 0, 0, "bins", policy)
        handler_replaced = get_histogram_calculator(np.ndarray) is not default_histogram_handler
        if self.measure not in _BINNED_DISTANCES or handler_replaced:
            return None
        distance = _BINNED_DISTANCES[self.measure]
        if options.get("is_categorical", False):
            codes, categories = pd.factorize(np.concatenate([x_values, y_values]), use_na_sentinel=False)
            codes = codes.astype(np.int64)
            return _code_scorer(codes, len(x_values), len(categories), distance, policy)
        breakpoints = options.get("breakpoints")
        if breakpoints is None:
            bucket_type = options.get("bucket_type", "bins")
            bins = options.get("number_of_bins")
            if bucket_type not in ("bins", "quantiles") or (bins is not None and int(bins) < 1):
                return None
            return _sample_scorer(x_values, y_values, _SAMPLE_MEASURES[self.measure], int(bins or 0), bucket_type,
                                  policy)
        edges = _valid_edges(breakpoints)
        values = _floats(np.concatenate([x_values, y_values]))
        if edges is None or values is None:
            return None  # the measure itself reports what is wrong
        return _code_scorer(_bin_codes(values, edges), len(x_values), len(edges) - 1, distance, policy)


def _code_scorer(codes, split, count, distance, policy):
    x_codes, y_codes = np.ascontiguousarray(codes[:split]), np.ascontiguousarray(codes[split:])
    return _engine.drift_code_scorer(x_codes, y_codes, count, distance, *policy)


def _sample_scorer(x_values, y_values, measure, bins, bucket_type, policy):
    x_floats, y_floats = _floats(x_values), _floats(y_values)
    if x_floats is None or y_floats is None:
        return None
    return _engine.drift_sample_scorer(x_floats, y_floats, measure, bins, bucket_type, *policy)


def _floats(values):
    try:
        return np.ascontiguousarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        return None


def _valid_edges(breakpoints):
    edges = _floats(breakpoints)
    if edges is None or edges.ndim != 1 or len(edges) < 2 or np.isnan(edges).any() or (np.diff(edges) < 0).any():
        return None
    return edges


def _bin_codes(values, edges):
    """The bin of every value as the histogram counts it (the last edge <= value, the
    last bin closed), -1 for a missing value or one outside the edges."""
    codes = np.minimum(np.searchsorted(edges, values, side="right") - 1, len(edges) - 2).astype(np.int64)
    with np.errstate(invalid="ignore"):
        codes[~((values >= edges[0]) & (values <= edges[-1]))] = -1
    return codes
