import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def pool_check(tmp_path_factory):
    """The check program, compiled once: each test only runs it."""
    program = tmp_path_factory.mktemp("pool") / "pool_check"
    subprocess.run(
        ["g++", "-std=c++17", "-O1", "-pthread", "-I", str(ROOT / "engine" / "include"),
         str(Path(__file__).with_name("pool_check.cpp")), str(ROOT / "engine" / "src" / "parallel.cpp"),
         "-o", str(program)],
        check=True,
    )
    return program


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs a C++ compiler")
@pytest.mark.parametrize("threads", ["1", "3", "8"])
def test_pool_runs_nested_loops_errors_and_many_small_loops(pool_check, threads):
    run = subprocess.run([str(pool_check)], capture_output=True, text=True, timeout=60,
                         env={"KAVO_NUM_THREADS": threads})
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip() == "ok"
