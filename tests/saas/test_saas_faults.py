"""A misbehaving dashboard costs a scan at most one time-out, and the user's output stays clean."""
import array
import errno
import fcntl
import json
import os
import re
import select
import socket
import socketserver
import subprocess
import sys
import termios
import threading
import time

import pytest
import requests

import kavo
import kavo.saas as saas
import kavo.saas.http as http_module
import kavo.saas.outbox as outbox
from dashboard_server import VALID_TOKEN, StandInDashboard
from kavo.saas import LoginError
from kavo.saas.http import post_json
from kavo.saas.outbox import Outbox

HERE = os.path.dirname(os.path.abspath(__file__))
TIME_OUT = 3  # seconds, for every request of the scanning process
PAST_THE_DEADLINE = "Read timed out: the answer was not complete within {} seconds".format(TIME_OUT)
REFUSED = "Failed to establish a new connection: [Errno {}] Connection refused".format(errno.ECONNREFUSED)
# Bounds on waits: the machine to itself under a parallel run.
ALONE = pytest.mark.xdist_group("alone")


def scan_in_new_process(server, folder):
    """Run the scan script against ``server``: returns the finished process and its result."""
    result_file = folder / "result.json"
    env = dict(os.environ, KAVO_DSN="sqlite:///" + str(folder / "kavocore.db"))
    env.pop("KAVO_TELEMETRY_URL", None)
    run = subprocess.run(
        [sys.executable, os.path.join(HERE, "scan_with_dashboard.py"), server.url, str(TIME_OUT), str(result_file)],
        capture_output=True, text=True, env=env, timeout=180)
    assert run.returncode == 0, run.stderr
    return run, json.loads(result_file.read_text())


def progress_lines(stdout):
    return re.sub(r"Pipeline\d+", "Pipeline", stdout)


@pytest.fixture(scope="module")
def healthy(tmp_path_factory):
    server = StandInDashboard().start()
    try:
        run, result = scan_in_new_process(server, tmp_path_factory.mktemp("healthy"))
    finally:
        server.stop()
    assert run.stderr == "" and result["stored scans"] == ["COMPLETED", "COMPLETED"]
    return run, result, len(server.bodies("/api/submit"))


@ALONE
@pytest.mark.parametrize(
    "fault, error, rests",
    [
        ("refusing", REFUSED, True),
        ("hanging", PAST_THE_DEADLINE, True),
        ("slow", PAST_THE_DEADLINE, True),
        ("bad gzip", "Received response with content-encoding: gzip, but failed to decode it.", False),
        ("bad chunking", "Connection broken: InvalidChunkLength", False),
        ("dripping", PAST_THE_DEADLINE, True),
        ("dripping headers", PAST_THE_DEADLINE, True),
        ("huge", "The answer is longer than 1048576 bytes", False),
    ],
)
def test_a_scan_completes_within_one_time_out_whatever_the_dashboard_does(healthy, tmp_path, fault, error, rests):
    healthy_run, healthy_result, healthy_posts = healthy
    server = StandInDashboard(fault)
    server.slow_delay = 2 * TIME_OUT
    server.drip_interval = TIME_OUT / 3  # each byte comes well within the wait for data
    server.start()
    try:
        run, result = scan_in_new_process(server, tmp_path)
    finally:
        server.stop()

    assert result["stored scans"] == ["COMPLETED", "COMPLETED"]
    # Standard output holds the scan's own progress lines and nothing from the client or urllib3.
    assert progress_lines(run.stdout) == progress_lines(healthy_run.stdout)
    assert "Retrying" not in healthy_run.stdout and "urllib3" not in healthy_run.stdout

    # Standard error holds the one message, whole, and nothing else.
    what_next = saas.PAUSED_MESSAGE.format(pause=300, held=100, tries=3) if rests else ""
    before, after = saas.FAILED_TO_SUBMIT_MESSAGE.format(url=server.url, error="\0", what_next=what_next).split("\0")
    assert run.stderr.startswith(before) and run.stderr.endswith(after)
    # The reason as the HTTP library gives it, without its class names.
    reason = run.stderr[len(before):-len(after)]
    assert reason.startswith("posting to {}/api/submit: {}".format(server.url, error)) and "\n" not in reason
    assert ("I won't contact it for the next 300 seconds" in run.stderr) is rests
    assert run.stderr.endswith("if you're no longer using a dashboard.\n")  # the next text starts on a line of its own

    # Resting, the client stops after its first try; an answer that cannot be read is no reason to.
    posts = {"refusing": 0, "hanging": 1, "slow": 1, "dripping": 1, "dripping headers": 1}.get(fault, healthy_posts)
    assert len(server.bodies("/api/submit")) == posts and healthy_posts >= 4
    # Measured where the scan waits for the dashboard: the scan's own work takes its time however busy the machine.
    assert result["seconds posting"] < healthy_result["seconds posting"] + 1.9 * TIME_OUT


