"""Wide tables: the work per column must not grow with the number of columns.

Column names that count their equality comparisons show it without timing anything: a search of the
names compares a looked-up name with the ones before it, so doubling the columns quadruples the
comparisons; a hashed lookup compares a few times per column, whatever their number.
"""
from types import SimpleNamespace

import numpy as np
import pytest

from kavo.dataprofile import DataProfile, FeatureDataProfile
from kavo.datasets.pandas import SimplePandasDataset
from kavo.kavo_dataissues import get_abstractdataset_issues
from kavo.scan_checks import check_data_issue_arguments

WIDTHS = (200, 400)


class CountedName(str):
    """A column name that counts how often it is compared for equality."""

    comparisons = 0

    def __eq__(self, other):
        CountedName.comparisons += 1
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def wide_dataset(seed, columns):
    names = [CountedName(f"c{i}") for i in range(columns)]
    rng = np.random.default_rng(seed)
    values = rng.integers(0, 3, size=(20, columns)).astype(float)
    return SimplePandasDataset(x_train=values, y_train=rng.integers(0, 2, 20), feature_names=names,
                               continuous_features=names[: columns // 2], categorical_features=names[columns // 2:])


def profile_one_by_one(columns):
    profile = DataProfile("wide")
    for i in range(columns):
        profile.add_feature_profile(FeatureDataProfile(CountedName(f"c{i}")))
    return profile


def check_scan_arguments(columns):
    base, comparison = wide_dataset(1, columns), wide_dataset(2, columns)
    every_column = [CountedName(name) for name in base.all_feature_names]  # equal names, other objects
    snapshot = SimpleNamespace(dataset=base, comparison_dataset=comparison)
    check_data_issue_arguments(snapshot, None, None, {"range_feature_filter": every_column}, every_column, 10)


CASES = {
    "build": lambda columns: wide_dataset(1, columns),
    "adding profiles": profile_one_by_one,
    "data profile": lambda columns: wide_dataset(1, columns).generate_data_profile(),
    "comparison issues": lambda columns: get_abstractdataset_issues(wide_dataset(1, columns), wide_dataset(2, columns)),
    "scan arguments": check_scan_arguments,
}


def comparisons(work, columns) -> int:
    CountedName.comparisons = 0
    work(columns)
    return CountedName.comparisons


@pytest.mark.parametrize("work", CASES.values(), ids=CASES.keys())
def test_name_comparisons_grow_with_the_columns_not_with_their_square(work):
    narrow, wide = (comparisons(work, columns) for columns in WIDTHS)
    assert wide <= 2.2 * narrow + 10


def test_profiles_added_after_the_list_changed_directly_are_still_checked():
    profile = profile_one_by_one(3)
    profile.feature_profiles.append(FeatureDataProfile("extra"))
    with pytest.raises(ValueError, match='A profile for "extra" already exists.'):
        profile.add_feature_profile(FeatureDataProfile("extra"))
    profile.feature_profiles = [FeatureDataProfile("c1")]
    profile.add_feature_profile(FeatureDataProfile("c0"))
    with pytest.raises(ValueError, match='A profile for "c1" already exists.'):
        profile.add_feature_profile(FeatureDataProfile("c1"))
    assert [p.feature for p in profile.feature_profiles] == ["c1", "c0"]
    assert profile == DataProfile("wide", feature_profiles=[FeatureDataProfile("c1"), FeatureDataProfile("c0")])
