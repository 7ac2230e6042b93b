"""Attribute bag through which the steps of a pipeline hand values to one another."""
from typing import Any

# Heavy entries that a pickled store leaves out; read afresh at every pickling.
NO_PICKLE_ITEMS = {"dataset", "repaired_datasets", "model", "dataset_loader"}


class Store:
    """A very basic store implementation

    Presently an in-memory store."""

    def __init__(self, parent_store: "Store" = None):
        super().__setattr__("_db", {})
        super().__setattr__("_parent_store", parent_store)
        super().__setattr__("_pipeline_name", None)

    def set_default(self, field, default_value):
        """Set default value for a given field if not present

        :param field: String, name of field.
        :param default_value: Any, value if field not already present."""
        if not hasattr(self, field):
            setattr(self, field, default_value)

    def set_pipeline(self, pipeline: "kavo.Pipeline"):  # noqa: F821
        """Associate a pipeline with this store by name"""
        self._pipeline_name = pipeline.name.lower()

    def __setattr__(self, name: str, value: Any) -> None:
        """Store an attribute in the data store"""
        if name == "_pipeline_name":
            super().__setattr__(name, value)
        else:
            self._db[name] = value

    def __getattr__(self, name: str) -> Any:
        """Get an attribute from the data store or this store if the name matches.

        :param name: Str name of the attribute to get.
        :returns: Object stored against this name.
        :raises: AttributeError if `name` is missing."""
        if name == object.__getattribute__(self, "_pipeline_name"):
            return self
        entries = object.__getattribute__(self, "_db")
        if name in entries:
            return entries[name]
        parent_store = object.__getattribute__(self, "_parent_store")
        if parent_store:
            return getattr(parent_store, name)
        raise AttributeError(name)

    def get(self, name: str, default: Any) -> Any:
        """Get a value from the store, if not present, then the default value is returned"""
        return getattr(self, name, default)

    def __delattr__(self, name: str) -> None:
        """Remove an item from the store

        >>> s = Store()
        >>> s.data = [1, 2, 3]
        >>> del s.data"""
        try:
            del self._db[name]
        except KeyError:
            raise AttributeError(name) from None

    def __getstate__(self) -> dict:
        """Get the store's content for pickling to the db"""
        return {
            "_db": {key: value for key, value in self._db.items() if key not in NO_PICKLE_ITEMS},
            "_pipeline_name": self._pipeline_name,
            "_parent_store": self._parent_store,
        }

    def __setstate__(self, state: dict):
        """Restore the store's state from the db"""
        object.__getattribute__(self, "__dict__").update(state)
