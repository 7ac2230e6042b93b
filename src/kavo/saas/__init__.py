"""Define methods for communicating with a remote dashboard."""
import contextlib
import sys
from typing import Dict, Optional, Tuple
from urllib.parse import urljoin, urlparse

import requests

from kavo.db.models import Base, Config, User, get_session
from kavo.saas.http import is_loopback_http, post_json
from kavo.saas.serialize import create_object_tree

__all__ = ["login", "logout", "login_using_token", "LoginError", "submit_record_to_dashboard"]

# Connecting, then each wait for the answer; a dashboard that never answers cannot hang a scan.
TIMEOUT = (5, 30)  # seconds

LOGIN_SUCCESS = "Connection successful. Projects and pipelines will be displayed in the dashboard. 😀"

FAILED_TO_SUBMIT_MESSAGE = (
    "\nI couldn't submit new data to the dashboard at {url}. The error was:\n\n    {error}\n\n"
    "That record will not be sent again, and this message is not shown again until a submission succeeds."
    "\n\nConsider logging out with kavo.logout() if you're no longer using a dashboard."
)

__current_config: Dict[str, Optional[str]] = {"server": None, "token": None}
__failed_to_submit = False


class LoginError(Exception):
    """We failed to log in for some reason"""


def get_server_config() -> Tuple[Optional[str], Optional[str]]:
    """Return (server, token)"""
    return __current_config["server"], __current_config["token"]


def _server_address(server: str) -> str:
    parsed = urlparse(server)
    address = "{}://{}".format(parsed.scheme, parsed.netloc)
    if parsed.scheme == "http" and not is_loopback_http(address):
        raise LoginError(
            "Refusing to log in to {}: the token and the records go only over HTTPS "
            "(plain HTTP only to a loopback address)".format(address)
        )
    return address


def _dashboard_identity(answer: requests.Response):
    try:
        body = answer.json()
    except ValueError:
        body = None
    if not isinstance(body, dict) or "uuid" not in body:
        raise LoginError("Invalid response from the dashboard")
    return body["uuid"]


def login(server: str, token: str) -> str:
    """Set login details so we start submitting pipeline details to the dashboard

    Only scheme and host of ``server`` are kept: records go to ``<scheme>://<host>/api/submit``.
    The server must use HTTPS, except on a loopback address.

    :param server: the dashboard server, such as "https://dashboard.example.com"
    :param token: the authentication token the dashboard gave you
    :return: the success text
    """
    address = _server_address(server)
    try:
        answer = post_json(urljoin(address, "/api/test-token"), {"token": token}, TIMEOUT)
    except requests.RequestException as error:
        raise LoginError("Failed to connect to {}: {}".format(address, error)) from None
    if answer.status_code != 200:
        raise LoginError("Invalid authentication token: {}".format(answer.status_code))
    dashboard_identity = _dashboard_identity(answer)
    local_identity = Config.get(get_session(), Config.UUID)
    if not isinstance(local_identity, str):
        raise ValueError("UUID must be a string")
    if dashboard_identity == local_identity:
        raise LoginError("Cannot login to the same database!")
    __current_config["server"] = address
    __current_config["token"] = token
    return LOGIN_SUCCESS


def logout() -> None:
    """Remove authentication config"""
    __current_config["server"] = None
    __current_config["token"] = None


@contextlib.contextmanager
def login_using_token(host: str, token: str):
    """Log in for the duration of a ``with`` block; the block ends logged out, whatever happens.

    >>> with kavo.login_using_token("https://dashboard.example.com", token):  # doctest: +SKIP
    ...     snapshot.scan_bias_metrics()
    """
    try:
        yield login(host, token)
    finally:
        logout()


def submit_record_to_dashboard(record: Base) -> None:
    """Submit a record to the dashboard"""
    server, token = get_server_config()
    if server is None:
        return
    # The commit before the event expired the record: attached to this thread's session it reloads.
    get_session().add(record)
    tree = create_object_tree(record, exclude={User})
    submit_data_to_server(urljoin(server, "/api/submit"), {"record": tree, "token": token})


def _report_failure(error: str) -> None:
    global __failed_to_submit
    if not __failed_to_submit:
        sys.stderr.write(FAILED_TO_SUBMIT_MESSAGE.format(url=__current_config["server"], error=error))
        __failed_to_submit = True


def submit_data_to_server(url: str, json_data: Dict) -> None:
    """Submit data to the server"""
    global __failed_to_submit
    try:
        answer = post_json(url, json_data, TIMEOUT)
    except (requests.ConnectionError, requests.Timeout, requests.exceptions.InvalidJSONError) as error:
        _report_failure(str(error))
        return
    if not 200 <= answer.status_code < 300:
        _report_failure("the dashboard answered {} {}".format(answer.status_code, answer.reason))
        return
    __failed_to_submit = False
