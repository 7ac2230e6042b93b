"""The HTTP sessions of the process: JSON posts of the dashboard client and of telemetry."""
import functools
import http.client
import io
import ipaddress
import re
import socket
import threading
from time import monotonic
from typing import Any, Dict, Optional, Tuple, Union
from urllib.parse import urlparse

import requests
import urllib3
from requests.adapters import HTTPAdapter
from urllib3.util import parse_url
from urllib3.util.retry import Retry

from kavo.db.serializer import json_serializer

__all__ = ["post_json", "connection_target", "is_loopback", "AnswerTooLong"]

# Only attempts that never reached the server are repeated: a POST that did is never sent twice.
CONNECT_RETRIES = Retry(total=None, connect=2, read=0, redirect=0, status=0, other=0, backoff_factor=0.2)

ANSWER_LIMIT = 2**20  # bytes: far beyond any answer the client reads
_CHUNK = 2**16  # bytes read at a time

# One session per kind of traffic: the dashboard's retries a refused connection (and urllib3 logs
# each retry), telemetry's never does, since its failures stay silent and an event may be lost.
# The dashboard's plain HTTP goes only to this machine (the login sees to that): it gets a session of
# its own that ignores the proxy settings of the environment, which would carry the token elsewhere.
_sessions: Dict[Tuple[bool, bool], requests.Session] = {}
_sessions_lock = threading.Lock()


class AnswerTooLong(requests.RequestException):
    """An answer longer than ANSWER_LIMIT: it is not read past that."""


def _http(dashboard: bool, direct: bool) -> requests.Session:
    with _sessions_lock:
        if (dashboard, direct) not in _sessions:
            session = requests.Session()
            session.trust_env = not direct
            adapter = _DeadlineAdapter(max_retries=CONNECT_RETRIES if dashboard else 0)
            session.mount("http://", adapter)
            session.mount("https://", adapter)
            _sessions[dashboard, direct] = session
        return _sessions[dashboard, direct]


def _json_body(body: Any) -> str:
    try:
        return json_serializer(body)
    except (TypeError, ValueError) as error:
        raise requests.exceptions.InvalidJSONError("The body cannot be sent as JSON: {}".format(error)) from error


def post_json(
    url: str, body: Any, timeout: Union[float, Tuple[float, float]], dashboard: bool = True,
) -> requests.Response:
    """POST ``body`` as JSON and read the answer, of at most ANSWER_LIMIT bytes.

    ``timeout`` (connect, read), or one number for both, bounds the connection and each wait for
    data; the read time-out also bounds the whole exchange, from connecting (through a proxy's
    tunnel and TLS too) to the answer's last byte, so an answer that drips in cannot hold the
    caller. No thread keeps that bound, so it holds at interpreter exit too. The dashboard's
    requests retry a refused connection, and over plain HTTP they connect directly whatever the
    proxy settings of the environment. A failure is raised as the HTTP library's error, with a
    message naming the URL and the reason.
    """
    read_timeout = timeout[1] if isinstance(timeout, tuple) else timeout
    session = _http(dashboard, direct=dashboard and urlparse(url).scheme == "http")
    headers = {"Content-Type": "application/json"}
    deadline = _current.deadline = _Deadline(read_timeout)
    try:
        # A redirect could carry the body, token and all, to another host or over plain HTTP.
        answer = session.post(
            url, data=_json_body(body), headers=headers, timeout=timeout, allow_redirects=False, stream=True)
        with answer:  # an answer not read to its end takes its connection with it
            content = _bounded_body(answer)
    except requests.RequestException as error:
        where = _where(session, url)
        # Every wait ends by the deadline at the latest: one that ran out then was cut by it.
        if deadline.passed() and _timed_out(error):
            reason = "Read timed out: the answer was not complete within {:g} seconds".format(read_timeout)
            raise requests.exceptions.ReadTimeout(_message(error, where, reason)) from error
        raise type(error)(_message(error, where), request=error.request, response=error.response) from error
    finally:
        _current.deadline = None
    answer._content = content  # what ``json()`` and ``text`` read
    return answer


# The HTTP library's name of a connection or pool leading a message: with its host and port (urllib3 2),
# or as the object's default text (urllib3 1.26).
_CONNECTION_NAME = re.compile(r"^(\w+\(host=[^)]*\)|<[\w.]+ object at 0x[0-9a-fA-F]+>): ")


def _where(session: requests.Session, url: str) -> str:
    """The URL, and the proxy the environment sends it through, if any (without its user-info)."""
    proxies = requests.utils.get_environ_proxies(url) if session.trust_env else {}
    proxy = requests.utils.select_proxy(url, {**proxies, **session.proxies})
    return url + " through the proxy " + parse_url(proxy).netloc if proxy else url


def _message(error: BaseException, where: str, reason: Optional[str] = None) -> str:
    """What failed and where, and the innermost reason of ``error`` (or ``reason``), without the
    HTTP library's class names."""
    while True:
        if isinstance(error, urllib3.exceptions.MaxRetryError) and error.reason is not None:
            error = error.reason
        elif isinstance(error, urllib3.exceptions.ProxyError) and error.original_error is not None:
            error = error.original_error
        elif error.args and isinstance(error.args[0], BaseException):
            error = error.args[0]
        else:
            break
    if reason is None:
        reason = error.args[0] if error.args and isinstance(error.args[0], str) else str(error)
    return "posting to {}: {}".format(where, _CONNECTION_NAME.sub("", " ".join(reason.split())))


