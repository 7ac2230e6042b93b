import pathlib
import shutil
import subprocess
import sys

CONFTEST = pathlib.Path(__file__).with_name("conftest.py")


def test_the_temporary_folder_of_a_run_is_removed_when_it_ends(tmp_path):
    shutil.copy(CONFTEST, tmp_path / "conftest.py")
    (tmp_path / "test_records_sandbox.py").write_text(
        "import os, pathlib\n"
        "def test_records():\n"
        "    sandbox = pathlib.Path(os.environ['HOME']).parent\n"
        "    assert sandbox.name.startswith('kavo-tests-') and sandbox.is_dir()\n"
        "    pathlib.Path('sandbox.txt').write_text(str(sandbox))\n"
    )
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_records_sandbox.py"],
                   cwd=tmp_path, check=True, capture_output=True)
    sandbox = pathlib.Path((tmp_path / "sandbox.txt").read_text())
    assert sandbox.name.startswith("kavo-tests-") and not sandbox.exists()
