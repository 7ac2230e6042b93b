"""Snapshots describe their datasets (histogram summaries, data profiles) once per data, thread by thread."""
import threading

import numpy as np
import pandas as pd
import pytest

import kavo.charting
from kavo.datasets.builders import SimpleDatasetBuilder
from kavo.db.models import ChartSubmission, DataFeatureProfile, get_session
from kavo.projects import Project

WAIT = 30  # seconds any thread of these tests may wait for another before the test gives up


def small_dataset(seed):
    rng = np.random.default_rng(seed)
    table = pd.DataFrame({"x": rng.normal(size=50), "k": rng.integers(0, 3, 50), "target": rng.integers(0, 2, 50)})
    return SimpleDatasetBuilder.dataset(table, label="target")


def test_a_snapshot_is_not_held_up_by_another_thread_describing_other_data():
    slow, small = small_dataset(1), small_dataset(2)
    describing, release, finished = threading.Event(), threading.Event(), []
    histogram = slow.histogram

    def held_histogram(name, bins=15):
        describing.set()
        release.wait(WAIT)
        return histogram(name, bins)

    slow.histogram = held_histogram
    project = Project("described one by one")

    def snapshot(name, dataset):
        try:
            project.snapshots.create(name=name, dataset=dataset, model=None, generate_data_profiles=True)
            finished.append(name)
        finally:
            get_session().remove()

    slow_thread = threading.Thread(target=snapshot, args=("slow", slow))
    small_thread = threading.Thread(target=snapshot, args=("small", small))
    slow_thread.start()
    try:
        assert describing.wait(WAIT)
        small_thread.start()
        small_thread.join(WAIT)
        assert finished == ["small"]  # while the other thread is still describing its own data
    finally:
        release.set()
        slow_thread.join(WAIT)
        small_thread.join(WAIT)
    assert finished == ["small", "slow"]
    session = get_session()
    for dataset in (slow, small):
        assert session.query(ChartSubmission).filter(ChartSubmission.hash == dataset.overall_checksum).count() == 1
        assert session.query(DataFeatureProfile).filter(DataFeatureProfile.hash == dataset.overall_checksum).count() == 3
    assert kavo.charting._locks == {}


def test_threads_describing_the_same_data_store_it_once():
    datasets = [small_dataset(3) for _ in range(4)]  # equal data, one checksum
    start, failures = threading.Barrier(len(datasets)), []

    def describe(dataset):
        try:
            start.wait(WAIT)
            kavo.charting.generate_summary_histograms(dataset)
            kavo.charting.generate_data_profile(dataset)
        except Exception as error:
            failures.append(error)
        finally:
            get_session().remove()

    threads = [threading.Thread(target=describe, args=(dataset,)) for dataset in datasets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT)
    assert failures == []
    checksum = datasets[0].overall_checksum
    session = get_session()
    assert session.query(ChartSubmission).filter(ChartSubmission.hash == checksum).count() == 1
    assert session.query(DataFeatureProfile).filter(DataFeatureProfile.hash == checksum).count() == 3
    assert kavo.charting._locks == {}


def numbered_columns(labels=(0, "k", 1)):
    rng = np.random.default_rng(0)
    table = pd.DataFrame(dict(zip(labels, [rng.normal(size=60), rng.integers(0, 3, 60), rng.integers(0, 2, 60)])))
    return SimpleDatasetBuilder.from_dataframe(table, target_feature=labels[-1]).build()


def stored_profiles(dataset):
    rows = get_session().query(DataFeatureProfile).filter(DataFeatureProfile.hash == dataset.overall_checksum)
    return sorted((row.feature, row.type, row.distinct_values, row.minimum_value, row.maximum_value,
                   row.num_missing_values) for row in rows)


def test_profiles_of_columns_without_text_names_are_those_of_their_text():
    dataset, text = numbered_columns(), numbered_columns(("0", "k", "1"))
    assert [p.feature for p in dataset.generate_data_profile().feature_profiles] == ["0", "k", "1"]
    assert dataset.generate_data_profile().feature_profiles == text.generate_data_profile().feature_profiles
    Project("numbered").snapshots.create(name="s", dataset=dataset, model=None, generate_data_profiles=True)
    assert [row[0] for row in stored_profiles(dataset)] == ["0", "1", "k"]
