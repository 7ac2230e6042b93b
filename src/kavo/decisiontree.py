import numpy as np
import logging
from typing import Callable, Tuple, List, Any, Dict
from abc import ABCMeta, abstractmethod
from collections import Counter, defaultdict
import math
import numbers
import threading

import pandas as pd

from kavo.algorithms.abstract_decision_tree import categories_quoted, category_text
from kavo.algorithms.tree_tables import is_number_dtype
from kavo.column_labels import label_text
from kavo.utils import settle_feature_kinds
from kavo.measures import _ENGINE_MEASURES, Measure, binary_numbers, pearsons, pointbiserial, rankbiserial, cramersv
from kavo import _engine
from kavo.datasets.encoding import encode_values
from kavo.calculation_handlers import category_values
from kavo.times import date_zones, frame_with_times, time_text

# A growth loop running on this thread grows the nodes that are constructed inside it, one
# after another from an explicit stack, so the depth of a tree never meets the recursion limit.
_growth = threading.local()

_SPLIT_FUNCTIONS = {
    "<=": lambda x, y: x <= y,
    ">": lambda x, y: x > y,
    "==": lambda x, y: x == y,
}


def _column_term(name) -> str:
    return "`" + label_text(name).replace("\\", "\\\\").replace("`", "\\`") + "`"


def _value_text(value, quote: bool) -> str:
    """A value's text in a rule: a finite number bare, as the root-cause trees write it; text quoted (``quote``)
    unless digits; NaN, inf and Decimal as the root-cause trees write a category, quoted where ``quote`` says."""
    if isinstance(value, numbers.Number) and not isinstance(value, bool):
        if isinstance(value, numbers.Integral) or (isinstance(value, numbers.Real) and math.isfinite(value)):
            return str(value)
        return category_text(str(value), quote)
    text = value if isinstance(value, str) else str(value)
    return category_text(text, True) if quote and not text.isnumeric() else text


def _rule_text(conditions) -> str:
    """The rule text of a path of conditions (column, symbol, value text, quoted)."""
    return " and ".join(
        "{} {} {}".format(_column_term(column), symbol, _value_text(text, quoted))
        for column, symbol, text, quoted in conditions
    )


def _zero_normalised(value):
    """-0.0 and 0.0 are one value: a zero as 0.0, so rule texts agree on every path."""
    return value + 0.0 if isinstance(value, float) else value


def _settle_pair(config: dict, high_key: str, low_key: str, values: Callable) -> Tuple[Any, Any]:
    """A pair of group (or class) values; missing ones from the sorted distinct values.

    Only None counts as missing, so 0, False and "" are real values. The first distinct value
    goes to the low role (unprivileged, negative), the next to the high role.
    """
    high, low = config.get(high_key), config.get(low_key)
    if high is not None and low is not None:
        return high, low
    distinct = list(encode_values(values()).categories)
    if high is not None:
        low = _first_other(distinct, high, low_key)
    elif low is not None:
        high = _first_other(distinct, low, high_key)
    else:
        if len(distinct) < 2:
            raise ValueError("{} and {} need two distinct values to derive them from".format(high_key, low_key))
        low, high = distinct[0], distinct[1]
    config[high_key] = high
    config[low_key] = low
    return high, low


def _first_other(distinct: list, given, key: str):
    others = [v for v in distinct if v not in {given}]
    if not others:
        raise ValueError("{} needs a value other than {!r} to derive it from".format(key, given))
    return others[0]


def _skew(segment, privileged, unprivileged, positive) -> float:
    """Absolute difference of the positive rates of the two groups; NaN without both groups."""
    mask_priv = segment & privileged
    mask_unpriv = segment & unprivileged
    volume_unpriv_pos = np.sum(mask_unpriv & positive)
    volume_unpriv = np.sum(mask_unpriv)
    volume_priv_pos = np.sum(mask_priv & positive)
    volume_priv = np.sum(mask_priv)
    if volume_unpriv == 0 or volume_priv == 0:
        return np.nan
    return abs(volume_unpriv_pos / volume_unpriv - volume_priv_pos / volume_priv)


