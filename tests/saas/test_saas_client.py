"""Login, logout and record submission against the stand-in dashboard."""
import json

import pytest

import kavo
import kavo.saas as saas
from dashboard_server import VALID_TOKEN, StandInDashboard
from scan_with_dashboard import drift_datasets, drift_scan
from kavo.db.models import Config, Project, User
from kavo.saas import LoginError, get_server_config

SUCCESS = "Connection successful. Projects and pipelines will be displayed in the dashboard. 😀"


def test_login_keeps_scheme_and_host_only(db, dashboard):
    for written in (dashboard.url + "/some/path?q=1#frag", dashboard.url + "/"):
        assert kavo.login(written, VALID_TOKEN) == SUCCESS
        assert get_server_config() == (dashboard.url, VALID_TOKEN)
    assert dashboard.bodies("/api/test-token") == [{"token": VALID_TOKEN}] * 2
    kavo.logout()
    assert get_server_config() == (None, None)


REDIRECTED = ("The dashboard at {url} answered the login with a redirect {to}: it is not followed, so that the token "
              "goes nowhere else. Log in with the dashboard's own address")


@pytest.mark.parametrize(
    "answer, message",
    [
        ((401, "{}"), "Invalid authentication token: 401"),
        ((200, '{"name": "no identity"}'), "Invalid response from the dashboard"),
        ((200, '["uuid"]'), "Invalid response from the dashboard"),
        ((200, "<html>not json</html>"), "Invalid response from the dashboard"),
        ((307, "", {"Location": "https://user:secret@dashboard.example.com:8443/api/test-token"}),
         REDIRECTED.format(url="{url}", to="(307) to dashboard.example.com:8443")),
        ((301, "", {"Location": "/login"}), REDIRECTED.format(url="{url}", to="(301) to {host}")),
        ((302, ""), REDIRECTED.format(url="{url}", to="(302) without an address")),
    ],
)
def test_a_refused_login_leaves_the_earlier_one_in_force(db, dashboard, answer, message):
    kavo.login(dashboard.url, VALID_TOKEN)
    dashboard.test_token_answer = answer
    with pytest.raises(LoginError) as raised:
        kavo.login(dashboard.url + "/other", "another-token")
    assert str(raised.value) == message.format(url=dashboard.url, host=dashboard.url.split("//")[1])
    assert get_server_config() == (dashboard.url, VALID_TOKEN)


@pytest.mark.parametrize(
    "written",
    [
        "http://127.0.0.1:{port}\\@localhost",  # the HTTP library connects to 127.0.0.1:port
        "http://127.0.0.1:{port}\\@127.0.0.1",
        "http://127.0.0.1:{port}\\localhost",
        "https://127.0.0.1:{port}\\@localhost",
        "http://user:password@127.0.0.1:{port}",
        "http://127.0.0.1:{port}@localhost",
        "http://127.0.0.1:",
        "http://127.0.0.1:0{port}",
        "http://127.0.0.1:+{port}",
        "http://127.0.0.1: {port}",
        "http://127.0.0.1:{port}0000",
    ],
)
def test_addresses_read_two_ways_are_refused_before_anything_is_sent(db, dashboard, written):
    written = written.format(port=dashboard.port)
    with pytest.raises(LoginError, match="^Refusing the dashboard address: give it as https://HOST") as raised:
        kavo.login(written, VALID_TOKEN)
    assert written not in str(raised.value)  # user-info may hold a password
    assert dashboard.requests == []
    assert get_server_config() == (None, None)


@pytest.mark.parametrize("written, kept", [
    ("http://localhost:{port}", "http://localhost:{port}"),
    ("HTTP://127.0.0.1:{port}/some/path", "http://127.0.0.1:{port}"),
])
def test_loopback_addresses_written_plainly_log_in(db, dashboard, written, kept):
    assert kavo.login(written.format(port=dashboard.port), VALID_TOKEN) == SUCCESS
    assert get_server_config() == (kept.format(port=dashboard.port), VALID_TOKEN)


def test_login_to_the_same_database_is_refused(db, dashboard):
    dashboard.test_token_answer = (200, json.dumps({"uuid": Config.get(db, Config.UUID)}))
    with pytest.raises(LoginError, match="^Cannot login to the same database!$"):
        kavo.login(dashboard.url, VALID_TOKEN)
    Config.set(db, Config.UUID, None)
    dashboard.test_token_answer = None
    with pytest.raises(ValueError, match="^UUID must be a string$"):
        kavo.login(dashboard.url, VALID_TOKEN)
    assert get_server_config() == (None, None)


def test_unreachable_and_unsafe_servers(db, dashboard):
    url = dashboard.url
    dashboard.stop()
    with pytest.raises(LoginError, match="^Failed to connect to " + url + ": "):
        kavo.login(url, VALID_TOKEN)
    with pytest.raises(LoginError, match="^Failed to connect to ://: "):
        kavo.login("dashboard.example.org", VALID_TOKEN)
    # The token never travels in the clear to another machine: refused before anything is sent.
    with pytest.raises(LoginError, match=r"^Refusing to log in to http://dashboard\.example\.org: .*HTTPS"):
        kavo.login("http://dashboard.example.org/api", VALID_TOKEN)
    assert get_server_config() == (None, None)


