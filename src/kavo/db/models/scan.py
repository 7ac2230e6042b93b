"""Information and results about a scan"""
import enum

from sqlalchemy import JSON, Column, DateTime, Enum, Float, ForeignKey, Integer, String
from sqlalchemy.orm import relationship

from ._columns import created_column, modified_column, text_id_column
from .base import Base


class ScanStatus(enum.Enum):
    """An indicator of scan state"""

    STARTED = "started"
    COMPLETED = "completed"
    FAILED = "failed"


class Scan(Base):
    __tablename__ = "scan"
    id = text_id_column()
    scantype_id = Column(Integer, ForeignKey("scantype.id"))
    name = Column(String)
    created = created_column()
    modified = modified_column()
    snapshot_id = Column(String, ForeignKey("snapshot.id"))
    start_time = Column(DateTime)
    end_time = Column(DateTime)
    status = Column(Enum(ScanStatus))
    log = Column(String)
    meta = Column(JSON)

    snapshot = relationship("Snapshot", back_populates="scans")
    type = relationship("ScanType")
    config = relationship("ScanConfig", uselist=False)

    @property
    def duration(self) -> float:
        if self.start_time and self.end_time:
            return (self.end_time - self.start_time).total_seconds()
        return 0


class ScanConfig(Base):
    __tablename__ = "scanconfig"
    id = text_id_column()
    scan_id = Column(String, ForeignKey("scan.id"))
    config = Column(JSON)


class ScanType(Base):
    __tablename__ = "scantype"
    id = Column(Integer, primary_key=True)
    name = Column(String)


class Issue(Base):
    """Issues found during a scan"""

    __tablename__ = "issue"
    id = text_id_column()
    scan_id = Column(String, ForeignKey("scan.id"))
    segment_id = Column(String, ForeignKey("segment.id"))
    issue = Column(String)
    feature = Column(String)
    metric = Column(String)
    metric_value = Column(Float)
    measure = Column(String)
    measure_value = Column(Float)
    lower_threshold = Column(Float)
    upper_threshold = Column(Float)
    value = Column(String)
    record = Column(String)

    scan = relationship("Scan", backref="issues")
    segment = relationship("Segment")


class IssueAggregate(Base):
    """Aggregate of same type of issues found during a scan"""

    __tablename__ = "issueaggregate"
    id = text_id_column()
    scan_id = Column(String, ForeignKey("scan.id"))
    issue_name = Column(String)
    feature_count = Column(Float)
    segment_count = Column(Float)
    issues_tested_count = Column(Float)
    issues_found_count = Column(Float)
    metric = Column(String)
    measure = Column(String)
    lower_threshold = Column(Float)
    upper_threshold = Column(Float)

    scan = relationship("Scan", backref="issuesaggregate")


class Segment(Base):
    """Segments associated with issues"""

    __tablename__ = "segment"
    id = text_id_column()
    scan_id = Column(String, ForeignKey("scan.id"))
    name = Column(String)
    business_rule = Column(String)
    volume = Column(Float)
    volume_percent_total = Column(Float)
    # Declared INTEGER on SQLite, which keeps the text ids as they are; other databases
    # refuse an integer column that refers to a text key, so they get text.
    parent_id = Column(String().with_variant(Integer(), "sqlite"), ForeignKey("segment.id"), nullable=True)
    metric_tag = Column(String)

    parent = relationship("Segment", remote_side=[id], backref="children")
    scan = relationship("Scan", backref="segments")

    def __repr__(self):
        return "<Segment {}: {} {} {}>".format(self.id, self.scan_id, self.business_rule, self.volume_percent_total)


class Metric(Base):
    """Metric Results"""

    __tablename__ = "metric"
    id = text_id_column()
    scan_id = Column(String, ForeignKey("scan.id"))
    name = Column(String)
    value = Column(Float)
    privileged = Column(Float)
    unprivileged = Column(Float)

    scan = relationship("Scan", backref="metrics")
