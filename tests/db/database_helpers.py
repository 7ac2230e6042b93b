"""Helpers the database tests import by name (a conftest is not importable by name: several
test folders have one)."""
import contextlib
import glob
import io
import multiprocessing
import multiprocessing.forkserver
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import traceback
from queue import Empty

import pytest

import kavo.db.models.session as session_module

BASE_DSN = os.environ["KAVO_DSN"]
ON_POSTGRES = BASE_DSN.startswith("postgresql")
sqlite_only = pytest.mark.skipif(ON_POSTGRES, reason="SQLite-specific behaviour")
# For a test that needs the machine to itself (a kill -9, a fork, many processes on one file, a bound on a
# wait): under pytest-xdist's --dist loadgroup no two of these run at once.
alone = pytest.mark.xdist_group("alone")


# A new interpreter's imports of kavo may take minutes on a busy machine: a child is waited for as long as
# it runs, until it says it is through them, and from then on for WAIT.
IMPORT_WAIT = 900  # seconds
WAIT = 120  # seconds


def run_python_child(code, env):
    """Runs the code in a new interpreter, which imports kavo and the database tests' helpers first; returns
    the finished process (its return code, and its output as text)."""
    folder = tempfile.mkdtemp(prefix="kavo-child-")
    imported = os.path.join(folder, "imported")
    path = os.pathsep.join(filter(None, [os.path.dirname(os.path.abspath(__file__)), env.get("PYTHONPATH")]))
    code = "import kavo, pathlib\npathlib.Path({!r}).touch()\n{}".format(imported, textwrap.dedent(code))
    process = subprocess.Popen([sys.executable, "-c", code], env=dict(env, PYTHONPATH=path), text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + IMPORT_WAIT
        while not os.path.exists(imported) and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        out, err = process.communicate(timeout=WAIT)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
        shutil.rmtree(folder, ignore_errors=True)
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


# A child that only has to import kavo and make a call is forked from a server that imported kavo and the
# workers once, in an interpreter of its own that opens no database: the child is a new process that opens
# the database for the first time, without a new interpreter's imports. It ends without an interpreter's exit
# and keeps the server's environment: a test about either runs a new interpreter.
fork_server = multiprocessing.get_context("forkserver")
fork_server.set_forkserver_preload(["database_workers"])


def start_fork_server():
    """Starts the fork server, with this folder on its path for its imports (it is given no other)."""
    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(os.path.abspath(__file__)), saved]))
    try:
        multiprocessing.forkserver.ensure_running()
    finally:
        if saved is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = saved


def run_code(code, dsn, results):
    """In a child of the fork server: runs the code on the database at dsn as a new interpreter's ``-c`` would;
    gives what it printed and its traceback ("" when it ran through)."""
    os.environ["KAVO_DSN"] = session_module._dsn = dsn
    printed = io.StringIO()
    try:
        with contextlib.redirect_stdout(printed):
            exec(compile(textwrap.dedent(code), "<forked child>", "exec"), {"__name__": "__main__"})
    except BaseException:
        results.put((printed.getvalue(), traceback.format_exc()))
        raise
    results.put((printed.getvalue(), ""))


def run_forked_child(code, dsn):
    """Runs the code in a child of the fork server on the database at dsn; returns the finished process (its
    return code, and its output as text), as run_python_child does."""
    results = fork_server.Queue()
    child = fork_server.Process(target=run_code, args=(code, dsn, results))
    child.start()
    try:
        taken = alive_while_waiting(taken_from(results), [child])
        child.join(WAIT)
    finally:
        if child.is_alive():
            child.kill()
            child.join()
    out, err = taken[0] if taken else ("", "the child ended without a word")
    return subprocess.CompletedProcess(["run_code", code], child.exitcode, out, err)


def printed_by_a_forked_child(code, dsn):
    """What the code printed in a child of the fork server, which ran it through."""
    result = run_forked_child(code, dsn)
    assert result.returncode == 0, result.stderr
    return result.stdout


def alive_while_waiting(wait, processes):
    """``wait(seconds)`` called again while any of the processes runs (their imports may take minutes), up to
    IMPORT_WAIT and WAIT in all; its result, as it last gave it."""
    deadline = time.monotonic() + IMPORT_WAIT + WAIT
    while True:
        outcome = wait(1)
        if outcome or not any(process.is_alive() for process in processes) or time.monotonic() > deadline:
            return outcome


def taken_from(queue):
    """A ``wait`` of ``alive_while_waiting``: the queue's next item, as a tuple of one, else None."""
    def take(seconds):
        try:
            return (queue.get(timeout=seconds),)
        except Empty:
            return None

    return take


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


class ThrowawayPostgres:
    """A PostgreSQL server of its own on 127.0.0.1, in a new folder, for a test that restarts it.

    PostgreSQL refuses to run as root: as root the server runs as the "postgres" account.
    """

    WAIT = 60  # seconds, for each start, stop or restart

    def __init__(self):
        found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"), key=lambda path: int(path.split("/")[4]))
        if not found:
            pytest.skip("no PostgreSQL server binaries in /usr/lib/postgresql")
        self.bin = os.path.dirname(found[-1])
        self.as_user = []
        if os.geteuid() == 0:
            if subprocess.run(["id", "-u", "postgres"], capture_output=True).returncode != 0:
                subprocess.run(["useradd", "--system", "--no-create-home", "postgres"], check=True, timeout=self.WAIT)
            self.as_user = ["runuser", "-u", "postgres", "--"]
        self.folder = tempfile.mkdtemp(prefix="kavo-postgres-")
        if self.as_user:
            shutil.chown(self.folder, "postgres")
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.dsn = "postgresql+psycopg://kavo@127.0.0.1:{}/postgres".format(self.port)

    def _pg(self, program, *args):
        subprocess.run(self.as_user + [os.path.join(self.bin, program), *args], check=True, capture_output=True,
                       timeout=self.WAIT)

    def _ctl(self, *args):
        # With a log file the server holds no pipe of ours open.
        self._pg("pg_ctl", "-D", os.path.join(self.folder, "data"), "-l", os.path.join(self.folder, "server.log"),
                 "-w", "-t", str(self.WAIT), *args)

    def start(self):
        # Trust is safe here: the server listens on 127.0.0.1 only and lives as long as the test.
        self._pg("initdb", "-D", os.path.join(self.folder, "data"), "-U", "kavo", "-A", "trust", "--no-sync")
        options = "-p {} -k {} -c listen_addresses=127.0.0.1".format(self.port, self.folder)
        self._ctl("-o", options, "start")
        return self

    def restart(self):
        self._ctl("-m", "fast", "restart")

    def stop(self):
        try:
            self._ctl("-m", "immediate", "stop")
        except (subprocess.SubprocessError, OSError):
            # pg_ctl failed or hung: the server is ended by the process id it wrote down.
            with contextlib.suppress(OSError, ValueError):
                with open(os.path.join(self.folder, "data", "postmaster.pid")) as pid_file:
                    os.kill(int(pid_file.readline()), signal.SIGKILL)
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)