class BaseDecisionTree(metaclass=ABCMeta):
    """
    Abstract decision tree
    """

    date_zones = {}  # {column: time zone} of the date columns, whose split values show as dates

    def __init__(self, x, y, mask=np.array([]), depth=0, min_samples=2, max_depth=-1, build=True,
                 segment_name="", **kwargs):
        self.x = x
        self.y = y
        self._mask = np.full(len(x), True) if len(mask) == 0 else np.array(mask)
        self._x_mask = None
        self._y_mask = None
        self._parent = None
        self.conditions = ()
        self.children = []
        self.score = np.nan
        self.split_column = None
        self.split_items = []
        self.depth = depth
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.number_of_samples = np.sum(self._mask)
        self.number_of_features = len(x.columns)
        self.segment_name = segment_name
        self.initialize_score_measure()
        self.score = self.calculate_score()
        if build:
            if segment_name != "":
                logging.debug("Expanding node for %s with %s samples and score = %s",
                              segment_name, self.number_of_samples, self.score)
            else:
                logging.debug("Expanding root with %s samples and score = %s", self.number_of_samples, self.score)
            if not getattr(_growth, "active", False):
                self.build_decision_tree()

    # The row mask and the node's rows are made when first read: nodes grown in the engine
    # never need most of them.
    @property
    def mask(self) -> np.ndarray:
        if self._mask is None:
            column, symbol, value = self._condition
            parent = self._parent
            self._mask = parent.mask & np.asarray(_SPLIT_FUNCTIONS[symbol](parent.x.iloc[:, column], value))
        return self._mask

    @property
    def x_mask(self) -> pd.DataFrame:
        if self._x_mask is None:
            self._x_mask = self.x.iloc[self.mask]
        return self._x_mask

    @property
    def y_mask(self):
        if self._y_mask is None:
            self._y_mask = self.y[self.mask]
        return self._y_mask

    @abstractmethod
    def calculate_score(self) -> float:
        """
        Returns a score for this node.
        """
        return 0.0

    @abstractmethod
    def find_best_split(self) -> Tuple[float, int, List[Any]]:
        """
        This should return tuple representing the split score, split column index and a list of the splits for
        the best split (i.e. the split with the highest score).
        Note that a single item in the split list indicates a binary split based on values > and <=
        the sole value in the list.
        :rtype: (float, int, List[Any])
        """

    @abstractmethod
    def initialize_score_measure(self):
        pass

    def is_valid_segment(self) -> bool:
        return self.isleaf()

    def isleaf(self) -> bool:
        """ If the data set passed on has only less than the minimum number of samples, the node is a leaf.
        """
        return bool(self.number_of_samples < self.min_samples)

    def stop_split(self) -> bool:
        if self.min_samples > 0 and self.number_of_samples < self.min_samples:
            return True
        if self.max_depth > 0 and self.depth >= self.max_depth:
            return True
        return bool(self.score == np.inf)

    def build_decision_tree(self) -> None:
        if self._grow_in_engine():
            return
        active = getattr(_growth, "active", False)
        _growth.active = True
        try:
            stack = [self._growth_steps()]
            while stack:
                child = next(stack[-1], None)
                if child is None:
                    stack.pop()
                else:
                    stack.append(child._growth_steps())
        finally:
            _growth.active = active

    def _grow_in_engine(self) -> bool:
        """Grows the subtree natively where the tree allows it; False leaves the growth to Python."""
        return False

    def _growth_steps(self):
        """Grows this node; yields each child that is to be grown before it is appended."""
        self.children = []
        if self.isleaf():
            return
        split_score, self.split_column, self.split_items = self.find_best_split()
        column_name = self.x.columns[self.split_column] if self.split_column is not None else None
        logging.debug("Best split is for feature %s for values %s with score %s",
                      column_name, self.split_items, split_score)
        if self.stop_split() or split_score == 0.0:
            return
        current_cls = type(self)
        if len(self.split_items) == 1:
            split_value = self.split_items[0]
            yield from self._create_split_node(_SPLIT_FUNCTIONS["<="], split_value, "<=", current_cls, column_name)
            yield from self._create_split_node(_SPLIT_FUNCTIONS[">"], split_value, ">", current_cls, column_name)
        else:
            for split_value in self.split_items:
                yield from self._create_split_node(_SPLIT_FUNCTIONS["=="], split_value, "==", current_cls,
                                                   column_name, quote_val=self._categories_quoted(self.split_column))

    def _create_split_node(self, splitfunc, asplit_value, split_symbol, current_cls, column_name,
                           quote_val=False):
        condition = (column_name, split_symbol, self._decoded(column_name, asplit_value), quote_val)
        asplit_mask = self.mask & np.asarray(splitfunc(self.x.iloc[:, self.split_column], asplit_value))
        conditions = self.conditions + (condition,)
        asegment_name = _rule_text(conditions)
        logging.debug("Creating split %s", asegment_name)
        expand_node = np.sum(asplit_mask) >= self.min_samples
        child = current_cls(x=self.x, y=self.y, mask=asplit_mask, depth=self.depth + 1,
                            min_samples=self.min_samples, max_depth=self.max_depth,
                            segment_name=asegment_name, build=expand_node, date_zones=self.date_zones, **self.config)
        child.conditions = conditions
        if expand_node:
            yield child
        self.children.append(child)

    def _categories_quoted(self, position: int) -> bool:
        """Whether the rules quote the categories of x's column at ``position``: as the root-cause trees quote
        them, and a date's always."""
        return (self.x.columns[position] in self.date_zones
                or categories_quoted(is_number_dtype(self.x.dtypes.iloc[position]), self.config))

    def _decoded(self, column_name, value):
        encoders = self.config.get("encoders") if "encoders" in self.config else None
        if encoders and column_name in encoders:
            return encoders[column_name].inverse_transform([int(value)])[0]
        if column_name in self.date_zones:
            return time_text(value, self.date_zones[column_name])
        return value

    def _segment_key(self) -> str:
        return self.segment_name if self.segment_name else "all"

    def get_segments(self) -> Dict[str, List[int]]:
        if self.is_valid_segment():
            return {self._segment_key(): self.mask}
        segments = {}
        for child in self.children:
            segments.update(child.get_segments())
        return segments

    def get_all_segments(self) -> Dict[str, List[int]]:
        if not self.children:
            return {self._segment_key(): self.mask}
        segments = {}
        for child in self.children:
            segments.update(child.get_all_segments())
        return segments

    def tree_traversal(self, indent=0) -> None:
        """ Traverse a tree and print out all the leaves
        """
        prefix = "\t" * indent
        if self.isleaf():
            print("{} Leaf {} with score = {} and {} samples - decision set {}".format(
                prefix, self.segment_name, self.score, self.number_of_samples, Counter(np.asarray(self.y_mask).tolist())))
            return
        column = self.x.columns[self.split_column] if self.split_column is not None else None
        print("{} Node with split at feature {} ({}) and {} samples".format(
            prefix, column, self.split_items, self.number_of_samples))
        for child in self.children:
            child.tree_traversal(indent + 1)


