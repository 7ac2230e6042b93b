"""Per-column and per-dataset profile records."""
from dataclasses import dataclass, field
from enum import Enum
from typing import List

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
        if self.feature.strip() == "":
            raise ValueError("The feature data profile must have a non-empty feature name")


@dataclass
class DataProfile:
    name: str
    type: DatasetType = DatasetType.Base
    hash: str = ""
    feature_profiles: List[FeatureDataProfile] = field(default_factory=list)

    def add_feature_profile(self, afeature_profile: FeatureDataProfile):
        for existing in self.feature_profiles:
            if existing.feature == afeature_profile.feature:
                raise ValueError('A profile for "{}" already exists.'.format(afeature_profile.feature))
        self.feature_profiles.append(afeature_profile)
