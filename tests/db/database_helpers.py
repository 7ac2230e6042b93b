"""Helpers the database tests import by name (a conftest is not importable by name: several
test folders have one)."""
import os
import threading
import traceback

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


def run_in_threads(work, count):
    """Runs work(n) for n in range(count) in threads, each with its own session; returns the
    failures as (n, traceback text)."""
    failures = []

    def guarded(number):
        try:
            work(number)
        except BaseException:
            failures.append((number, traceback.format_exc()))
        finally:
            session_module.get_session().remove()

    threads = [threading.Thread(target=guarded, args=(n,)) for n in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return failures
