"""What the scored trees share: combining side scores, and the Python scorer
through which the engine grows a tree whose measure or metric has no native
scorer."""
from typing import Any, Callable


def is_nan(value: Any) -> bool:
    return value is not None and value != value


def combine_side_scores(num_lhs, num_rhs, left_score, right_score, min_samples, maximize):
    """The score of a split from its two side scores.

    Both count when both sides hold at least min_samples base rows, or both
    fewer: the better one in the tree's direction, the left one on ties and
    whenever a NaN makes the comparison false, the scored one where only one
    has a score. Otherwise only the large side's score counts, None included.
    """
    left_large, right_large = num_lhs >= min_samples, num_rhs >= min_samples
    if left_large != right_large:
        return left_score if left_large else right_score
    if left_score is None:
        return right_score
    if right_score is None:
        return left_score
    if maximize:
        return max(left_score, right_score)
    return min(left_score, right_score)


def log_split_scores(logger, prefix, split_feature, split_symbol, split_value, sides):
    """The debug lines of one scored split: the side sizes, then each side's score.
    sides: (num_lhs, num_rhs, left_score, right_score)."""
    num_lhs, num_rhs, left_score, right_score = sides
    condition = "{} {} {}".format(split_feature, split_symbol, split_value)
    logger.debug("{} = {} members ,{}not {} = {} members".format(condition, num_lhs, " " * 26, condition, num_rhs))
    logger.debug("{}where {} is {}".format(prefix, condition, left_score))
    logger.debug("{}where not ({} is {}".format(prefix, condition, right_score))


class RowScorer:
    """Scores the engine's row positions through side_score(x_rows, y_rows).

    With two_rows_per_side, a split leaving fewer than two base rows on a side
    has no score.
    """

    def __init__(self, side_score: Callable, min_samples, maximize, two_rows_per_side: bool, stop: Callable = None):
        self._side_score = side_score
        self._min_samples = min_samples
        self._maximize = maximize
        self._two_rows_per_side = two_rows_per_side
        if stop is not None:
            self.stop = stop

    def node_score(self, x_rows, y_rows):
        return self._side_score(x_rows, y_rows)

    def split_score(self, left_x, left_y, right_x, right_y, feature, value):
        if self._two_rows_per_side and (len(left_x) < 2 or len(right_x) < 2):
            return None
        left = self._side_score(left_x, left_y)
        right = self._side_score(right_x, right_y)
        return combine_side_scores(len(left_x), len(right_x), left, right, self._min_samples, self._maximize)
