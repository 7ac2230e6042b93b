"""Each database test gets a database of its own, of the kind KAVO_DSN names.

KAVO_DSN naming a PostgreSQL server makes every test create (and drop) a database on it;
otherwise each test works on a new SQLite file.
"""
import logging
import os
import shutil
import subprocess
import sys
import uuid

import pytest
from sqlalchemy import create_engine, text
from sqlalchemy.engine import make_url

import kavo.db.events as events
import kavo.db.handlers as handlers
import kavo.db.models.session as session_module
from database_helpers import (
    BASE_DSN, ON_POSTGRES, ThrowawayPostgres, point_session_module_at, run_in_threads, start_fork_server,
)


@pytest.fixture(scope="session", autouse=True)
def fork_server_started():
    """The fork server started as the database tests begin: with the run's own environment, which a test
    may change for its children."""
    start_fork_server()


@pytest.fixture
def database_url(tmp_path):
    """The URL of an empty database, created for this test."""
    if not ON_POSTGRES:
        yield "sqlite:///" + str(tmp_path / "kavocore.db")
        return
    name = "kavo_test_" + uuid.uuid4().hex[:12]
    admin = create_engine(BASE_DSN, isolation_level="AUTOCOMMIT")
    with admin.connect() as connection:
        connection.execute(text('CREATE DATABASE "{}"'.format(name)))
    yield make_url(BASE_DSN).set(database=name).render_as_string(hide_password=False)
    point_session_module_at(BASE_DSN)
    with admin.connect() as connection:
        connection.execute(text('DROP DATABASE IF EXISTS "{}" WITH (FORCE)'.format(name)))
    admin.dispose()


@pytest.fixture
def fresh_db(database_url):
    """The session module pointed at an empty database, as if the process had just started."""
    saved = session_module._dsn
    point_session_module_at(database_url)
    yield database_url
    point_session_module_at(saved)


@pytest.fixture
def bus():
    """The persistence handlers registered once on an otherwise empty bus; every event recorded."""
    saved_handlers = {key: list(value) for key, value in events.EVENT_HANDLERS.items()}
    saved_globals = set(events.GLOBAL_HANDLERS)
    events.EVENT_HANDLERS.clear()
    events.GLOBAL_HANDLERS.clear()
    handlers.register_db_handlers()
    seen = []
    events.add_global_handler(lambda event, *args: seen.append((event, args)))
    yield seen
    events.EVENT_HANDLERS.clear()
    events.EVENT_HANDLERS.update(saved_handlers)
    events.GLOBAL_HANDLERS.clear()
    events.GLOBAL_HANDLERS.update(saved_globals)


@pytest.fixture
def db(fresh_db, bus):
    """A migrated empty database with the handlers on the bus; yields the thread's session."""
    logging.getLogger("kavo").setLevel(logging.INFO)
    return session_module.get_session()


@pytest.fixture(name="run_in_threads")
def thread_runner():
    """Runs work(n) for n in range(count) in threads, each with its own session; returns the failures."""
    return run_in_threads


@pytest.fixture
def own_postgres():
    """A PostgreSQL server started for this test alone, so that it may restart it; the session module
    points at it. Skipped where the server is not installed."""
    server = ThrowawayPostgres()
    saved = session_module._dsn
    try:
        server.start()
        point_session_module_at(server.dsn)
        yield server
    finally:
        point_session_module_at(saved)
        server.stop()


@pytest.fixture(scope="session")
def sync_counter(tmp_path_factory):
    """The environment of a child process whose syncs are counted (and delayed by KAVO_TEST_SYNC_MS ms
    where that is set): the counter, built here, is preloaded. Skipped without a C compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None or not sys.platform.startswith("linux"):
        pytest.skip("the sync counter needs a C compiler on Linux")
    library = str(tmp_path_factory.mktemp("sync-counter") / "count_syncs.so")
    source = os.path.join(os.path.dirname(__file__), "count_syncs.c")
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", library, source, "-ldl"], check=True, timeout=120)
    preloaded = os.environ.get("LD_PRELOAD")
    return {"LD_PRELOAD": library + (":" + preloaded if preloaded else "")}
