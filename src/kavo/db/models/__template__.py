"""Blank Template for new models.

A new record class takes the plain name (``Model``), not the suffixed one
(``ModelRecord``) by which modules import it beside a same-named class.
"""
from sqlalchemy import Column, Integer, String

from ._columns import created_column, modified_column
from .base import Base


class Template(Base):
    __tablename__ = "template"
    id = Column(Integer, primary_key=True)
    name = Column(String)
    created = created_column()
    modified = modified_column()
