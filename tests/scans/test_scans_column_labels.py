"""Every scan kind on tables whose column labels are not text gives what it gives on the same table labelled
by the labels' text: the same segments, rules, issues and aggregates, each label shown as str(label)."""
import re

import numpy as np
import pandas as pd
import pytest

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.db.models import DataFeatureProfile, get_session
from kavo.model import DefaultRandomForestClassifier
from kavo.projects import Project
from kavo.utils import load_sample

COLUMNS = ["gender", "age", "income", "occupation", "credit_score", "approved"]
LABEL_KINDS = {
    "integers": [0, 1, 2, 3, 4, 5],
    "numpy integers": [np.int64(label) for label in range(6)],
    "tuples": [("g", 0), ("a", 1), ("i", 2), ("o", 3), ("c", 4), ("y", 5)],
    "mixed": ["gender", 1, ("income", 2), np.int64(3), "credit_score", 5],
}
SCANS = [
    ("scan_bias_sources", {}),
    ("scan_bias_sources", {"auto": True}),
    ("scan_accuracy_metrics", {"thresholds": {}}),
    ("scan_bias_metrics", {"thresholds": {}}),
    ("scan_accuracy_metrics_rca", {}),
    ("scan_bias_metrics_rca", {}),
    ("scan_drift_metrics", {}),
    ("scan_drift_metrics_rca", {}),
    ("scan_target_drift_metrics", {"thresholds": {}}),
    ("scan_target_drift_metrics_rca", {}),
    ("scan_concept_drift_metrics", {"thresholds": {}}),
    ("scan_concept_drift_metrics_rca", {}),
    ("scan_target_leakage", {}),
    ("scan_demographic_leakage", {}),
    ("scan_leakage", {}),
    ("scan_data_issues", {}),
]


@pytest.fixture(scope="module")
def project():
    return Project("column labels")


def loans(name, rows):
    frame = load_sample(name)[COLUMNS][:rows].copy()
    # a numeric category, so the trees' rules show how a number is written as a category
    frame["occupation"] = frame["occupation"].map({"engineer": 0, "nurse": 1, "teacher": 2}).fillna(3.0)
    return frame


def relabelled(frame, labels):
    return frame.set_axis(labels, axis=1)


def snapshot(project, labels, comparison, typed, rows):
    params = BiasParams(labels[0], "male", "female", 1, 0)
    build = dict(label=labels[-1], bias_params=params)
    if typed:
        build.update(cat_col=[labels[3]], cont_col=[labels[1], labels[2], labels[4]])
    base, other = (BiasDatasetBuilder.dataset(relabelled(loans(name, rows), labels), **build)
                   for name in ("loans.csv", "loans_comparison.csv"))
    return project.snapshots.create(name="labels", dataset=base, comparison_dataset=other if comparison else None,
                                    model=DefaultRandomForestClassifier(), bias_params=params)


def comparable(tables):
    """The scan's tables as text cell by cell, sets in sorted order, so dtypes and labels show."""
    def cell(value):
        if isinstance(value, (set, frozenset)):
            return repr(sorted(map(repr, value)))
        return repr(value)
    return [table.map(cell) for table in tables]


@pytest.mark.parametrize("typed", [False, True], ids=["guessed", "typed"])
@pytest.mark.parametrize("kind", LABEL_KINDS)
@pytest.mark.parametrize("scan, arguments", SCANS + [("scan_data_issues", {"one dataset": True})],
                         ids=lambda value: value if isinstance(value, str) else "-".join(value))
def test_a_scan_on_labels_that_are_not_text_is_the_scan_of_their_text(project, scan, arguments, kind, typed):
    labels = LABEL_KINDS[kind]
    # a row count of its own per label kind, so no summary stored for another kind's rows stands in
    rows = 480 + 5 * list(LABEL_KINDS).index(kind)
    arguments = dict(arguments)
    comparison = not arguments.pop("one dataset", False)
    labelled = getattr(snapshot(project, labels, comparison, typed, rows), scan)(**arguments)
    text = getattr(snapshot(project, [str(label) for label in labels], comparison, typed, rows), scan)(**arguments)
    for ours, theirs in zip(comparable(labelled), comparable(text)):
        pd.testing.assert_frame_equal(ours, theirs)


def test_the_issue_trees_write_a_numeric_category_bare_as_the_root_cause_trees_do(project):
    snap = snapshot(project, COLUMNS, comparison=False, typed=True, rows=500)
    issue_rules = " and ".join(snap.scan_bias_sources(auto=True)[0]["business_rule"])
    root_cause_rules = " and ".join(snap.scan_accuracy_metrics_rca()[0]["business_rule"])
    issue_values = set(re.findall(r"`occupation` == (\S+)", issue_rules))
    root_cause_values = set(re.findall(r"`occupation` (?:==|!=) (\S+)", root_cause_rules))
    assert issue_values and root_cause_values
    assert issue_values | root_cause_values <= {"0.0", "1.0", "2.0", "3.0"}


@pytest.mark.parametrize("kind", LABEL_KINDS)
def test_profiles_of_labels_that_are_not_text_are_the_profiles_of_their_text(project, kind):
    labels = LABEL_KINDS[kind]
    rows = 470 - 5 * list(LABEL_KINDS).index(kind)
    datasets = [BiasDatasetBuilder.dataset(relabelled(loans("loans.csv", rows), names), label=names[-1],
                                           bias_params=BiasParams(names[0], "male", "female", 1, 0))
                for names in (labels, [str(label) for label in labels])]
    labelled, text = (repr(dataset.generate_data_profile().feature_profiles) for dataset in datasets)
    assert labelled == text
    project.snapshots.create(name="profiled", dataset=datasets[0], model=None, generate_data_profiles=True)
    stored = get_session().query(DataFeatureProfile).filter(DataFeatureProfile.hash == datasets[0].overall_checksum)
    assert sorted(row.feature for row in stored) == sorted(str(label) for label in labels)
