"""Names a module of kavo takes from what is large to import (scikit-learn, SciPy's statistics, SQLAlchemy and the
record classes, the HTTP library, the scan pipelines), imported where the module first needs them, not with the
module: ``import kavo`` pays only for what it uses."""
import importlib
import sys
from typing import Any, Callable, Dict


def _value_of(path: str) -> Any:
    """The object at the dotted path: an attribute of a module ("sklearn.inspection.permutation_importance"), or a
    module itself ("scipy.stats")."""
    module_name, _, attribute = path.rpartition(".")
    if not module_name:  # a top-level package ("sklearn")
        return importlib.import_module(path)
    module = importlib.import_module(module_name)
    try:
        return getattr(module, attribute)
    except AttributeError:
        return importlib.import_module(path)


def lazy_attributes(module_name: str, paths: Dict[str, str]) -> Callable[[str], Any]:
    """A module's ``__getattr__`` (PEP 562) for the names ``paths`` gives ({name: dotted path of its object}): the
    module imported them at its own import before, and offers them still. Each is imported on first access and kept
    in the module's namespace, where it is found from then on (and where a test's monkeypatch replaces it)."""

    def __getattr__(name: str) -> Any:
        try:
            path = paths[name]
        except KeyError:
            raise AttributeError("module {!r} has no attribute {!r}".format(module_name, name)) from None
        value = _value_of(path)
        setattr(sys.modules[module_name], name, value)
        return value

    return __getattr__


class LibraryDefault:
    """The default of a parameter that is a library's object (SciPy's ``ks_2samp``, say), standing for it in the
    signature until the call takes the object, which imports the library: ``value()``."""

    def __init__(self, path: str):
        self.path = path

    def value(self) -> Any:
        return _value_of(self.path)

    def __repr__(self) -> str:
        return self.path.rpartition(".")[2]
