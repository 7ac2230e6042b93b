"""Exploratory segmentation trees: binary trees whose nodes are scored by a distance
statistic of their targets from the whole population's, and its p-value."""
import logging
import sys
from abc import ABCMeta, abstractmethod
from functools import cached_property
from typing import Any, Dict, List, Tuple

import numpy as np
import pandas as pd

from kavo import _engine
from kavo._lazy import DeferredNames
from kavo.algorithms.abstract_decision_tree import Condition, _interval_part, _number_text, _quoted
from kavo.drift_measures import calculate_hellinger_distance, hellinger_distance
from kavo.times import date_zones, frame_with_times, time_text
from kavo.utils import settle_feature_kinds

# The hooks the engine's split search stands in for; a subclass that overrides
# any of them grows in Python.
_SEARCH_HOOKS = ("find_best_split", "score_split_categorical", "score_split_continuous", "_score_masked_segment",
                 "_side_statistic", "is_categorical", "is_continuous")
_HELLINGER, _KOLMOGOROV_SMIRNOV = 0, 1

# SciPy's statistics are imported where first needed
deferred = DeferredNames(globals(), {
    "ks_2samp": "scipy.stats.ks_2samp",
})
__getattr__ = deferred.module_attribute
_NOT_GIVEN = object()


def _is_ks_2samp(metric) -> bool:
    """Whether the metric is SciPy's ks_2samp: only where SciPy's statistics are imported can it be."""
    stats = sys.modules.get("scipy.stats")
    return stats is not None and metric is getattr(stats, "ks_2samp", None)


def _value_text(value) -> str:
    """A value in its default text form; -0.0 and 0.0 are one value."""
    if isinstance(value, (float, np.floating)):
        return repr(float(value) + 0.0)
    return str(value)


def _equal(values, value):
    return values == value


def _not_equal(values, value):
    return values != value


def _at_most(values, value):
    with np.errstate(invalid="ignore"):
        return values <= value


def _above(values, value):
    with np.errstate(invalid="ignore"):
        return values > value


# Per kind of split, its two sides in creation order; missing values fall only on "!=".
_SIDES = {True: ((_equal, "=="), (_not_equal, "!=")), False: ((_at_most, "<="), (_above, ">"))}


def _list_text(texts) -> str:
    return "[" + ", ".join(_quoted(text) for text in sorted(texts)) + "]"


