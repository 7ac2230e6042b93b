"""A new interpreter's first kavo calls made by many threads at once, and by threads while children are forked beside
them: no call fails on another's half-done first import, and no child waits on a lock a parent thread held.

Each case runs first_calls.py in an interpreter of its own, so that every call is that process's first use of what it
needs; a child that hangs ends itself after first_calls.CHILD_WAIT.
"""
import json
import os
import subprocess
import sys

import pytest

from database_helpers import IMPORT_WAIT, alone
from first_calls import CHILDREN

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "first_calls.py")


def first_calls(mode, dsn):
    """What the script printed, and what it and its children wrote to their error stream."""
    result = subprocess.run([sys.executable, SCRIPT, mode], env=dict(os.environ, KAVO_DSN=dsn), capture_output=True,
                            text=True, timeout=IMPORT_WAIT)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout), result.stderr


@alone
@pytest.mark.parametrize("mode, expected", [
    pytest.param("threads", {"failures": []}, id="48 threads of 12 kinds at one instant"),
    pytest.param("forks", {"failures": [], "children": [0] * CHILDREN}, id="12 forks beside 4 threads' first calls"),
])
def test_first_calls_of_a_new_process(database_url, mode, expected):
    outcome, errors = first_calls(mode, database_url)
    assert outcome == expected, "\n".join(outcome["failures"] + [errors])
