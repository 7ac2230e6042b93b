"""Helpers the database tests import by name (a conftest is not importable by name: several
test folders have one)."""
import os

import pytest

import kavo.db.models.session as session_module

BASE_DSN = os.environ["KAVO_DSN"]
ON_POSTGRES = BASE_DSN.startswith("postgresql")
sqlite_only = pytest.mark.skipif(ON_POSTGRES, reason="SQLite-specific behaviour")


def point_session_module_at(dsn):
    if session_module._Session is not None:
        session_module._Session.remove()
    if session_module._engine is not None:
        session_module._engine.dispose()
    session_module._dsn = dsn
    session_module._engine = None
    session_module._Session = None
    setattr(session_module, "__migrated", False)
