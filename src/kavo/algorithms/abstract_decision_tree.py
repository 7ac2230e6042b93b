import logging
from abc import ABCMeta, abstractmethod
from collections import Counter
from functools import lru_cache
from typing import Any, NamedTuple, Optional, Tuple

import numpy as np
import pandas as pd

from kavo import _engine
from kavo.algorithms.tree_tables import as_cells, is_number_dtype
from kavo.column_labels import label_text
from kavo.datasets.encoding import encode_texts
from kavo.times import date_zones as dates_of, frame_with_times, time_text
from kavo.utils import guess_cont_cat_col


class Condition(NamedTuple):
    """One condition of a segment rule: the column label, the comparison, the
    split value and the text that shows the value."""

    feature: Any
    operator: str
    value: Any
    text: str


def _is_plain(text):
    return text != "" and not any(c.isspace() or c in "'\"`\\" for c in text)


def _quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _shown(text):
    """A value as it stands in a rule: plain values bare, any other in double quotes."""
    return text if _is_plain(text) else _quoted(text)


def _token(feature):
    return "`" + label_text(feature) + "`"


def _render(condition):
    return "{} {} {}".format(_token(condition.feature), condition.operator, _shown(str(condition.text)))


def _zero_normalised(values):
    """-0.0 and 0.0 are one value: zeros as 0.0, so rule texts and segment keys agree."""
    if values.dtype.kind == "f":
        return values + 0.0
    if values.dtype == object:
        return np.array([value + 0.0 if isinstance(value, float) else value for value in values], dtype=object)
    return values


def _ascending_categories(values, feature, **options):
    """np.unique of a categorical column's values, refusing values that cannot be ordered."""
    try:
        return np.unique(values, **options)
    except TypeError:
        raise TypeError("categorical column {!r} mixes values that cannot be ordered (text and numbers?); "
                        "give it values of one type".format(feature)) from None


def _continuous_values(values, feature):
    try:
        return np.ascontiguousarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError("continuous column {!r} holds values that are not numbers".format(feature)) from None


def _true_positions(mask):
    if isinstance(mask, np.ndarray) and mask.dtype == bool:
        return np.flatnonzero(mask)
    return np.flatnonzero(np.array([bool(entry) for entry in mask], dtype=bool))


def _read_only(array):
    array.flags.writeable = False
    return array


class TreeNode:
    def __init__(self, x_mask: np.ndarray = None, y_mask: np.ndarray = None, depth: int = 0,
                 segment_name: str = "", conditions=(), **kwargs):
        self.x_mask = x_mask if x_mask is not None else []
        self.y_mask = y_mask if y_mask is not None else self.x_mask
        self.x_int_mask = _true_positions(self.x_mask)
        self.y_int_mask = _true_positions(self.y_mask)
        self.child_indices = []
        self.score = None
        self.segment_name = segment_name
        self.number_of_samples = len(self.x_int_mask)
        self.depth = depth
        # The rule as data; segment_name is rendered from it and never read back.
        self.conditions = list(conditions)

    def isleaf(self):
        return len(self.child_indices) == 0

    @property
    def complexity(self):
        return len({condition.feature for condition in self.conditions})


# Missing values compare false: they never fall on the first side of a split.
def _equal(values, value):
    with np.errstate(invalid="ignore"):
        return values == value


def _not_equal(values, value):
    return ~_equal(values, value)


def _at_most(values, value):
    with np.errstate(invalid="ignore"):
        return values <= value


def _above(values, value):
    # The rest of the rows, missing values included, as in scoring.
    return ~_at_most(values, value)


_SIDES = {True: ((_equal, "=="), (_not_equal, "!=")), False: ((_at_most, "<="), (_above, ">"))}


