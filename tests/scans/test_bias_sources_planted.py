"""The bias-source scan finds the segment planted in a loan table of 30,000 applications."""
import numpy as np
import pytest
from sklearn.cluster import KMeans

from kavo.db.events import Events
from kavo.model import DefaultRandomForestClassifier
from kavo.pipelines.steps import generate_cluster_labels
from kavo.projects import Project
from kavo.utils import flag_biased_groups

from planted_table import PLANTED_PARAMS, planted_dataset


@pytest.fixture(scope="module")
def planted_loans():
    return planted_dataset(30_000)


def precision_and_recall(mask, planted):
    hits = np.sum(mask & planted)
    return hits / max(np.sum(mask), 1), hits / np.sum(planted)


def test_the_automatic_scan_ranks_the_planted_segment_among_the_top_three(planted_loans, events):
    dataset, planted = planted_loans
    snapshot = Project("planted").snapshots.create(name="planted", dataset=dataset,
                                                   model=DefaultRandomForestClassifier(), bias_params=PLANTED_PARAMS)
    snapshot.scan_bias_sources(auto=True)
    [(_, _, pipelines)] = [args for event, args in events if event == Events.SCAN_FINISHED]
    store = pipelines[1].store
    found = {label: precision_and_recall(np.asarray(mask, dtype=bool), planted)
             for label, mask in store.segment_masks.items()}
    matching = [label for label, (precision, _) in found.items() if precision >= 0.9]
    assert matching
    best = max(matching, key=lambda label: found[label][1])
    assert best in flag_biased_groups(store.segment_bias_metrics, 1.0)[:3]


def best_cluster(labels, planted):
    """(precision, recall) of the cluster that matches the planted rows best, by their harmonic mean."""
    scores = [precision_and_recall(labels == value, planted) for value in np.unique(labels)]
    return max(scores, key=lambda score: 2 * score[0] * score[1] / max(score[0] + score[1], 1e-12))


def test_kmeans_on_standardised_columns_finds_the_planted_segment_better_than_on_raw_ones(planted_loans):
    dataset, planted = planted_loans
    x = dataset.features_training.astype(float)
    standardised = best_cluster(generate_cluster_labels(x, seed=4, nr_groups=20), planted)
    raw = best_cluster(KMeans(n_clusters=20, random_state=4).fit(x).labels_, planted)
    assert standardised[0] > raw[0] and standardised[1] > raw[1]