_MEASURE_DEFAULTS = (
    ("cont_cont_measure", pearsons),
    ("cat_cat_measure", cramersv),
    ("cat_cont_measure", rankbiserial),
    ("binary_cont_measure", pointbiserial),
)


class KavoBaseDecisionTree(BaseDecisionTree):
    """
    Abstract decision tree for kavo segmentation
    """

    def __init__(self, x, y, mask=np.array([]), depth=0, min_samples=2, max_depth=-1, build=True,
                 segment_name="", **kwargs):
        config = kwargs
        self.config = config
        self.date_zones = config.pop("date_zones", None)
        if self.date_zones is None:  # the root: dates are split and measured as their times
            self.date_zones = date_zones(x)
            x = frame_with_times(x, self.date_zones)
        self.continuous = config.get("continuous", [])
        self.categorical = config.get("categorical", [])
        for key, default in _MEASURE_DEFAULTS:
            setattr(self, key, config.get(key, default))
            config[key] = getattr(self, key)
        self.continuous, self.categorical = settle_feature_kinds(x, self.continuous, self.categorical)
        config["continuous"] = self.continuous
        config["categorical"] = self.categorical
        self.threshold = config.get("threshold", 0.5)
        config["threshold"] = self.threshold
        self.score_feature = config.get("score_feature")
        config["score_feature"] = self.score_feature
        first_column = x.columns[0]
        self.protected = config.get("protected", first_column)
        config["protected"] = self.protected
        self.privileged, self.unprivileged = _settle_pair(
            config, "privileged", "unprivileged", lambda: x[self.protected])
        self.positive_class, self.negative_class = _settle_pair(
            config, "positive_class", "negative_class", lambda: y)
        super().__init__(x=x, y=y, mask=mask, depth=depth, min_samples=min_samples, max_depth=max_depth,
                         build=build, segment_name=segment_name, **config)

    def initialize_score_measure(self):
        if self.score_feature in self.x.columns:
            self.score_feature_idx = self.x.columns.get_loc(self.score_feature)
            self.score_measure = self.get_measure(self.score_feature_idx)
            logging.debug("Scoring for feature %s with index %s using measure %s", self.score_feature,
                          self.score_feature_idx, getattr(self.score_measure, "__name__", None))
        else:
            self.score_measure = None

    def isleaf(self) -> bool:
        if BaseDecisionTree.isleaf(self):
            return True
        return bool(self.score > self.threshold)

    def is_valid_segment(self) -> bool:
        if not self.score > self.threshold:
            return False
        return bool(self.number_of_samples >= self.min_samples)

    def find_best_split(self) -> Tuple[float, int, List[Any]]:
        """The best split maximizes entropy. All possible values across columns are tried.
        This returns a tuple consisting of the split score, split column index and a list of the splits for
        the best split (i.e. the split with the highest score).
        :rtype: (float, int, List[Any])
        """
        split_col, split_items, split_score = None, [], -np.inf
        columns = self.x.columns
        for col in range(self.number_of_features):
            name = columns[col]
            if name in [self.protected, self.score_feature]:
                continue
            if name in self.categorical:
                logging.debug("Testing split on categorical colummn %s", name)
                cat_items = [_zero_normalised(item) for item in self.x_mask.iloc[:, col].unique().tolist()]
                if len(cat_items) <= 1:
                    logging.debug("No split")
                    continue
                score_ = self.score_split_categorical(col)
                logging.debug("Split Score = %s", score_)
                if score_ > split_score:
                    split_col, split_score, split_items = col, score_, cat_items
            elif name in self.continuous:
                logging.debug("Testing split on continuous colummn %s", name)
                values = self.x_mask.iloc[:, col]
                present = np.asarray(values[values.notna()], dtype=np.float64)
                if len(values.unique()) <= 1 or len(present) == 0:
                    logging.debug("No split")
                    continue
                for row_value in self._thresholds(name, present):
                    # A threshold that leaves a side empty is no split.
                    if np.count_nonzero(present <= row_value) in (0, len(present)):
                        continue
                    score_ = self.score_split_continuous(row_value, col)
                    logging.debug("Split Score = %s", score_)
                    if score_ > split_score:
                        split_col, split_score, split_items = col, score_, [row_value]
        return split_score, split_col, split_items

    def _thresholds(self, name, present: np.ndarray) -> List[float]:
        """Quantiles of the node's present values at a step that grows as the node shrinks."""
        quantile_step = max(self.min_samples / float(self.number_of_samples), 0.01)
        logging.debug("Quantile Step = %s", quantile_step)
        levels = [i * quantile_step for i in range(1, int(np.floor(1 / quantile_step)))]
        row_values = np.unique(np.quantile(present, levels)) if levels else []
        if len(row_values) == 0:
            row_values = [np.median(present)]
        logging.debug("%s split values =  %s", name, row_values)
        return [float(v) + 0.0 for v in row_values]

    @abstractmethod
    def score_split_categorical(self, split_col_idx: int) -> float:
        return 0.0

    @abstractmethod
    def score_split_continuous(self, split_value: float, split_col_idx: int) -> float:
        return 0.0

    @abstractmethod
    def score_segment(self, acol: int, segment: List[bool]) -> float:
        return 0.0

    def get_issue_segments_by_feature(self) -> Dict[str, List[List[str]]]:
        segments = self.get_segments()
        issues = defaultdict(list)
        for name, segment in segments.items():
            for acol in range(self.number_of_features):
                if self.score_segment(acol, segment) > self.threshold:
                    issues[self.x.columns[acol]].append(name)
        return issues

    def get_measure(self, col1: int) -> Callable[[List[float], List[float]], Measure]:
        pass

    def _grow_in_engine(self) -> bool:
        kind = _engine_kind(self)
        # Debug output names every candidate; only the Python path writes it.
        if kind < 0 or logging.getLogger().isEnabledFor(logging.DEBUG):
            return False
        if kind != _SKEW_KIND and not any(self.score_measure is measure for measure in _ENGINE_MEASURES):
            return False
        if not all(isinstance(v, numbers.Real) for v in (self.min_samples, self.max_depth, self.threshold)):
            return False
        growth = _EngineGrowth(self, kind)
        try:
            arguments = growth.arguments()
        except (KeyError, ValueError, TypeError):
            # Data the engine cannot read grows in Python, which raises whatever error it meets.
            return False
        growth.adopt(_engine.grow_issue_tree(**arguments))
        return True

    def _score_feature_values(self):
        """The score feature's and the target's values over the node's rows."""
        if self.score_measure is None:
            raise ValueError("score_feature {!r} is not a column of x".format(self.score_feature))
        return self.x_mask.iloc[:, self.score_feature_idx], self.y_mask

    def _score_feature_categorical(self) -> bool:
        return self.x.columns[self.score_feature_idx] in self.categorical

    def _measure_values(self, feature, target, feature_categorical: bool) -> float:
        """The score measure's value; the feature goes first when it is categorical."""
        if self.score_measure is None:
            raise ValueError("score_feature {!r} is not a column of x".format(self.score_feature))
        if feature_categorical:
            return self.score_measure(feature, target).value
        return self.score_measure(target, feature).value

    def _side_masks(self, split_value, split_col_idx) -> Tuple[np.ndarray, np.ndarray]:
        column = self.x_mask.iloc[:, split_col_idx]
        return np.asarray(column <= split_value), np.asarray(column > split_value)

    def _item_masks(self, split_col_idx):
        column = self.x_mask.iloc[:, split_col_idx]
        for item in column.unique():
            yield item, np.asarray(column == item)

    def _groups(self, protected) -> Tuple[np.ndarray, np.ndarray]:
        return np.isin(protected, self.privileged), np.isin(protected, self.unprivileged)


