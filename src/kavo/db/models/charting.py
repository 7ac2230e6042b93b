from datetime import datetime

from sqlalchemy import JSON, TIMESTAMP, Column, Float, Integer, String

from .base import Base

# The checksum refers to data.hash, which is not unique, so no database can hold it as a
# foreign key (SQLite accepts the clause, then fails its checks and every insert with foreign
# keys on). The relationships of the data record join on it all the same.


class ChartSubmission(Base):
    """Record whether chart summary data has been submitted for a given dataset"""

    __tablename__ = "chartsubmission"
    id = Column(Integer, primary_key=True)
    hash = Column(String)
    created = Column(TIMESTAMP, default=datetime.now)
    summary = Column(JSON)


class DataFeatureProfile(Base):
    """Record data profile for a feature in a dataset"""

    __tablename__ = "datafeatureprofile"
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
