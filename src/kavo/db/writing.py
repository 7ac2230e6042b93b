"""Writes that neither poison the thread's session nor race other processes."""
from contextlib import contextmanager

from sqlalchemy import text


@contextmanager
def rollback_on_failure(session):
    """Roll the session back when the work inside fails, then let the error through.

    Without it the pending half of a failed write would stay in the thread's session and
    be committed by the next write of the same thread.
    """
    try:
        yield session
    except BaseException:
        session.rollback()
        raise


def lock_database(session, key: str) -> None:
    """Hold a database-wide lock named ``key`` until the session's transaction ends.

    A lookup followed by an insert ("find it, else create it") done under the lock cannot
    race the same lookup in another process or thread: the second one waits, then finds the
    first one's row. PostgreSQL takes an advisory lock; SQLite has one writer at a time, so
    the transaction takes the write lock at once instead of at its first write.
    """
    connection = session.connection()
    dialect = connection.dialect.name
    if dialect == "postgresql":
        connection.execute(text("SELECT pg_advisory_xact_lock(hashtext(:key))"), {"key": key})
    elif dialect == "sqlite" and not connection.connection.dbapi_connection.in_transaction:
        # A transaction the driver has already begun has written, so it holds the write lock.
        connection.exec_driver_sql("BEGIN IMMEDIATE")
