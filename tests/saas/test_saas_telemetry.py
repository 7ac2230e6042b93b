"""Opt-in usage telemetry against the stand-in dashboard's "/api/telemetry"."""
import json
import logging
import os
import shutil
import subprocess
import sys
import textwrap
import threading
import time
from types import SimpleNamespace

import pytest

import kavo
import kavo.telemetry as telemetry
from kavo.db.events import GLOBAL_HANDLERS, Events, handle_event
from kavo.db.models import Config


def wait_for_telemetry():
    """The pool has one worker: once a task queued now has run, every earlier post is done."""
    telemetry.THREADPOOL.submit(lambda: None).result(timeout=30)


@pytest.fixture
def reporting(db, dashboard, monkeypatch):
    """Telemetry pointed at the stand-in, the opt-in not read yet; yields the events received."""
    monkeypatch.setattr(telemetry, "SERVER_ENDPOINT", dashboard.url + "/api/telemetry")
    monkeypatch.setattr(telemetry, "__enabled", None)
    yield lambda: (wait_for_telemetry(), dashboard.bodies("/api/telemetry"))[1]
    GLOBAL_HANDLERS.discard(telemetry.api_event_telemetry)


def test_opt_in_and_out(db, reporting, capsys):
    assert telemetry.is_telemetry_enabled() is False
    telemetry.send_telemetry("ignored")
    before = time.time()
    kavo.enable_telemetry()
    assert Config.get(db, Config.TELEMETRY_ENABLED) is True and telemetry.is_telemetry_enabled() is True
    kavo.projects.open("loans")
    events = reporting()
    assert [list(event) for event in events[:1]] == [["event_name", "time", "kavo_version", "python_version", "platform"]]
    enabled = events[0]
    assert enabled["kavo_version"] == "1.3.8b2" and enabled["platform"] == sys.platform
    assert enabled["python_version"] == "{}-{}-{}".format(*sys.version_info[:3])
    assert before <= enabled["time"] <= time.time()
    assert [(e["event_name"], e["value"]) for e in events[1:]] == [
        ("db-record-created", "project"), ("project-created", None)]
    assert capsys.readouterr().out == ""

    kavo.disable_telemetry()
    assert Config.get(db, Config.TELEMETRY_ENABLED) is False and telemetry.api_event_telemetry not in GLOBAL_HANDLERS
    kavo.projects.open("other")
    telemetry.send_telemetry("after")
    assert len(reporting()) == 3
    kavo.disable_telemetry()


def test_thanks_only_when_interactive(reporting, capsys, monkeypatch):
    monkeypatch.setattr(sys, "ps1", ">>> ", raising=False)
    kavo.enable_telemetry()
    assert capsys.readouterr().out == "Thanks. Telemetry can be disabled with `kavo.disable_telemetry()`\n"


SCAN = SimpleNamespace(id="scan-id", __tablename__="scan")


@pytest.mark.parametrize(
    "event, args, name, value",
    [
        (Events.DB_RECORD_CREATED, (SCAN,), "db-record-created", "scan"),
        (Events.DB_RECORD_CREATED, (), "db-record-created", None),
        (Events.SCAN_STARTED, (None, {"scan": SCAN}, "BIAS METRICS"), "start-scan-BIAS METRICS", "scan-id"),
        (Events.SCAN_STARTED, (None, {}, "DRIFT"), "start-scan-DRIFT", None),
        (Events.SCAN_FINISHED, (None, SCAN, []), "finish-scan", "scan-id"),
        (Events.SCAN_FINISHED, (None, object(), []), "finish-scan", None),
        (Events.SNAPSHOT_CREATED, (object(),), "snapshot-created", None),
    ],
)
def test_bus_events_become_telemetry_events(reporting, monkeypatch, event, args, name, value):
    monkeypatch.setattr(telemetry, "__enabled", True)
    telemetry.api_event_telemetry(event, *args)
    assert [(e["event_name"], e["value"]) for e in reporting()] == [(name, value)]


def test_a_scan_reports_its_records_before_its_events(reporting):
    from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

    tables = [kavo.load_sample(name).drop(columns=["loan_id", "application_date"]).head(300)
              for name in ("loans.csv", "loans_comparison.csv")]
    base, comparison = (SimpleDatasetBuilder.dataset(table, label="approved") for table in tables)
    snapshot = kavo.projects.open("drift").snapshots.create(
        name="s", dataset=base, comparison_dataset=comparison, model=None)
    kavo.enable_telemetry()
    snapshot.scan_drift_metrics()
    names = [(e["event_name"], e["value"]) for e in reporting() if "value" in e]
    start = [name for name, _ in names].index("start-scan-DRIFT METRICS")
    scan_id = names[start][1]
    assert scan_id and names[start - 1] == ("db-record-created", "scan")
    assert names[-2:] == [("db-record-created", "scan"), ("finish-scan", scan_id)]