def _best_score(scores) -> float:
    """The largest of the scores that are numbers, starting from 0.0."""
    split_score = 0.0
    for score_ in scores:
        if not np.isnan(score_):
            split_score = max(score_, split_score)
    return split_score


def _distinct_count(values) -> int:
    return len(pd.unique(np.asarray(values)))


class ProxyIssueDecisionTree(KavoBaseDecisionTree):
    """
    Proxy issue decision tree class.
    """

    def calculate_score(self) -> float:
        return self._proxy_score(None)

    def score_segment(self, acol: int, segment: List[bool]) -> float:
        segment = np.asarray(segment, dtype=bool)
        categorical = self.x.columns[acol] in self.categorical
        return abs(self._measure_values(self.x.iloc[:, acol][segment], self.y[segment], categorical))

    def score_split_categorical(self, split_col_idx: int) -> float:
        return _best_score(self._proxy_score(split_mask) for _, split_mask in self._item_masks(split_col_idx)
                           if np.sum(split_mask) > self.min_samples)

    def score_split_continuous(self, split_value: float, split_col_idx: int) -> float:
        ids_lhs, ids_rhs = self._side_masks(split_value, split_col_idx)
        num_lhs, num_rhs = np.sum(ids_lhs), np.sum(ids_rhs)
        logging.debug("LHS Split count = %s, RHS Split count = %s", num_lhs, num_rhs)
        if num_rhs < 2 or num_lhs < 2:
            return 0.0
        return _best_score(self._proxy_score(split_mask) for split_mask in (ids_lhs, ids_rhs)
                           if np.sum(split_mask) > self.min_samples)

    def get_measure(self, col1: int) -> Callable[[List[float], List[float]], Measure]:
        name = self.x.columns[col1]
        if name in self.continuous:
            return self.binary_cont_measure if _distinct_count(self.y) == 2 else self.cat_cont_measure
        if name in self.categorical:
            return self.cat_cat_measure
        return self.cont_cont_measure

    def _proxy_score(self, split_mask) -> float:
        """The measure of the score feature against y over the node's rows, or a part of them."""
        feature, target = self._score_feature_values()
        if split_mask is not None:
            feature, target = feature[split_mask], target[split_mask]
        return abs(self._measure_values(feature, target, self._score_feature_categorical()))


