"""Drift measures between a base and a comparison sample, concept-drift measures, and the
Hellinger distance of two samples' class shares with its permutation p-value."""
import functools
import inspect
from collections import Counter, namedtuple
from itertools import chain
from typing import Any, Callable, Collection, List, Tuple

import numpy as np
import pandas as pd

from kavo import _engine
from kavo.calculation_handlers import (
    default_histogram_handler,
    get_calculation_handler,
    get_histogram_calculator,
    scale_range,
)
from kavo.times import dates_as_times

DriftMeasure = namedtuple("DriftMeasure", ["name", "value"])

DRIFT_MEASURES: List[Callable] = []
CONCEPT_DRIFT_MEASURES: List[Callable] = []

_DEFAULT_SAMPLE_NAMES = ("expected_dist", "new_dist")


def _sample_names(measure: Callable):
    """The names of the measure's first two parameters, which receive the samples."""
    names = [
        p.name
        for p in inspect.signature(measure).parameters.values()
        if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)
    ]
    return tuple(names[:2]) if len(names) >= 2 else _DEFAULT_SAMPLE_NAMES


def _bind_samples(measure_name: str, sample_names, args, kwargs):
    """The two samples, by position or by name, and the keywords left over."""
    options = dict(kwargs)
    samples = list(args[:2])
    for name in sample_names[: len(samples)]:
        if name in options:
            raise TypeError(f"{measure_name}() got multiple values for argument '{name}'")
    for name in sample_names[len(samples):]:
        if name not in options:
            raise TypeError(f"{measure_name}() missing the sample '{name}'")
        samples.append(options.pop(name))
    return samples, options


def binarguments(custom_measure_callable: Callable[[List[float], List[float]], object]):
    """Bins the two samples of a measure call into shares over shared bins.

    The samples are bound by position or by the measure's parameter names; every
    other keyword is a binning option, and is also handed on to the measure.
    """
    first_name, second_name = _sample_names(custom_measure_callable)

    @functools.wraps(custom_measure_callable)
    def wrapped_metric(*args, **kwargs):
        if len(args) >= 2 and not kwargs:
            # Both samples by position and no options: nothing to bind by name.
            samples, options = args, kwargs
        else:
            samples, options = _bind_samples(wrapped_metric.__name__, (first_name, second_name), args, kwargs)
        calculator = get_histogram_calculator(type(samples[0]))
        first_shares, second_shares = calculator(samples[0], samples[1], **options)
        return custom_measure_callable(first_shares, second_shares, *args[2:], **options)

    return wrapped_metric


def _signature_matching(measure: Callable) -> Callable:
    """Wraps a measure so that it gets only the arguments it declares."""
    parameters = list(inspect.signature(measure).parameters.values())
    takes_everything = any(p.kind is p.VAR_POSITIONAL for p in parameters)
    names = [p.name for p in parameters]
    accepted = set(names)

    # Positional calls need no binding by name when every parameter takes a position.
    by_position = all(p.kind is p.POSITIONAL_OR_KEYWORD for p in parameters)

    @functools.wraps(measure)
    def wrapped_metric(*args, **kwargs):
        if takes_everything or (by_position and not kwargs and len(args) <= len(names)):
            return DriftMeasure(measure.__name__, measure(*args, **kwargs))
        bound = dict(zip(names, args))
        bound.update((key, value) for key, value in kwargs.items() if key in accepted)
        return DriftMeasure(measure.__name__, measure(**bound))

    return wrapped_metric


_DECORATOR_DOC = """A decorator that allows an arbritray function to be decorated to return a DriftMeasure named tuple

    Args:
        custom_measure_callable (Callable): The function to be wrapped

    Returns:
        Callable: A function which returns a DriftMeaure named tuple with name set to the function name and value set to the return value.
    """


def drift_measure(custom_measure_callable: Callable = None, *, autobin: bool = False) -> Callable:
    def register_measure(f: Callable) -> Callable:
        if f not in DRIFT_MEASURES:
            DRIFT_MEASURES.append(f)
        return f

    if custom_measure_callable is None:
        return functools.partial(drift_measure, autobin=autobin)
    wrapped = _signature_matching(custom_measure_callable)
    if autobin:
        wrapped = binarguments(wrapped)
    return register_measure(wrapped)


