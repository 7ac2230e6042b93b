"""Information and results about a scan"""
import enum
import os
import socket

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
    scantype_id = Column(Integer, ForeignKey("scantype.id"), index=True)
    name = Column(String)
    created = created_column()
    modified = modified_column()
    snapshot_id = Column(String, ForeignKey("snapshot.id"), index=True)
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


# A scan that is being stored names the process storing it in its metadata, so that a scan left
# "started" by a process that has died can be told from one still running.
_STORING_PROCESS = "storing-process"
INTERRUPTED_NOTE = "interrupted"


def storing_process_meta() -> dict:
    return {_STORING_PROCESS: {"host": socket.gethostname(), "pid": os.getpid()}}


def _process_is_gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        pass  # it runs, as another user
    return _has_ended(pid)


def _has_ended(pid: int) -> bool:
    """Whether the process has ended: one its parent has not reaped yet (a zombie) still takes signals, but Linux
    tells its state."""
    try:
        with open("/proc/{}/stat".format(pid), "rb") as stat:
            # the state follows the command name, which is in parentheses and may hold any character
            fields = stat.read().rpartition(b")")[2].split()
    except FileNotFoundError:  # gone since the signal where /proc tells; a system without it does not
        return os.path.isdir("/proc/self")
    except OSError:
        return False
    return bool(fields) and fields[0] in (b"Z", b"X")


def mark_interrupted_scans(session) -> None:
    """Scans left "started" by a process of this host that no longer runs are marked failed, with
    the note "interrupted". Scans of other hosts, and of processes still running, are left alone."""
    host, own_pid = socket.gethostname(), os.getpid()
    dead = []
    for scan_id, meta in session.query(Scan.id, Scan.meta).filter(Scan.status == ScanStatus.STARTED):
        process = meta.get(_STORING_PROCESS) if isinstance(meta, dict) else None
        if not isinstance(process, dict) or process.get("host") != host or not isinstance(process.get("pid"), int):
            continue
        if process["pid"] != own_pid and _process_is_gone(process["pid"]):
            dead.append(scan_id)
    if not dead:
        session.rollback()
        return
    # Another process opening the database at once may mark them first: the status test keeps it once.
    session.query(Scan).filter(Scan.id.in_(dead), Scan.status == ScanStatus.STARTED).update(
        {Scan.status: ScanStatus.FAILED, Scan.log: INTERRUPTED_NOTE}, synchronize_session=False
    )
    session.commit()


class ScanConfig(Base):
    __tablename__ = "scanconfig"
    id = text_id_column()
    scan_id = Column(String, ForeignKey("scan.id"), index=True)
    config = Column(JSON)


class ScanType(Base):
    __tablename__ = "scantype"
    id = Column(Integer, primary_key=True)
    name = Column(String)


class Issue(Base):
    """Issues found during a scan"""

    __tablename__ = "issue"
    id = text_id_column()
    scan_id = Column(String, ForeignKey("scan.id"), index=True)
    segment_id = Column(String, ForeignKey("segment.id"), index=True)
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
    scan_id = Column(String, ForeignKey("scan.id"), index=True)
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
    scan_id = Column(String, ForeignKey("scan.id"), index=True)
    name = Column(String)
    business_rule = Column(String)
    volume = Column(Float)
    volume_percent_total = Column(Float)
    # Declared INTEGER on SQLite, which keeps the text ids as they are; other databases
    # refuse an integer column that refers to a text key, so they get text.
    parent_id = Column(
        String().with_variant(Integer(), "sqlite"), ForeignKey("segment.id"), nullable=True, index=True
    )
    metric_tag = Column(String)

    parent = relationship("Segment", remote_side=[id], backref="children")
    scan = relationship("Scan", backref="segments")

    def __repr__(self):
        return "<Segment {}: {} {} {}>".format(self.id, self.scan_id, self.business_rule, self.volume_percent_total)


class Metric(Base):
    """Metric Results"""

    __tablename__ = "metric"
    id = text_id_column()
    scan_id = Column(String, ForeignKey("scan.id"), index=True)
    name = Column(String)
    value = Column(Float)
    privileged = Column(Float)
    unprivileged = Column(Float)

    scan = relationship("Scan", backref="metrics")
