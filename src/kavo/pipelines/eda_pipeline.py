"""The exploratory pipeline: demographic segments whose target distribution differs from the
whole population's."""
import logging
from typing import Callable, List, Tuple

import numpy as np
import pandas as pd

from kavo._lazy import DeferredNames, LibraryDefault
from kavo.algorithms.tree_tables import as_cells, feature_table
from kavo.argument_checks import names_read_once
from kavo.datasets import SimpleDataset
from kavo.drift_measures import (  # noqa: F401 - the Hellinger distance is offered here too
    calculate_hellinger_distance,
    calculate_subset_distance_dist,
    hellinger_distance,
)
from kavo.eda_decisiontree import KavoEDADecisionTree
from kavo.pipeline import Pipeline, Step
from kavo.scan_checks import check_eda_arguments
from kavo.store import Store
from kavo.times import date_zones

# SciPy's statistics are imported where first needed: the default distance, SciPy's ks_2samp, as a step is made
deferred = DeferredNames(globals(), {
    "ks_2samp": "scipy.stats.ks_2samp",
})
__getattr__ = deferred.module_attribute
_KS_2SAMP = LibraryDefault("scipy.stats.ks_2samp")


class GetEDASegmentsStep(Step):
    """Step for finding EDA clusters"""

    def __init__(self, sensitive_features: List[str] = None,
                 distance_metric: Callable[[List[float], List[float]], Tuple[float, float]] = _KS_2SAMP,
                 significance_threshold: float = 0.05, min_samples: int = 1, simplify_segments: bool = True):
        self.sensitive_features = sensitive_features
        self.distance_metric = _KS_2SAMP.value() if distance_metric is _KS_2SAMP else distance_metric
        self.significance_threshold = significance_threshold
        self.min_samples = min_samples
        self.simplify_segments = simplify_segments

    def execute(self, log: logging.Logger, pipeline: Pipeline) -> None:
        dataset = pipeline.store.dataset
        if not self.sensitive_features:
            self.sensitive_features = list(dataset.feature_names)
        features = feature_table(dataset)
        # numbers as the dataset's matrix holds them where no text stands beside them, its dates as times
        features, _ = as_cells(features, set(features.columns), date_zones(features))
        table = features[list(dict.fromkeys(self.sensitive_features))].apply(_numeric_where_possible)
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
        sensitive_features = names_read_once(sensitive_features, ordered_as="sensitive_features")
        check_eda_arguments(dataset, sensitive_features, distance_metric, significance_threshold, min_samples)
        store = store if store else Store()
        store.dataset = dataset
        np.random.seed(random_seed)
        self.sensitive_features = list(sensitive_features) if sensitive_features else list(dataset.feature_names)
        if distance_metric:
            self.distance_metric = distance_metric
        elif dataset.target_categorical:
            self.distance_metric = hellinger_distance
        else:
            self.distance_metric = deferred.ks_2samp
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
