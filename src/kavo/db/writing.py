"""One failed write must not poison the thread's session."""
from contextlib import contextmanager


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