class BaseEDADecisionTree(metaclass=ABCMeta):
    """Abstract decision tree"""

    date_zones = {}  # {column: time zone} of the date columns, whose split values show as dates

    def __init__(self, x: pd.DataFrame, y, mask=np.array([]), depth: int = 0, min_samples: int = 2,
                 max_depth: int = -1, build: bool = True, segment_name: str = "", conditions=(), **kwargs):
        self.x = x
        self.y = y
        self.mask = np.ones(len(x), dtype=bool) if mask is None or len(mask) == 0 else np.array(mask, dtype=bool)
        self.children = []
        self.score = np.nan
        self.split_column = None
        self.split_item = None
        self.depth = depth
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.number_of_samples = int(np.count_nonzero(self.mask))
        self.number_of_features = x.shape[1]
        self.segment_name = segment_name
        # The rule as data; segment_name is rendered from it and never read back.
        self.conditions = list(conditions)
        self.score, self.significance = self.calculate_score()
        if build:
            self._log_expansion()
            self.build_decision_tree()

    @cached_property
    def x_mask(self) -> pd.DataFrame:
        return self.x[self.mask]

    @cached_property
    def y_mask(self):
        return self.y[self.mask]

    @abstractmethod
    def is_categorical(self, acolumn: str) -> bool:
        return False

    @abstractmethod
    def is_continuous(self, acolumn: str) -> bool:
        return True

    @abstractmethod
    def calculate_score(self) -> Tuple[float, float]:
        """Returns a score for this node."""
        return 0.0, 1.0

    @abstractmethod
    def find_best_split(self) -> Tuple[float, int, Any]:
        return None

    def is_valid_segment(self) -> bool:
        return None

    def isleaf(self) -> bool:
        return len(self.children) == 0

    def stop_split(self) -> bool:
        if self.min_samples > 0 and self.number_of_samples < self.min_samples:
            return True
        if self.max_depth > 0 and self.depth >= self.max_depth:
            return True
        return self.score == np.inf

    def _log_expansion(self):
        if self.segment_name != "":
            logging.debug("Expanding node for %s with %s samples and score = %s", self.segment_name,
                          self.number_of_samples, self.score)
        else:
            logging.debug("Expanding root with %s samples and score = %s", self.number_of_samples, self.score)

    def build_decision_tree(self) -> None:
        """Grows the subtree below this node depth first, "==" and "<=" sides first, from an
        explicit stack: every child is created, scored and grown before its sibling."""
        search = self._split_search()
        pending = list(reversed(self._expand(search)))
        while pending:
            parent, splitfunc, symbol, column_name = pending.pop()
            child = parent.create_split_node(splitfunc, parent.split_item, symbol, type(parent), column_name)
            if parent.min_samples <= child.number_of_samples:
                child._log_expansion()
                pending.extend(reversed(child._expand(search)))

    def _expand(self, search) -> list:
        """Chooses this node's split; the children to create, in order, as (node, predicate,
        symbol, column label)."""
        self.children = []
        if self.number_of_samples < self.min_samples:
            return []
        split_score, self.split_column, self.split_item = self._best_split(search)
        if self.stop_split() or split_score == -np.inf:
            return []
        column_name = self.x.columns[self.split_column]
        logging.debug("Best split is for feature %s for value %s with score %s", column_name, self.split_item,
                      split_score)
        if self.is_categorical(column_name):
            sides = _SIDES[True]
        elif self.is_continuous(column_name):
            sides = _SIDES[False]
        else:
            return []
        return [(self, splitfunc, symbol, column_name) for splitfunc, symbol in sides]

    def _split_search(self):
        """The engine's split search for the tree, or None to search through the Python hooks."""
        return None

    def _best_split(self, search) -> Tuple[float, int, Any]:
        return self.find_best_split()

    def create_split_node(self, splitfunc, asplit_value, split_symbol: str, current_cls, column_name):
        """Appends the child of the rows of this node for which splitfunc holds on the column;
        the child is scored but not grown."""
        config = getattr(self, "config", {})
        text = self._bound_text(column_name, asplit_value)
        encoders = config.get("encoders")
        if encoders and column_name in encoders:
            text = encoders[column_name].inverse_transform([asplit_value])[0]
        column = self.x.iloc[:, self.split_column]
        if not self.is_categorical(column_name):
            column = column.to_numpy(dtype=float)
        mask = self.mask & np.asarray(splitfunc(column, asplit_value), dtype=bool)
        conditions = self.conditions + [Condition(column_name, split_symbol, asplit_value, str(text))]
        segment_name = " and ".join(self._render(condition) for condition in conditions)
        logging.debug("Creating split %s", segment_name)
        child = current_cls(x=self.x, y=self.y, mask=mask, depth=self.depth + 1, min_samples=self.min_samples,
                            max_depth=self.max_depth, segment_name=segment_name, build=False, conditions=conditions,
                            date_zones=self.date_zones, **getattr(self, "config", {}))
        self.children.append(child)
        return child

    def _bound_text(self, feature, value) -> str:
        """A split value as a rule shows it: a date's time as its date."""
        if feature in self.date_zones:
            return time_text(value, self.date_zones[feature])
        return _value_text(value)

    def _render(self, condition: Condition) -> str:
        text = _quoted(condition.text) if self.is_categorical(condition.feature) else condition.text
        return "{} {} {}".format(condition.feature, condition.operator, text)

    def get_segments(self, simplify: bool = True) -> Dict[str, Tuple[np.ndarray, float, float]]:
        """Rule text -> (mask, score, significance) of every valid node below and at this one, in
        pre-order; a rule met again keeps its first place and takes the later values."""
        segments = {}
        work = [self]
        while work:
            node = work.pop()
            if node.is_valid_segment():
                if not node.segment_name:
                    key = "all"
                elif simplify:
                    key = self.simplify_conditions(node.conditions)
                else:
                    key = node.segment_name
                segments[key] = (node.mask, node.score, node.significance)
            work.extend(reversed(node.children))
        return segments

    def simplify_segment_name(self, asegment_name: str) -> str:
        """The shortest equivalent of a rule of this tree: one part per feature, features in sorted
        order, the tightest bounds of a continuous one, and for a categorical one the shortest of
        ==, !=, in and not in over the categories the tree knows."""
        work = [self]
        while work:
            node = work.pop()
            if node.segment_name == asegment_name and node.conditions:
                return self.simplify_conditions(node.conditions)
            work.extend(node.children)
        raise ValueError("not a rule of this tree: {!r}".format(asegment_name))

    def simplify_conditions(self, conditions) -> str:
        by_feature = {}
        for condition in conditions:
            by_feature.setdefault(condition.feature, []).append(condition)
        parts = []
        for feature in sorted(by_feature, key=str):
            own = by_feature[feature]
            if feature in self.categorical:
                parts.append(self._categorical_part(feature, own))
            if feature in self.continuous:
                parts.append(self._continuous_part(feature, own))
        return " and ".join(part for part in parts if part)

    def _categorical_part(self, feature, conditions) -> str:
        equal = [c.text for c in conditions if c.operator == "=="]
        if equal:
            return "{} == {}".format(feature, _quoted(equal[0]))
        excluded = {c.text for c in conditions if c.operator == "!="}
        if not excluded:
            return ""
        if len(excluded) > 1:
            part = "not {} in {}".format(feature, _list_text(excluded))
        else:
            part = "{} != {}".format(feature, _quoted(next(iter(excluded))))
        cat_sets = self.config.get("cat_sets", {})
        if feature in cat_sets:
            left = {self._bound_text(feature, category) for category in cat_sets[feature]} - excluded
            if len(left) == 1:
                part = "{} == {}".format(feature, _quoted(next(iter(left))))
            elif len(left) < len(excluded):
                part = "{} in {}".format(feature, _list_text(left))
        return part

    def _continuous_part(self, feature, conditions) -> str:
        upper = [float(c.value) for c in conditions if c.operator == "<="]
        lower = [float(c.value) for c in conditions if c.operator == ">"]
        zones = self.date_zones
        shown = (lambda time: time_text(time, zones[feature])) if feature in zones else _number_text
        lower_text = shown(max(lower) + 0.0) if lower else ""
        return _interval_part(feature, lower_text, shown(min(upper) + 0.0) if upper else "")

    def tree_traversal(self, indent=0) -> None:
        work = [(self, indent)]
        while work:
            node, depth = work.pop()
            prefix = "\t" * max(depth, 0)
            if node.isleaf():
                print("{} Leaf {} with score = {}, significance = {} and {} samples".format(
                    prefix, node.segment_name, _value_text(node.score), _value_text(node.significance),
                    node.number_of_samples))
                continue
            print("{} Node with split at feature {} ({}) and {} samples, with score = {} , significance = {}".format(
                prefix, node.x.columns[node.split_column], _value_text(node.split_item), node.number_of_samples,
                _value_text(node.score), _value_text(node.significance)))
            work.extend((child, depth + 1) for child in reversed(node.children))