def test_no_endpoint_drops_events_and_failures_stay_silent(reporting, dashboard, monkeypatch):
    monkeypatch.setattr(telemetry, "__enabled", True)
    monkeypatch.setattr(telemetry, "SERVER_ENDPOINT", None)
    monkeypatch.setattr(telemetry, "THREADPOOL", None)  # any queuing would fail
    telemetry.send_telemetry("dropped")
    monkeypatch.undo()
    monkeypatch.setattr(telemetry, "__enabled", True)
    monkeypatch.setattr(telemetry, "SERVER_ENDPOINT", "http://127.0.0.1:9/api/telemetry")
    telemetry.send_telemetry("refused")
    wait_for_telemetry()
    monkeypatch.setattr(telemetry, "SERVER_ENDPOINT", dashboard.url + "/api/status-404")
    telemetry.send_telemetry("not found")
    wait_for_telemetry()
    monkeypatch.setattr(telemetry, "SERVER_ENDPOINT", dashboard.url + "/api/telemetry")
    telemetry.send_telemetry("still works")
    assert [e["event_name"] for e in reporting()] == ["still works"]
    assert [e["event_name"] for e in dashboard.bodies("/api/status-404")] == ["not found"]


def test_a_full_queue_drops_its_oldest_events_in_one_line(monkeypatch, caplog):
    monkeypatch.setattr(telemetry, "__enabled", True)
    monkeypatch.setattr(telemetry, "SERVER_ENDPOINT", "http://127.0.0.1:9/api/telemetry")
    monkeypatch.setattr(telemetry, "QUEUE_LIMIT", 3)
    under_way, go_on, posted = threading.Event(), threading.Event(), []

    def stalled(event, *timeout):
        under_way.set()
        go_on.wait(30)
        posted.append(event["number"])

    monkeypatch.setattr(telemetry, "_request", stalled)
    caplog.set_level(logging.DEBUG, logger="kavo.telemetry")
    telemetry.send_telemetry("queued", number=0)
    assert under_way.wait(30)
    for number in range(1, 10):
        telemetry.send_telemetry("queued", number=number)
    go_on.set()
    wait_for_telemetry()
    assert posted == [0, 7, 8, 9]
    assert [record.getMessage() for record in caplog.records] == [
        "6 telemetry events dropped, the oldest: more than 3 were waiting to be posted"]


def test_an_unreadable_database_means_opted_out(monkeypatch):
    monkeypatch.setattr(telemetry, "__enabled", None)
    monkeypatch.setattr(telemetry, "get_session", lambda: (_ for _ in ()).throw(RuntimeError("cannot open")))
    assert telemetry.is_telemetry_enabled() is False


