from sqlalchemy import JSON, Column, Enum, ForeignKey, Integer, String
from sqlalchemy.orm import relationship

from kavo.snapshot_stage import SnapshotStage, SnapshotStatus

from ._columns import created_column, text_id_column
from .base import Base


class Snapshot(Base):
    __tablename__ = "snapshot"
    id = text_id_column()
    created = created_column()
    name = Column(String)
    project_id = Column(String, ForeignKey("project.id"), index=True)
    model_id = Column(String, ForeignKey("model.id"), index=True)
    data_id = Column(Integer, ForeignKey("data.id"), index=True)
    comparison_data_id = Column(Integer, ForeignKey("data.id"), index=True)
    stage = Column(Enum(SnapshotStage))
    status = Column(Enum(SnapshotStatus))
    significant_features = Column(String)
    meta = Column(JSON)

    project = relationship("Project", foreign_keys=[project_id], back_populates="snapshots")
    scans = relationship("Scan", back_populates="snapshot", order_by="Scan.created")
    model = relationship("Model", foreign_keys=[model_id])
    data = relationship("Data", foreign_keys=[data_id])
    comparison_data = relationship("Data", foreign_keys=[comparison_data_id])
