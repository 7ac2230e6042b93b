"""The HTTP sessions of the process: JSON posts of the dashboard client and of telemetry."""
import ipaddress
import re
import threading
from typing import Any, Dict, Tuple, Union
from urllib.parse import urlparse

import requests
from requests.adapters import HTTPAdapter
from urllib3.util import parse_url
from urllib3.util.retry import Retry

from kavo.db.serializer import json_serializer

__all__ = ["post_json", "connection_target", "is_loopback"]

# Only attempts that never reached the server are repeated: a POST that did is never sent twice.
CONNECT_RETRIES = Retry(total=None, connect=2, read=0, redirect=0, status=0, other=0, backoff_factor=0.2)

# One session per kind of traffic: the dashboard's retries a refused connection (and urllib3 logs
# each retry), telemetry's never does, since its failures stay silent and an event may be lost.
_sessions: Dict[bool, requests.Session] = {}
_sessions_lock = threading.Lock()


def _http(retry_connect: bool) -> requests.Session:
    with _sessions_lock:
        if retry_connect not in _sessions:
            session = requests.Session()
            adapter = HTTPAdapter(max_retries=CONNECT_RETRIES if retry_connect else 0)
            session.mount("http://", adapter)
            session.mount("https://", adapter)
            _sessions[retry_connect] = session
        return _sessions[retry_connect]


def _json_body(body: Any) -> str:
    try:
        return json_serializer(body)
    except (TypeError, ValueError) as error:
        raise requests.exceptions.InvalidJSONError("The body cannot be sent as JSON: {}".format(error)) from error


def post_json(
    url: str, body: Any, timeout: Union[float, Tuple[float, float]], retry_connect: bool = True
) -> requests.Response:
    """POST ``body`` as JSON; ``timeout`` bounds the connection and each wait for data."""
    headers = {"Content-Type": "application/json"}
    # A redirect could carry the body, token and all, to another host or over plain HTTP.
    return _http(retry_connect).post(url, data=_json_body(body), headers=headers, timeout=timeout, allow_redirects=False)


# A host, or a bracketed IPv6 address, then maybe a port of plain digits: no user-info, no backslash.
_PLAIN_NETLOC = re.compile(r"(\[[0-9a-f:.]+\]|[^\[\]@:\\\s]+)(:[1-9][0-9]*)?", re.IGNORECASE)
DEFAULT_PORTS = {"http": 80, "https": 443}


def connection_target(url: str) -> Tuple[str, str, int]:
    """The scheme, host and port that a post to the HTTP(S) ``url`` connects to.

    Raises ValueError unless the network location is a host and maybe a port of plain digits, and
    the standard URL parser reads the same scheme, host and port as the HTTP library connects to.
    """
    parsed = urlparse(url)
    if not _PLAIN_NETLOC.fullmatch(parsed.netloc):
        raise ValueError("the network location is not a plain host and port")
    read = (parsed.scheme, _ascii_host(parsed.hostname), parsed.port or DEFAULT_PORTS.get(parsed.scheme))
    prepared = requests.PreparedRequest()
    prepared.prepare_url(url, None)
    library = parse_url(prepared.url)
    connected = (library.scheme, (library.host or "").strip("[]"), library.port or DEFAULT_PORTS.get(library.scheme))
    if read != connected:
        raise ValueError("read as {} but connected to {}".format(read, connected))
    return connected


def _ascii_host(host: str) -> str:
    # The HTTP library connects to the IDNA form of a host name written in other letters.
    return host if host.isascii() else host.encode("idna").decode("ascii")


def is_loopback(host: str) -> bool:
    """Whether ``host`` (as ``connection_target`` gives it) is this machine."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False
