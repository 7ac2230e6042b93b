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
    # an OSError, as the folder that cannot be made; the cause here is no PermissionError
    assert message.startswith("OSError KAVO_DSN is not set")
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
    assert message.startswith("PermissionError KAVO_DSN is not set")
    assert repr(str(data_home / "kavo")) in message and "cannot be written" in message
    assert "Set KAVO_DSN" in message and "XDG_DATA_HOME" in message


@pytest.mark.parametrize("cause, raised", [(PermissionError(13, "Permission denied"), PermissionError),
                                           (NotADirectoryError(20, "Not a directory"), OSError),
                                           (OSError(30, "Read-only file system"), OSError)])
def test_no_writable_default_folder_is_an_os_error_of_its_cause(monkeypatch, cause, raised):
    from sqlalchemy.engine import make_url

    from kavo.db.models import sqlite_file

    def refuse(folder):
        raise cause

    monkeypatch.setattr(sqlite_file, "_make_owner_only_folders", refuse)
    with pytest.raises(OSError) as caught:
        sqlite_file._prepare_sqlite_file(make_url(sqlite_file._DEFAULT_DSN), sqlite_file._DEFAULT_DSN)
    assert type(caught.value) is raised and not isinstance(caught.value, RuntimeError)
    assert str(caught.value).startswith("KAVO_DSN is not set") and cause.strerror in str(caught.value)
