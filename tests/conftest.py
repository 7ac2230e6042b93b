"""Keeps every test away from the user's home and the network.

The environment is set before kavo is imported: the database lives in a
temporary SQLite file and the per-user data directory in a temporary folder,
which is removed when the run ends.
"""
import os
import shutil
import tempfile

_SANDBOX = tempfile.mkdtemp(prefix="kavo-tests-")
# A worker of a parallel run inherits the environment of the process that started it, sandbox and all:
# a database the user named is shared, a sandbox's database is each process's own.
if "KAVO_DSN" not in os.environ or os.environ.get("KAVO_TESTS_SANDBOX_DSN") == os.environ["KAVO_DSN"]:
    os.environ["KAVO_DSN"] = os.environ["KAVO_TESTS_SANDBOX_DSN"] = "sqlite:///" + os.path.join(_SANDBOX, "kavocore.db")
os.environ["XDG_DATA_HOME"] = os.path.join(_SANDBOX, "data")
os.environ["HOME"] = os.path.join(_SANDBOX, "home")
os.makedirs(os.environ["HOME"], exist_ok=True)


def pytest_unconfigure(config):
    shutil.rmtree(_SANDBOX, ignore_errors=True)