class BaseDecisionTree(metaclass=ABCMeta):
    """Abstract decision tree"""

    date_zones = {}  # {column: time zone} of the date columns, whose split values show as dates

    # Hooks the engine's split search never calls: a subclass replacing one
    # searches and grows in Python.
    _SEARCH_HOOKS = ("find_best_split", "better_split_score", "calculate_score", "score_split_categorical",
                     "score_split_continuous", "_categorical_candidates", "_continuous_candidates",
                     "get_x_masked_feature", "get_x_masked", "get_y_masked_feature", "get_y_masked")
    # Hooks the engine's growth never calls: a subclass replacing one grows
    # through them, searching splits in the engine.
    _GROWTH_HOOKS = ("stop_split", "create_split_node", "has_valid_children", "exceeds_threshold",
                     "_grow_through_hooks")

    def __init__(self, x: pd.DataFrame, y: pd.DataFrame, min_samples: int = 2, max_depth: int = -1,
                 disjoint_mask: bool = False, **kwargs):
        self._frame = x
        self._matrix = None
        self.y = y.to_numpy()
        self.x_columns = list(x.columns)
        self.y_columns = list(y.columns)
        self.nodes = []
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.disjoint_mask = disjoint_mask
        self.number_of_samples = len(x)
        self.number_of_features = len(self.x_columns)
        self.logger = logging.getLogger(type(self).__name__)

    @property
    def x(self) -> np.ndarray:
        """The rows of x as one 2-D array (``x.to_numpy()``), made on first read: growth in the engine
        reads the columns of x instead."""
        if self._matrix is None:
            self._matrix = self._frame.to_numpy()
        return self._matrix

    @x.setter
    def x(self, matrix: np.ndarray) -> None:
        self._matrix = matrix

    def _x_column(self, position: int) -> np.ndarray:
        """Column ``position`` of x with the values of the matrix's column, made without the matrix where
        the column has a plain numpy dtype (an object matrix holds the same values boxed) or holds text."""
        column = self._frame.iloc[:, position]
        dtype = column.dtype
        if self._matrix is None and isinstance(dtype, pd.StringDtype):
            return column.to_numpy(dtype=object)  # as the matrix holds text, missing values as stored
        if self._matrix is not None or not isinstance(dtype, np.dtype) or dtype.kind not in "biufO":
            return self.x[:, position]
        matrix_dtype = self._frame.iloc[:0].to_numpy().dtype
        values = column.to_numpy()
        return values if matrix_dtype == object else values.astype(matrix_dtype, copy=False)

    @abstractmethod
    def is_categorical(self, acolumn: str) -> bool:
        """Whether the column is split into "==" and "!=" sides on one of its values."""
        return False

    @abstractmethod
    def is_continuous(self, acolumn: str) -> bool:
        """Whether the column is split into "<=" and ">" sides at a threshold."""
        return True

    def is_split_feature(self, acolumn: str) -> bool:
        """Whether the column may split nodes; every column may."""
        return True

    @abstractmethod
    def calculate_score(self, anode: TreeNode) -> Any:
        """The score of a node, or None."""
        return None

    @abstractmethod
    def better_split_score(self, ascore1: Any, ascore2: Any) -> bool:
        """Whether split score ascore1 beats ascore2 (None: no score yet)."""
        return ascore1 > ascore2

    @abstractmethod
    def score_split_categorical(self, anode: TreeNode, split_value: Any, split_feature: str) -> Any:
        """The score of splitting anode into the rows equal to split_value and the rest, or None."""
        return None

    @abstractmethod
    def score_split_continuous(self, anode: TreeNode, split_value: float, split_feature: str) -> Any:
        """The score of splitting anode into the rows at most split_value and the rest, or None."""
        return None

    def find_best_split(self, anode: TreeNode) -> Optional[Tuple[str, Any, Any]]:
        """The first best split of anode as (feature, value, score), or None.

        Features are tried in column order, values in ascending order; a side
        without rows is no split. Missing values take no part in the candidates
        and fall on the second side ("!=" or ">").
        """
        scorer = self._engine_scorer(self._SEARCH_HOOKS)
        if scorer is not None:
            return self._find_best_split_in_engine(anode, scorer)
        best_split_score = None
        best_split = None
        for position in range(self.number_of_features):
            afeature = self.x_columns[position]
            if not self.is_split_feature(afeature):
                continue
            values = self.get_x_masked_feature(anode, afeature)
            if self.is_categorical(afeature):
                candidates = self._categorical_candidates(afeature, values)
                score_split = self.score_split_categorical
                at_left = _equal
            elif self.is_continuous(afeature):
                values = _continuous_values(values, afeature)
                candidates = self._continuous_candidates(anode, afeature, values)
                score_split = self.score_split_continuous
                at_left = _at_most
            else:
                candidates = []
            for value in candidates:
                left_rows = int(np.count_nonzero(at_left(values, value)))
                if left_rows == 0 or left_rows == anode.number_of_samples:
                    continue
                score = score_split(anode, value, afeature)
                if score_split is self.score_split_categorical:
                    self.logger.debug("Split Score = {}".format(score))
                else:
                    self.logger.debug("Split Score at {} = {}".format(value, score))
                if self.better_split_score(score, best_split_score):
                    self.logger.debug('Previous Best Split "{}"'.format(best_split))
                    best_split_score = score
                    best_split = (afeature, value, score)
            self.logger.debug('Best Split "{}"'.format(best_split))
        return best_split

    def _categorical_candidates(self, afeature, values):
        cat_items = _zero_normalised(_ascending_categories(values[~pd.isna(values)], afeature))
        self.logger.debug('Testing split on categorical colummn "{}"'.format(afeature))
        self.logger.debug('"{}" split values =  {}'.format(afeature, cat_items))
        if len(cat_items) < 2:
            self.logger.debug("No split")
            return []
        return cat_items

    def _continuous_candidates(self, anode, afeature, values):
        self.logger.debug("Testing split on continuous colummn {}".format(afeature))
        present = values[~np.isnan(values)]
        if len(np.unique(present)) < 2:
            self.logger.debug("No split")
            return []
        quantile_step = max(self.min_samples / float(anode.number_of_samples), 0.01)
        self.logger.debug("Quantile Step = {}".format(quantile_step))
        levels = [i * quantile_step for i in range(1, int(np.floor(1.0 / quantile_step)))]
        self.logger.debug("Quantiles = {}".format(levels))
        row_values = _zero_normalised(np.unique(np.quantile(present, levels))) if levels else np.array([])
        if len(row_values) == 0:
            median = np.median(present)
            if median == np.max(present):
                shown = present.tolist()
                if afeature in self.date_zones:
                    shown = [time_text(time, self.date_zones[afeature]) for time in shown]
                self.logger.info("Split Issues on {} = {}".format(afeature, Counter(shown)))
                row_values = np.array([np.mean(present) + 0.0])
            else:
                row_values = np.array([median + 0.0])
        self.logger.debug("{} split values =  {} , {}".format(afeature, row_values, len(row_values)))
        return row_values

    @abstractmethod
    def stop_split(self, anode: TreeNode) -> bool:
        """Whether anode stays a leaf; the base stops nodes smaller than min_samples."""
        return anode.number_of_samples < self.min_samples

    @abstractmethod
    def get_real_name(self, afeature: str, avalue: int) -> str:
        """The text that shows a split value in a rule."""
        return str(avalue)

    @abstractmethod
    def is_node_segment_valid(self, anode: TreeNode) -> bool:
        """Whether anode is reported by get_segments; leaves are."""
        return anode.isleaf()

    def simplify_segment_name(self, asegment_name: str) -> str:
        """The rule under which a segment is reported; the base keeps it."""
        return asegment_name

    def get_title(self) -> str:
        """The label of the DOT graph."""
        return "Abstract Decision Tree"

    def tree_scorer(self):
        """The scorer that grows this tree in the engine, or None to grow it
        through the Python hooks.

        Answer a native scorer made by kavo._engine (for example
        kavo._engine.mean_scorer) to grow the tree with the GIL released, or
        any object with node_score(x_rows, y_rows), split_score(left_x_rows,
        left_y_rows, right_x_rows, right_y_rows, feature_position, value) and
        optionally stop(x_rows, y_rows, score), which the engine calls back
        (rows are ascending int64 positions into x and y; a score is a number
        or None). Either must score as calculate_score and score_split do.
        """
        return None

    def _engine_scorer(self, hooks):
        """tree_scorer(), unless the class replaces one of the hooks below the
        class that answers the scorer (which scores only as that class does)."""
        cls = type(self)
        owner = next(base for base in cls.__mro__ if "tree_scorer" in vars(base))
        if any(getattr(cls, name, None) is not getattr(owner, name, None) for name in hooks):
            return None
        return self.tree_scorer()

    def create_split_node(self, anode: TreeNode, splitfunc: callable, asplit_value: Any, split_symbol: str,
                          column_name: str) -> TreeNode:
        """The child of anode holding its rows for which splitfunc holds on column_name."""
        text = self.get_real_name(column_name, asplit_value)
        x_column = self.x[:, self.x_columns.index(column_name)]
        x_mask = anode.x_mask & splitfunc(x_column, asplit_value)
        y_mask = None
        if self.disjoint_mask:
            y_column = self.y[:, self.y_columns.index(column_name)]
            y_mask = anode.y_mask & splitfunc(y_column, asplit_value)
        return self._child(anode, Condition(column_name, split_symbol, asplit_value, text), x_mask, y_mask)

    def _child(self, anode, condition, x_mask, y_mask):
        conditions = anode.conditions + [condition]
        segment_name = " and ".join(_render(c) for c in conditions)
        self.logger.debug("Creating split " + segment_name)
        return TreeNode(x_mask=x_mask, y_mask=y_mask, depth=anode.depth + 1, segment_name=segment_name,
                        conditions=conditions)

    def build_decision_tree(self) -> None:
        """Grows the tree from its root, depth first, left side first."""
        del self.nodes[:]
        scorer = self._engine_scorer(self._SEARCH_HOOKS + self._GROWTH_HOOKS)
        if scorer is None:
            self._grow_through_hooks()
        else:
            self._grow_in_engine(scorer)

    def _root(self):
        y_mask = np.ones(self.y.shape[0], dtype=bool) if self.disjoint_mask else None
        return TreeNode(x_mask=np.ones(self.number_of_samples, dtype=bool), y_mask=y_mask)

    def _grow_through_hooks(self):
        self.nodes.append(self._root())
        processing_nodes = [self.nodes[0]]
        while processing_nodes:
            node = processing_nodes.pop()
            node.score = self.calculate_score(node)
            if self.stop_split(node):
                continue
            label = "root" if node.segment_name == "" else "node " + node.segment_name
            self.logger.debug("Expanding {} with {} samples and score = {}".format(
                label, node.number_of_samples, node.score))
            best = self.find_best_split(node)
            if best is None:
                continue
            split_column_name, split_value, split_score = best
            self.logger.debug("Best split is for feature {} for value {} with score {}".format(
                split_column_name, split_value, split_score))
            if self.is_categorical(split_column_name):
                sides = _SIDES[True]
            elif self.is_continuous(split_column_name):
                sides = _SIDES[False]
            else:
                continue
            children = [self.create_split_node(node, function, split_value, symbol, split_column_name)
                        for function, symbol in sides]
            for child in children:
                if child is not None:
                    node.child_indices.append(len(self.nodes))
                    self.nodes.append(child)
            for child in reversed(children):
                if child is not None:
                    processing_nodes.append(child)

    def _growth_policy(self):
        """(threshold, maximize, min_samples, max_depth, find_most_granular) of
        the engine's stop rules and score comparison."""
        raise NotImplementedError("growth in the engine follows the thresholded policy of KavoBaseDecisionTree")

    def _engine_columns(self):
        """Per column of x: the feature kind and data handed to the engine, made once per tree."""
        cached = getattr(self, "_engine_columns_cache", None)
        if cached is not None:
            return cached
        columns = []
        for afeature in self.x_columns:
            if not self.is_split_feature(afeature):
                columns.append((0, None, None, None))
                continue
            categorical = self.is_categorical(afeature)
            if not categorical and not self.is_continuous(afeature):
                columns.append((0, None, None, None))
                continue
            x_column = self._x_column(self.x_columns.index(afeature))
            y_column = self.y[:, self.y_columns.index(afeature)] if self.disjoint_mask else None
            if categorical:
                columns.append(_category_codes(x_column, y_column, afeature))
            else:
                y_values = None if y_column is None else _continuous_values(y_column, afeature)
                columns.append((2, _continuous_values(x_column, afeature), y_values, None))
        self._engine_columns_cache = columns
        return columns

    def _find_best_split_in_engine(self, anode, scorer):
        y_rows = anode.y_int_mask if self.disjoint_mask else anode.x_int_mask
        best = _engine.best_split(self._engine_columns(), anode.x_int_mask.astype(np.int64), y_rows.astype(np.int64),
                                  self.number_of_samples, self.y.shape[0], bool(self.disjoint_mask),
                                  self._growth_policy(), scorer)
        self._log_split_issues(anode)
        if best is None:
            return None
        position, value, score = best
        return self.x_columns[position], _split_value(value), score

    def _log_split_issues(self, anode):
        """The INFO lines of the Python search, written where a node is too small for
        quantiles and a feature's median is its maximum."""
        if not self.logger.isEnabledFor(logging.INFO) or anode.number_of_samples == 0:
            return
        if int(np.floor(1.0 / max(self.min_samples / float(anode.number_of_samples), 0.01))) > 1:
            return
        for afeature in self.x_columns:
            if self.is_split_feature(afeature) and not self.is_categorical(afeature) and self.is_continuous(afeature):
                values = _continuous_values(self.get_x_masked_feature(anode, afeature), afeature)
                self._continuous_candidates(anode, afeature, values)

    def _grow_in_engine(self, scorer):
        grown = _engine.grow_tree(self._engine_columns(), self.number_of_samples, self.y.shape[0],
                                  bool(self.disjoint_mask), self._growth_policy(), scorer)
        x_rows, y_rows = grown["x_rows"], grown["y_rows"]
        for number in range(len(grown["parent"])):
            parent = grown["parent"][number]
            if parent < 0:
                node = self._root()
            else:
                parent_node = self.nodes[parent]
                position, value, _ = grown["split"][parent]
                afeature = self.x_columns[position]
                value = _split_value(value)
                is_left = grown["left"][parent] == number
                categorical = self.is_categorical(afeature)
                symbol = _SIDES[bool(categorical)][0 if is_left else 1][1]
                x_mask = np.zeros(self.number_of_samples, dtype=bool)
                x_mask[x_rows[grown["x_begin"][number]:grown["x_end"][number]]] = True
                y_mask = None
                if self.disjoint_mask:
                    y_mask = np.zeros(self.y.shape[0], dtype=bool)
                    y_mask[y_rows[grown["y_begin"][number]:grown["y_end"][number]]] = True
                condition = Condition(afeature, symbol, value, self.get_real_name(afeature, value))
                node = self._child(parent_node, condition, x_mask, y_mask)
                parent_node.child_indices.append(number)
            node.score = grown["score"][number]
            self.nodes.append(node)
        # in growth order: depth first, left side first
        work = [self.nodes[0]]
        while work:
            node = work.pop()
            if not self.stop_split(node):
                self._log_split_issues(node)
            work.extend(self.nodes[index] for index in reversed(node.child_indices))

    def _segments(self, admit, descend_refused, simplify):
        segments = {}
        work = [self.nodes[0]] if self.nodes else []
        while work:
            node = work.pop()
            admitted = admit(node)
            if admitted:
                if not node.segment_name:
                    key = "all"
                elif simplify:
                    key = self.simplify_segment_name(node.segment_name)
                else:
                    key = node.segment_name
                segments[key] = (node.x_mask, node.score)
            if admitted or descend_refused:
                work.extend(self.nodes[index] for index in node.child_indices)
        return segments

    def get_segments(self, simplify: bool = True) -> dict:
        """Rule text -> (row mask, score) of every valid segment, in depth-first order."""
        return self._segments(self.is_node_segment_valid, True, simplify)

    def get_all_segments(self, simplify: bool = True, include_segments_below_min=False) -> dict:
        """Rule text -> (row mask, score) of every node with more than min_samples rows
        (or of every node), not descending below a node left out."""
        return self._segments(lambda node: include_segments_below_min or node.number_of_samples > self.min_samples,
                              False, simplify)

    def as_dot(self) -> str:
        """The tree as Graphviz DOT text."""
        body = 'labelloc="t"\n label="' + _dot_escaped(str(self.get_title())) + '"\n'
        work = [(0, self.nodes[0])] if self.nodes else []
        while work:
            number, node = work.pop()
            color = "red" if self.exceeds_threshold(node) else "blue"
            shape = "square" if node.number_of_samples < self.min_samples else "circle"
            if node.score is None:
                body += '{} [label = "score = None\n size = {}", color = {}, shape={}]\n'.format(
                    number, node.number_of_samples, color, shape)
            else:
                body += '{} [label = "score = {:0.4f}\n size = {}", color={}, shape={}]\n'.format(
                    number, node.score, node.number_of_samples, color, shape)
            for index in node.child_indices:
                child = self.nodes[index]
                if child.conditions:
                    rule = _render(child.conditions[-1])
                else:
                    rule = child.segment_name.split(" and ")[-1].strip()
                body += '{} -> {} [label = "{}"]\n'.format(number, index, _dot_escaped(rule))
                work.append((index, child))
        return "digraph {\n " + body + "\n}"

    @lru_cache(maxsize=32)
    def get_x_masked_feature(self, anode: TreeNode, afeature: str = None) -> np.ndarray:
        position = 0 if afeature is None else self.x_columns.index(afeature)
        return _read_only(self.x[anode.x_int_mask, position])

    @lru_cache(maxsize=32)
    def get_x_masked(self, anode: TreeNode) -> np.ndarray:
        return _read_only(self.x[anode.x_int_mask])

    @lru_cache(maxsize=32)
    def get_y_masked_feature(self, anode: TreeNode, afeature: str = None) -> np.ndarray:
        position = 0 if afeature is None else self.y_columns.index(afeature)
        return _read_only(self.y[anode.y_int_mask, position])

    @lru_cache(maxsize=32)
    def get_y_masked(self, anode: TreeNode) -> np.ndarray:
        return _read_only(self.y[anode.y_int_mask])

    @abstractmethod
    def exceeds_threshold(self, anode: TreeNode) -> bool:
        """Whether anode is drawn as exceeding the tree's threshold."""
        return True