@pytest.fixture
def clock(monkeypatch):
    """The outbox's clock, moved by hand."""
    now = [1000.0]
    monkeypatch.setattr(outbox, "monotonic", lambda: now[0])
    return now


def submitted_projects(server):
    return [next(iter(body["record"]["project"].values()))["name"] for body in server.bodies("/api/submit")]


def test_records_stored_while_the_dashboard_rests_are_sent_after_the_pause(db, clock, capsys, monkeypatch):
    monkeypatch.setattr(saas, "_outbox", Outbox(pause=300, capacity=2, max_attempts=3))
    server = StandInDashboard().start()
    kavo.login(server.url, VALID_TOKEN)
    server.stop()  # refused from now on
    kavo.projects.open("tried")
    kavo.projects.open("dropped: only the latest two are held")
    kavo.projects.open("held 1")
    err = capsys.readouterr().err
    assert err.count("I couldn't submit") == 1
    assert "I won't contact it for the next 300 seconds: records stored meanwhile (the latest 2) are held" in err

    back = StandInDashboard(port=server.port).start()
    try:
        kavo.projects.open("held 2")
        assert back.requests == []  # still resting
        clock[0] += 301
        kavo.projects.open("after the pause")
        assert submitted_projects(back) == ["held 1", "held 2", "after the pause"]
    finally:
        back.stop()
    assert capsys.readouterr().err == ""
    assert {"tried", "held 1", "held 2"} <= {project.name for project in db.query(kavo.db.models.Project)}


def test_after_three_unreachable_tries_nothing_is_tried_until_the_next_login(db, clock, capsys):
    server = StandInDashboard().start()
    kavo.login(server.url, VALID_TOKEN)
    server.stop()
    for attempt in range(3):
        kavo.projects.open("try {}".format(attempt))
        clock[0] += 301
    back = StandInDashboard(port=server.port).start()
    try:
        kavo.projects.open("given up")
        clock[0] += 301
        kavo.projects.open("still given up")
        assert back.bodies("/api/submit") == []
        kavo.login(back.url, VALID_TOKEN)
        kavo.projects.open("logged in again")
        assert submitted_projects(back) == ["logged in again"]
    finally:
        back.stop()
    assert capsys.readouterr().err.count("I couldn't submit") == 1



# seconds: what is held until the client stops waiting is sent by then at the latest, far past any wait
# that the deadline cut, and far within one it did not
HOLD_LIMIT = 10


def client_gone(connection, within=HOLD_LIMIT):
    """Whether the client closes the connection within so many seconds."""
    readable, _, _ = select.select([connection], [], [], within)
    return bool(readable) and connection.recv(1, socket.MSG_PEEK) == b""


# Not the dashboard stand-in's address: Linux routes all of 127/8 to the loopback interface.
PROXY_ADDRESS = "127.0.0.2"


class WouldBeProxy(socketserver.ThreadingTCPServer):
    """Listens on another address of this machine; keeps the first line of every request and refuses it.

    With ``hold_after`` set it answers instead with a header that never ends, a byte at a time; once it has
    sent ``hold_after`` bytes it holds the next until the client has gone, for HOLD seconds at most. It
    counts the bytes sent in ``dripped``, and drips for DRIP_LIMIT seconds at most.
    """

    daemon_threads = True
    DRIP_LIMIT = 30  # seconds
    # seconds: a client whose time is up leaves at once, one that waits for data waits far longer
    HOLD = TIME_OUT / 2

    def __init__(self, address):
        self.request_lines = []
        self.hold_after, self.dripped = None, 0
        self.stopped = threading.Event()
        super().__init__((address, 0), self.Handler)

    @property
    def url(self):
        return "http://{}:{}".format(*self.server_address)

    class Handler(socketserver.StreamRequestHandler):
        timeout = 5  # seconds: a client that sends nothing cannot hold the listener

        def handle(self):
            try:
                self.server.request_lines.append(self.rfile.readline().decode("latin-1").strip())
                if self.server.hold_after is None:
                    self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                    return
                end = time.monotonic() + self.server.DRIP_LIMIT
                for byte in b"HTTP/1.1 200 Connection established\r\nX-Padding: " + b"." * 1000:
                    if self.server.dripped == self.server.hold_after and client_gone(self.connection, self.server.HOLD):
                        return
                    if self.server.stopped.wait(0.01) or time.monotonic() >= end:
                        return
                    self.server.dripped += 1  # before the client can read it
                    self.wfile.write(bytes([byte]))
            except OSError:
                pass


