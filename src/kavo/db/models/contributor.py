from sqlalchemy import Boolean, Column, ForeignKey, Integer, String
from sqlalchemy.orm import relationship

from .base import Base


class Contributor(Base):
    __tablename__ = "contributor"
    id = Column(Integer, primary_key=True, index=True)
    user_id = Column(Integer, ForeignKey("user.id"), index=True)
    project_id = Column(String, ForeignKey("project.id"), index=True)
    read_only = Column(Boolean, default=False)

    user = relationship("User", foreign_keys=[user_id], backref="users")
    project = relationship("Project", foreign_keys=[project_id], backref="contributors")

    _JSON_FIELDS = ("id", "user_id", "project_id", "read_only")

    def __json__(self):
        return self._JSON_FIELDS
