import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs a C++ compiler")
@pytest.mark.parametrize("threads", ["1", "3", "8"])
def test_pool_runs_nested_loops_errors_and_many_small_loops(tmp_path, threads):
    program = tmp_path / "pool_check"
    subprocess.run(
        ["g++", "-std=c++17", "-O1", "-pthread", "-I", str(ROOT / "engine" / "include"),
         str(Path(__file__).with_name("pool_check.cpp")), str(ROOT / "engine" / "src" / "parallel.cpp"),
         "-o", str(program)],
        check=True,
    )
    run = subprocess.run([str(program)], capture_output=True, text=True, timeout=60,
                         env={"KAVO_NUM_THREADS": threads})
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip() == "ok"
