from datetime import datetime

from sqlalchemy import JSON, TIMESTAMP, Column, Float, ForeignKeyConstraint, Integer, String

from .base import Base


def _hash_reference():
    # data.hash is not unique, which SQLite accepts in a foreign key and other databases refuse.
    return ForeignKeyConstraint(["hash"], ["data.hash"]).ddl_if(dialect="sqlite")


class ChartSubmission(Base):
    """Record whether chart summary data has been submitted for a given dataset"""

    __tablename__ = "chartsubmission"
    __table_args__ = (_hash_reference(),)
    id = Column(Integer, primary_key=True)
    hash = Column(String)
    created = Column(TIMESTAMP, default=datetime.now)
    summary = Column(JSON)


class DataFeatureProfile(Base):
    """Record data profile for a feature in a dataset"""

    __tablename__ = "datafeatureprofile"
    __table_args__ = (_hash_reference(),)
    id = Column(Integer, primary_key=True)
    hash = Column(String)
    created = Column(TIMESTAMP, default=datetime.now)
    feature = Column(String)
    type = Column(Integer)
    distinct_values = Column(Integer)
    maximum_value = Column(Float)
    minimum_value = Column(Float)
    num_missing_values = Column(Integer, default=0)
    percentage_missing_values = Column(Float, default=0.0)
