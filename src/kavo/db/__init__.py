"""The results database. Its record classes and SQLAlchemy are imported as the database is first opened, not with the
package: ``get_session`` here opens it."""


def get_session():
    """The thread's session of the results database (``kavo.db.models.get_session``); the first call imports the
    record classes and SQLAlchemy and opens the database."""
    from kavo.db.models.session import get_session as session_of_the_thread

    return session_of_the_thread()