PROXY_SETTINGS = ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                  "NO_PROXY", "no_proxy")


@pytest.fixture
def proxy(monkeypatch):
    for name in PROXY_SETTINGS:
        monkeypatch.delenv(name, raising=False)
    server = WouldBeProxy(PROXY_ADDRESS)
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    yield server
    server.stopped.set()
    server.shutdown()
    server.server_close()
    thread.join(timeout=10)


@pytest.mark.parametrize("setting", ["HTTP_PROXY", "http_proxy", "ALL_PROXY"])
def test_plain_http_goes_straight_to_the_dashboard_whatever_the_proxy_settings(db, dashboard, proxy, monkeypatch,
                                                                               setting):
    monkeypatch.setenv(setting, proxy.url)
    monkeypatch.setattr(saas, "TIMEOUT", (TIME_OUT, TIME_OUT))
    assert kavo.login(dashboard.url, VALID_TOKEN) == saas.LOGIN_SUCCESS
    kavo.projects.open("sent straight")
    assert proxy.request_lines == []  # the token never left this machine
    assert dashboard.bodies("/api/test-token") == [{"token": VALID_TOKEN}]
    assert submitted_projects(dashboard) == ["sent straight"]


@pytest.mark.parametrize("setting", ["HTTPS_PROXY", "https_proxy", "ALL_PROXY"])
def test_https_still_goes_through_the_proxy_settings(db, dashboard, proxy, monkeypatch, setting):
    monkeypatch.setenv(setting, proxy.url)
    monkeypatch.setattr(saas, "TIMEOUT", (TIME_OUT, TIME_OUT))
    address = "https://127.0.0.1:{}".format(dashboard.port)
    with pytest.raises(LoginError, match="^Failed to connect to {}: .*403 Forbidden".format(re.escape(address))):
        kavo.login(address, VALID_TOKEN)
    assert [line.rsplit(" ", 1)[0] for line in proxy.request_lines] == ["CONNECT 127.0.0.1:{}".format(dashboard.port)]
    assert dashboard.requests == []




@ALONE
def test_a_proxy_dripping_its_tunnel_answer_costs_one_time_out(db, dashboard, proxy, monkeypatch):
    # Each byte comes well within the wait for data; by the client's clock its time is up once it has taken
    # the third, and it must not wait for the next.
    taken = [0]
    proxy.hold_after = 3
    read = http_module._ReadsInTime.readinto

    def taking(self, buffer):
        count = read(self, buffer)
        taken[0] += count or 0
        return count

    monkeypatch.setattr(http_module._ReadsInTime, "readinto", taking)
    monkeypatch.setattr(http_module, "monotonic", lambda: TIME_OUT * (taken[0] >= proxy.hold_after))
    monkeypatch.setenv("HTTPS_PROXY", proxy.url)
    monkeypatch.setattr(saas, "TIMEOUT", (TIME_OUT, TIME_OUT))
    address = "https://127.0.0.1:{}".format(dashboard.port)
    with pytest.raises(LoginError) as raised:
        kavo.login(address, VALID_TOKEN)
    assert proxy.dripped == taken[0] == 3  # the bytes of one time-out, and no more
    assert str(raised.value) == "Failed to connect to {}: posting to {}/api/test-token through the proxy {}: {}".format(
        address, address, proxy.url.split("//")[1], PAST_THE_DEADLINE)
    assert dashboard.requests == []


