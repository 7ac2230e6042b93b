"""The exploratory pipeline: demographic segments whose target distribution differs from the
whole population's, and the Hellinger distance with its permutation p-value."""
import logging
from collections import Counter
from functools import partial
from itertools import chain
from typing import Any, Callable, Collection, List, Tuple

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp

from kavo import _engine
from kavo.datasets import SimpleDataset
from kavo.eda_decisiontree import KavoEDADecisionTree
from kavo.pipeline import Pipeline, Step
from kavo.scan_checks import check_eda_arguments
from kavo.store import Store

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
    statistic = partial(calculate_hellinger_distance, classes=classes)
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


class GetEDASegmentsStep(Step):
    """Step for finding EDA clusters"""

    def __init__(self, sensitive_features: List[str] = None,
                 distance_metric: Callable[[List[float], List[float]], Tuple[float, float]] = ks_2samp,
                 significance_threshold: float = 0.05, min_samples: int = 1, simplify_segments: bool = True):
        self.sensitive_features = sensitive_features
        self.distance_metric = distance_metric
        self.significance_threshold = significance_threshold
        self.min_samples = min_samples
        self.simplify_segments = simplify_segments

    def execute(self, log: logging.Logger, pipeline: Pipeline) -> None:
        dataset = pipeline.store.dataset
        if not self.sensitive_features:
            self.sensitive_features = list(dataset.feature_names)
        table = pd.DataFrame({name: dataset.feature(name) for name in self.sensitive_features})
        table = table.apply(_numeric_where_possible)
        target = dataset.target
        categorical, continuous = set(dataset.categorical_features), set(dataset.continuous_features)
        eda_config = {
            "categorical": [name for name in self.sensitive_features if name in categorical],
            "continuous": [name for name in self.sensitive_features if name in continuous],
            "threshold": self.significance_threshold,
            "distance_metric": self.distance_metric,
            "min_samples": self.min_samples,
        }
        log.info("Running target distribution segment analysis.")
        tree = KavoEDADecisionTree(x=table, y=target, **eda_config)
        log.info("Getting segments with differing target distributions.")
        pipeline.store.eda_summary = tree.get_demographic_summary(self.simplify_segments)


def _numeric_where_possible(column: pd.Series) -> pd.Series:
    try:
        return pd.to_numeric(column)
    except (TypeError, ValueError):
        return column


class BiasEDAPipeline(Pipeline):
    """The Bias Exploratory Data Analysis (EDA) Pipeline"""

    TYPE = "EDA"

    def __init__(self, dataset: SimpleDataset = None, store: Store = None, sensitive_features: List[str] = None,
                 distance_metric: Callable[[List[float], List[float]], Tuple[float, float]] = None,
                 significance_threshold: float = 0.05, min_samples: int = 1, simplify_segments: bool = True,
                 random_seed: int = 13, **kwargs):
        if dataset is None:
            raise ValueError("A BiasEDAPipeline object needs a Dataset.")
        check_eda_arguments(dataset, sensitive_features, distance_metric, significance_threshold, min_samples)
        store = store if store else Store()
        store.dataset = dataset
        np.random.seed(random_seed)
        self.sensitive_features = list(sensitive_features) if sensitive_features else list(dataset.feature_names)
        if distance_metric:
            self.distance_metric = distance_metric
        else:
            self.distance_metric = hellinger_distance if dataset.target_categorical else ks_2samp
        self.significance_threshold = significance_threshold
        self.min_samples = min_samples
        self.simplify_segments = simplify_segments
        super().__init__(store=store, **kwargs)
        self.add_tag("Bias EDA pipeline")

    def init_steps(self):
        self.steps = [GetEDASegmentsStep(sensitive_features=self.sensitive_features,
                                         distance_metric=self.distance_metric,
                                         significance_threshold=self.significance_threshold,
                                         min_samples=self.min_samples, simplify_segments=self.simplify_segments)]

    def get_EDA_summary(self) -> pd.DataFrame:
        """A copy of the demographic summary of the latest run."""
        return self.store.eda_summary.copy()
