"""Define database records within the library.

Record classes and their tables carry plain names (``Project``, table "project").
A module that uses a record beside a same-named class of the package imports the
record with the suffix "Record" (``ProjectRecord``); the table names take no suffix.
"""
from sqlalchemy.orm import configure_mappers

from .base import Base
from .charting import ChartSubmission, DataFeatureProfile
from .config import Config
from .contributor import Contributor
from .data import Data
from .model import Model
from .project import Project
from .scan import Issue, IssueAggregate, Metric, Scan, ScanConfig, ScanStatus, ScanType, Segment
from .schemaversion import SchemaVersion
from .snapshot import Snapshot
from .user import User
from .session import get_engine, get_session, get_session_factory

# Configured as the record classes are imported, under the import lock of the first use that imports them (or the
# user's own import): configured later, at a thread's first query, a fork meanwhile would copy SQLAlchemy's
# configuration lock held into the child.
configure_mappers()

__all__ = [
    "Base",
    "ChartSubmission",
    "DataFeatureProfile",
    "Config",
    "Contributor",
    "Data",
    "Issue",
    "IssueAggregate",
    "Metric",
    "Model",
    "Project",
    "Scan",
    "ScanStatus",
    "ScanConfig",
    "ScanType",
    "SchemaVersion",
    "Segment",
    "Snapshot",
    "User",
    "get_engine",
    "get_session",
    "get_session_factory",
]