class KavoBaseEDADecisionTree(BaseEDADecisionTree):
    """Abstract decision tree for kavo segmentation"""

    def __init__(self, x: pd.DataFrame, y, mask=np.array([]), depth: int = 0, min_samples: int = 2,
                 max_depth: int = -1, build: bool = True, segment_name: str = "", conditions=(), **kwargs):
        self.config = kwargs
        self.date_zones = self.config.pop("date_zones", None)
        if self.date_zones is None:  # the root: dates are split as their times
            self.date_zones = date_zones(x)
            x = frame_with_times(x, self.date_zones)
        self.continuous = self.config.get("continuous", [])
        self.categorical = self.config.get("categorical", [])
        self.distance_metric = self.config.get("distance_metric", _NOT_GIVEN)
        if self.distance_metric is _NOT_GIVEN:  # SciPy's ks_2samp
            self.distance_metric = deferred.ks_2samp
        self.config["distance_metric"] = self.distance_metric
        self.continuous, self.categorical = settle_feature_kinds(x, self.continuous, self.categorical)
        self.config["continuous"] = self.continuous
        self.config["categorical"] = self.categorical
        if "cat_sets" not in self.config:
            self.config["cat_sets"] = {}
            encoders = self.config.get("encoders") or {}
            for name in self.categorical:
                column = x[name]
                if name in encoders:
                    self.config["cat_sets"][name] = set(encoders[name].inverse_transform(column))
                else:
                    self.config["cat_sets"][name] = set(pd.unique(column))
        self.threshold = self.config.get("threshold", 0.05)
        self.config["threshold"] = self.threshold
        super().__init__(x=x, y=y, mask=mask, depth=depth, min_samples=min_samples, max_depth=max_depth,
                         build=build, segment_name=segment_name, conditions=conditions, **self.config)

    def is_categorical(self, acolumn: str) -> bool:
        return acolumn in self.categorical

    def is_continuous(self, acolumn: str) -> bool:
        return acolumn in self.continuous

    def is_valid_segment(self) -> bool:
        valid = self.significance < self.threshold
        if not valid:
            return valid
        return self.number_of_samples >= self.min_samples

    def find_best_split(self) -> Tuple[float, int, Any]:
        """(split score, column position, value) of the first best split of this node, or
        (-inf, None, None)."""
        split_col, split_item, split_score = None, None, -np.inf
        for col in range(self.number_of_features):
            name = self.x.columns[col]
            if self.is_categorical(name):
                candidates, score_split = self._categorical_candidates(name, col), self.score_split_categorical
            elif self.is_continuous(name):
                candidates, score_split = self._continuous_candidates(name, col), self.score_split_continuous
            else:
                continue
            for value in candidates:
                score = score_split(value, col)
                if score_split == self.score_split_categorical:
                    logging.debug("Split Score = %s", score)
                else:
                    logging.debug("Split Score at %s = %s", value, score)
                if score > split_score:
                    split_col, split_score, split_item = col, score, value
        return split_score, split_col, split_item

    def _categorical_candidates(self, name, col):
        logging.debug("Testing split on categorical colummn %s", name)
        cat_items = pd.unique(self.x_mask.iloc[:, col])
        logging.debug("%s split values =  %s", name, cat_items)
        if len(cat_items) < 2:
            logging.debug("No split")
            return []
        return cat_items

    def _continuous_candidates(self, name, col):
        logging.debug("Testing split on continuous colummn %s", name)
        values = self.x_mask.iloc[:, col].to_numpy(dtype=float)
        present = values[~np.isnan(values)]
        distinct = np.unique(present)
        if len(distinct) < 2:
            logging.debug("No split")
            return []
        quantile_step = max(self.min_samples / float(self.number_of_samples), 0.01)
        logging.debug("Quantile Step = %s", quantile_step)
        levels = [i * quantile_step for i in range(1, int(np.floor(1.0 / quantile_step)))]
        row_values = np.unique(np.quantile(present, levels)) if levels else np.array([np.median(present)])
        if len(row_values) == 1:
            row_values = distinct
        row_values = row_values + 0.0  # -0.0 and 0.0 are one threshold
        logging.debug("%s split values =  %s", name, row_values)
        return row_values

    @abstractmethod
    def score_split_categorical(self, split_value: Any, split_col_idx: int) -> float:
        return 0.0

    @abstractmethod
    def score_split_continuous(self, split_value: float, split_col_idx: int) -> float:
        return 0.0

    @abstractmethod
    def score_segment(self, segment: List[bool]) -> Tuple[float, float]:
        return 0.0, 1.0

    def _split_search(self):
        if logging.getLogger().isEnabledFor(logging.DEBUG):
            return None  # the Python search writes the per-candidate debug lines
        if any(getattr(type(self), hook) is not getattr(KavoEDADecisionTree, hook) for hook in _SEARCH_HOOKS):
            return None
        return _EngineSplitSearch.make(self)

    def _best_split(self, search) -> Tuple[float, int, Any]:
        if search is None:
            return self.find_best_split()
        return search.best_split(self.mask)


