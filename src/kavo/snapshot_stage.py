"""Labels a snapshot carries; the database stores them by member name."""
from enum import Enum


class SnapshotStage(Enum):
    PRE_PRODUCTION = 0
    PRODUCTION = 1


class SnapshotStatus(Enum):
    INITIAL = 0
    FINAL = 1
