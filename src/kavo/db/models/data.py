from sqlalchemy import Column, Integer, String
from sqlalchemy.orm import backref, relationship

from .base import Base


class Data(Base):
    __tablename__ = "data"
    id = Column(Integer, primary_key=True)
    name = Column(String)
    hash = Column(String)

    # Chart records hang on the checksum, which is not unique: several data rows may
    # share one, and each lists the same chart records, which list all those rows.
    summary = relationship(
        "ChartSubmission",
        primaryjoin="Data.hash == foreign(ChartSubmission.hash)",
        backref=backref("data", uselist=True),
        viewonly=True,
    )
    feature_profiles = relationship(
        "DataFeatureProfile",
        primaryjoin="Data.hash == foreign(DataFeatureProfile.hash)",
        backref="data",
        viewonly=True,
    )
