"""Defines a function for turning sqlalchemy objects into JSON

Each row appears once, under its table name and row id, and rows point to one another by
record references. This will be enough to re-assemble at the dashboard side.
"""
from __future__ import annotations

import datetime
import math
from enum import Enum
from typing import TYPE_CHECKING, Any, Dict, Optional, Set, Type

from kavo._lazy import DeferredNames

if TYPE_CHECKING:
    from kavo.db.models import Base

__all__ = ["create_object_tree", "ExcludedRecord"]

ObjectTree = Dict[str, Dict[Any, Dict[str, Any]]]

# A project's snapshots, and everything hanging from them, never ride along with the project.
IGNORE_RELATIONS = (("project", "snapshots"),)

# Table name -> mapper inspection; entries are only ever added.
inspection_cache: Dict[str, Any] = {}

_LEFT_OUT = object()

# SQLAlchemy's ``inspect``, and the records' base, imported on first use
deferred = DeferredNames(globals(), {
    "inspect": "sqlalchemy.inspect",
    "Base": "kavo.db.models.Base",
})
__getattr__ = deferred.module_attribute


class ExcludedRecord(Exception):
    """Indicates a record should not be included in the serialisation"""


def _record_ref(row: Base) -> Dict[str, Any]:
    """Create a 'record ref' - just the table name and row id"""
    return {"__tablename__": row.__tablename__, "id": row.id}


def _rendered(value: Any) -> Any:
    if isinstance(value, datetime.datetime):
        return value.isoformat()
    if isinstance(value, Enum):
        return value.name
    if isinstance(value, bytes):
        return _LEFT_OUT
    if isinstance(value, float) and (math.isinf(value) or math.isnan(value)):
        return str(value)
    return value


def _serialised_ref(record: Base, exclude: Set[Type[Base]], tree: ObjectTree) -> Dict[str, Any]:
    create_object_tree(record, exclude, tree)
    return _record_ref(record)


def _mapper(record: Base):
    tablename = record.__tablename__
    mapper = inspection_cache.get(tablename)
    if mapper is None:
        # read from the module, which imports it the first time (a test may put another in its place)
        mapper = inspection_cache[tablename] = deferred.inspect(type(record))
    return mapper


def create_object_tree(
    record: Base, exclude: Optional[Set[Type[Base]]] = None, _tree: Optional[ObjectTree] = None
) -> ObjectTree:
    """The record tree of ``record``: the record and every record reachable from it through relations.

    :param record: a database record attached to a session
    :param exclude: Do not serialise records of these type(s); the record itself is always serialised
    :param _tree: Used internally - our accumulation of serialised records
    """
    exclude = set() if exclude is None else exclude
    if _tree is None:
        _tree = {}
    elif type(record) in exclude:
        raise ExcludedRecord()

    tablename, row_id = record.__tablename__, record.id
    table = _tree.setdefault(tablename, {})
    if row_id in table:
        # Already done, or being done further up: this ends cycles and shared paths.
        return _tree
    table[row_id] = {}

    mapper = _mapper(record)
    row = {}
    for key, column in mapper.columns.items():
        value = _rendered(getattr(record, key))
        if value is not _LEFT_OUT:
            row[column.name] = value
    for relation in mapper.relationships:
        if (tablename, relation.key) in IGNORE_RELATIONS:
            continue
        related = getattr(record, relation.key)
        if related is None:
            continue
        try:
            if relation.uselist:
                row[relation.key] = [_serialised_ref(item, exclude, _tree) for item in related]
            else:
                row[relation.key] = _serialised_ref(related, exclude, _tree)
        except ExcludedRecord:
            # Rows serialised before the excluded one stay in the tree; the relation is left out.
            continue
    table[row_id] = row
    return _tree
