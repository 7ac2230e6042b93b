from kavo.db.record_base import Base  # noqa: F401 - the records derive from it here