class CorrelationIssueDecisionTree(KavoBaseDecisionTree):
    """
    Correlation Difference Decision Tree
    """

    def __init__(self, x, y, mask=np.array([]), depth=0, min_samples=2, max_depth=-1, build=True,
                 segment_name="", target_continuous=False, **kwargs):
        self.target_continuous = target_continuous
        # Children are built from the configuration, which so carries the root's flag to them.
        kwargs["target_continuous"] = target_continuous
        super().__init__(x=x, y=y, mask=mask, depth=depth, min_samples=min_samples, max_depth=max_depth,
                         build=build, segment_name=segment_name, **kwargs)

    def corr_diff_abs(self, amask1, amask2):
        feature, target = self._score_feature_values()
        categorical = self._score_feature_categorical()
        first = self._measure_values(feature[amask1], target[amask1], categorical)
        second = self._measure_values(feature[amask2], target[amask2], categorical)
        return abs(first - second)

    def score_split_categorical(self, split_col_idx: int) -> float:
        return _best_score(self._part_scores(split_mask for _, split_mask in self._item_masks(split_col_idx)))

    def score_split_continuous(self, row_value: float, split_col_idx: int) -> float:
        ids_lhs, ids_rhs = self._side_masks(row_value, split_col_idx)
        if np.sum(ids_rhs) < 2 or np.sum(ids_lhs) < 2:
            return 0.0
        return _best_score(self._part_scores((ids_lhs, ids_rhs)))

    def score_segment(self, acol: int, segment: List[bool]) -> float:
        segment = np.asarray(segment, dtype=bool)
        privileged, unprivileged = self._groups(self.x[self.protected])
        mask_priv, mask_unpriv = segment & privileged, segment & unprivileged
        column, target = self.x.iloc[:, acol], self.y
        categorical = self._score_feature_categorical()
        first = self._measure_values(column[mask_priv], target[mask_priv], categorical)
        second = self._measure_values(column[mask_unpriv], target[mask_unpriv], categorical)
        return abs(first - second)

    def calculate_score(self) -> float:
        mask_priv, mask_unpriv = self._groups(self.x_mask[self.protected])
        return self.corr_diff_abs(mask_priv, mask_unpriv)

    def get_measure(self, col1: int) -> Callable[[List[float], List[float]], Measure]:
        name = self.x.columns[col1]
        if name in self.continuous and self.target_continuous:
            return self.cont_cont_measure
        if name in self.categorical and not self.target_continuous:
            return self.cat_cat_measure
        if not self.target_continuous and _distinct_count(self.y) == 2:
            return self.binary_cont_measure
        return self.cat_cont_measure

    def _part_scores(self, split_masks):
        """The group difference of each part that is a number and holds at least min_samples rows."""
        privileged, unprivileged = self._groups(self.x_mask[self.protected])
        for split_mask in split_masks:
            score_ = self.corr_diff_abs(split_mask & privileged, split_mask & unprivileged)
            if not np.isnan(score_) and np.sum(split_mask) >= self.min_samples:
                yield score_


