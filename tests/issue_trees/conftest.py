import pytest

from kavo import _engine, decisiontree


@pytest.fixture
def engine_calls(monkeypatch):
    """Counts the engine's growth calls, so a test sees which path a tree took."""
    calls = []
    grow = _engine.grow_issue_tree

    def counted(**kwargs):
        calls.append(kwargs["kind"])
        return grow(**kwargs)

    monkeypatch.setattr(decisiontree._engine, "grow_issue_tree", counted)
    return calls
