"""Summary histograms and data profiles of datasets, stored once per dataset content."""
import logging
import threading
from contextlib import contextmanager
from typing import TYPE_CHECKING, Dict, List

from kavo._lazy import DeferredNames, at_fork
from kavo.column_labels import label_text
from kavo.datasets.utils import str_index  # noqa: F401 - the histogram label, offered here too
from kavo.db import get_session
from kavo.db.events import Events, handle_event
from kavo.db.serializer import column_number
from kavo.db.writing import rollback_on_failure

if TYPE_CHECKING:
    from kavo.db.models.charting import DataFeatureProfile

log = logging.getLogger(__name__)

# The record classes (and SQLAlchemy) are imported where first needed
deferred = DeferredNames(globals(), {
    "ChartSubmission": "kavo.db.models.charting.ChartSubmission",
    "DataFeatureProfile": "kavo.db.models.charting.DataFeatureProfile",
})
__getattr__ = deferred.module_attribute

# Threads of one process that describe the same data at once must not each store it; threads
# describing other data go on meanwhile. One lock per checksum being described, with its holders
# and waiters counted so that it is dropped when the last one leaves.
_locks_guard = threading.Lock()
_locks: Dict[str, list] = {}  # checksum: [lock, threads holding or waiting for it]


@contextmanager
def _describing(data_hash: str):
    with _locks_guard:
        entry = _locks.setdefault(data_hash, [threading.Lock(), 0])
        entry[1] += 1
    try:
        with entry[0]:
            yield
    finally:
        with _locks_guard:
            entry[1] -= 1
            if entry[1] == 0 and _locks.get(data_hash) is entry:
                del _locks[data_hash]


def _forget_parent_descriptions() -> None:
    """In a forked child: the threads that held or awaited the locks at the fork do not exist there."""
    global _locks_guard, _locks
    _locks_guard, _locks = threading.Lock(), {}


at_fork(after_in_child=_forget_parent_descriptions)


def _profiled_names(dataset) -> list:
    """Data profiles are stored under their column's label as text."""
    names = [*dataset.all_feature_names, dataset.target_name, getattr(dataset, "protected_name", None)]
    return [label_text(name) for name in names if name is not None]


def _check_profiled_names(dataset) -> None:
    """A profile's column name must not be blank."""
    names = _profiled_names(dataset)
    blank = [name for name in names if not name.strip()]
    if blank:
        raise ValueError(
            "Data profiles need named columns; the column name {!r} is blank. Rename the column or create the "
            "snapshot without generate_data_profiles.".format(blank[0])
        )


def generate_summary_histograms(dataset: "kavo.datasets.AbstractDataset", bins=15) -> Dict:  # noqa: F821
    """Generates summary histograms of a dataframe"""
    data_hash = dataset.overall_checksum
    session = get_session()
    with _describing(data_hash), rollback_on_failure(session):
        # Duplicates left by other processes are tolerated: the oldest row wins.
        existing = (
            session.query(deferred.ChartSubmission)
            .filter(deferred.ChartSubmission.hash == data_hash)
            .order_by(deferred.ChartSubmission.id)
            .first()
        )
        if existing is not None:
            log.info("Histogram summary already created for this data.")
            return existing.summary

        skipped = set(dataset.date_feature_names) | set(dataset.id_feature_names)
        summary = {}
        for name in [*dataset.all_feature_names, dataset.target_name]:
            if name not in skipped:
                summary[label_text(name)] = dataset.histogram(name, bins)  # stored as JSON, keyed by text

        record = deferred.ChartSubmission(hash=data_hash, summary=summary)
        session.add(record)
        session.commit()
    log.info("Created histogram summary of data ({} fields)".format(len(summary)))
    handle_event(Events.SUMMARY_CREATED, record)
    return summary


def profile_bound(value):
    """A profile's bound as its number column takes it: the text bounds of a text column held as continuous
    are no number, and are stored empty."""
    return None if isinstance(value, (str, bytes)) else column_number(value)


def create_data_profile_records(
    adata_profile: "kavo.dataprofile.DataProfile",  # noqa: F821
) -> List["DataFeatureProfile"]:
    return [
        deferred.DataFeatureProfile(
            hash=adata_profile.hash,
            feature=profile.feature,
            type=profile.type.value,
            distinct_values=column_number(profile.distinct_values),
            maximum_value=profile_bound(profile.maximum),
            minimum_value=profile_bound(profile.minimum),
            num_missing_values=column_number(profile.missing_values),
            percentage_missing_values=column_number(profile.missing_values_percentage),
        )
        for profile in adata_profile.feature_profiles
    ]


def generate_data_profile(dataset: "kavo.datasets.AbstractDataset"):  # noqa: F821
    """Store the data profile of a dataset in the results database, once per distinct data.

    Args:
        dataset: the dataset to profile; a dataset whose checksum already has a profile is skipped.

    Example:
        >>> kavo.charting.generate_data_profile(dataset)
        >>> # or when taking a snapshot: project.snapshots.create(..., generate_data_profiles=True)
    """
    _check_profiled_names(dataset)  # the snapshot's own check, before anything is read or stored
    data_hash = dataset.overall_checksum
    session = get_session()
    with _describing(data_hash), rollback_on_failure(session):
        profiles = session.query(deferred.DataFeatureProfile)
        if profiles.filter(deferred.DataFeatureProfile.hash == data_hash).first() is not None:
            log.info("Data Profile already created for dataset")
            return

        profile = dataset.generate_data_profile()
        log.info("Generated data profile for dataset with hash {}".format(data_hash))
        records = create_data_profile_records(profile)
        session.add_all(records)
        session.commit()
    for record in records:
        handle_event(Events.DATA_PROFILE_CREATED, record)
