"""Opt-in usage reporting: small anonymous events, posted in the background.

Nothing is sent unless the user has called ``kavo.enable_telemetry()`` and the setting
KAVO_TELEMETRY_URL names the endpoint.
"""
import logging
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import requests

import kavo
from kavo.db.events import Events, add_global_handler, remove_global_handler
from kavo.db.models import Config, get_session
from kavo.db.models import session as database
from kavo.saas.http import post_json

__all__ = ["enable_telemetry", "disable_telemetry", "send_telemetry"]

log = logging.getLogger(__name__)

# Unset means no endpoint: events are dropped, so nothing goes to an outside host by default.
SERVER_ENDPOINT = os.environ.get("KAVO_TELEMETRY_URL") or None
TIMEOUT = 3  # seconds, for the connection and for the whole exchange

# One worker: events are posted in the order they were sent.
THREADPOOL = ThreadPoolExecutor(max_workers=1)

# None while the stored opt-in has not been read; the web API's own process never reports.
__enabled = False if "kavo_web_api" in sys.modules else None


def _set_opt_in(enabled: bool) -> None:
    global __enabled
    # Opening the database first lets a pending "library-startup" go by the stored opt-in.
    session = get_session()
    __enabled = enabled
    Config.set(session, Config.TELEMETRY_ENABLED, enabled)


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
            stored = Config.get(get_session(), Config.TELEMETRY_ENABLED)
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
    try:
        THREADPOOL.submit(_request, event)
    except RuntimeError:
        # At interpreter exit the pool has already posted its queue and takes no more work.
        _request(event)


def _request(json) -> None:
    """Background thread which simply posts the json"""
    try:
        post_json(SERVER_ENDPOINT, json, TIMEOUT, dashboard=False)
    except requests.RequestException:
        pass


def send_once_database_opened(event_name: str) -> None:
    """Send now if this process has opened the database, else as soon as it does.

    The opt-in lives in the database, and importing the package must not open it.
    """
    database.when_first_opened(lambda: send_telemetry(event_name))


def send_if_database_opened(event_name: str) -> None:
    """Send only from a process that has opened the database: any other has nothing to report."""
    if database.is_opened():
        send_telemetry(event_name)