class SkewIssueDecisionTree(KavoBaseDecisionTree):
    """
    Skew issue decision tree class.
    """

    def _score_masked_segment(self, masked_segment: List[bool]) -> float:
        privileged, unprivileged = self._groups(self.x_mask[self.protected])
        positive = np.asarray(self.y_mask == self.positive_class)
        return _skew(np.asarray(masked_segment, dtype=bool), privileged, unprivileged, positive)

    def score_split_categorical(self, split_col_idx: int) -> float:
        return _best_score(self._logged_skews(split_col_idx, self._item_masks(split_col_idx)))

    def score_split_continuous(self, split_value: float, split_col_idx: int) -> float:
        ids_lhs, ids_rhs = self._side_masks(split_value, split_col_idx)
        return _best_score(self._logged_skews(split_col_idx, ((split_value, ids_lhs), (split_value, ids_rhs))))

    def calculate_score(self) -> float:
        return self.score_segment(0, self.mask)

    def score_segment(self, _: int, segment: List[bool]) -> float:
        privileged, unprivileged = self._groups(self.x[self.protected])
        positive = np.asarray(self.y == self.positive_class)
        return _skew(np.asarray(segment, dtype=bool), privileged, unprivileged, positive)

    def _logged_skews(self, split_col_idx, parts):
        name = self.x.columns[split_col_idx]
        for value, split_mask in parts:
            ascore = self._score_masked_segment(split_mask)
            logging.debug("Scoring for split at feature %s at value %s is %s", name, value, ascore)
            yield ascore


