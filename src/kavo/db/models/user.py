"""The user record."""
from typing import Optional

from sqlalchemy import Boolean, Column, Index, Integer, String, text
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import Session

from ._columns import created_column, modified_column
from .base import Base
from .session import get_session

DEFAULT_USERNAME = "demo"


class User(Base):
    __tablename__ = "user"
    id = Column(Integer, primary_key=True, index=True)
    username = Column(String)
    password = Column(String, nullable=True)
    full_name = Column(String)
    is_active = Column(Boolean, default=True, server_default=text("true"))
    roles = Column(String)
    created = created_column()
    modified = modified_column()
    # One user of a name. Older databases get it from the migration, which merges duplicates first.
    username_index = Index("uq_user_username", username, unique=True)

    _JSON_FIELDS = ("id", "username", "full_name", "is_active", "roles")

    def __json__(self):
        return self._JSON_FIELDS

    @classmethod
    def get_current_user(cls, session: Session) -> "User":
        """Default user is 'demo'"""
        user = cls.find_current_user(session)
        if user is not None:
            return user
        user = cls(username=DEFAULT_USERNAME)
        session.add(user)
        try:
            session.commit()
        except IntegrityError:
            # Another process or thread created it between the lookup and this insert.
            session.rollback()
            return session.query(cls).filter(cls.username == DEFAULT_USERNAME).one()
        return user

    @classmethod
    def find_current_user(cls, session: Session) -> Optional["User"]:
        """The default user, or None while nothing has created it."""
        return session.query(cls).filter(cls.username == DEFAULT_USERNAME).one_or_none()

    @property
    def rolenames(self):
        if not isinstance(self.roles, str):
            return []
        return self.roles.split(",")

    @classmethod
    def lookup(cls, username):
        return get_session().query(cls).filter(cls.username == username).one_or_none()

    @classmethod
    def identify(cls, user_id):
        return get_session().get(cls, user_id)

    @property
    def identity(self):
        return self.id

    def __repr__(self):
        return '<User [{}] {} "{}">'.format(self.id, self.username, self.full_name)
