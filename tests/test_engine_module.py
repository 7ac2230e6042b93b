import threading

from kavo import _engine


def test_engine_reports_threads():
    assert _engine.thread_count() >= 1


def test_thread_count_follows_environment(monkeypatch):
    monkeypatch.setenv("KAVO_NUM_THREADS", "3")
    assert _engine.thread_count() == 3
    monkeypatch.setenv("KAVO_NUM_THREADS", "nonsense")
    assert _engine.thread_count() >= 1