def concept_drift_measure(f: Callable) -> Callable:
    def register_measure(f: Callable) -> Callable:
        if f not in CONCEPT_DRIFT_MEASURES:
            CONCEPT_DRIFT_MEASURES.append(f)
        return f

    @functools.wraps(f)
    def wrapped_metric(*args, **kwargs):
        return DriftMeasure(f.__name__, f(*args, **kwargs))

    return register_measure(wrapped_metric)


drift_measure.__doc__ = _DECORATOR_DOC
concept_drift_measure.__doc__ = _DECORATOR_DOC


def created_expected_new_histogram(
    expected_dist: List[float],
    new_dist: List[float],
    number_of_bins: int = None,
    bucket_type="bins",
    is_categorical=False,
    breakpoints: List[float] = None,
):
    """Shares of both samples over the same bins or categories."""
    return default_histogram_handler(
        expected_dist,
        new_dist,
        number_of_bins=number_of_bins,
        bucket_type=bucket_type,
        is_categorical=is_categorical,
        breakpoints=breakpoints,
    )


def sub_psi(e_perc, a_perc):
    if a_perc == 0:
        a_perc = 0.0001
    if e_perc == 0:
        e_perc = 0.0001
    return (e_perc - a_perc) * np.log(e_perc / a_perc)


def _as_shares(dist) -> np.ndarray:
    return np.ascontiguousarray(dist, dtype=np.float64)


@drift_measure(autobin=True)
def psi(expected_dist: List[float], new_dist: List[float]) -> float:
    """Population stability index of two share sequences.

    Args:
        expected_dist (List[float]): shares of the base sample per bin
        new_dist (List[float]): shares of the comparison sample over the same bins

    Returns:
        float: the index, larger for more drift; None when a sequence is empty
    """
    if len(expected_dist) == 0 or len(new_dist) == 0:
        return None
    try:
        return _engine.psi(_as_shares(expected_dist), _as_shares(new_dist))
    except ValueError as error:
        raise IndexError(str(error)) from None


@drift_measure(autobin=True)
def jensen_shannon(expected_dist: List[float], new_dist: List[float]) -> float:
    """Jensen-Shannon distance (natural logarithm) of two share sequences.

    Args:
        expected_dist (List[float]): shares of the base sample per bin
        new_dist (List[float]): shares of the comparison sample over the same bins

    Returns:
        float: the distance, between 0 and sqrt(ln 2); None when a sequence is empty
    """
    if len(expected_dist) == 0 or len(new_dist) == 0:
        return None
    return _engine.jensen_shannon(_as_shares(expected_dist), _as_shares(new_dist))


@drift_measure
def kolmogorov_smirnov(expected_dist: List[float], new_dist: List[float]) -> float:
    """P-value of the two-sample Kolmogorov-Smirnov test.

    Args:
        expected_dist (List[float]): the base sample
        new_dist (List[float]): the comparison sample

    Returns:
        float: the p-value, smaller for more drift
    """
    handler = get_calculation_handler("ks_2samp", type(expected_dist))
    if handler is not None:
        return handler(expected_dist, new_dist)[1]
    # dates are compared by their times
    return _engine.ks_2samp(_as_shares(dates_as_times(expected_dist)), _as_shares(dates_as_times(new_dist)))[1]


@concept_drift_measure
def earth_mover_distance(expected_dist: List[float], new_dist: List[float]) -> float:
    """Earth mover's distance between two categorical distributions.

    Args:
        expected_dist (List[float]): the base categorical distribution
        new_dist (List[float]): the comparison categorical distribution

    Returns:
        float: the first Wasserstein distance of the two sets of values
    """
    return _engine.wasserstein(_as_shares(expected_dist), _as_shares(new_dist))


@concept_drift_measure
def jensen_shannon_distance(expected_dist: List[float], new_dist: List[float]) -> float:
    """Jensen-Shannon distance between two categorical distributions.

    Args:
        expected_dist (List[float]): the base categorical distribution
        new_dist (List[float]): the comparison categorical distribution

    Returns:
        float: the distance (natural logarithm), between 0 and sqrt(ln 2)
    """
    return _engine.jensen_shannon(_as_shares(expected_dist), _as_shares(new_dist))


