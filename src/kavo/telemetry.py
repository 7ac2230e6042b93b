"""Opt-in usage reporting: small anonymous events, posted in the background.

Nothing is sent unless the user has called ``kavo.enable_telemetry()`` and the setting
KAVO_TELEMETRY_URL names the endpoint.
"""
import atexit
import logging
import math
import os
import sys
import threading
import time
from collections import deque
from concurrent.futures import ThreadPoolExecutor

import kavo
from kavo._lazy import DeferredNames
from kavo.db import get_session, opening
from kavo.db.events import Events, add_global_handler, remove_global_handler

__all__ = ["enable_telemetry", "disable_telemetry", "send_telemetry"]

log = logging.getLogger(__name__)

# The record classes (and SQLAlchemy) are imported as the database is first opened, the HTTP library as the
# first event is posted
deferred = DeferredNames(globals(), {
    "Config": "kavo.db.models.Config",
    "database": "kavo.db.models.session",
    "requests": "requests",
    "post_json": "kavo.saas.http.post_json",
})
__getattr__ = deferred.module_attribute

# Unset means no endpoint: events are dropped, so nothing goes to an outside host by default.
SERVER_ENDPOINT = os.environ.get("KAVO_TELEMETRY_URL") or None
TIMEOUT = 3  # seconds, for the connection and for the whole exchange
EXIT_TIME = 2 * TIMEOUT  # seconds, for all that is still to be posted once the interpreter exits
QUEUE_LIMIT = 500  # events waiting to be posted; beyond it the oldest are dropped

# One worker: events are posted in the order they were sent.
THREADPOOL = ThreadPoolExecutor(max_workers=1)

_pending = deque()  # events sent and not posted yet, oldest first
_lock = threading.Lock()  # guards _pending, _posting and _overflowed
_posting = False  # whether a poster of _pending is queued or running: there is at most one
_overflowed = 0  # events dropped from a full queue and not reported yet
_exit_deadline = None  # on the monotonic clock, once the interpreter exits


def _exit_begins() -> None:
    global _exit_deadline
    _exit_deadline = time.monotonic() + EXIT_TIME


# Run as exit begins, before the interpreter joins the pool's worker (registered this way, after the
# pool's own hook, so it runs first): from then on the worker posts only within the exit's time.
threading._register_atexit(_exit_begins)

# None while the stored opt-in has not been read; the web API's own process never reports.
__enabled = False if "kavo_web_api" in sys.modules else None


def _set_opt_in(enabled: bool) -> None:
    global __enabled
    # Opening the database first lets a pending "library-startup" go by the stored opt-in.
    session = get_session()
    __enabled = enabled
    deferred.Config.set(session, deferred.Config.TELEMETRY_ENABLED, enabled)


def enable_telemetry() -> None:
    """Enable usage reporting of the library"""
    _set_opt_in(True)
    add_global_handler(api_event_telemetry)
    send_telemetry(
        "telemetry-enabled",
        kavo_version=kavo.__version__,
        python_version="-".join(str(number) for number in sys.version_info[:3]),
        platform=sys.platform,
    )
    if hasattr(sys, "ps1"):
        print("Thanks. Telemetry can be disabled with `kavo.disable_telemetry()`")


def disable_telemetry() -> None:
    """Disable usage reporting of the library"""
    _set_opt_in(False)
    remove_global_handler(api_event_telemetry)


def is_telemetry_enabled() -> bool:
    """Is telemetry enabled? Check the DB when we first load

    The stored opt-in is read once per process. A database that cannot be read counts as
    opted out for the rest of the process.

    >>> kavo.is_telemetry_enabled()  # doctest: +SKIP
    False
    """
    global __enabled
    if __enabled is None:
        try:
            session = get_session()
            stored = deferred.Config.get(session, deferred.Config.TELEMETRY_ENABLED)
        except Exception as error:
            # Usage reporting is never worth a failure of the user's own work.
            log.debug("Telemetry is off for this process: the opt-in could not be read (%s)", error)
            stored = False
        __enabled = bool(stored)
    return __enabled


