"""The HTTP sessions of the process: JSON posts of the dashboard client and of telemetry."""
import ipaddress
import threading
from typing import Any, Dict, Tuple, Union
from urllib.parse import urlparse

import requests
from requests.adapters import HTTPAdapter
from urllib3.util.retry import Retry

from kavo.db.serializer import json_serializer

__all__ = ["post_json", "is_loopback_http"]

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


def is_loopback_http(url: str) -> bool:
    """Whether ``url`` is plain HTTP to this machine."""
    parsed = urlparse(url)
    if parsed.scheme != "http":
        return False
    host = parsed.hostname or ""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False
