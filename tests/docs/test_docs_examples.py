"""The examples of the README and of the docstrings run as a user would copy them."""
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.model import DefaultRandomForestClassifier
from kavo.pipelines import DebiasPipeline, EvaluateDebiasPipeline, RepairResamplePipeline
from kavo.projects import Project
from kavo.snapshots import Snapshot

from sample_tables import ID_DATE_AND_OFFER, coded_sample

TESTS = Path(__file__).resolve().parents[1]
README = TESTS.parent / "README.md"
sys.path.insert(0, str(TESTS / "saas"))
from dashboard_server import VALID_TOKEN, StandInDashboard  # noqa: E402

README_DASHBOARD = "https://dashboard.example.com"


def python_blocks(markdown: str) -> list:
    return re.findall(r"```python\n(.*?)```", markdown, re.S)


def docstring_example(documented) -> str:
    """The docstring's ``>>>`` and ``...`` lines without their prompts, as one piece of code."""
    lines = [line.strip() for line in inspect.getdoc(documented).splitlines()]
    code = [line[4:] for line in lines if line[:4] in (">>> ", "... ")]
    assert code, f"{documented.__qualname__} has no example"
    return "\n".join(code)


def run_example(documented, namespace: dict) -> None:
    exec(compile(docstring_example(documented), documented.__qualname__, "exec"), namespace)


def test_every_readme_example_runs_as_written(tmp_path):
    """In a process of their own, in order, as one script; the dashboard is a stand-in on 127.0.0.1."""
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert any(README_DASHBOARD in block for block in blocks)
    dashboard = StandInDashboard().start()
    try:
        script = "\n".join(block.replace(README_DASHBOARD, dashboard.url) for block in blocks)
        home = tmp_path / "home"
        home.mkdir()
        environment = dict(os.environ, KAVO_DSN="sqlite:///" + str(tmp_path / "kavocore.db"),
                           XDG_DATA_HOME=str(tmp_path / "data"), HOME=str(home))
        environment.pop("KAVO_TELEMETRY_URL", None)
        run = subprocess.run([sys.executable, "-c", f"token = {VALID_TOKEN!r}\n" + script], cwd=tmp_path,
                             env=environment, capture_output=True, text=True, timeout=600)
    finally:
        dashboard.stop()
    assert run.returncode == 0, run.stderr[-4000:]
    # what the text around the examples says they print and send
    assert "demographic_parity_above_threshold" in run.stdout
    assert "employment_years     99  loan_id=L000006" in run.stdout
    assert "Scan 1 ScanStatus.COMPLETED" in run.stdout
    assert dashboard.bodies("/api/test-token") == [{"token": VALID_TOKEN}] * 2
    assert dashboard.bodies("/api/submit")


@pytest.fixture(scope="module")
def quick_start():
    """``loans`` and ``params`` as the quick start and the builder's example make them."""
    params = BiasParams("gender", "male", "female", 1, 0)
    loans = BiasDatasetBuilder.dataset(coded_sample(drop=ID_DATE_AND_OFFER), label="approved", bias_params=params)
    return {"loans": loans, "params": params}


def test_the_debias_and_repair_examples_run(quick_start):
    namespace = dict(quick_start)
    run_example(DebiasPipeline, namespace)
    debias = namespace["debias"]
    repaired = debias.get_repaired_dataset()
    assert debias.get_issues_summary() is not None and repaired is not quick_start["loans"]
    run_example(EvaluateDebiasPipeline, namespace)
    assert namespace["evaluation"].get_dataset() is repaired
    run_example(RepairResamplePipeline, namespace)
    assert namespace["debias"] is not debias and namespace["repaired"] is namespace["debias"].get_repaired_dataset()
    assert len(namespace["repaired"].features_training) != len(quick_start["loans"].features_training)


def test_the_root_cause_example_reads_the_rows_of_each_segment(quick_start):
    loans, params = quick_start["loans"], quick_start["params"]
    snapshot = Project("docs").snapshots.create(name="docs", dataset=loans, model=DefaultRandomForestClassifier(),
                                                bias_params=params)
    namespace = {"snapshot": snapshot}
    run_example(Snapshot.scan_accuracy_metrics_rca, namespace)
    segments = namespace["segments"]
    assert len(segments) and (segments["number_of_samples"] == 0).all()
    assert segments["rows"].tolist() == [int(np.count_nonzero(mask)) for mask in segments["mask"]]
    assert (segments["rows"] > 0).all()
    assert segments["rows"].max() == loans.number_of_validation_samples
