"""Define methods for communicating with a remote dashboard."""
import contextlib
import sys
from collections import deque
from typing import TYPE_CHECKING, Dict, Optional, Tuple
from urllib.parse import urljoin, urlparse

from kavo._lazy import DeferredNames
from kavo.db import get_session
from kavo.saas.outbox import Outbox
from kavo.saas.serialize import create_object_tree

if TYPE_CHECKING:
    import requests

    from kavo.db.models import Base

__all__ = ["login", "logout", "login_using_token", "LoginError", "submit_record_to_dashboard"]

# The HTTP library (with kavo.saas.http), the record classes and SQLAlchemy are imported where first needed
deferred = DeferredNames(globals(), {
    "requests": "requests",
    "connection_target": "kavo.saas.http.connection_target",
    "is_loopback": "kavo.saas.http.is_loopback",
    "post_json": "kavo.saas.http.post_json",
    "Base": "kavo.db.models.Base",
    "Config": "kavo.db.models.Config",
    "User": "kavo.db.models.User",
})
__getattr__ = deferred.module_attribute

# Connecting, then each wait for the answer and the whole answer: a dashboard that never answers,
# or answers byte by byte, cannot hang a scan.
TIMEOUT = (5, 30)  # seconds

LOGIN_SUCCESS = "Connection successful. Projects and pipelines will be displayed in the dashboard. 😀"

# A dashboard that timed out or could not be reached gets a rest, so a scan waits on it at most once.
RETRY_PAUSE = 300  # seconds
HELD_SUBMISSIONS = 100
UNREACHABLE_TRIES = 3  # in a row, then no more until the next login

FAILED_TO_SUBMIT_MESSAGE = (
    "\nI couldn't submit new data to the dashboard at {url}. The error was:\n\n    {error}\n\n"
    "That record will not be sent again.{what_next} This message is not shown again until a submission "
    "succeeds.\n\nConsider logging out with kavo.logout() if you're no longer using a dashboard.\n"
)
PAUSED_MESSAGE = (
    " So that your work does not wait on the dashboard, I won't contact it for the next {pause:g} seconds: "
    "records stored meanwhile (the latest {held}) are held and sent with the first record stored after that. "
    "After {tries} failed tries in a row I stop trying until you log in again."
)

__current_config: Dict[str, Optional[str]] = {"server": None, "token": None}
__failed_to_submit = False
_outbox = Outbox(RETRY_PAUSE, HELD_SUBMISSIONS, UNREACHABLE_TRIES)


class LoginError(Exception):
    """We failed to log in for some reason"""


def get_server_config() -> Tuple[Optional[str], Optional[str]]:
    """Return (server, token)"""
    return __current_config["server"], __current_config["token"]


def _server_address(server: str) -> str:
    parsed = urlparse(server)
    address = "{}://{}".format(parsed.scheme, parsed.netloc)
    if parsed.netloc and parsed.scheme in ("http", "https"):
        try:
            scheme, host, _ = deferred.connection_target(address)
        except ValueError:
            # The address is not echoed: what looks like user-info may hold a password.
            raise LoginError(
                "Refusing the dashboard address: give it as https://HOST or https://HOST:PORT, without a user "
                "name, password or backslash and with a port of plain digits"
            ) from None
        # Decided on the host the HTTP library connects to, not on how the address reads.
        if scheme == "http" and not deferred.is_loopback(host):
            raise LoginError(
                "Refusing to log in to {}: the token and the records go only over HTTPS "
                "(plain HTTP only to a loopback address)".format(address)
            )
    return address


def _dashboard_identity(answer: "requests.Response"):
    try:
        body = answer.json()
    except ValueError:
        body = None
    if not isinstance(body, dict) or "uuid" not in body:
        raise LoginError("Invalid response from the dashboard")
    return body["uuid"]