class KavoEDADecisionTree(KavoBaseEDADecisionTree):
    def get_demographic_summary(self, merge_subsegments: bool = True) -> pd.DataFrame:
        """The valid segments with their size, distance and p-value, the largest distance first;
        with merge_subsegments, without the segments that do not differ significantly from a
        segment containing them."""
        entries = sorted(self.get_segments().items(), key=lambda entry: entry[1][1], reverse=True)
        summary = pd.DataFrame({
            "segment": pd.Series([key for key, _ in entries], dtype=object),
            "sample_size": pd.Series([int(np.count_nonzero(mask)) for _, (mask, _, _) in entries], dtype=np.int64),
            "distance": pd.Series([score for _, (_, score, _) in entries], dtype=float),
            "pvalue": pd.Series([significance for _, (_, _, significance) in entries], dtype=float),
            "segment_mask": pd.Series([mask for _, (mask, _, _) in entries], dtype=object),
        })
        if merge_subsegments:
            return self._consolidate_segments(summary)
        return summary

    def _consolidate_segments(self, summary: pd.DataFrame) -> pd.DataFrame:
        by_size = summary.sort_values("sample_size", ascending=False, kind="stable")
        labels = list(by_size.index)
        masks = list(by_size["segment_mask"])
        inner_of = {outer: [] for outer in range(len(labels))}
        for outer, inner in containing_pairs(masks):
            inner_of[outer].append(inner)
        texts = list(by_size["segment"])
        merge_candidates = set()
        for outer in range(len(labels)):
            logging.debug("Checking for subsets of |%s|", texts[outer])
            for inner in inner_of[outer]:
                identical = np.count_nonzero(masks[inner]) == np.count_nonzero(masks[outer])
                if identical and labels[inner] < labels[outer]:
                    continue  # of two identical segments the first listed stays
                distance, significance = _measure(self.distance_metric, self.y[masks[outer]], self.y[masks[inner]])
                logging.debug("|%s| is %s away from |%s| with significance %s.", texts[inner], distance,
                              texts[outer], significance)
                if significance > self.threshold:
                    merge_candidates.add(labels[inner])
        return summary.drop(index=sorted(merge_candidates)).reset_index(drop=True)

    def _score_masked_segment(self, masked_segment: List[bool]) -> Tuple[float, float]:
        v = _measure(self.distance_metric, self.y, self.y_mask[np.asarray(masked_segment, dtype=bool)])
        return v[0], v[1]

    def _side_statistic(self, side) -> float:
        """The distance of one side of a split from the population; the Hellinger distance
        without its permutation test, whose p-value a split does not use."""
        if _metric_kind(self.distance_metric) == _HELLINGER:
            return calculate_hellinger_distance(self.y, self.y_mask[side])
        return self._score_masked_segment(side)[0]

    def _split_score(self, ids_lhs, ids_rhs, split_value, split_col_idx) -> float:
        lhs, rhs = int(np.count_nonzero(ids_lhs)), int(np.count_nonzero(ids_rhs))
        if lhs == 0 or rhs == 0:
            return -np.inf  # no split
        if lhs < 2 or rhs < 2:
            return 0.0
        split_score = 0.0
        for side in (ids_lhs, ids_rhs):
            ascore = self._side_statistic(side)
            logging.debug("Scoring for split at feature %s at value %s is %s", self.x.columns[split_col_idx],
                          split_value, ascore)
            if not split_score > ascore:
                split_score = ascore
        return split_score

    def score_split_categorical(self, split_value: Any, split_col_idx: int) -> float:
        """The larger skew of the rows equal to split_value and the rest from the population."""
        column = self.x_mask.iloc[:, split_col_idx]
        return self._split_score((column == split_value).to_numpy(), (column != split_value).to_numpy(),
                                 split_value, split_col_idx)

    def score_split_continuous(self, split_value: float, split_col_idx: int) -> float:
        """The larger skew of the rows at most split_value and those above it from the population."""
        values = self.x_mask.iloc[:, split_col_idx].to_numpy(dtype=float)
        ids_lhs, ids_rhs = _at_most(values, split_value), _above(values, split_value)
        logging.debug(" <= %s = %s , > %s = %s", split_value, np.count_nonzero(ids_lhs), split_value,
                      np.count_nonzero(ids_rhs))
        return self._split_score(ids_lhs, ids_rhs, split_value, split_col_idx)

    def score_segment(self, segment: List[bool]) -> Tuple[float, float]:
        v = _measure(self.distance_metric, self.y, self.y[np.asarray(segment, dtype=bool)])
        return v[0], v[1]

    def calculate_score(self) -> Tuple[float, float]:
        return self.score_segment(self.mask)