# Growth in the engine. A tree of one of the three classes above, with none of their hooks
# overridden and a built-in score measure, grows natively; the engine hands back the nodes in
# creation order and the same node objects are made from them. Any other tree grows in Python.
_ENGINE_KINDS = (ProxyIssueDecisionTree, CorrelationIssueDecisionTree, SkewIssueDecisionTree)
_SKEW_KIND = _ENGINE_KINDS.index(SkewIssueDecisionTree)  # the one kind without a score measure
_GROWTH_HOOKS = (
    "initialize_score_measure", "calculate_score", "get_measure", "isleaf", "stop_split",
    "build_decision_tree", "_growth_steps", "find_best_split", "_thresholds", "score_split_categorical",
    "score_split_continuous", "corr_diff_abs", "_score_masked_segment", "_part_scores", "_proxy_score",
    "_measure_values", "_side_masks", "_item_masks", "_groups",
)
# Attributes that differ from node to node; every other one is the root's.
_NODE_ATTRIBUTES = (
    "_mask", "_x_mask", "_y_mask", "_parent", "_condition", "conditions", "children", "score", "split_column",
    "split_items", "depth", "number_of_samples", "segment_name", "config",
)


def _engine_kind(tree) -> int:
    """The engine's kind of the tree's class, or -1 when a hook is overridden."""
    cls = type(tree)
    for kind, base in enumerate(_ENGINE_KINDS):
        if issubclass(cls, base):
            overridden = any(getattr(cls, hook, None) is not getattr(base, hook, None) for hook in _GROWTH_HOOKS)
            return -1 if overridden else kind
    return -1


def _floats(values) -> np.ndarray:
    return np.ascontiguousarray(np.asarray(values, dtype=np.float64))


class _EncodedColumn:
    """A column of x as the engine reads it, with the values its codes stand for."""

    def __init__(self, values, categorical: bool):
        self.values = values
        self.categorical = categorical
        if categorical:
            # Codes of first appearance, as the measures code the values they are given.
            codes, categories = pd.factorize(category_values(values))
            self.categories = [_zero_normalised(category) for category in categories.tolist()]
            self.argument = (np.ascontiguousarray(codes, dtype=np.int64), len(self.categories))
        else:
            self.argument = (_floats(values),)

    def item(self, code: int):
        if code >= 0:
            return self.categories[code]
        return self.values[pd.isna(self.values)].tolist()[0]


