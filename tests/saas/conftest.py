import os
import sys

import pytest

import kavo.db.models.session as session_module
import kavo.saas as saas
from dashboard_server import StandInDashboard

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "db"))
from database_helpers import point_session_module_at  # noqa: E402


@pytest.fixture
def dashboard():
    server = StandInDashboard().start()
    yield server
    server.stop()


@pytest.fixture
def db(tmp_path):
    """A new, migrated SQLite database for this test; yields the thread's session."""
    saved = session_module._dsn
    point_session_module_at("sqlite:///" + str(tmp_path / "kavocore.db"))
    yield session_module.get_session()
    point_session_module_at(saved)


@pytest.fixture(autouse=True)
def logged_out():
    """Every test starts and ends logged out, with no failure reported yet."""
    saas.logout()
    setattr(saas, "__failed_to_submit", False)
    yield
    saas.logout()
    setattr(saas, "__failed_to_submit", False)
