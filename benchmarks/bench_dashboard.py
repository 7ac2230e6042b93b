"""Times a drift scan while logged in to a misbehaving dashboard, beside one against a healthy dashboard.

Run by hand: ``python benchmarks/bench_dashboard.py [TIME_OUT]``. Stand-in dashboards on 127.0.0.1
answer well, refuse connections, accept and never answer, answer later than the client waits, send
a gzip header over a body that is not gzip, break the chunked encoding, send the answer's body or
its headers one byte a second or send 50 MB. Each case logs in, opens a project, makes a snapshot
and scans it twice (eight stored records); the median of REPEATS runs is set against the healthy
dashboard's (ratio = case time / healthy time) and the extra seconds against the client's time-out
(TIME_OUT seconds, default the library's own read time-out): the aim is at most one time-out more
than the healthy scan.
"""
import contextlib
import io
import logging
import os
import statistics
import sys
import tempfile

os.environ["KAVO_DSN"] = "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="kavo-bench-"), "kavocore.db")
os.environ.pop("KAVO_TELEMETRY_URL", None)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "saas"))

import kavo.saas  # noqa: E402
from dashboard_server import StandInDashboard  # noqa: E402
from scan_with_dashboard import drift_datasets, timed_scan  # noqa: E402

REPEATS = 3


def run_case(fault, datasets, time_out):
    """Median scan seconds and what the scans wrote to standard error."""
    times, messages = [], []
    for repeat in range(REPEATS):
        server = StandInDashboard(fault)
        server.slow_delay = time_out + 5
        server.start()
        err = io.StringIO()
        setattr(kavo.saas, "__failed_to_submit", False)  # each scan gets its one message
        try:
            with contextlib.redirect_stderr(err):
                seconds, _ = timed_scan(server.url, *datasets, project="{} {}".format(fault, repeat))
        except Exception as error:  # a client that lets the dashboard's fault through
            seconds = float("nan")
            err.write("raised {}".format(type(error).__name__))
        finally:
            server.stop()
        times.append(seconds)
        messages.append(err.getvalue())
    return statistics.median(times), messages


def describe(message):
    if message.startswith("raised"):
        return message
    return "{} message(s), {} line(s)".format(message.count("I couldn't submit"), len(message.splitlines()))


def main():
    time_out = float(sys.argv[1]) if len(sys.argv) > 1 else kavo.saas.TIMEOUT[1]
    kavo.saas.TIMEOUT = (kavo.saas.TIMEOUT[0], time_out)
    logging.getLogger().setLevel(logging.ERROR)  # the scans' progress lines
    datasets = drift_datasets()
    run_case(None, datasets, time_out)  # warm-up: first loads and the database's first tables
    healthy, _ = run_case(None, datasets, time_out)
    print("read time-out {:g} s; median of {} scans per case".format(time_out, REPEATS))
    print("{:<18}{:>10}{:>10}{:>14}  {}".format("dashboard", "seconds", "ratio", "extra/t-out", "standard error"))
    print("{:<18}{:>10.2f}{:>10.2f}{:>14.2f}  {}".format("healthy", healthy, 1.0, 0.0, "nothing"))
    for fault in StandInDashboard.FAULTS:
        seconds, messages = run_case(fault, datasets, time_out)
        print("{:<18}{:>10.2f}{:>10.2f}{:>14.2f}  {}".format(
            fault, seconds, seconds / healthy, (seconds - healthy) / time_out, describe(messages[0])))


if __name__ == "__main__":
    main()
