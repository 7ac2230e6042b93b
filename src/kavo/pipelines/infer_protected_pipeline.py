"""Inference of a missing two-class protected attribute from a linked feature and a table of likelihoods."""
import math

import numpy as np
import pandas as pd

from kavo.biasparams import BiasParams
from kavo.pipeline import Step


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
                "The likelihoods of linked value {!r} must be positive finite numbers, got {!r}".format(value, pair)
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
        lookup = self.feature_prob_lookup
        log.info('Infering protected feature "{}" using feature "{}"'.format(self.inferred_feature, self.linked_feature))
        split_keys = self._split_keys(dataset)
        log.info(str(np.asarray(split_keys[2])))
        keys = np.concatenate(split_keys)
        linked = dataset.feature(self.linked_feature)
        for name in ("class0_prior", "class1_prior"):
            if not _positive_finite(getattr(self, name)):
                raise ValueError("{} must be a positive finite number, got {!r}".format(name, getattr(self, name)))
        # Rows grouped by key in one pass; a missing key (NaN) matches no row, whose value stays.
        key_codes, unique_keys = pd.factorize(keys)
        grouped = key_codes >= 0
        value_codes, values = pd.factorize(linked[grouped], use_na_sentinel=False)
        encoder = store.encoder
        if encoder and self.linked_feature in encoder:
            values = [encoder[self.linked_feature].inverse_transform([int(value)])[0] for value in values]
        logs = _log_likelihoods(lookup, values)
        scores = [np.log(prior) + np.bincount(key_codes[grouped], weights=logs[c][value_codes], minlength=len(unique_keys))
                  for c, prior in enumerate((self.class0_prior, self.class1_prior))]
        classes = (scores[1] > scores[0]).astype(np.int64)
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

    def _split_keys(self, dataset):
        if self.key_feature:
            return [dataset.feature_training(self.key_feature), dataset.feature_validation(self.key_feature),
                    dataset.feature_testing(self.key_feature)]
        bounds = np.cumsum([0, dataset.number_of_training_samples, dataset.number_of_validation_samples,
                            dataset.number_of_testing_samples])
        return [np.arange(bounds[i], bounds[i + 1]) for i in range(3)]
