import subprocess
import sys

import kavo


def _import_output(prelude):
    code = prelude + "import kavo; print('IS_INTERACTIVE', kavo.IS_INTERACTIVE)"
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout


# Names a user reaches for first; other names may join them.
FIRST_NAMES = [
    "projects", "dataset", "SimpleDatasetBuilder", "BiasDatasetBuilder", "load_config", "get_config", "kavo_config",
    "Model", "load_sample", "SnapshotStage", "SnapshotStatus", "custom_metric", "correlation_measure",
    "drift_measure", "concept_drift_measure", "register_histogram_handler", "register_calculation_handler",
]


def test_public_names_are_bound_and_listed():
    assert len(set(kavo.__all__)) == len(kavo.__all__)
    assert [name for name in FIRST_NAMES if name not in kavo.__all__] == []
    namespace = {}
    exec("from kavo import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(kavo.__all__)
    assert namespace["projects"] is kavo.projects and namespace["dataset"] is kavo.dataset_loader.dataset
    assert kavo.__version__ == "1.3.8b2"


def test_clear_config_lives_only_in_the_config_module():
    assert not hasattr(kavo, "clear_config")
    assert callable(kavo.config.clear_config)
    assert "IS_INTERACTIVE" not in kavo.__all__


def test_script_import_prints_nothing():
    assert _import_output("") == "IS_INTERACTIVE False\n"


def test_interactive_import_greets_once():
    out = _import_output("import sys; sys.ps1 = '>>> '; import kavo; ")
    assert out.count("Thank you for trying out the kavo toolkit!") == 1
    assert "Visit the getting-started documentation at the project's README.md\n" in out
    assert out.endswith("feedback.\n\nIS_INTERACTIVE True\n")


def test_import_fills_the_builtin_registries_and_wires_persistence():
    from kavo.db.events import EVENT_HANDLERS, Events
    from kavo.drift_measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES
    from kavo.measures import CORRELATION_MEASURES
    from kavo.metrics import ACCURACY_METRICS, BIAS_METRICS

    for registry in (ACCURACY_METRICS, BIAS_METRICS, CORRELATION_MEASURES, DRIFT_MEASURES, CONCEPT_DRIFT_MEASURES):
        assert registry
    assert EVENT_HANDLERS.get(Events.SCAN_STARTED)
