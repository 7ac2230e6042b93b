"""Column helpers shared by the record modules."""
from datetime import datetime

from shortuuid import uuid
from sqlalchemy import TIMESTAMP, Column, String


def text_id_column(**kwargs):
    return Column(String, primary_key=True, default=uuid, **kwargs)


def created_column():
    return Column(TIMESTAMP, default=datetime.utcnow)


def modified_column():
    return Column(TIMESTAMP, onupdate=datetime.utcnow)