class LateAnswers(socketserver.ThreadingTCPServer):
    """Answers the requests of a connection, kept alive, each as ``answers`` says in turn: ``AT_ONCE``, setting
    ``answered`` once the answer is in the client's socket; ``ONCE_GIVEN_UP``, once the client has stopped
    waiting (closed the connection), or HOLD_LIMIT seconds after the request came at the latest; or else at
    the ``time.monotonic()`` the callable gives. ``received`` is set as each request is read whole. After each
    answer it keeps the interpreter busy for ``busy`` seconds, as a running scan may."""

    daemon_threads = True
    AT_ONCE, ONCE_GIVEN_UP = "at once", "once given up"

    def __init__(self, answers, busy=0.0):
        self.answers, self.busy = answers, busy
        self.connections = 0
        self.received, self.answered = threading.Event(), threading.Event()
        super().__init__(("127.0.0.1", 0), self.Handler)

    @property
    def url(self):
        return "http://{}:{}/api/submit".format(*self.server_address)

    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            self.server.connections += 1
            for when in self.server.answers:
                length = 0
                for line in iter(self.rfile.readline, b"\r\n"):
                    if not line:
                        return  # the client closed the connection
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                self.rfile.read(length)
                self.server.received.set()
                if when == LateAnswers.ONCE_GIVEN_UP:
                    client_gone(self.connection)
                elif when != LateAnswers.AT_ONCE:
                    threading.Event().wait(max(when() - time.monotonic(), 0))
                try:
                    self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")
                    if when == LateAnswers.AT_ONCE:
                        self.wait_until_delivered()
                except OSError:
                    return  # the client stopped waiting
                self.server.answered.set()
                self.keep_busy(self.server.busy)

        def wait_until_delivered(self):
            """Until the client's side has taken in every byte sent (its acknowledgement is back)."""
            unsent = array.array("i", [0])
            for _ in range(HOLD_LIMIT * 1000):
                fcntl.ioctl(self.connection, termios.TIOCOUTQ, unsent)
                if unsent[0] == 0:
                    return
                threading.Event().wait(0.001)
            raise AssertionError("the answer was not taken in")

        @staticmethod
        def keep_busy(seconds):
            until = time.monotonic() + seconds
            while time.monotonic() < until:
                pass


@pytest.fixture
def late_answers():
    """Starts a LateAnswers server on 127.0.0.1 for the test."""
    servers = []

    def start(answers, busy=0.0):
        server = LateAnswers(answers, busy)
        thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
        thread.start()
        servers.append((server, thread))
        return server

    yield start
    for server, thread in servers:
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)


@pytest.fixture
def reader_running_late(monkeypatch):
    """A client that reads the answer late: only once the server holds the request, and where the server answers
    at once, once the answer is in its socket; the clock of its deadlines then stands far past any deadline."""
    server = []
    read = http_module._ReadsInTime.readinto

    def late_read(self, buffer):
        server[0].received.wait(HOLD_LIMIT)
        if server[0].answers[0] == LateAnswers.AT_ONCE:
            server[0].answered.wait(HOLD_LIMIT)
        return read(self, buffer)

    monkeypatch.setattr(http_module._ReadsInTime, "readinto", late_read)
    monkeypatch.setattr(http_module, "monotonic", lambda: time.monotonic() + (3600 * server[0].received.is_set()))
    return server


@pytest.mark.parametrize(
    "when, outcome",
    [
        # complete before the deadline: a success, however late its reader runs
        (LateAnswers.AT_ONCE, {}),
        # after it: a time-out, however long the wait for data could have been
        (LateAnswers.ONCE_GIVEN_UP, "posting to {url}: Read timed out: the answer was not complete within 30 seconds"),
    ],
)
def test_the_deadline_alone_decides_whatever_else_runs(late_answers, reader_running_late, when, outcome):
    deadline, tries = 30, 10  # seconds (each wait for data may be as long), posts
    busy = 0.1  # seconds; meanwhile another thread may run only once
    server = late_answers([when] * tries, busy)
    reader_running_late.append(server)
    if isinstance(outcome, str):
        outcome = outcome.format(url=server.url)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.1)
    try:
        answers = []
        for _ in range(tries):
            try:
                answers.append(post_json(server.url, {}, (TIME_OUT, deadline)).json())
            except requests.RequestException as error:
                answers.append(str(error))
            server.received.clear()
            server.answered.clear()
    finally:
        sys.setswitchinterval(interval)
    assert answers == [outcome] * tries


@ALONE
def test_a_finished_request_s_deadline_does_not_cut_the_next_one_on_its_connection(late_answers):
    first, second = 0.5, 30  # seconds
    # The second answer is held until the first request's deadline is long past: its whole time once more.
    first_long_past = []
    server = late_answers([LateAnswers.AT_ONCE, lambda: first_long_past[0]])
    assert post_json(server.url, {}, (TIME_OUT, first)).json() == {}
    first_long_past.append(time.monotonic() + 2 * first)
    # Sent on the same connection, kept alive, and still waiting when the first request's time is up.
    assert post_json(server.url, {}, (TIME_OUT, second)).json() == {}
    assert server.connections == 1