def api_event_telemetry(event: Events, *args) -> None:
    """Handle API events

    We're interested in some of the information here
    """
    event_name = event.value.lower()
    value = None
    if event is Events.DB_RECORD_CREATED and args:
        value = args[0].__tablename__
    elif event is Events.SCAN_STARTED:
        event_name = "start-scan-" + str(args[2])
        if isinstance(args[1], dict) and "scan" in args[1]:
            value = args[1]["scan"].id
    elif event is Events.SCAN_FINISHED:
        event_name = "finish-scan"
        if len(args) >= 2 and hasattr(args[1], "id"):
            value = args[1].id
    send_telemetry(event_name, value=value)


def send_telemetry(event_name: str, **kwargs) -> None:
    """Handles telemetry if enabled. Reports API events to SERVER_ENDPOINT"""
    if not is_telemetry_enabled():
        return
    event = {"event_name": event_name, "time": time.time(), **kwargs}
    if SERVER_ENDPOINT is None:
        log.debug("Telemetry event %r dropped: KAVO_TELEMETRY_URL is not set", event_name)
        return
    global _posting, _overflowed
    with _lock:
        _pending.append(event)
        if len(_pending) > QUEUE_LIMIT:
            _pending.popleft()
            _overflowed += 1
        if _posting:
            return
        _posting = True
    try:
        THREADPOOL.submit(_post_pending)
    except RuntimeError:
        # At interpreter exit the pool's worker has stopped and the pool takes no more work: what the
        # worker left, and this event, are posted here within the exit's time.
        _post_pending(drop_late=True)


def _post_pending(drop_late: bool = False) -> None:
    """Post the pending events, oldest first, until none is left or the exit's time is up.

    The pool's worker leaves what is late to the exiting thread, which drops it (``drop_late``):
    so an exit reports its dropped events in one line.
    """
    global _posting, _overflowed
    while True:
        with _lock:
            overflowed, _overflowed = _overflowed, 0
            time_left = math.inf if _exit_deadline is None else _exit_deadline - time.monotonic()
            late = len(_pending) if drop_late and time_left <= 0 else 0
            if late:
                _pending.clear()
            event = _pending.popleft() if _pending and time_left > 0 else None
            _posting = event is not None
        if overflowed:
            log.debug("%d telemetry events dropped, the oldest: more than %d were waiting to be posted",
                      overflowed, QUEUE_LIMIT)
        if late:
            log.debug("%d telemetry events dropped: the time for posting them at exit ran out", late)
        if event is None:
            return
        try:
            _request(event, min(TIMEOUT, time_left))
        except Exception:
            pass  # as if each post were a task of its own: a failure ends that post alone


def _post_left_at_exit() -> None:
    """Post, or drop, what the worker left when the exit's time ran out and nothing was sent since."""
    global _posting
    with _lock:
        if _posting or not _pending:
            return
        _posting = True
    _post_pending(drop_late=True)


# Registered before the package's "library-exit" hook, so it runs after it.
atexit.register(_post_left_at_exit)


def _request(json, timeout: float = TIMEOUT) -> None:
    """Background thread which simply posts the json"""
    try:
        deferred.post_json(SERVER_ENDPOINT, json, timeout, dashboard=False)
    except deferred.requests.RequestException:
        pass


def send_once_database_opened(event_name: str) -> None:
    """Send now if this process has opened the database, else as soon as it does.

    The opt-in lives in the database, and importing the package must not open it.
    """
    opening.when_first_opened(lambda: send_telemetry(event_name))


def send_if_database_opened(event_name: str) -> None:
    """Send only from a process that has opened the database: any other has nothing to report."""
    if opening.is_opened():
        send_telemetry(event_name)
