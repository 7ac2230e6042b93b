"""The HTTP sessions of the process: JSON posts of the dashboard client and of telemetry."""
import contextlib
import functools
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
    cut_at_deadline: bool = True,
) -> requests.Response:
    """POST ``body`` as JSON and read the answer, of at most ANSWER_LIMIT bytes.

    ``timeout`` (connect, read), or one number for both, bounds the connection and each wait for
    data; the read time-out also bounds the whole exchange, from the connection (through a proxy's
    tunnel too) to the answer's last byte, so an answer that drips in cannot hold the caller. That
    bound takes a timer thread: without ``cut_at_deadline`` (at interpreter exit, where no thread
    may start) only the socket's own time-outs apply. The dashboard's requests retry a refused
    connection, and over plain HTTP they connect directly whatever the proxy settings of the
    environment. A failure is raised as the HTTP library's error, with a message naming the URL
    and the reason.
    """
    read_timeout = timeout[1] if isinstance(timeout, tuple) else timeout
    session = _http(dashboard, direct=dashboard and urlparse(url).scheme == "http")
    headers = {"Content-Type": "application/json"}
    deadline = _Deadline(read_timeout) if cut_at_deadline else _NO_DEADLINE
    _watching.deadline = deadline
    failure = None
    try:
        # A redirect could carry the body, token and all, to another host or over plain HTTP.
        answer = session.post(
            url, data=_json_body(body), headers=headers, timeout=timeout, allow_redirects=False, stream=True)
        with answer:  # an answer not read to its end takes its connection with it
            content = _bounded_body(answer)
            deadline.stop()  # all of it has arrived: a success, however late this line runs
    except requests.RequestException as error:
        deadline.stop()
        if not deadline.cut:
            message = _message(error, _where(session, url))
            raise type(error)(message, request=error.request, response=error.response) from error
        failure = error
    finally:
        _watching.deadline = None
        deadline.stop()
    # Cut, an answer that runs until the connection closes looks complete: it is not. One with a
    # length or in chunks is checked by the HTTP library, so all of it arrived before the cut.
    if deadline.cut and (failure is not None or not _framed(answer)):
        reason = "Read timed out: the answer was not complete within {:g} seconds".format(read_timeout)
        raise requests.exceptions.ReadTimeout(_message(failure, _where(session, url), reason)) from failure
    answer._content = content  # what ``json()`` and ``text`` read
    return answer


def _framed(answer: requests.Response) -> bool:
    return "Content-Length" in answer.headers or answer.raw.chunked


# The HTTP library's name of a connection or pool, with its host and port, leading a message.
_CONNECTION_NAME = re.compile(r"^\w+\(host=[^)]*\): ")


def _where(session: requests.Session, url: str) -> str:
    """The URL, and the proxy the environment sends it through, if any (without its user-info)."""
    proxies = requests.utils.get_environ_proxies(url) if session.trust_env else {}
    proxy = requests.utils.select_proxy(url, {**proxies, **session.proxies})
    return url + " through the proxy " + parse_url(proxy).netloc if proxy else url


def _message(error: Optional[BaseException], where: str, reason: Optional[str] = None) -> str:
    """What failed and where, and the innermost reason of ``error`` (or ``reason``), without the
    HTTP library's class names."""
    while error is not None:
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


class _Deadline:
    """Cuts the connection a request is sent on once its time is up, unless stopped first.

    Each read waits for its whole line or chunk, however slowly the bytes come: only cutting ends it.
    The connection is held by a duplicate of its socket's descriptor, which stays the same
    connection while a proxy's tunnel is set up and TLS wraps it.
    """

    def __init__(self, seconds: float):
        self._lock = threading.Lock()
        self._socket: Optional[socket.socket] = None
        self._stopped = False
        self.cut = False
        self._timer = threading.Timer(seconds, self._cut_now)
        self._timer.name = "dashboard-deadline"
        self._timer.daemon = True
        self._timer.start()

    def stop(self) -> None:
        """From now on nothing is cut; ``cut`` tells for good whether the time ran out first."""
        with self._lock:
            self._stopped = True
            self._release()
        self._timer.cancel()

    def watch(self, sock: socket.socket) -> None:
        with self._lock:
            if self._stopped:
                return
            if self.cut:  # the time ran out while connecting
                _shut_down(sock)
                return
            self._release()
            with contextlib.suppress(OSError, ValueError):  # closed meanwhile: nothing to cut
                self._socket = socket.fromfd(sock.fileno(), sock.family, sock.type)

    def _cut_now(self) -> None:
        with self._lock:
            if self._stopped:
                return
            self.cut = True
            if self._socket is not None:
                _shut_down(self._socket)

    def _release(self) -> None:
        if self._socket is not None:
            self._socket.close()
            self._socket = None


class _SocketTimeoutsOnly:
    """No deadline: nothing to watch or stop, nothing is ever cut."""

    cut = False

    def stop(self) -> None:
        pass

    def watch(self, sock: socket.socket) -> None:
        pass


_NO_DEADLINE = _SocketTimeoutsOnly()


def _shut_down(sock: socket.socket) -> None:
    # Closed meanwhile, the connection has nothing left to cut.
    with contextlib.suppress(OSError, ValueError):
        sock.shutdown(socket.SHUT_RDWR)


_watching = threading.local()  # the deadline of the request this thread is making, if any


class _WatchedConnection:
    """Hands its socket to the deadline of the request sent on it, new connection or kept alive."""

    def _new_conn(self):
        # Before a proxy's tunnel or TLS is set up on it: the deadline covers those too.
        sock = super()._new_conn()
        self._watched_by_the_deadline(sock)
        return sock

    def request(self, *args, **kwargs):
        if self.sock is not None:  # kept alive; a new one is watched as it is made
            self._watched_by_the_deadline(self.sock)
        return super().request(*args, **kwargs)

    @staticmethod
    def _watched_by_the_deadline(sock) -> None:
        deadline = getattr(_watching, "deadline", None)
        if deadline is not None:
            deadline.watch(sock)


@functools.lru_cache(maxsize=None)
def _watched_pool(pool: type) -> type:
    if issubclass(pool.ConnectionCls, _WatchedConnection):
        return pool
    connection = type("Watched" + pool.ConnectionCls.__name__, (_WatchedConnection, pool.ConnectionCls), {})
    return type("Watched" + pool.__name__, (pool,), {"ConnectionCls": connection})


def _watch_connections(manager: urllib3.PoolManager) -> None:
    # Proxy managers included (SOCKS ones have pools of their own): every kind of connection is watched.
    manager.pool_classes_by_scheme = {
        scheme: _watched_pool(pool) for scheme, pool in manager.pool_classes_by_scheme.items()}


class _DeadlineAdapter(HTTPAdapter):
    """An adapter whose connections, direct or through a proxy, can be cut at a request's deadline."""

    def init_poolmanager(self, *args, **kwargs):
        super().init_poolmanager(*args, **kwargs)
        _watch_connections(self.poolmanager)

    def proxy_manager_for(self, proxy, **proxy_kwargs):
        manager = super().proxy_manager_for(proxy, **proxy_kwargs)
        _watch_connections(manager)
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
