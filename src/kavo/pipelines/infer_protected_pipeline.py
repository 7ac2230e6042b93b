"""Inference of a missing two-class protected attribute from a linked feature and a table of likelihoods."""
import math

import numpy as np
import pandas as pd

from kavo.biasparams import BiasParams
from kavo.pipeline import Step
from kavo.pipelines.data_pipeline import DataPipeline
from kavo.pipelines.steps import CalculateMetricsStep
from kavo.utils import plain_value


def _positive_finite(value) -> bool:
    try:
        return math.isfinite(value) and value > 0
    except TypeError:
        return False


def _log_likelihoods(lookup, values):
    """ln of the class 0 and class 1 likelihoods of every value, refusing any that is not a positive finite number."""
    logs = np.empty((2, len(values)))
    for position, value in enumerate(values):
        likelihoods = lookup[value]
        pair = (likelihoods[0], likelihoods[1])
        if not all(_positive_finite(likelihood) for likelihood in pair):
            raise ValueError(
                "The likelihoods of linked value {!r} must be positive finite numbers, got {!r}".format(
                    plain_value(value), tuple(plain_value(likelihood) for likelihood in pair))
            )
        logs[:, position] = np.log(pair)
    return logs


class ProtectedInferenceStep(Step):
    def __init__(self, inferred_feature=None, linked_feature=None, feature_prob_lookup=None, feature_key=None,
                 class0_prior=0.5, class1_prior=0.5, privileged_class=0):
        self.inferred_feature = inferred_feature
        self.linked_feature = linked_feature
        self.feature_prob_lookup = feature_prob_lookup
        self.key_feature = feature_key
        self.class0_prior = class0_prior
        self.class1_prior = class1_prior
        self.privileged_class = privileged_class
        self.unprivileged_class = 1 if privileged_class == 0 else 0

    def execute(self, log, pipeline, **kwargs):
        """Decides class 0 or 1 for every group of rows sharing a key (every row without a key column): the class
        of the higher score ln(prior) + sum of ln(likelihood of each linked value), class 0 on a tie. The new
        protected values are swapped in whole, so a failure leaves the dataset as it was."""
        store = pipeline.store
        dataset = store.dataset
        log.info('Infering protected feature "{}" using feature "{}"'.format(self.inferred_feature, self.linked_feature))
        split_keys = self._split_keys(dataset)
        log.info(str(np.asarray(split_keys[2])))
        linked = dataset.feature(self.linked_feature)
        for name in ("class0_prior", "class1_prior"):
            if not _positive_finite(getattr(self, name)):
                raise ValueError("{} must be a positive finite number, got {!r}".format(name, getattr(self, name)))
        if self.key_feature:
            # Rows grouped by key in one pass; a missing key (NaN) is in no group, and its rows keep their values.
            key_codes, unique_keys = pd.factorize(np.concatenate(split_keys))
            groups = len(unique_keys)
        else:
            key_codes = np.arange(len(linked))  # every row a group of its own
            groups = len(linked)
        grouped = key_codes >= 0
        classes = self._group_classes(store, key_codes[grouped], groups, linked[grouped])
        previous = store.bias_params
        new_values, start = [], 0
        for split_protected in (dataset.protected_training, dataset.protected_validation, dataset.protected_testing):
            rows = slice(start, start + len(split_protected))
            in_group = grouped[rows]
            split_protected[in_group] = classes[key_codes[rows][in_group]]
            new_values.append(split_protected)
            start = rows.stop
        dataset._replace_protected(*new_values)
        store.bias_params = BiasParams(
            protected=self.inferred_feature,
            privileged=self.privileged_class,
            unprivileged=self.unprivileged_class,
            positive_outcome_label=previous.positive_outcome_label,
            negative_outcome_label=previous.negative_outcome_label,
        )

    def _group_classes(self, store, key_codes, groups, linked) -> np.ndarray:
        """The class of every group from the linked values of its rows."""
        value_codes, values = pd.factorize(linked, use_na_sentinel=False)
        encoder = store.encoder
        if encoder and self.linked_feature in encoder:
            values = [encoder[self.linked_feature].inverse_transform([int(value)])[0] for value in values]
        logs = _log_likelihoods(self.feature_prob_lookup, values)
        scores = [np.log(prior) + np.bincount(key_codes, weights=logs[c][value_codes], minlength=groups)
                  for c, prior in enumerate((self.class0_prior, self.class1_prior))]
        return (scores[1] > scores[0]).astype(np.int64)

    def _split_keys(self, dataset):
        if self.key_feature:
            return [dataset.feature_training(self.key_feature), dataset.feature_validation(self.key_feature),
                    dataset.feature_testing(self.key_feature)]
        bounds = np.cumsum([0, dataset.number_of_training_samples, dataset.number_of_validation_samples,
                            dataset.number_of_testing_samples])
        return [np.arange(bounds[i], bounds[i + 1]) for i in range(3)]


class _MetricsOfInferredValues(CalculateMetricsStep):
    """The data pipeline's metric step, reading the validation protected values and the bias parameters when it
    runs, so that it measures the inferred ones."""

    def execute(self, log, pipeline, **kwargs):
        self.protected = pipeline.store.dataset.protected_validation
        self.bias_params = pipeline.store.bias_params
        super().execute(log, pipeline, **kwargs)


class InferProtectedDataPipeline(DataPipeline):
    """The Data Pipeline"""

    TYPE = "infer-protected"

    def __init__(self, dataset=None, encoder=None, bias_params=None, model=None, metrics=None, store=None, steps=None,
                 infer_feature=None, linked_feature=None, data_key_column=None, feature_prob_lookup=None,
                 privileged_class=0, **kwargs):
        if not infer_feature:
            raise ValueError("infer_feature must be specified.")
        if not linked_feature:
            raise ValueError("linked_feature must be specified.")
        if not feature_prob_lookup:
            raise ValueError("feature_prob_lookup (linked likelihoods) must be specified.")
        super().__init__(dataset, encoder, bias_params, model, metrics, store, steps, **kwargs)
        self.store.infer_feature = infer_feature
        self.store.linked_feature = linked_feature
        self.store.feature_lookup_probs = feature_prob_lookup
        self.store.data_key_column = data_key_column
        self.privileged_class = privileged_class

    def init_steps(self):
        if self.steps:
            return
        super().init_steps()
        store = self.store
        inference = ProtectedInferenceStep(store.infer_feature, store.linked_feature, store.feature_lookup_probs,
                                           store.data_key_column, privileged_class=self.privileged_class)
        self.steps = [inference] + [
            _MetricsOfInferredValues(x=step.x, pred=step.pred, label=step.label, metrics=step.metrics)
            if type(step) is CalculateMetricsStep else step
            for step in self.steps
        ]
