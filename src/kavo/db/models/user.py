"""The user record."""
from sqlalchemy import Boolean, Column, Integer, String, text
from sqlalchemy.exc import NoResultFound
from sqlalchemy.orm import Session

from ._columns import created_column, modified_column
from .base import Base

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

    _JSON_FIELDS = ("id", "username", "full_name", "is_active", "roles")

    def __json__(self):
        return self._JSON_FIELDS

    @classmethod
    def get_current_user(cls, session: Session) -> "User":
        """Default user is 'demo'"""
        try:
            return session.query(cls).filter(cls.username == DEFAULT_USERNAME).one()
        except NoResultFound:
            user = cls(username=DEFAULT_USERNAME)
            session.add(user)
            session.commit()
            return user

    @property
    def rolenames(self):
        if not isinstance(self.roles, str):
            return []
        return self.roles.split(",")

    @classmethod
    def lookup(cls, username):
        from .session import get_session

        return get_session().query(cls).filter(cls.username == username).one_or_none()

    @classmethod
    def identify(cls, user_id):
        from .session import get_session

        return get_session().get(cls, user_id)

    @property
    def identity(self):
        return self.id

    def __repr__(self):
        return '<User [{}] {} "{}">'.format(self.id, self.username, self.full_name)