@concept_drift_measure
def kl_divergence(expected_dist: List[float], new_dist: List[float]) -> float:
    """Kullback-Leibler divergence of the comparison from the base distribution.

    Args:
        expected_dist (List[float]): the base categorical distribution
        new_dist (List[float]): the comparison categorical distribution

    Returns:
        float: the divergence, infinite where the comparison lacks a base category
    """
    return _engine.kl_divergence(_as_shares(expected_dist), _as_shares(new_dist))


_SQRT2 = np.sqrt(2)
_MISSING = object()  # every missing class label counts as this one class
_PERMUTATIONS = 1000


def _class_key(value):
    return _MISSING if value is None or (isinstance(value, float) and np.isnan(value)) else value


def calculate_hellinger_distance(dist1: Collection[Any], dist2: Collection[Any], classes=None) -> float:
    """The Hellinger distance of the class shares of two samples, over classes (by default
    the classes of both, in order of first appearance)."""
    dist1_list = [_class_key(value) for value in dist1]
    dist2_list = [_class_key(value) for value in dist2]
    if classes is None:
        classes = list(dict.fromkeys(chain(dist1_list, dist2_list)))
    counts1, counts2 = Counter(dist1_list), Counter(dist2_list)
    p = np.array([counts1[member] / len(dist1_list) for member in classes], dtype=float)
    q = np.array([counts2[member] / len(dist2_list) for member in classes], dtype=float)
    return np.sqrt(np.sum((np.sqrt(p) - np.sqrt(q)) ** 2)) / _SQRT2


def calculate_subset_distance_dist(parent_dist: Collection[Any], dist2: Collection[Any],
                                   distance_statistic: Callable, num_samples: int = _PERMUTATIONS) -> np.ndarray:
    """The distances of the longer sample from num_samples random subsets of it of the shorter
    sample's size, drawn by shuffling one selection in place with numpy's global generator."""
    null_distance_samples = np.empty(num_samples, dtype=float)
    parent, other = (parent_dist, dist2) if len(parent_dist) > len(dist2) else (dist2, parent_dist)
    parent_list = list(parent)
    cond_index = [True] * len(other) + [False] * (len(parent_list) - len(other))
    for i in range(num_samples):
        np.random.shuffle(cond_index)
        subset = [value for value, keep in zip(parent_list, cond_index) if keep]
        null_distance_samples[i] = distance_statistic(parent, subset)
    return null_distance_samples


def _hellinger_test_in_python(dist1, dist2) -> Tuple[float, float]:
    classes = list(dict.fromkeys(_class_key(value) for value in chain(dist1, dist2)))
    statistic = functools.partial(calculate_hellinger_distance, classes=classes)
    distance = statistic(dist1, dist2)
    distance_null_dist = calculate_subset_distance_dist(dist1, dist2, statistic)
    return distance, np.sum(distance_null_dist >= distance) / len(distance_null_dist)


def _as_values(sample) -> np.ndarray:
    if isinstance(sample, (np.ndarray, pd.Series, pd.Index)):
        return np.asarray(sample).ravel()
    return np.array(list(sample), dtype=object)


def hellinger_distance(dist1: Collection[Any], dist2: Collection[Any]) -> Tuple[float, float]:
    """The Hellinger distance of the class shares of two samples and its permutation p-value:
    the share of 1000 random subsets of the longer sample, of the shorter one's size, at least
    as far from it. Draws from numpy's global generator, so a seed repeats the p-values."""
    state = np.random.get_state()
    if not (isinstance(state, tuple) and state[0] == "MT19937"):
        return _hellinger_test_in_python(dist1, dist2)
    first, second = _as_values(dist1), _as_values(dist2)
    if (len(first) == 0) != (len(second) == 0):
        raise ZeroDivisionError("the class shares of an empty sample are undefined")
    codes, classes = pd.factorize(np.concatenate([first.astype(object), second.astype(object)]),
                                  use_na_sentinel=False)
    distance, pvalue, key, position = _engine.hellinger_permutation_test(
        codes.astype(np.int64, copy=False), len(first), len(classes), _PERMUTATIONS, state[1], state[2])
    np.random.set_state((state[0], key, position, state[3], state[4]))
    return np.float64(distance), np.float64(pvalue)
