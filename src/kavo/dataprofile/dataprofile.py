"""Per-column and per-dataset profile records."""
from dataclasses import dataclass, field
from enum import Enum
from typing import List, Optional, Set, Tuple

import numpy as np


class FeatureType(Enum):
    Categorical = 1
    Continuous = 2
    ID = 3
    Date = 4


class DatasetType(Enum):
    Base = 1
    Comparison = 2


@dataclass(frozen=True)
class FeatureDataProfile:
    feature: str
    type: FeatureType = FeatureType.Continuous
    distinct_values: int = 0
    minimum: float = np.nan
    maximum: float = np.nan
    missing_values: int = 0
    missing_values_percentage: float = 0.0

    def __post_init__(self):
        if not isinstance(self.feature, str):
            raise TypeError("The feature data profile needs a text feature name, not {} {!r}".format(
                type(self.feature).__name__, self.feature))
        if self.feature.strip() == "":
            raise ValueError("The feature data profile must have a non-empty feature name")


@dataclass
class DataProfile:
    name: str
    type: DatasetType = DatasetType.Base
    hash: str = ""
    feature_profiles: List[FeatureDataProfile] = field(default_factory=list)
    # The features of ``feature_profiles``, so that adding a profile costs the same however many there
    # are; with the list and the length they were read from, to see a list changed other than by adding.
    _features: Tuple[Optional[list], int, Set[str]] = field(
        default=(None, 0, frozenset()), init=False, repr=False, compare=False
    )

    def _listed_features(self) -> Set[str]:
        listed, length, features = self._features
        if listed is not self.feature_profiles or length != len(listed):
            features = {profile.feature for profile in self.feature_profiles}
        return features

    def add_feature_profile(self, afeature_profile: FeatureDataProfile):
        features = self._listed_features()
        if afeature_profile.feature in features:
            raise ValueError('A profile for "{}" already exists.'.format(afeature_profile.feature))
        self.feature_profiles.append(afeature_profile)
        features.add(afeature_profile.feature)
        self._features = (self.feature_profiles, len(self.feature_profiles), features)

