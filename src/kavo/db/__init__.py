"""The results database. Its record classes and SQLAlchemy are imported as the database is first opened, not with the
package: ``get_session`` here opens it."""
from kavo._lazy import DeferredNames

deferred = DeferredNames(globals(), {
    "session_of_the_thread": "kavo.db.models.session.get_session",
})
__getattr__ = deferred.module_attribute


def get_session():
    """The thread's session of the results database (``kavo.db.models.get_session``); the first call imports the
    record classes and SQLAlchemy and opens the database."""
    return deferred.session_of_the_thread()
