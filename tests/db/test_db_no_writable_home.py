"""A user with no home to write (a service account, a container user): the package imports, the default
results file is refused naming the folder and what to set, and KAVO_DSN elsewhere works."""
import os

import pytest

from database_helpers import run_python_child

OPEN_A_PROJECT = """
import kavo.projects
try:
    kavo.projects.open("service")
except Exception as error:
    print(type(error).__name__, error)
else:
    print("opened")
"""


@pytest.fixture
def blocked(tmp_path):
    """A path no one can make, root included: it lies under a regular file."""
    (tmp_path / "plain-file").write_text("")
    return tmp_path / "plain-file" / "below"


def child_env(**settings):
    env = {key: value for key, value in os.environ.items() if key not in ("KAVO_DSN", "XDG_DATA_HOME")}
    env.update({key: str(value) for key, value in settings.items() if value is not None})
    return env


@pytest.mark.parametrize("home_blocked, data_home_blocked, dsn_elsewhere", [
    (True, False, False),
    (False, True, False),
    (True, True, False),
    (True, None, True),
])
def test_a_home_that_cannot_be_written(tmp_path, blocked, home_blocked, data_home_blocked, dsn_elsewhere):
    home = blocked / "home" if home_blocked else tmp_path / "home"
    data_home = None if data_home_blocked is None else blocked / "data" if data_home_blocked else None
    dsn = "sqlite:///" + str(tmp_path / "elsewhere.db") if dsn_elsewhere else None
    result = run_python_child(OPEN_A_PROJECT, child_env(HOME=home, XDG_DATA_HOME=data_home, KAVO_DSN=dsn))
    assert result.returncode == 0, result.stderr
    if dsn_elsewhere:
        assert result.stdout.strip() == "opened" and (tmp_path / "elsewhere.db").is_file()
        return
    message = result.stdout.strip()
    folder = os.path.join(str(data_home) if data_home_blocked else os.path.join(str(home), ".local", "share"), "kavo")
    assert message.startswith("RuntimeError KAVO_DSN is not set")
    assert repr(folder) in message and "cannot be made" in message
    assert "Set KAVO_DSN" in message and "XDG_DATA_HOME" in message


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes a folder whatever its mode")
def test_a_data_folder_that_cannot_be_written(tmp_path):
    data_home = tmp_path / "data"
    (data_home / "kavo").mkdir(parents=True)
    (data_home / "kavo").chmod(0o500)
    try:
        result = run_python_child(OPEN_A_PROJECT, child_env(HOME=tmp_path, XDG_DATA_HOME=data_home))
    finally:
        (data_home / "kavo").chmod(0o700)
    assert result.returncode == 0, result.stderr
    message = result.stdout.strip()
    assert repr(str(data_home / "kavo")) in message and "cannot be written" in message
    assert "Set KAVO_DSN" in message and "XDG_DATA_HOME" in message
