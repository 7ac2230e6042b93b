"""Correlation and association measures between two columns, and their registry."""
from collections import Counter, namedtuple
from functools import wraps
from numbers import Number
from typing import Any, Callable, List

import numpy as np
import pandas as pd

from kavo import _engine
from kavo._lazy import DeferredNames
from kavo.calculation_handlers import category_values

# SciPy's statistics, offered here as before, are imported on first use
deferred = DeferredNames(globals(), {
    "stats": "scipy.stats",
})
__getattr__ = deferred.module_attribute

CORRELATION_MEASURES: List[Callable] = []

Measure = namedtuple("Measure", ["name", "value"])

MeasureCallback = Callable[[List[Any], List[Any]], Measure]

_INTEGER_KINDS = "biu"


def _countable_by_value(values: np.ndarray) -> bool:
    # Integers are never missing: the engine codes small non-negative ones by value, without hashing.
    return values.dtype.kind in _INTEGER_KINDS and values.ndim == 1


def _codes(values, missing_is_category: bool) -> tuple:
    """Codes in order of first occurrence and the number of categories.

    Missing values are either one category of their own or code -1 (left out).
    """
    values = category_values(values)
    coded = _engine.small_integer_codes(values) if _countable_by_value(values) else None
    if coded is not None:
        return coded
    codes, categories = pd.factorize(values, use_na_sentinel=not missing_is_category)
    return np.ascontiguousarray(codes, dtype=np.int64), len(categories)


def _floats(values) -> np.ndarray:
    return np.ascontiguousarray(np.asarray(values, dtype=np.float64))


def association(contingency_table: pd.DataFrame):
    return _engine.cramers_v_table(np.asarray(contingency_table.to_numpy(), dtype=np.float64))


def correlation_measure(custom_measure_callable: Callable[[List[Any], List[Any]], Number]) -> MeasureCallback:
    """A decorator used to create and register a custom correlation measure

    Args:
        custom_measure_callable: The function to be wrapped

    Returns:
        A function which returns a Measure.
    """

    def register_measure(f: Callable) -> Callable:
        """A decorator used to register a measure as a correlation measure.

        Returns:
            The unchanged function after it has been added to the list of measures.
        """
        if f not in CORRELATION_MEASURES:
            CORRELATION_MEASURES.append(f)
        return f

    @wraps(custom_measure_callable)
    def wrapped_metric(*args, **kwargs):
        name = custom_measure_callable.__name__
        return Measure(name=name, value=custom_measure_callable(*args, **kwargs))

    return register_measure(wrapped_metric)


def _pearson(x, y) -> float:
    if len(x) < 2 or len(y) < 2:
        return np.nan
    return _engine.pearson(_floats(x), _floats(y))


@correlation_measure
def pearsons(x: List[float], y: List[float]) -> float:
    """Calculates Pearson's product-moment correlation coefficient between two variables

    Args:
        x: list-like values of the first variable
        y: list-like values of the second variable

    Returns:
        float: the coefficient of the two variables
    """
    return _pearson(x, y)


@correlation_measure
def spearmans(x: List[float], y: List[float]) -> float:
    """Calculates Spearman's rank order correlation coefficient between two variables

    Args:
        x: list-like values of the first variable
        y: list-like values of the second variable

    Returns:
        float: the coefficient of the two variables (NaN for fewer than two values)
    """
    return _engine.spearman(_floats(x), _floats(y))


@correlation_measure
def cramersv(x: List[Any], y: List[Any]) -> float:
    """Calculates Cramer's V between two (categorical) variables.

    Args:
        x: list-like values of the first variable
        y: list-like values of the second variable

    Returns:
        float: the coefficient of the two variables
    """
    if len(x) < 2:
        return np.nan
    if len(x) != len(y):
        raise ValueError("x and y must have the same length")
    x, y = category_values(x), category_values(y)
    if _countable_by_value(x) and _countable_by_value(y):
        value = _engine.cramers_v_small_integers(x, y)
        if value is not None:
            return value
    # Like a cross table, pairs with a missing value are not counted.
    x_codes, x_count = _codes(x, missing_is_category=False)
    y_codes, y_count = _codes(y, missing_is_category=False)
    return _engine.cramers_v_codes(x_codes, x_count, y_codes, y_count)


@correlation_measure
def pointbiserial(x: List[float], y: List[float]) -> float:
    """Calculates point biserial coefficient between two variables.
    correlation between a binary variable and a continuous one.

    Args:
        x: list-like values of the first (binary) variable; two values that are not numbers, such as
            the groups of a protected attribute, count as 0 and 1 in their sorted order
        y: list-like values of the second variable

    Returns:
        float: the coefficient of the two variables
    """
    return _pearson(binary_numbers(x), y)


def binary_numbers(values):
    """Values as numbers where they are; other values, at most two of them, as 0 and 1 in sorted order."""
    try:
        return _floats(values)
    except (TypeError, ValueError):
        pass
    codes, categories = pd.factorize(category_values(values), sort=True)
    if len(categories) > 2:
        raise ValueError("pointbiserial needs numbers or a variable of two values, not {}".format(len(categories)))
    return np.where(codes < 0, np.nan, codes.astype(np.float64))


@correlation_measure
def rankbiserial(x: List[Any], y: List[float]) -> float:
    """Rank-biserial correlation of a continuous variable between categories.

    With more than two categories every pair is compared and the value of
    largest magnitude is returned with its sign.

    Args:
        x: list-like values of the categorical variable
        y: list-like values of the continuous variable

    Returns:
        float: the coefficient, NaN for fewer than two values or one category
    """
    if len(x) < 2:
        return np.nan
    codes, count = _codes(x, missing_is_category=True)
    if count == 1:
        return np.nan
    return _engine.rank_biserial(codes, count, _floats(y))


@correlation_measure
def epsilonSquare(x: List[Any], y: List[float]) -> float:
    """Epsilon-squared effect size of the Kruskal-Wallis test of y across the categories of x.

    Args:
        x: list-like values of the categorical variable
        y: list-like values of the continuous variable

    Returns:
        float: the effect size, NaN for fewer than two values or one category
    """
    if len(x) < 2:
        return np.nan
    codes, count = _codes(x, missing_is_category=True)
    if count == 1:
        return np.nan
    return _engine.epsilon_square(codes, count, _floats(y))


# Measures the engine computes natively, by identity (a user's function of the same name is the
# user's): 0 Pearson, 1 Cramer's V, 2 rank-biserial, 3 epsilon squared.
_ENGINE_MEASURES = {pearsons: 0, pointbiserial: 0, cramersv: 1, rankbiserial: 2, epsilonSquare: 3}


def engine_measure_kind(measure) -> int:
    """The engine's kind of a built-in measure, or -1 for any other callable."""
    return next((kind for known, kind in _ENGINE_MEASURES.items() if known is measure), -1)
