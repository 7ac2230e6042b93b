"""The record tree: every reachable row once, linked by references, rendered for JSON."""
import datetime
import enum
import math

import pytest
from sqlalchemy import Column, DateTime, Enum, Float, ForeignKey, Integer, LargeBinary, String, create_engine
from sqlalchemy.orm import Session, declarative_base, relationship

import kavo.saas.serialize as serialize
from kavo.db.models import Project, User
from kavo.saas.serialize import create_object_tree

TreeBase = declarative_base()


class Colour(enum.Enum):
    RED = 1


class Author(TreeBase):
    __tablename__ = "tree_author"
    id = Column(Integer, primary_key=True)
    name = Column(String)


class Book(TreeBase):
    __tablename__ = "tree_book"
    id = Column(String, primary_key=True)
    # The attribute and the column go by different names.
    title_text = Column("title", String)
    published = Column(DateTime)
    colour = Column(Enum(Colour))
    cover = Column(LargeBinary)
    score = Column(Float)
    author_id = Column(Integer, ForeignKey("tree_author.id"))
    partner_id = Column(String, ForeignKey("tree_book.id"))
    author = relationship(Author, backref="books")
    partner = relationship("Book", remote_side=[id], post_update=True)


@pytest.fixture
def session():
    engine = create_engine("sqlite://")
    TreeBase.metadata.create_all(engine)
    with Session(engine) as session:
        yield session
    engine.dispose()


def ref(table, row_id):
    return {"__tablename__": table, "id": row_id}


def test_rows_are_rendered_and_linked_once(session, monkeypatch):
    author = Author(id=7, name="Ada")
    first = Book(id="b1", title_text="One", published=datetime.datetime(2024, 5, 1, 12, 30), colour=Colour.RED,
                 cover=b"\x00", score=math.inf, author=author)
    second = Book(id="b2", title_text="Two", score=-math.inf, author=author)
    lonely = Author(id=8, name="Nobody")
    session.add_all([first, second, lonely])
    session.commit()
    first.partner, second.partner = second, first
    session.commit()

    tree = create_object_tree(first)
    assert list(tree) == ["tree_book", "tree_author"]
    assert list(tree["tree_book"]) == ["b1", "b2"]
    assert tree["tree_book"]["b1"] == {
        "id": "b1", "title": "One", "published": "2024-05-01T12:30:00", "colour": "RED", "score": "inf",
        "author_id": 7, "partner_id": "b2", "author": ref("tree_author", 7), "partner": ref("tree_book", "b2"),
    }
    assert tree["tree_book"]["b2"]["score"] == "-inf" and tree["tree_book"]["b2"]["partner"] == ref("tree_book", "b1")
    assert tree["tree_book"]["b2"]["published"] is None and tree["tree_book"]["b2"]["cover"] is None
    assert tree["tree_author"] == {7: {"id": 7, "name": "Ada", "books": [ref("tree_book", "b1"), ref("tree_book", "b2")]}}

    # The second walk finds every class in the cache.
    monkeypatch.setattr(serialize, "inspect", None)
    again = create_object_tree(first)
    assert again == tree and again is not tree
    # SQLite reads NaN back as NULL: a record not stored yet keeps it.
    assert create_object_tree(Book(id="b9", score=math.nan))["tree_book"]["b9"]["score"] == "nan"
    assert create_object_tree(lonely) == {"tree_author": {8: {"id": 8, "name": "Nobody", "books": []}}}


def test_excluded_classes_are_left_out_but_the_outside_record_is_kept(session):
    author = Author(id=1, name="Ada")
    session.add_all([Book(id="b1", author=author), Book(id="b2", author=author)])
    session.commit()
    book = session.get(Book, "b1")

    tree = create_object_tree(book, exclude={Author})
    assert list(tree) == ["tree_book"]
    assert "author" not in tree["tree_book"]["b1"] and tree["tree_book"]["b1"]["author_id"] == 1

    # A collection with one excluded member is dropped whole.
    tree = create_object_tree(author, exclude={Book})
    assert list(tree) == ["tree_author"] and "books" not in tree["tree_author"][1]
    assert create_object_tree(author, exclude={Author})["tree_author"][1]["books"] == [
        ref("tree_book", "b1"), ref("tree_book", "b2")]


def test_a_project_tree_has_no_user_and_no_snapshots(db):
    owner = User.get_current_user(db)
    project = Project(name="loans", owner=owner)
    db.add(project)
    db.commit()

    tree = create_object_tree(project, exclude={User})
    assert list(tree) == ["project"]
    row = tree["project"][project.id]
    assert row["owner_id"] == owner.id and row["name"] == "loans"
    assert "owner" not in row and "snapshots" not in row
    assert "user" in create_object_tree(project)