def _timed_out(error: BaseException) -> bool:
    """Whether a wait ran out of time: in ``error`` or in any error it wraps or was raised from."""
    seen, pending = set(), [error]
    while pending:
        error = pending.pop()
        if isinstance(error, (socket.timeout, urllib3.exceptions.TimeoutError, requests.Timeout)):
            return True
        seen.add(id(error))
        within = [error.__cause__, error.__context__, getattr(error, "reason", None), *error.args]
        pending += [inner for inner in within if isinstance(inner, BaseException) and id(inner) not in seen]
    return False


# Once the time is up a read still takes what has already arrived: an answer complete in time is a
# success however late its reader runs. (A time-out of 0 would make the socket non-blocking instead.)
_LAST_LOOK = 0.001  # seconds


class _Deadline:
    """The end of a request's whole exchange: each wait on its connection gets at most the time left.

    Each read would otherwise wait for its whole line or chunk, however slowly the bytes come.
    """

    def __init__(self, seconds: float):
        self._end = monotonic() + seconds

    def passed(self) -> bool:
        return monotonic() >= self._end

    def time_for(self, limit: Optional[float]) -> float:
        """The time a wait whose own limit is ``limit`` (None: none) may take."""
        left = max(self._end - monotonic(), _LAST_LOOK)
        return left if limit is None else min(limit, left)


_current = threading.local()  # the deadline of the request this thread is making, if any


def _give_time_left(sock: socket.socket, limit: Optional[float]) -> None:
    deadline = getattr(_current, "deadline", None)
    if deadline is not None:
        sock.settimeout(deadline.time_for(limit))


class _ReadsInTime(io.RawIOBase):
    """Reads a socket, giving each read at most the time left before the current request's deadline."""

    def __init__(self, sock: socket.socket):
        super().__init__()
        self._sock = sock
        self._limit = sock.gettimeout()  # the HTTP library's wait for data
        self._file = sock.makefile("rb", buffering=0)  # the socket stays open while it is read

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> Optional[int]:
        _give_time_left(self._sock, self._limit)
        return self._file.readinto(buffer)

    def close(self) -> None:
        self._file.close()
        super().close()


class _AnswerInTime(http.client.HTTPResponse):
    """An answer, or a proxy's answer to a tunnel, read within the current request's deadline."""

    def __init__(self, sock, *args, **kwargs):
        super().__init__(sock, *args, **kwargs)
        self.fp.close()  # read through the deadline instead
        self.fp = io.BufferedReader(_ReadsInTime(sock))


class _ConnectionInTime:
    """Gives each wait of a request on it, from connecting to sending, at most the time left before
    the request's deadline; its answer reads the same way."""

    response_class = _AnswerInTime

    def _new_conn(self):
        deadline = getattr(_current, "deadline", None)
        if deadline is not None:
            self.timeout = deadline.time_for(self.timeout)
        sock = super()._new_conn()
        _give_time_left(sock, self.timeout)  # for TLS, or a proxy's tunnel
        return sock

    def _tunnel(self):
        super()._tunnel()
        _give_time_left(self.sock, self.timeout)  # for TLS through the tunnel

    def connect(self):
        super().connect()
        _give_time_left(self.sock, self.timeout)

    def send(self, data):
        if self.sock is not None:  # else it is connected first, in time
            _give_time_left(self.sock, self.timeout)
        super().send(data)


@functools.lru_cache(maxsize=None)
def _pool_in_time(pool: type) -> type:
    if issubclass(pool.ConnectionCls, _ConnectionInTime):
        return pool
    connection = type("InTime" + pool.ConnectionCls.__name__, (_ConnectionInTime, pool.ConnectionCls), {})
    return type("InTime" + pool.__name__, (pool,), {"ConnectionCls": connection})


def _connections_in_time(manager: urllib3.PoolManager) -> None:
    # Proxy managers included (SOCKS ones have pools of their own): every kind of connection keeps time.
    manager.pool_classes_by_scheme = {
        scheme: _pool_in_time(pool) for scheme, pool in manager.pool_classes_by_scheme.items()}


class _DeadlineAdapter(HTTPAdapter):
    """An adapter whose connections, direct or through a proxy, keep a request's deadline."""

    def init_poolmanager(self, *args, **kwargs):
        super().init_poolmanager(*args, **kwargs)
        _connections_in_time(self.poolmanager)

    def proxy_manager_for(self, proxy, **proxy_kwargs):
        manager = super().proxy_manager_for(proxy, **proxy_kwargs)
        _connections_in_time(manager)
        return manager


def _bounded_body(answer: requests.Response) -> bytes:
    chunks, size = [], 0
    for chunk in answer.iter_content(_CHUNK):
        size += len(chunk)
        if size > ANSWER_LIMIT:
            raise AnswerTooLong("The answer is longer than {} bytes".format(ANSWER_LIMIT), response=answer)
        chunks.append(chunk)
    return b"".join(chunks)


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
