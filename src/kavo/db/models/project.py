from sqlalchemy import JSON, Column, ForeignKey, Integer, String, exists, or_
from sqlalchemy.orm import Session, relationship

from ._columns import created_column, modified_column, text_id_column
from .base import Base
from .contributor import Contributor
from .user import User


class Project(Base):
    __tablename__ = "project"
    id = text_id_column(index=True)
    name = Column(String)
    owner_id = Column(Integer, ForeignKey("user.id"), index=True)
    created = created_column()
    modified = modified_column()
    selection_criteria = Column(String)
    kpis = Column(JSON)

    owner = relationship("User", foreign_keys=[owner_id], backref="projects")
    snapshots = relationship("Snapshot", back_populates="project", order_by="Snapshot.created")

    _JSON_FIELDS = ("id", "name", "owner_id", "created", "modified", "owner", "selection_criteria", "kpis")

    def __json__(self):
        return self._JSON_FIELDS

    @classmethod
    def to_db(cls, session: Session, project: "kavo.projects.Project") -> "Project":  # noqa: F821
        """Create a db record from a user project"""
        name = project.name
        owner = User.get_current_user(session)
        return cls(name=name, owner=owner, selection_criteria=project._selection_criteria)

    @classmethod
    def accessible_to(cls, session: Session, user: User):
        """Query of the projects that ``user`` owns or contributes to."""
        contributes = exists().where(Contributor.project_id == cls.id, Contributor.user_id == user.id)
        return session.query(cls).filter(or_(cls.owner_id == user.id, contributes))

    def may_see(self, session: Session, user: User) -> bool:
        """The owner and every contributor may read the project and its snapshots."""
        return user is not None and type(self).accessible_to(session, user).filter(Project.id == self.id).count() > 0

    def may_change(self, session: Session, user: User) -> bool:
        """The owner and contributors without the read-only flag may rename the project, add
        snapshots to it and run scans in it."""
        if self.owner_id == user.id:
            return True
        writers = session.query(Contributor).filter(
            Contributor.project_id == self.id,
            Contributor.user_id == user.id,
            Contributor.read_only == False,  # noqa: E712
        )
        return writers.count() >= 1