def _measure(metric, reference, group):
    """metric(reference, group); SciPy's ks_2samp of numbers by the engine's test, which agrees
    with it (the statistic exactly, the p-value to 1e-9)."""
    if _is_ks_2samp(metric):
        first, second = np.asarray(reference), np.asarray(group)
        if first.dtype.kind in "biuf" and second.dtype.kind in "biuf":
            return _engine.ks_2samp(np.ascontiguousarray(first, dtype=np.float64),
                                    np.ascontiguousarray(second, dtype=np.float64))
    return metric(reference, group)


def _metric_kind(metric):
    """The engine's distance for a built-in metric, else None."""
    if metric is hellinger_distance:
        return _HELLINGER
    if _is_ks_2samp(metric):
        return _KOLMOGOROV_SMIRNOV
    return None


def containing_pairs(masks) -> np.ndarray:
    """(outer, inner) positions in masks of every pair of distinct masks, outer first in list
    order, whose inner mask selects only rows the outer one selects."""
    if not masks:
        return np.empty((0, 2), dtype=np.int64)
    bits = np.packbits(np.stack([np.asarray(mask, dtype=bool) for mask in masks]), axis=1, bitorder="little")
    padded = np.zeros((bits.shape[0], -(-bits.shape[1] // 8) * 8), dtype=np.uint8)
    padded[:, :bits.shape[1]] = bits
    return _engine.containing_pairs(padded.view(np.uint64), np.arange(len(masks), dtype=np.int64))


class _EngineSplitSearch:
    """The engine's split search of one tree, over the columns and target coded once."""

    def __init__(self, search, categories):
        self._search = search
        self._categories = categories

    @classmethod
    def make(cls, tree):
        kind = _metric_kind(tree.distance_metric)
        levels = _target_levels(tree.y, kind) if kind is not None else None
        if levels is None:
            return None
        columns, categories = [], []
        for position in range(tree.number_of_features):
            name = tree.x.columns[position]
            column = tree.x.iloc[:, position]
            if tree.is_categorical(name):
                codes, uniques = pd.factorize(column)
                columns.append((1, codes.astype(np.int64, copy=False), len(uniques)))
                categories.append(uniques)
            elif tree.is_continuous(name):
                try:
                    values = np.ascontiguousarray(column.to_numpy(dtype=float))
                except (TypeError, ValueError):
                    return None  # the Python search raises the column's error
                columns.append((2, values, 0))
                categories.append(None)
            else:
                columns.append((0, None, 0))
                categories.append(None)
        codes, count = levels
        return cls(_engine.eda_split_search(columns, codes, count, kind, float(tree.min_samples)), categories)

    def best_split(self, mask) -> Tuple[float, int, Any]:
        found = self._search.best_split(np.flatnonzero(mask).astype(np.int64))
        if found is None:
            return -np.inf, None, None
        score, column, threshold, code = found
        categories = self._categories[column]
        value = categories[code] if categories is not None else np.float64(threshold)
        return score, column, value


def _target_levels(y, kind):
    """The target as int64 levels and their count: class codes in order of first appearance
    for Hellinger, ranks of the distinct values for Kolmogorov-Smirnov; None where the engine
    cannot measure it as the Python path would."""
    values = np.asarray(y)
    if kind == _HELLINGER:
        codes, uniques = pd.factorize(values, use_na_sentinel=False)
        return codes.astype(np.int64, copy=False), len(uniques)
    if values.dtype.kind not in "biuf":
        return None
    values = values.astype(float)
    if np.isnan(values).any():
        return None
    distinct, ranks = np.unique(values, return_inverse=True)
    return ranks.astype(np.int64).ravel(), len(distinct)
