"""
Native kernels of kavo

One stub per binding of the compiled module; tests/test_engine_stub.py checks both ways.
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
class EdaSplitSearch:
    """
    The split search of one exploratory tree
    """
    def best_split(self, rows: numpy.ndarray) -> typing.Any:
        """
        None, or (score, column, threshold, category code) of the node holding rows (ascending int64)
        """
class TreeScorer:
    """
    A native scorer of root-cause trees
    """
def assign_group_folds(group_class_counts: numpy.ndarray, order: numpy.ndarray, class_counts: numpy.ndarray, folds: int) -> numpy.typing.NDArray[numpy.int64]:
    """
    The fold of each group (row of float64 class counts), the groups taken in order, as scikit-learn's StratifiedGroupKFold assigns them
    """
def best_split(features: list, x_rows: numpy.ndarray, y_rows: numpy.ndarray, x_count: int, y_count: int, separate_y: bool, policy: tuple, scorer: typing.Any) -> typing.Any:
    """
    The best split (feature position, value, score) of one node, or None
    """
def bin_shares(expected: numpy.ndarray, actual: numpy.ndarray, edges: numpy.ndarray) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
    """
    Per-bin shares of both samples
    """
def box_columns(out: numpy.ndarray, targets: collections.abc.Sequence[typing.SupportsInt], columns: collections.abc.Sequence[numpy.ndarray], index: object, shared: collections.abc.Sequence[object]) -> None:
    """
    Fills row targets[j] of out, a new C-contiguous 2-D object array of a row per column, with 1-D number column j read through index (an integer array, below 0 from the end, or None), boxed as numpy boxes numbers; shared[j], None or (low, cells), gives a signed integer column the int objects low, low + 1, ... to reference
    """
def category_shares(codes: numpy.ndarray, split: int, category_count: int) -> tuple[list[float], list[float]]:
    """
    Per-category shares of codes[:split] and codes[split:], as lists
    """
def classify_objects(values: numpy.ndarray) -> tuple:
    """
    Kind of a 1-D object column (float, bool, int, text or other) with its typed values or text codes
    """
def concept_drift_scorer(x_feature: numpy.ndarray, y_feature: numpy.ndarray, feature_classes: int, x_target: numpy.ndarray, y_target: numpy.ndarray, target_classes: int, distance: int, min_samples: float, maximize: bool) -> TreeScorer:
    """
    Largest distance of the target's class shares per feature class (int64 class codes)
    """
def confusion_counts(pred: numpy.ndarray, label: numpy.ndarray, positive: float, negative: float) -> tuple:
    """
    (rows, correct, actual positive, true positive, actual negative, true negative, predicted positive) of float64 or int64 labels
    """
def containing_pairs(words: numpy.ndarray, order: numpy.ndarray) -> numpy.typing.NDArray[numpy.int64]:
    """
    (outer, inner) rows of every pair of distinct segments, visited in order, whose inner mask lies in the outer one
    """
def cramers_v_codes(x: numpy.ndarray, x_count: int, y: numpy.ndarray, y_count: int) -> float:
    """
    Cramer's V of two coded columns
    """
def cramers_v_small_integers(x: numpy.ndarray, y: numpy.ndarray) -> typing.Any:
    """
    Cramer's V of two 1-D integer or bool columns of small non-negative values, the table in order of first occurrence; None where a value is negative, the table too large or a column holds floats
    """
def cramers_v_table(table: numpy.ndarray) -> float:
    """
    Cramer's V of a table of counts
    """
def dense_classes(values: numpy.ndarray) -> tuple:
    """
    Ascending class numbers of float64 values or int64 codes, missing values last; returns (classes, k)
    """
def derive_edges(expected: numpy.ndarray, actual: numpy.ndarray, bin_count: int, kind: str) -> numpy.typing.NDArray[numpy.float64]:
    """
    Bin edges over the finite values of both samples; empty when none is finite
    """
def digitize(values: numpy.ndarray, cut_points: numpy.ndarray) -> numpy.typing.NDArray[numpy.int64]:
    """
    numpy.digitize against ascending cut points; NaN gets -1
    """
def drift_code_scorer(x_codes: numpy.ndarray, y_codes: numpy.ndarray, codes: int, distance: int, min_samples: float, maximize: bool, min_comparison: float = 0.0) -> TreeScorer:
    """
    Drift of coded values (-1: in no bin) by psi (0) or Jensen-Shannon (1) over the codes' shares; no score for a side with fewer than min_comparison comparison rows
    """
def drift_edges(first: numpy.ndarray, second: numpy.ndarray, max_bins: int) -> numpy.typing.NDArray[numpy.float64]:
    """
    Shared equal-width bin edges of two float64 columns by Scott's rule; empty when not measurable
    """
def drift_sample_scorer(x_values: numpy.ndarray, y_values: numpy.ndarray, measure: int, bin_count: int, bucket_type: str, min_samples: float, maximize: bool, min_comparison: float = 0.0) -> TreeScorer:
    """
    Drift of float64 values by the KS p-value (0), or psi (1) / Jensen-Shannon (2) over per-side bins (bin_count 0: the default histogram's count); no score for a side with fewer than min_comparison comparison rows
    """
def duplicated_rows(values: collections.abc.Sequence[numpy.ndarray], codes: collections.abc.Sequence[numpy.ndarray], rows: int, order: numpy.ndarray | None = None) -> numpy.typing.NDArray[numpy.uint8]:
    """
    Mask of the rows whose key columns, all present, repeat in another row (numbers of any dtype read in place, NaN missing; integer codes of any width, negative missing). The codes and the mask are in the rows' order; with order (int64), row i of the rows is row order[i] of the numbers
    """
def eda_split_search(columns: list, target_levels: numpy.ndarray, level_count: int, distance: int, min_samples: float) -> EdaSplitSearch:
    """
    The split search over columns [(kind, codes or float64 values, categories)] of a target given as int64 class codes (Hellinger, 0) or ranks of its distinct values (Kolmogorov-Smirnov, 1)
    """
def epsilon_square(x: numpy.ndarray, x_count: int, y: numpy.ndarray) -> float:
    """
    Epsilon-squared of the Kruskal-Wallis test
    """
def feature_drift(expected: collections.abc.Sequence[numpy.ndarray], actual: collections.abc.Sequence[numpy.ndarray], categorical: numpy.ndarray, max_bins: int, with_ks: bool) -> list:
    """
    Per feature (edges or None, expected shares, actual shares, KS p-value or None), or None when no edges can be formed; in parallel over features
    """
def gather_matrix(out: numpy.ndarray, targets: collections.abc.Sequence[typing.SupportsInt], columns: collections.abc.Sequence[numpy.ndarray], indices: collections.abc.Sequence[object]) -> None:
    """
    Fills row targets[j] of out, a new C-contiguous 2-D array of a row per column, with 1-D column j read through indices[j] (an integer array, below 0 from the end, or None): numbers take out's dtype, objects are referenced in an object array
    """
def greater_positions(lesser: numpy.ndarray, greater: numpy.ndarray) -> numpy.typing.NDArray[numpy.int64]:
    """
    Positions where lesser > greater (float64 columns; NaN never qualifies)
    """
def grow_issue_tree(kind: int, positions: collections.abc.Sequence[int], columns: collections.abc.Sequence[tuple], measure_kind: int, first: tuple, second: tuple, privileged: numpy.ndarray, unprivileged: numpy.ndarray, positive: numpy.ndarray, root: numpy.ndarray, min_samples: float, max_depth: float, threshold: float, root_depth: int) -> dict:
    """
    Grows an issue tree (0 proxy, 1 correlation, 2 skew); nodes in creation order
    """
def grow_tree(features: list, x_rows: int, y_rows: int, separate_y: bool, policy: tuple, scorer: typing.Any) -> dict:
    """
    Grows a root-cause tree; nodes numbered in growth order
    """
def hellinger_permutation_test(codes: numpy.ndarray, split: int, classes: int, permutations: int, key: numpy.ndarray, position: int) -> tuple:
    """
    (distance, p-value, key, position): Hellinger distance of the class shares of codes[:split] and codes[split:] with its permutation p-value, drawn from the MT19937 state (key, position) as numpy.random.shuffle draws; the state after the draws comes back
    """
def histogram_shares(expected: numpy.ndarray, actual: numpy.ndarray, bin_count: int, kind: str) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
    """
    Per-bin shares of both samples over bins derived from both
    """
def individual_fairness(features: numpy.ndarray, outcomes: numpy.ndarray) -> float:
    """1 - mean |outcome - mean outcome of the 5 nearest rows| in standardised space, rounded as numpy rounds to 2 decimals; NaN below 10 rows"""

def individual_fairness_scorer(features: numpy.ndarray, outcomes: numpy.ndarray, groups: numpy.ndarray, min_samples: float, maximize: bool) -> TreeScorer:
    """Individual fairness of a side's rows (float64 features, 0/1 float64 outcomes); with uint8 groups (bit 1 privileged, bit 2 unprivileged; empty: none), the privileged rows' value minus the unprivileged rows'"""

def interval_counts(values: numpy.ndarray, edges: numpy.ndarray) -> numpy.typing.NDArray[numpy.int64]:
    """
    Counts per right-closed interval between ascending edges, the first one closed on both sides
    """
def jensen_shannon(a: numpy.ndarray, b: numpy.ndarray) -> float:
    """
    Jensen-Shannon distance, natural log
    """
def joint_counts(row_classes: numpy.ndarray, column_classes: numpy.ndarray, rows: int, columns: int) -> numpy.typing.NDArray[numpy.int64]:
    """
    Counts of each (row class, column class) pair
    """
def json_text(array: numpy.ndarray, start: int, stop: int) -> bytes:
    """
    JSON text of rows [start, stop) of a numeric array, joined by ', ', as json.dumps writes tolist()
    """
def kl_divergence(a: numpy.ndarray, b: numpy.ndarray) -> float:
    """
    Kullback-Leibler divergence of b from a
    """
def kolmogorov_sf(n: int, x: float) -> float:
    """
    Survival function of the two-sided one-sample Kolmogorov-Smirnov statistic
    """
def ks_2samp(a: numpy.ndarray, b: numpy.ndarray) -> tuple[float, float]:
    """
    (statistic, p-value) of the two-sided two-sample Kolmogorov-Smirnov test, missing values left out; NaN for a sample without values
    """
def measure_batch(columns: collections.abc.Sequence[tuple], measures: numpy.ndarray, row_sets: collections.abc.Sequence[numpy.ndarray], task_measures: numpy.ndarray, task_rows: numpy.ndarray) -> numpy.typing.NDArray[numpy.float64]:
    """
    Measure kind (0 Pearson, 1 Cramer's V, 2 rank-biserial, 3 epsilon squared) of column pairs over row sets: columns as (codes, count) or (values,), measures as an n x 3 int64 table (kind, first column, second column), row sets as ascending int64 positions; one float64 value per task (measure, row set)
    """
def mean_scorer(values: numpy.ndarray, maximize: bool) -> TreeScorer:
    """
    Scores a side by the mean of its rows' values; a split by its better side
    """
def member_confusion_counts(pred: numpy.ndarray, label: numpy.ndarray, members: numpy.ndarray, positive: float, negative: float) -> tuple:
    """
    (first group's, second group's) confusion_counts in one pass: bit 0 of a row's uint8 member code puts it in the first group, bit 1 in the second
    """
def membership_codes(values: numpy.ndarray, first: numpy.ndarray, second: numpy.ndarray) -> numpy.typing.NDArray[numpy.uint8]:
    """
    uint8 code per value of int64 or float64 values: 1 where it is in first, 2 in second, 3 in both
    """
def metric_scorer(counts: numpy.ndarray, metric: int, difference: bool, min_samples: float, maximize: bool) -> TreeScorer:
    """
    A model metric from per-row (denominator, numerator) counts; 4 columns: privileged then unprivileged
    """
def missing_positions(values: numpy.ndarray) -> numpy.typing.NDArray[numpy.int64]:
    """
    Positions of NaN values
    """
def nearest_neighbours(points: numpy.ndarray, k: int) -> numpy.ndarray:
    """
    Positions of the k nearest rows (Euclidean) of every row of a float64 matrix, nearest first; equal distances in ascending position
    """
def pearson(a: numpy.ndarray, b: numpy.ndarray) -> float:
    """
    Pearson's correlation coefficient
    """
def plain_confusion_counts(pred: typing.Any, label: typing.Any, positive: typing.Any, negative: typing.Any) -> typing.Any:
    """
    confusion_counts of 1-D contiguous int64 or float64 arrays (label may be None) and outcome labels that are None, int or float; None for anything else
    """
def plain_member_confusion_counts(pred: typing.Any, label: typing.Any, values: typing.Any, first: typing.Any, second: typing.Any, positive: typing.Any, negative: typing.Any) -> typing.Any:
    """
    (counts of the rows whose value equals first, counts of those equal to second) as confusion_counts tuples, for 1-D contiguous int64 or float64 pred and label, int64 values with int candidates or float64 values with int or float candidates, and outcome labels that are None, int or float; None for anything else
    """
def pooled_std(first: numpy.ndarray, second: numpy.ndarray) -> float:
    """
    Population standard deviation of two float64 columns taken together
    """
def present_spread(first: numpy.ndarray, second: numpy.ndarray) -> tuple:
    """
    (count, population std, min, max) of the non-NaN values of two float64 columns taken together
    """
def profile_columns(values: numpy.ndarray, columns: numpy.ndarray, count_distinct: numpy.ndarray) -> tuple:
    """
    Missing count, NaN-skipping min and max and (where flagged) distinct count of float64 columns
    """
def psi(a: numpy.ndarray, b: numpy.ndarray) -> float:
    """
    Population stability index of two share arrays
    """
def quantiles(values: numpy.ndarray, levels: numpy.ndarray) -> numpy.typing.NDArray[numpy.float64]:
    """
    numpy.quantile (linear) of the non-NaN values at each level; empty when none is present
    """
def rank_biserial(x: numpy.ndarray, x_count: int, y: numpy.ndarray) -> float:
    """
    Largest rank-biserial r over category pairs
    """
def small_integer_codes(values: numpy.ndarray) -> typing.Any:
    """
    (int64 codes in order of first occurrence, their count) of a 1-D integer or bool column of values in [0, 65536); None for any other column
    """
def segment_parents(words: numpy.ndarray, lengths: numpy.ndarray, tag_offsets: numpy.ndarray, tag_ids: numpy.ndarray, queries: numpy.ndarray) -> numpy.typing.NDArray[numpy.int64]:
    """
    Index of the smallest tag-sharing segment that strictly contains each queried segment, -1 for none
    """
def standardised(features: numpy.ndarray) -> numpy.typing.NDArray[numpy.float64]:
    """Every column to zero mean and unit variance (ddof 0; a constant column keeps scale 1), as the individual fairness metric scales its rows"""

def spearman(a: numpy.ndarray, b: numpy.ndarray) -> float:
    """
    Spearman's rank correlation coefficient
    """
def thread_count() -> int:
    """
    Threads the engine may use
    """
def wasserstein(a: numpy.ndarray, b: numpy.ndarray) -> float:
    """
    First Wasserstein distance of two samples
    """
def code_shares(columns: list) -> list:
    """
    Per column of paired codes, the category shares of both sides in order of first appearance
    """
def column_distances(a: numpy.ndarray, b: numpy.ndarray, measure: str) -> numpy.typing.NDArray[numpy.float64]:
    """
    Per column, the distance ("wasserstein", "jensen_shannon", "kl_divergence") of a[:, c] and b[:, c]
    """
def conditional_probs(base_target: numpy.ndarray, base_classes: int, comparison_target: numpy.ndarray, comparison_classes: int, features: list, levels: numpy.ndarray) -> list:
    """
    Per feature, P(target class | feature class) on both sides, in parallel over features
    """
def column_ranges(values: list[numpy.ndarray]) -> tuple:
    """
    NaN-skipping minimum and maximum of each float64 column (NaN where none is present); columns in parallel
    """
def number_texts(values: list[numpy.ndarray], ascending: bool = False, narrow: bool = False) -> list:
    """
    Per object column of text (and, in first-seen order, booleans): (codes in first-seen order, or ascending by value, -1 for None and NaN, int64 or with narrow in the smallest integer type their count needs; first row of each code), or None where a column holds other objects; columns in parallel
    """
def number_summaries(columns: list, most_distinct: int) -> tuple:
    """
    Per float64, int64 or bool column: (missing, -inf, +inf and finite counts, finite min and max, distinct finite values when all are whole and at most most_distinct, else -1), as seven arrays
    """
def text_counts(columns: list) -> list:
    """
    Per object column: (counts, first rows) of its distinct str values in first-seen order, None and NaN left out; None for a column holding other objects
    """
class JsonColumnsWriter:
    """
    json_text of the matrix whose columns are the given 1-D arrays, rows [start, stop)
    """
    def __init__(self, columns: collections.abc.Sequence[numpy.ndarray], start: int, stop: int, numbers_as_floats: bool, quote: collections.abc.Callable, dumps: collections.abc.Callable) -> None:
        ...
    def rows(self, first: int, last: int) -> bytes:
        """
        Text of rows [first, last) of the range, joined by ', '
        """
class JsonObjectsWriter:
    """
    json_text of an object array; quote(str) and dumps(value) give the text of strings and of other objects
    """
    def __init__(self, array: numpy.ndarray, quote: collections.abc.Callable, dumps: collections.abc.Callable) -> None:
        ...
    def rows(self, start: int, stop: int) -> bytes:
        """
        Text of rows [start, stop), joined by ', '
        """
def capped_distinct_counts(columns: collections.abc.Sequence[numpy.ndarray], cap: int) -> numpy.ndarray:
    """
    min(distinct values, cap) of each numeric 1-D column, NaN one value and -0.0 equal to 0.0
    """
def known_object_codes(column: numpy.ndarray, known: numpy.ndarray) -> numpy.ndarray:
    """
    For each cell of a 1-D object column, the position of its object's id() among the uint64 known ids, or -1
    """
def take_columns(columns: collections.abc.Sequence[numpy.ndarray], positions: numpy.ndarray) -> list[numpy.ndarray]:
    """
    The rows at int64 positions (below 0 from the end) of equal-length 1-D columns, as new arrays
    """