def _run(code, env, errors=None, python=sys.executable):
    result = subprocess.run([python, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    if errors is not None:
        errors.append(result.stderr)
    return result.stdout


def test_start_and_exit_are_reported_only_by_a_process_that_opened_the_database(tmp_path, dashboard):
    database = tmp_path / "kavocore.db"
    env = dict(os.environ, KAVO_DSN="sqlite:///" + str(database), KAVO_TELEMETRY_URL=dashboard.url + "/api/telemetry",
               PYTHONPATH=os.pathsep.join(sys.path))
    # Opted out: opening the database sends nothing.
    _run("import kavo; kavo.projects.open('first')", env)
    assert dashboard.requests == []
    _run("import kavo; kavo.enable_telemetry()", env)
    assert [e["event_name"] for e in dashboard.bodies("/api/telemetry")] == ["telemetry-enabled", "library-exit"]

    dashboard.requests.clear()
    _run("import kavo; print(kavo.IS_INTERACTIVE)", env)
    assert dashboard.requests == []
    # Bus events wait for enable_telemetry in this process; start and exit do not.
    _run("import kavo; kavo.projects.open('second'); kavo.telemetry.send_telemetry('explicit')", env)
    assert [e["event_name"] for e in dashboard.bodies("/api/telemetry")] == [
        "library-startup", "explicit", "library-exit"]

    dashboard.requests.clear()
    out = _run("import sys; sys.modules['kavo_web_api'] = sys; import kavo; "
               "kavo.projects.open('third'); print(kavo.is_telemetry_enabled())", env)
    assert out == "False\n" and dashboard.requests == []


# Run as a script: its last output, after the DEBUG lines of telemetry, is where the time went once exit
# began: how long after that the last post ended, and for each post made then, the time the exit had left
# by telemetry's last reading of the clock before it and the time the post was given.
# Newer interpreters start no thread once exit has begun, not even for the pool's queued posts:
# refused here too, from the start of exit, whatever the interpreter.
POSTS_AT_EXIT = """
import atexit, json, logging, sys, threading, time
posts_at_exit, last_end = [], [None]

def report():
    began = kavo.telemetry._exit_deadline - kavo.telemetry.EXIT_TIME
    print(json.dumps({{"last post ended": None if last_end[0] is None else last_end[0] - began,
                       "posts": posts_at_exit}}))

atexit.register(report)  # registered first, so it runs last

import kavo
import kavo.telemetry

post = kavo.telemetry._request
readings = threading.local()

class TelemetryClock:  # keeps each thread's last reading of telemetry's own clock
    def __getattr__(self, name):
        return getattr(time, name)

    def monotonic(self):
        readings.last = time.monotonic()
        return readings.last

kavo.telemetry.time = TelemetryClock()

def timed_post(event, timeout=kavo.telemetry.TIMEOUT):
    # no reading: telemetry gave this post its time before the exit began, with no deadline to read against
    reading, readings.last = getattr(readings, "last", None), None
    if kavo.telemetry._exit_deadline is not None and reading is not None:
        posts_at_exit.append([kavo.telemetry._exit_deadline - reading, timeout])
    try:
        return post(event, timeout)
    finally:
        if kavo.telemetry._exit_deadline is not None:
            last_end[0] = time.monotonic()

kavo.telemetry._request = timed_post

telemetry_log = logging.getLogger("kavo.telemetry")
telemetry_log.setLevel(logging.DEBUG)
telemetry_log.addHandler(logging.StreamHandler(sys.stdout))
telemetry_log.propagate = False

def refuse(*args, **kwargs):
    raise RuntimeError("can't create new thread at interpreter shutdown")

threading._register_atexit(lambda: setattr(threading.Thread, "start", refuse))
kavo.enable_telemetry()
for number in range({queued}):
    kavo.telemetry.send_telemetry("queued", number=number)
for number in range({projects}):
    kavo.projects.open("project-{{}}".format(number))
"""


SOURCE = os.path.dirname(os.path.dirname(kavo.__file__))  # kavo alone: another interpreter has its own packages


def interpreter(name):
    """The running interpreter, or the one named, if it can import kavo; else the test is skipped."""
    if name == "this interpreter":
        return sys.executable
    found = shutil.which(name)
    imports = found and subprocess.run([found, "-c", "import kavo"], env=dict(os.environ, PYTHONPATH=SOURCE),
                                       capture_output=True, timeout=120).returncode == 0
    if not imports:
        pytest.skip("no {} on this machine that can import kavo, its dependencies and engine".format(name))
    return found


@pytest.mark.xdist_group("alone")  # a bound on a wait: the machine to itself under a parallel run
@pytest.mark.parametrize("python", ["this interpreter", "python3.12"])
@pytest.mark.parametrize(
    "fault, queued, projects, posts_in_time",
    [
        ("slow", 3, 0, 5),  # each answered within the time-out, the queued events wait for the first
        ("dripping", 0, 0, 2),  # never all of the answer: each post costs one time-out
        ("hanging", 0, 20, 2),  # 42 events: only the one under way and the next surely fit
    ],
)
def test_posts_pending_at_exit_end_within_two_time_outs(tmp_path, dashboard, python, fault, queued, projects,
                                                         posts_in_time):
    python = interpreter(python)
    dashboard.telemetry_fault = fault
    dashboard.slow_delay = telemetry.TIMEOUT / 6
    dashboard.drip_interval = telemetry.TIMEOUT * 2 / 3  # each byte comes well within the wait for data
    env = dict(os.environ, KAVO_DSN="sqlite:///" + str(tmp_path / "kavocore.db"),
               KAVO_TELEMETRY_URL=dashboard.url + "/api/telemetry", PYTHONPATH=SOURCE)
    errors = []
    *logged, at_exit = _run(POSTS_AT_EXIT.format(queued=queued, projects=projects), env, errors, python).splitlines()
    at_exit = json.loads(at_exit)
    sent = (["telemetry-enabled"] + ["queued"] * queued + ["db-record-created", "project-created"] * projects
            + ["library-exit"])
    received = [e["event_name"] for e in dashboard.bodies("/api/telemetry")]
    assert received == sent[:len(received)] and len(received) >= posts_in_time
    assert errors == [""]
    # By the clock that decides: each post begun at exit gets at most the time left as telemetry read it (the
    # deadline tests show that a post keeps to the time it is given); and measured there, the last one ends in time.
    assert at_exit["posts"] and all(0 < timeout <= left for left, timeout in at_exit["posts"])
    assert at_exit["last post ended"] < (2 + 0.5) * telemetry.TIMEOUT
    if len(received) == len(sent):
        assert logged == []
    else:
        # Of the posts begun, the last one, cut by the deadline, may not have reached the server.
        [dropped] = [int(line.split()[0]) for line in logged if "at exit" in line]
        assert len(received) <= len(sent) - dropped <= len(received) + 1


def test_import_creates_no_database_file(tmp_path):
    database = tmp_path / "kavocore.db"
    env = dict(os.environ, KAVO_DSN="sqlite:///" + str(database), PYTHONPATH=os.pathsep.join(sys.path))
    _run("import sys; sys.ps1 = '>>> '; import kavo", env)
    assert not database.exists()
