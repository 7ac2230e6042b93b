"""A stand-in dashboard server on 127.0.0.1 for the client and telemetry tests."""
import itertools
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

VALID_TOKEN = "secret-token"
DASHBOARD_UUID = "dashboard-database-uuid"


class StandInDashboard:
    """Answers "/api/test-token", "/api/submit" and "/api/telemetry" and keeps what it was sent.

    ``test_token_answer`` replaces the token check's answer with (status, body text) or (status, body
    text, headers); ``submit_status`` is the status every submission gets; ``submit_fault``, one of
    FAULTS, makes every submission misbehave instead ("refusing" stops listening once a token was tested,
    "dripping" sends one byte of its body every ``drip_interval`` seconds, "dripping headers" so sends
    a status line and a header that never ends, "huge" sends HUGE bytes); ``telemetry_fault``, one of
    FAULTS but "refusing", makes every telemetry post misbehave so.
    """

    FAULTS = ("refusing", "hanging", "slow", "bad gzip", "bad chunking", "dripping", "dripping headers", "huge")
    HANG_LIMIT = 60  # seconds: a hanging or dripping answer ends by itself, at the latest when the server stops
    HUGE = 50 * 2**20  # bytes

    def __init__(self, submit_fault=None, port=0):
        assert submit_fault in (None,) + self.FAULTS
        self.requests = []  # (path, decoded body), in arrival order
        self.test_token_answer = None
        self.submit_status = 200
        self.submit_fault = submit_fault
        self.telemetry_fault = None
        self.slow_delay = 5  # seconds before a slow answer comes
        self.drip_interval = 1  # seconds between the bytes of a dripping answer
        self._stopped = threading.Event()
        self._lock = threading.Lock()
        self._server = ThreadingHTTPServer(("127.0.0.1", port), self._handler_class())
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        host, port = self._server.server_address[:2]
        return "http://{}:{}".format(host, port)

    def bodies(self, path):
        with self._lock:
            return [body for seen_path, body in self.requests if seen_path == path]

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stopped.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)

    def _answer(self, path, body):
        """The status, body text and headers of the answer to a post of ``body`` to ``path``."""
        if path == "/api/test-token":
            if self.test_token_answer is not None:
                return (*self.test_token_answer, {})[:3]
            if body.get("token") != VALID_TOKEN:
                return 401, json.dumps({"error": "unknown token"}), {}
            return 200, json.dumps({"uuid": DASHBOARD_UUID, "name": "stand-in"}), {}
        if path == "/api/submit":
            return self.submit_status, "{}", {}
        if path == "/api/telemetry":
            return 200, "{}", {}
        return 404, "{}", {}

    def _handler_class(self):
        dashboard = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                body = json.loads(self.rfile.read(length) or b"null")
                with dashboard._lock:
                    dashboard.requests.append((self.path, body))
                if self.path == "/api/test-token" and dashboard.submit_fault == "refusing":
                    # Established connections live on: this answer still goes out.
                    dashboard._server.shutdown()
                    dashboard._server.server_close()
                faults = {"/api/submit": dashboard.submit_fault, "/api/telemetry": dashboard.telemetry_fault}
                fault = faults.get(self.path)
                if fault not in (None, "refusing"):
                    self.misbehave(fault)
                    return
                status, text, headers = dashboard._answer(self.path, body)
                payload = text.encode()
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def misbehave(self, fault):
                if fault in ("hanging", "slow"):
                    dashboard._stopped.wait(dashboard.HANG_LIMIT if fault == "hanging" else dashboard.slow_delay)
                    if fault == "hanging":
                        return
                try:
                    self.answer_badly(fault)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client stopped waiting long ago

            def answer_badly(self, fault):
                if fault == "dripping headers":  # a header line that never ends
                    self.drip(itertools.chain(b"HTTP/1.1 200 OK\r\nX-Padding: ", itertools.repeat(ord("."))))
                    return
                self.send_response(200)
                if fault == "bad gzip":
                    self.send_header("Content-Encoding", "gzip")
                    self.send_header("Content-Length", "8")
                    self.end_headers()
                    self.wfile.write(b"not gzip")
                elif fault == "bad chunking":
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    self.wfile.write(b"zz\r\n{}\r\n0\r\n\r\n")
                elif fault == "dripping":
                    self.send_header("Content-Length", str(dashboard.HUGE))  # never all sent
                    self.end_headers()
                    self.drip(itertools.repeat(ord(" ")))
                elif fault == "huge":
                    self.send_header("Content-Length", str(dashboard.HUGE))
                    self.end_headers()
                    block = b" " * 2**20
                    for _ in range(dashboard.HUGE // len(block)):
                        self.wfile.write(block)
                else:
                    self.send_header("Content-Length", "2")
                    self.end_headers()
                    self.wfile.write(b"{}")

            def drip(self, data):
                end = time.monotonic() + dashboard.HANG_LIMIT
                for byte in data:
                    if dashboard._stopped.wait(dashboard.drip_interval) or time.monotonic() >= end:
                        return
                    self.wfile.write(bytes([byte]))

            def log_message(self, *args):
                pass

        return Handler