def _dot_escaped(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def _split_value(value):
    # The engine hands back floats; the Python search finds numpy floats.
    return np.float64(value) if isinstance(value, float) else value


def _category_codes(x_column, y_column, feature):
    """Categories ascending (missing values left out) and the codes of x and y (-1 missing)."""
    columns = [x_column] if y_column is None else [x_column, y_column]
    pooled = np.concatenate(columns)
    texts = encode_texts([pooled])[0] if pooled.dtype == object else None
    if pooled.dtype.kind in "biuf":
        # Hashing numbers beats sorting them; factorize numbers missing values -1 itself.
        codes, categories = pd.factorize(pooled, sort=True)
        codes = codes.astype(np.int64, copy=False)
    elif texts is not None and all(isinstance(category, str) for category in texts.categories):
        # text numbered by the engine in the order np.unique sorts it
        codes, categories = texts
    else:
        present = ~pd.isna(pooled)
        categories, inverse = _ascending_categories(pooled[present], feature, return_inverse=True)
        codes = np.full(len(pooled), -1, dtype=np.int64)
        codes[present] = inverse
    categories = _zero_normalised(np.asarray(categories))
    x_codes = np.ascontiguousarray(codes[:len(x_column)])
    y_codes = None if y_column is None else np.ascontiguousarray(codes[len(x_column):])
    return 1, x_codes, y_codes, categories


def _supplied(names):
    return names is not None and any(bool(name) for name in names)


def _number_text(text):
    return repr(float(text))


def _interval_part(token, lower, upper) -> str:
    """The rule part of a continuous feature between the texts of its bounds, either of them empty for none."""
    if lower and upper:
        return "{} < {} <= {}".format(lower, token, upper)
    if upper:
        return "{} <= {}".format(token, upper)
    if lower:
        return "{} > {}".format(token, lower)
    return ""


def _list_display(items, quoted):
    return "[" + ", ".join(category_text(item, quoted) for item in items) + "]"


def categories_quoted(numbers: bool, config: dict) -> bool:
    """Whether a rule writes the categories of a column in quotes: those of a column holding no numbers, and
    every encoded one's (its labels)."""
    return not numbers or "encoders" in config


def category_text(text: str, quoted: bool) -> str:
    """A category's text as a rule writes it: in quotes (``categories_quoted``), else bare where it is plain."""
    return _quoted(text) if quoted else _shown(text)


class KavoBaseDecisionTree(BaseDecisionTree):
    _SEARCH_HOOKS = BaseDecisionTree._SEARCH_HOOKS + ("score_split",)
    _GROWTH_HOOKS = BaseDecisionTree._GROWTH_HOOKS + ("_passes",)

    def __init__(self, x: pd.DataFrame, y: pd.DataFrame, continuous: list = None, categorical: list = None,
                 threshold: float = 0.5, min_samples: int = 2, max_depth: int = -1, maximize: bool = True,
                 find_most_granular: bool = False, as_matrix=False, date_zones: dict = None, **kwargs):
        """``as_matrix``: x's columns (True) or those it lists stand for the cells of one feature matrix (a
        mixed table's object matrix), with its dates as their times: they are read in the dtype of that
        matrix, and rules show their values as its columns would.

        ``date_zones``: {label: time zone} of the date columns where x and y hold them as their times
        already (converted once for many trees); default None: x's dates, converted here."""
        self.config = kwargs
        # dates are split, masked and measured as their times, and shown as dates
        if date_zones is None:
            self.date_zones = dates_of(x)
            x, y = frame_with_times(x, self.date_zones), frame_with_times(y, dates_of(y))
        else:
            self.date_zones = dict(date_zones)
        self.continuous = continuous if continuous is not None else []
        self.categorical = categorical if categorical is not None else []
        self.maximize = maximize
        self.find_most_granular = find_most_granular
        cells = set(x.columns if as_matrix is True else as_matrix or ())
        x, numbers = as_cells(x, cells)
        y, _ = as_cells(y, cells)
        # a column of numbers beside text keeps its numbers: its categories are numbers, as they are beside numbers
        self.num_dtypes = [label for label, dtype in zip(x.columns, x.dtypes)
                           if (numbers and label in cells) or is_number_dtype(dtype)]
        labels = list(x.columns)
        unknown = [name for name in list(self.categorical) + list(self.continuous) if name and name not in labels]
        if unknown:
            raise ValueError("feature lists name columns x does not hold: {}".format(unknown))
        if _supplied(self.categorical) and _supplied(self.continuous):
            pass
        elif _supplied(self.continuous):
            self.categorical = [label for label in labels if label not in self.continuous]
        elif _supplied(self.categorical):
            self.continuous = [label for label in labels if label not in self.categorical]
        else:
            guessed_categorical, _ = type(self).guess_categorical_continuous(x, labels)
            # The guess answers text forms; keep the columns' own labels, in column order.
            as_text = set(guessed_categorical.tolist())
            self.categorical = [label for label in labels if str(label) in as_text]
            self.continuous = [label for label in labels if str(label) not in as_text]
        self.threshold = threshold
        self.cat_sets = {}
        # None or an empty mapping means no encoders, here as in get_real_name.
        encoders = self.config.get("encoders") or {}
        for name in self.categorical:
            if name not in labels:
                continue
            column = x[name]
            if isinstance(column, pd.DataFrame):
                column = column.iloc[:, 0]
            if name in encoders:
                self.cat_sets[name] = set(encoders[name].inverse_transform(column.to_numpy().astype(int)))
            elif name in self.date_zones:
                self.cat_sets[name] = {self.get_real_name(name, time) for time in pd.unique(column.dropna().to_numpy())}
            else:
                self.cat_sets[name] = set(_zero_normalised(pd.unique(column.to_numpy())).tolist())
        super().__init__(x=x, y=y, min_samples=min_samples, max_depth=max_depth, **self.config)

    def is_categorical(self, acolumn: str) -> bool:
        """True when acolumn is one of the categorical features."""
        return acolumn in self.categorical

    def is_continuous(self, acolumn: str) -> bool:
        """True when acolumn is one of the continuous features."""
        return acolumn in self.continuous

    def better_split_score(self, ascore1: Any, ascore2: Any) -> bool:
        """Strictly better in the tree's direction; a missing score is never better."""
        if ascore1 is None:
            return False
        if ascore2 is None:
            return True
        if self.maximize:
            return ascore1 > ascore2
        return ascore1 < ascore2

    def get_real_name(self, afeature: str, avalue: int) -> str:
        """The encoder's category for an encoded feature, two decimals for a continuous one,
        else the value's text."""
        name = str(avalue)
        encoders = self.config.get("encoders")
        if "encoders" in self.config and encoders and afeature in encoders:
            name = encoders[afeature].inverse_transform([int(avalue)])[0]
        if afeature in self.date_zones:
            name = time_text(avalue, self.date_zones[afeature])
        elif self.is_continuous(afeature):
            name = "{:.2f}".format(avalue)
        return name

    def simplify_segment_name(self, asegment_name: str, quote_cat=False) -> str:
        """The business rule of a rule this tree wrote: one part per feature, bounds merged
        into one interval, chains of "!=" folded into the categories left."""
        for node in self.nodes:
            if node.segment_name == asegment_name and node.conditions:
                return self.simplify_conditions(node.conditions)
        raise ValueError("not a rule of this tree: {!r}".format(asegment_name))

    def simplify_conditions(self, conditions) -> str:
        """The business rule of a list of conditions."""
        parts = []
        features = {}
        for condition in conditions:
            features.setdefault(condition.feature, []).append(condition)
        for feature in sorted(features, key=_token):
            own = features[feature]
            if self.is_categorical(feature):
                parts.append(self._categorical_part(feature, own))
            if self.is_continuous(feature):
                part = self._continuous_part(feature, own)
                if part:
                    parts.append(part)
        return " and ".join(parts)

    def _categorical_part(self, feature, conditions):
        token = _token(feature)
        quoted = categories_quoted(feature in self.num_dtypes, self.config)
        equal = [str(c.text) for c in conditions if c.operator == "=="]
        if equal:
            return "{} == {}".format(token, category_text(equal[0], quoted))
        neq_cat = list(dict.fromkeys(str(c.text) for c in conditions if c.operator == "!="))
        if not neq_cat:
            raise ValueError("no == or != condition on {}".format(token))
        if len(neq_cat) == 1:
            part = "{} != {}".format(token, category_text(neq_cat[0], quoted))
        else:
            part = "not {} in {}".format(token, _list_display(neq_cat, quoted))
        if feature in self.cat_sets:
            simp_set = sorted({str(category) for category in self.cat_sets[feature]} - set(neq_cat))
            if len(simp_set) == 1:
                part = "{} == {}".format(token, category_text(simp_set[0], quoted))
            elif len(simp_set) < len(neq_cat):
                part = "{} in {}".format(token, _list_display(simp_set, quoted))
        return part

    def _continuous_part(self, feature, conditions):
        token = _token(feature)
        if feature in self.date_zones:
            zone = self.date_zones[feature]
            bound, shown = (lambda c: float(c.value)), (lambda time: time_text(time, zone))
        else:
            bound, shown = (lambda c: float(c.text)), _number_text
        leq_cat = [bound(c) for c in conditions if c.operator == "<="]
        gr_cat = [bound(c) for c in conditions if c.operator == ">"]
        return _interval_part(token, shown(max(gr_cat)) if gr_cat else "", shown(min(leq_cat)) if leq_cat else "")

    def stop_split(self, anode: TreeNode) -> bool:
        """Leaves a node unsplit: no score, too few rows, too deep, an infinite or NaN score,
        or a passing score unless the most granular segments are wanted."""
        score = anode.score
        if score is None:
            return True
        if self.min_samples > 0 and anode.number_of_samples < self.min_samples:
            return True
        if self.max_depth > 0 and anode.depth >= self.max_depth:
            return True
        if score == np.inf or np.isnan(score):
            return True
        return self._passes(score) and not self.find_most_granular

    @abstractmethod
    def score_split(self, anode: TreeNode, split_feature: str, split_function: callable, split_value: Any,
                    split_symbol: str) -> Any:
        """The score of the split of anode into the rows for which split_function holds and the rest."""

    def score_split_categorical(self, anode: TreeNode, split_value: Any, split_feature: str) -> Any:
        """score_split with the equality test."""
        return self.score_split(anode, split_feature=split_feature, split_function=_equal, split_value=split_value,
                                split_symbol="==")

    def score_split_continuous(self, anode: TreeNode, split_value: float, split_feature: str) -> Any:
        """score_split with the at-most test."""
        return self.score_split(anode, split_feature=split_feature, split_function=_at_most,
                                split_value=split_value, split_symbol="<=")

    def _passes(self, score):
        return score > self.threshold if self.maximize else score < self.threshold

    def exceeds_threshold(self, anode: TreeNode) -> bool:
        """Whether the node's score passes the threshold and it has at least min_samples rows."""
        if anode.score is None:
            return False
        return self._passes(anode.score) and anode.number_of_samples >= self.min_samples

    def is_node_segment_valid(self, anode: TreeNode) -> bool:
        """A segment is a node exceeding the threshold."""
        return self.exceeds_threshold(anode)

    def has_valid_children(self, anode: TreeNode) -> bool:
        """Whether some descendant of anode exceeds the threshold."""
        if anode.isleaf():
            return False
        work = [self.nodes[index] for index in anode.child_indices]
        while work:
            node = work.pop()
            if self.exceeds_threshold(node):
                return True
            work.extend(self.nodes[index] for index in node.child_indices)
        return False

    @staticmethod
    def guess_categorical_continuous(data, acolumns):
        """The columns guessed categorical and continuous, as text."""
        return guess_cont_cat_col(data=data, names_col=acolumns)

    def _growth_policy(self):
        return (float(self.threshold), bool(self.maximize), float(self.min_samples), int(self.max_depth),
                bool(self.find_most_granular))