def _redirect_refused(address: str, answer: "requests.Response") -> str:
    """Why the login stops at a redirect, and the host it points to."""
    location = answer.headers.get("Location")
    # The host and port only: user-info in the address may hold a password.
    host = urlparse(urljoin(answer.url, location)).netloc.rpartition("@")[2] if location else ""
    return (
        "The dashboard at {} answered the login with a redirect ({}) {}: it is not followed, so that the token "
        "goes nowhere else. Log in with the dashboard's own address".format(
            address, answer.status_code, "to " + host if host else "without an address")
    )


def login(server: str, token: str) -> str:
    """Set login details so we start submitting pipeline details to the dashboard

    Only scheme and host of ``server`` are kept: records go to ``<scheme>://<host>/api/submit``.
    The server must use HTTPS, except on a loopback address; an address with a user name, password or
    backslash, or with a port that is not plain digits, is refused.

    :param server: the dashboard server, such as "https://dashboard.example.com"
    :param token: the authentication token the dashboard gave you
    :return: the success text
    """
    address = _server_address(server)
    try:
        answer = deferred.post_json(urljoin(address, "/api/test-token"), {"token": token}, TIMEOUT)
    except deferred.requests.RequestException as error:
        raise LoginError("Failed to connect to {}: {}".format(address, error)) from None
    if 300 <= answer.status_code < 400:
        raise LoginError(_redirect_refused(address, answer))
    if answer.status_code != 200:
        raise LoginError("Invalid authentication token: {}".format(answer.status_code))
    dashboard_identity = _dashboard_identity(answer)
    local_identity = deferred.Config.get(get_session(), deferred.Config.UUID)
    if not isinstance(local_identity, str):
        raise ValueError("UUID must be a string")
    if dashboard_identity == local_identity:
        raise LoginError("Cannot login to the same database!")
    __current_config["server"] = address
    __current_config["token"] = token
    _outbox.reset()
    return LOGIN_SUCCESS


def logout() -> None:
    """Remove authentication config"""
    __current_config["server"] = None
    __current_config["token"] = None
    _outbox.reset()


@contextlib.contextmanager
def login_using_token(host: str, token: str):
    """Log in for the duration of a ``with`` block; the block ends logged out, whatever happens.

    >>> with kavo.login_using_token("https://dashboard.example.com", token):  # doctest: +SKIP
    ...     snapshot.scan_bias_metrics({"demographic_parity": (0.0, 0.1)})
    """
    try:
        yield login(host, token)
    finally:
        logout()


def submit_record_to_dashboard(record: "Base") -> None:
    """Submit a record to the dashboard"""
    server, token = get_server_config()
    if server is None:
        return
    # The commit before the event expired the record: attached to this thread's session it reloads.
    get_session().add(record)
    tree = create_object_tree(record, exclude={deferred.User})
    submit_data_to_server(urljoin(server, "/api/submit"), {"record": tree, "token": token})


def _report_failure(error: str, what_next: str = "") -> None:
    global __failed_to_submit
    if not __failed_to_submit:
        message = FAILED_TO_SUBMIT_MESSAGE.format(url=__current_config["server"], error=error, what_next=what_next)
        sys.stderr.write(message)
        __failed_to_submit = True


def submit_data_to_server(url: str, json_data: Dict) -> None:
    """Submit data to the server"""
    pending = deque(_outbox.take())
    pending.append((url, json_data))
    while pending and not _outbox.resting():
        _send(*pending.popleft())
    for submission in pending:
        _outbox.hold(submission)


def _send(url: str, json_data: Dict) -> None:
    global __failed_to_submit
    try:
        answer = deferred.post_json(url, json_data, TIMEOUT)
    except (deferred.requests.ConnectionError, deferred.requests.Timeout) as error:
        _outbox.unreachable()
        _report_failure(str(error), PAUSED_MESSAGE.format(
            pause=_outbox.pause, held=_outbox.capacity, tries=_outbox.max_attempts))
        return
    except deferred.requests.RequestException as error:
        # An answer that cannot be read (bad encoding, broken chunks, too long...) or a body that is not JSON.
        _report_failure(str(error))
        return
    _outbox.reached()
    if not 200 <= answer.status_code < 300:
        _report_failure("the dashboard answered {} {}".format(answer.status_code, answer.reason))
        return
    __failed_to_submit = False
