"""The five facts every fairness analysis needs about a dataset."""
from collections import namedtuple

BiasParams = namedtuple(
    "BiasParams",
    ["protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"],
)