def test_login_using_token_always_ends_logged_out(db, dashboard):
    with kavo.login_using_token(dashboard.url, VALID_TOKEN) as result:
        assert result == SUCCESS and get_server_config() == (dashboard.url, VALID_TOKEN)
    assert get_server_config() == (None, None)
    with pytest.raises(KeyError):
        with kavo.login_using_token(dashboard.url, VALID_TOKEN):
            raise KeyError("inside")
    assert get_server_config() == (None, None)
    kavo.login(dashboard.url, VALID_TOKEN)
    with pytest.raises(LoginError):
        with kavo.login_using_token(dashboard.url, "wrong"):
            pass
    assert get_server_config() == (None, None)


def test_logged_out_nothing_is_sent(db, dashboard):
    kavo.projects.open("quiet")
    assert dashboard.requests == []


def test_stored_records_are_submitted_without_users(db, dashboard):
    kavo.login(dashboard.url, VALID_TOKEN)
    project = kavo.projects.open("loans")
    project.name = "loans renamed"
    submissions = dashboard.bodies("/api/submit")
    assert [body["token"] for body in submissions] == [VALID_TOKEN, VALID_TOKEN]
    rows = [body["record"]["project"][project.id] for body in submissions]
    assert [row["name"] for row in rows] == ["loans", "loans renamed"]
    owner = User.get_current_user(db)
    assert rows[0]["owner_id"] == owner.id and "owner" not in rows[0]
    assert all(list(body["record"]) == ["project"] for body in submissions)
    assert db.get(Project, project.id).name == "loans renamed"


FAILURE = "\nI couldn't submit new data to the dashboard at {url}. The error was:\n\n    {error}"


def test_failures_are_reported_once_until_a_submission_succeeds(db, dashboard, capsys):
    kavo.login(dashboard.url, VALID_TOKEN)
    dashboard.submit_status = 500
    kavo.projects.open("first")
    kavo.projects.open("second")
    err = capsys.readouterr().err
    assert err.startswith(FAILURE.format(url=dashboard.url, error="the dashboard answered 500 Internal Server Error"))
    assert err.count("I couldn't submit") == 1 and "will not be sent again" in err and "keep trying" not in err
    assert VALID_TOKEN not in err

    dashboard.submit_status = 200
    kavo.projects.open("third")
    assert capsys.readouterr().err == ""
    dashboard.stop()
    kavo.projects.open("fourth")
    kavo.projects.open("fifth")
    err = capsys.readouterr().err
    assert err.count("I couldn't submit") == 1 and err.startswith(FAILURE.format(url=dashboard.url, error=""))
    assert "/api/submit" not in err.split("The error was")[0]
    # The records stay stored whatever the dashboard did.
    assert {"first", "second", "third", "fourth", "fifth"} <= {p.name for p in db.query(Project)}


def test_a_body_that_cannot_be_json_is_reported_like_a_failed_connection(db, dashboard, capsys, monkeypatch):
    kavo.login(dashboard.url, VALID_TOKEN)
    monkeypatch.setattr(saas, "create_object_tree", lambda record, exclude: {"project": {"x": object()}})
    kavo.projects.open("odd")
    assert "The body cannot be sent as JSON" in capsys.readouterr().err
    assert dashboard.bodies("/api/submit") == []

@pytest.mark.parametrize("fault, error", [
    ("bad gzip", "Received response with content-encoding: gzip, but failed to decode it."),
    ("bad chunking", "Connection broken: InvalidChunkLength"),
    ("huge", "The answer is longer than 1048576 bytes"),
])
def test_an_answer_that_cannot_be_read_is_a_failed_submission(db, capsys, fault, error):
    server = StandInDashboard(fault).start()
    try:
        kavo.login(server.url, VALID_TOKEN)
        kavo.projects.open("first")
        kavo.projects.open("second")
    finally:
        server.stop()
    err = capsys.readouterr().err
    assert err.startswith(FAILURE.format(url=server.url, error="")) and error in err.split("\n")[3]
    assert err.count("I couldn't submit") == 1 and "I won't contact it" not in err
    assert len(server.bodies("/api/submit")) == 2  # the dashboard is reached: no rest for it
    assert {"first", "second"} <= {p.name for p in db.query(Project)}


def test_a_scan_reaches_the_dashboard_with_its_snapshot(db, dashboard):
    base, comparison = drift_datasets()
    kavo.login(dashboard.url, VALID_TOKEN)
    snapshot = drift_scan(base, comparison)

    trees = [body["record"] for body in dashboard.bodies("/api/submit")]
    scan_trees = [tree for tree in trees if next(iter(tree)) == "scan"]
    assert len(scan_trees) == 2  # started, then finished with its results
    started, finished = (tree["scan"][next(iter(tree["scan"]))] for tree in scan_trees)
    assert (started["status"], finished["status"]) == ("STARTED", "COMPLETED")
    assert finished["snapshot"] == {"__tablename__": "snapshot", "id": snapshot.id}
    assert set(scan_trees[1]) >= {"scan", "snapshot", "project", "data", "issue"}
    assert "user" not in scan_trees[1] and "snapshots" not in scan_trees[1]["project"][snapshot.project.id]
