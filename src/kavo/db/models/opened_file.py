"""The SQLite file an engine opened, known by its device and inode, and what the path names now.

A file removed, or replaced by another one, while the process holds it open is still the file
SQLite works on: what is stored after the move is lost, and a connection opened later opens
whatever the path names now. So once the path names no file or another file, nothing more goes
through the engine, and the connections to the old file are closed. The log and the shared memory
beside the path, found by their names, may be the new file's now: they are left alone, as SQLite
itself leaves them when it closes a file that has moved.
"""
import os
from typing import Optional, Tuple

from sqlalchemy import event
from sqlalchemy.engine import Engine

from kavo.db.writing import BEGIN_WRITE


def _identity(path: str) -> Optional[Tuple[int, int]]:
    try:
        details = os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return None
    return details.st_dev, details.st_ino


class OpenedFile:
    def __init__(self, path: str, database: str):
        """``database`` names the database in the refusal, as "The results database ... of KAVO_DSN"."""
        self._path = path
        self._where = os.path.abspath(path)  # a later change of folder does not move the file
        self._database = database
        self._identity = _identity(self._where)
        self._moved = self._removed = False
        self._engine: Optional[Engine] = None  # set by watch, before the first connection

    def moved_away(self) -> bool:
        """Whether the path no longer names the file opened first: one stat. On the first notice the idle
        connections to the old file are closed."""
        try:
            now = _identity(self._where)
        except PermissionError:
            return False  # a folder on the way may no longer be searched: whether the file moved is not known
        if self._identity is None:
            self._identity = now  # not made yet: the file made there is the one
        elif now == self._identity:
            self._moved = False
        else:
            self._removed = now is None
            if not self._moved:
                self._moved = True
                self._engine.dispose()
            return True
        return False

    def check(self) -> None:
        if self.moved_away():
            raise RuntimeError(self._refusal())

    def _refusal(self) -> str:
        if self._removed:
            what, after = "was removed", "start a new process to store results at that path"
        else:
            what = "was replaced by another file"
            after = "the file now at that path is left as it is: start a new process to use it"
        return ("{} cannot be used any more: its file {!r} {} while this process held it open. Nothing was stored; "
                "{}.".format(self._database, self._path, what, after))

    def watch(self, engine: Engine) -> None:
        """Checks before each transaction, and again when a transaction begins to write: a session stays
        in its transaction after a read, and may write long after it began. A connection given back while
        the file is moved is closed, and a statement that fails once it has moved is refused for the move."""
        self._engine = engine

        @event.listens_for(engine, "checkout")
        def before_each_transaction(_dbapi_connection, _connection_record, _connection_proxy):
            self.check()

        @event.listens_for(engine, "before_cursor_execute")
        def before_writing(_connection, _cursor, statement, _parameters, _context, _executemany):
            if statement == BEGIN_WRITE:
                self.check()

        @event.listens_for(engine, "checkin")
        def close_when_moved(_dbapi_connection, connection_record):
            if self._moved:
                connection_record.invalidate()

        @event.listens_for(engine, "handle_error")
        def refuse_when_moved(_context):
            # a statement under way as the file went fails with SQLite's own words ("disk I/O error")
            self.check()
