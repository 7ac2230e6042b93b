"""Persistent user configuration lives in this database."""
from typing import Any, Optional

from sqlalchemy import JSON, Column, String
from sqlalchemy.exc import NoResultFound

from .base import Base


class Config(Base):
    __tablename__ = "config"
    key = Column(String, primary_key=True)
    value = Column(JSON)

    CURRENT_PROJECT = "current-project"
    UUID = "uuid"
    TELEMETRY_ENABLED = "telemetry-enabled"

    def __str__(self):
        return "<KAVO:Config {}={}>".format(self.key, self.value)

    @classmethod
    def get(cls, session, key: str) -> Optional[Any]:
        """Get configuration value.

        :param session: the db session
        :param key: the configuration item to fetch
        """
        row = session.get(cls, key)
        return row.value if row is not None else None

    @classmethod
    def set(cls, session, key: str, value: Optional[Any]) -> None:
        """Set a configuration value"""
        row = session.get(cls, key)
        if row is not None:
            row.value = value
        else:
            session.add(cls(key=key, value=value))
        session.commit()

    @classmethod
    def get_current_project_id(cls, session) -> Optional[int]:
        """Get the current project id"""
        try:
            return session.query(cls).filter(cls.key == cls.CURRENT_PROJECT).one().value
        except NoResultFound:
            return None
