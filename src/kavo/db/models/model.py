"""Model record representing a users model"""
from sqlalchemy import Column, String

from ._columns import created_column, text_id_column
from .base import Base


class Model(Base):
    __tablename__ = "model"
    id = text_id_column()
    architecture = Column(String)
    label = Column(String)
    created = created_column()
