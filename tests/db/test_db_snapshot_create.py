"""What snapshots.create leaves in the results file: dates of every unit profiled alike, and nothing of a
creation that failed part way."""
import numpy as np
import pandas as pd
import pytest

import kavo.charting
import kavo.db.events as events
import kavo.projects
from kavo.datasets.builders import SimpleDatasetBuilder
from kavo.db.models import ChartSubmission, Data, DataFeatureProfile, Model, Snapshot
from kavo.model import DefaultRandomForestClassifier

DAYS = ["2020-01-01", "2020-02-03", "2021-05-06", None, "2020-01-01", "2022-01-01", "2019-07-08", "2020-03-04"]


def dated_table(unit, beside=False):
    table = pd.DataFrame({"when": pd.to_datetime(DAYS).as_unit(unit), "y": [0, 1, 0, 1, 1, 0, 1, 0]})
    if beside:
        table.insert(1, "amount", np.arange(len(DAYS), dtype=float))
    return table


def stored_profiles(db, dataset):
    rows = db.query(DataFeatureProfile).filter(DataFeatureProfile.hash == dataset.overall_checksum)
    return sorted((row.feature, row.type, row.distinct_values, row.minimum_value, row.maximum_value,
                   row.num_missing_values, row.percentage_missing_values) for row in rows)


@pytest.mark.parametrize("unit", ["s", "ms", "us"])
@pytest.mark.parametrize("date_col, beside", [(None, False), (["when"], False), (None, True), (["when"], True)])
def test_dates_of_any_unit_store_the_profile_of_nanoseconds(db, unit, date_col, beside):
    project = kavo.projects.open("dates")
    profiles = []
    for name, table_unit in (("ns", "ns"), (unit, unit)):
        dataset = SimpleDatasetBuilder.dataset(dated_table(table_unit, beside), label="y", date_col=date_col)
        project.snapshots.create(name=name, dataset=dataset, model=None, generate_data_profiles=True)
        profiles.append(stored_profiles(db, dataset))
    assert profiles[0] and profiles[1] == profiles[0]
    when = dict((row[0], row) for row in profiles[1])["when"]
    assert (when[3], when[4]) == (pd.Timestamp("2019-07-08").value, pd.Timestamp("2022-01-01").value)


def _failing_profile(monkeypatch):
    monkeypatch.setattr(kavo.charting, "generate_data_profile", _raise)


def _failing_histograms(monkeypatch):
    monkeypatch.setattr(kavo.charting, "generate_summary_histograms", _raise)


def _failing_comparison_profile(monkeypatch):
    profile = kavo.charting.generate_data_profile
    calls = []

    def second_fails(dataset):
        calls.append(dataset)
        return _raise() if len(calls) == 2 else profile(dataset)

    monkeypatch.setattr(kavo.charting, "generate_data_profile", second_fails)


def _failing_global_handler(monkeypatch):
    monkeypatch.setattr(events, "GLOBAL_HANDLERS", {lambda event, *args: _raise()
                                                    if event is events.Events.SNAPSHOT_CREATED else None})


def _raise(*_args):
    raise RuntimeError("forced failure")


STORED = (Snapshot, Data, Model, ChartSubmission, DataFeatureProfile)


def counts(db):
    db.expire_all()
    return {record_type.__name__: db.query(record_type).count() for record_type in STORED}


@pytest.mark.parametrize("fail", [_failing_profile, _failing_histograms, _failing_comparison_profile,
                                  _failing_global_handler])
def test_a_failed_create_leaves_nothing_behind(db, monkeypatch, fail):
    project = kavo.projects.open("failing")
    loans = SimpleDatasetBuilder.dataset(dated_table("ns", beside=True), label="y")
    other = SimpleDatasetBuilder.dataset(dated_table("ns", beside=True).assign(amount=lambda t: t.amount * 2),
                                         label="y")
    fail(monkeypatch)
    with pytest.raises(RuntimeError, match="forced failure"):
        project.snapshots.create(name="broken", dataset=loans, comparison_dataset=other,
                                 model=DefaultRandomForestClassifier(), generate_data_profiles=True)
    assert counts(db) == dict.fromkeys(counts(db), 0)
    monkeypatch.undo()
    assert project.snapshots.get_by_name("broken") is None
    project.snapshots.create(name="broken", dataset=loans, model=None, generate_data_profiles=True)
    assert project.snapshots.get_by_name("broken") is not None


def test_a_failed_create_keeps_what_others_stored(db, monkeypatch):
    project = kavo.projects.open("shared")
    loans = SimpleDatasetBuilder.dataset(dated_table("ns", beside=True), label="y", name="loans")
    kept = project.snapshots.create(name="kept", dataset=loans, model=DefaultRandomForestClassifier(),
                                    generate_data_profiles=True)
    before = counts(db)
    _failing_global_handler(monkeypatch)
    with pytest.raises(RuntimeError, match="forced failure"):
        project.snapshots.create(name="broken", dataset=loans, model=DefaultRandomForestClassifier(),
                                 generate_data_profiles=True)
    assert counts(db) == before
    record = db.get(Snapshot, kept.id)
    assert record.data.hash == loans.overall_checksum and record.model is not None
    assert [row[0] for row in stored_profiles(db, loans)] == ["amount", "when", "y"]


def test_a_failed_create_keeps_the_data_record_another_snapshot_took_up_meanwhile(db, monkeypatch):
    loans = SimpleDatasetBuilder.dataset(dated_table("ns", beside=True), label="y", name="loans")
    meanwhile = []

    def take_it_up_then_fail(event, *_args):
        # the failing creation has stored its data record: another snapshot of the same dataset takes it up
        if event is events.Events.SNAPSHOT_CREATED and not meanwhile:
            meanwhile.append(None)
            meanwhile[0] = kavo.projects.open("meanwhile").snapshots.create(name="other", dataset=loans, model=None)
            _raise()

    monkeypatch.setattr(events, "GLOBAL_HANDLERS", {take_it_up_then_fail})
    failing = kavo.projects.open("failing")
    with pytest.raises(RuntimeError, match="forced failure"):
        failing.snapshots.create(name="broken", dataset=loans, model=None)
    monkeypatch.undo()
    assert failing.snapshots.get_by_name("broken") is None
    db.expire_all()
    record = db.get(Snapshot, meanwhile[0].id)
    assert record.data is not None and record.data.hash == loans.overall_checksum
    assert db.query(Data).filter(Data.hash == loans.overall_checksum).count() == 1