class _EngineGrowth:
    """Runs the engine's growth for a root and makes the node objects from its answer."""

    def __init__(self, root, kind: int):
        self.root = root
        self.kind = kind
        self.columns = {}

    def arguments(self) -> dict:
        root = self.root
        x = root.x
        positions, columns = [], []
        for col in range(root.number_of_features):
            name = x.columns[col]
            if name in [root.protected, root.score_feature]:
                continue
            if name in root.categorical or name in root.continuous:
                encoded = _EncodedColumn(x.iloc[:, col], name in root.categorical)
                self.columns[col] = encoded
                positions.append(col)
                columns.append(encoded.argument)
        measure_kind, first, second = 0, (), ()
        if self.kind != _SKEW_KIND:
            measure_kind = _ENGINE_MEASURES[root.score_measure]
            feature, target = x.iloc[:, root.score_feature_idx], root.y
            first, second = (feature, target) if root._score_feature_categorical() else (target, feature)
            if root.score_measure is pointbiserial:
                # Two values that are not numbers (the protected groups) count as 0 and 1, as the measure reads them.
                first = (np.ascontiguousarray(binary_numbers(first)),)
            else:
                first = _EncodedColumn(first, categorical=measure_kind != 0).argument
            second = _EncodedColumn(second, categorical=measure_kind == 1).argument
        privileged, unprivileged = root._groups(x[root.protected])
        return dict(
            kind=self.kind, positions=positions, columns=columns, measure_kind=measure_kind, first=first,
            second=second, privileged=privileged.astype(np.uint8), unprivileged=unprivileged.astype(np.uint8),
            positive=np.asarray(root.y == root.positive_class, dtype=np.uint8),
            root=root.mask.astype(np.uint8), min_samples=float(root.min_samples),
            max_depth=float(root.max_depth), threshold=float(root.threshold), root_depth=int(root.depth),
        )

    def adopt(self, grown: dict) -> None:
        root = self.root
        shared = {k: v for k, v in root.__dict__.items() if k not in _NODE_ATTRIBUTES}
        cls = type(root)
        parents = grown["parent"].tolist()
        depths, samples, scores = grown["depth"].tolist(), grown["samples"].tolist(), grown["score"].tolist()
        split_columns, thresholds = grown["split_column"].tolist(), grown["threshold"].tolist()
        offsets, items = grown["item_offsets"].tolist(), grown["items"].tolist()
        nodes = []
        for i, parent_index in enumerate(parents):
            if parent_index < 0:
                node = root
                node.children = []
            else:
                parent = nodes[parent_index]
                column, symbol, value, condition = self._condition(parent, len(parent.children))
                node = cls.__new__(cls)
                node.__dict__.update(shared)
                node.__dict__.update(
                    _mask=None, _x_mask=None, _y_mask=None, _parent=parent, _condition=(column, symbol, value),
                    conditions=parent.conditions + (condition,), children=[], score=scores[i],
                    depth=depths[i], number_of_samples=samples[i], config=dict(root.config))
                node.segment_name = _rule_text(node.conditions)
                parent.children.append(node)
            node.split_column, node.split_items = None, []
            if split_columns[i] >= 0:
                node.split_column = split_columns[i]
                encoded = self.columns[node.split_column]
                node.split_items = ([encoded.item(code) for code in items[offsets[i]:offsets[i + 1]]]
                                    if encoded.categorical else [thresholds[i]])
            nodes.append(node)

    def _condition(self, parent, index: int) -> tuple:
        """Column position, symbol and raw value of a parent's index-th child, and its rule term."""
        name = parent.x.columns[parent.split_column]
        if self.columns[parent.split_column].categorical:
            value, symbol, quote = parent.split_items[index], "==", parent._categories_quoted(parent.split_column)
        else:
            value, symbol, quote = parent.split_items[0], ("<=", ">")[index], False
        return parent.split_column, symbol, value, (name, symbol, parent._decoded(name, value), quote)
