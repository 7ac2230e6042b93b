import ast
import graphlib
import importlib
import os
import subprocess
import sys
from pathlib import Path
from unittest import mock

import kavo
import kavo.model
from kavo._lazy import DeferredNames, imported


def _import_output(prelude, env=None):
    code = prelude + "import kavo; print('IS_INTERACTIVE', kavo.IS_INTERACTIVE)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    return result.stdout


PUBLIC_NAMES = [
    "login", "logout", "login_using_token", "projects", "dataset", "SimpleDatasetBuilder", "BiasDatasetBuilder",
    "load_config", "get_config", "kavo_config", "Model", "load_sample", "SnapshotStage", "SnapshotStatus",
    "custom_metric", "prediction_values", "actual_values", "positive_outcome", "negative_outcome", "data_values",
    "correlation_measure", "drift_measure", "concept_drift_measure", "privileged_class", "unprivileged_class",
    "get_data_issues", "DataIssue", "is_telemetry_enabled", "enable_telemetry", "disable_telemetry",
    "register_histogram_handler", "get_histogram_calculator", "register_calculation_handler",
]

TELEMETRY_HINT = (
    "Help improve our product: Call `kavo.enable_telemetry()` to provide\n"
    "anonymous library usage statistics.\n        \n"
)


def test_public_names_are_exactly_the_list_in_order():
    assert kavo.__all__ == PUBLIC_NAMES
    namespace = {}
    exec("from kavo import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(PUBLIC_NAMES)
    assert namespace["projects"] is kavo.projects and namespace["dataset"] is kavo.dataset_loader.dataset
    assert namespace["login"] is kavo.saas.login and namespace["enable_telemetry"] is kavo.telemetry.enable_telemetry
    assert kavo.__version__ == "1.3.8b2"


def test_helpers_are_attributes_but_not_public():
    assert not hasattr(kavo, "clear_config")
    assert callable(kavo.config.clear_config)
    for name in ("IS_INTERACTIVE", "send_telemetry", "register_db_handlers"):
        assert hasattr(kavo, name) and name not in kavo.__all__


def test_script_import_prints_nothing():
    assert _import_output("") == "IS_INTERACTIVE False\n"


def test_interactive_import_greets_once_with_the_telemetry_hint():
    out = _import_output("import sys; sys.ps1 = '>>> '; import kavo; ")
    assert out.count("Thank you for trying out the kavo toolkit!") == 1
    assert "Visit the getting-started documentation at the project's README.md\n" in out
    assert out.endswith("feedback.\n\n" + TELEMETRY_HINT + "IS_INTERACTIVE True\n")


def test_import_opens_no_database_and_survives_an_unopenable_one(tmp_path):
    target = tmp_path / "missing-folder" / "kavo.db"
    env = dict(os.environ, KAVO_DSN="sqlite:///" + str(target))
    out = _import_output(
        "import sys; sys.ps1 = '>>> '; import kavo; print('ENABLED', kavo.is_telemetry_enabled()); ", env
    )
    assert "ENABLED False\n" in out and out.endswith("IS_INTERACTIVE True\n")
    assert not target.parent.exists()


def test_import_leaves_scikit_learn_scipy_stats_and_sqlalchemy_to_their_first_use():
    code = (
        "import sys; import kavo; "
        "print(sorted(name for name in sys.modules if name.split('.')[0] in ('sklearn', 'sqlalchemy') "
        "or name == 'scipy.stats' or name.startswith('scipy.stats.')))"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout == "[]\n"


def test_import_fills_the_builtin_registries_and_wires_persistence():
    from kavo.db.events import EVENT_HANDLERS, Events
    from kavo.drift_measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES
    from kavo.measures import CORRELATION_MEASURES
    from kavo.metrics import ACCURACY_METRICS, BIAS_METRICS

    for registry in (ACCURACY_METRICS, BIAS_METRICS, CORRELATION_MEASURES, DRIFT_MEASURES, CONCEPT_DRIFT_MEASURES):
        assert registry
    assert EVENT_HANDLERS.get(Events.SCAN_STARTED)


def _module_names():
    root = Path(kavo.__file__).parent
    names = {}
    for path in root.rglob("*.py"):
        parts = ("kavo",) + path.relative_to(root).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        names[".".join(parts)] = path
    return names


def _nodes_that_run(tree):
    """Every node, function bodies included, but not what an ``if TYPE_CHECKING:`` guards."""
    pending = [tree]
    while pending:
        node = pending.pop()
        yield node
        for child in ast.iter_child_nodes(node):
            if isinstance(child, ast.If) and "TYPE_CHECKING" in ast.unparse(child.test):
                pending.extend(child.orelse)
            else:
                pending.append(child)


def _deferred_paths(node):
    """The dotted paths of a table of names imported at first use: ``DeferredNames(globals(), {name: path})``."""
    if isinstance(node, ast.Call) and getattr(node.func, "id", None) == "DeferredNames":
        return [value.value for value in node.args[1].values]
    return []


def _imported_modules(module, path, known):
    is_package = path.name == "__init__.py"
    for node in _nodes_that_run(ast.parse(path.read_text(), str(path))):
        yield from _deferred_paths(node)
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield alias.name
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = module.split(".")
                anchor = anchor[: len(anchor) - node.level + is_package]
                base = ".".join(anchor + ([base] if base else []))
            for alias in node.names:
                submodule = base + "." + alias.name
                yield submodule if submodule in known else base


def _import_graph():
    known = _module_names()
    graph = {}
    for module, path in known.items():
        targets = set()
        for target in _imported_modules(module, path, known):
            # Importing a.b.c runs a.b and a as well, except those enclosing the importer:
            # they are loaded before it, so reading a name from them is no circle.
            while target:
                if target in known and target != module and not module.startswith(target + "."):
                    targets.add(target)
                target = target.rpartition(".")[0]
        graph[module] = targets
    return graph


def _circles(graph):
    """Every circle found, one edge of each cut before looking again."""
    graph = {module: set(targets) for module, targets in graph.items()}
    circles = []
    while True:
        try:
            tuple(graphlib.TopologicalSorter(graph).static_order())
            return circles
        except graphlib.CycleError as error:
            circle = error.args[1][::-1]  # the sorter lists each module before the one importing it
            circles.append(" -> ".join(circle))
            graph[circle[0]].remove(circle[1])


def test_no_module_takes_part_in_an_import_circle():
    graph = _import_graph()
    assert "kavo.db.models.session" in graph["kavo.db.models"]
    # snapshots imports only modules of the pipelines package, which runs the package first
    assert "kavo.pipelines" in graph["kavo.snapshots"]
    assert "kavo.db.models" not in graph["kavo.db.models.session"]
    circles = _circles(graph)
    assert not circles, "import circles:\n" + "\n".join(circles)


def _deferred_names():
    """(module, name, dotted path) of every name a module of the package imports at its first use."""
    found = []
    for module_name in sorted(_module_names()):
        module = importlib.import_module(module_name)
        deferred = vars(module).get("deferred")
        if isinstance(deferred, DeferredNames):
            found += [(module, name, path) for name, path in deferred._paths.items()]
    return found


def test_a_patched_deferred_name_is_the_one_its_module_uses(monkeypatch):
    deferred_names = _deferred_names()
    assert ("kavo.model", "LogisticRegression") in {(module.__name__, name) for module, name, _ in deferred_names}
    for module, name, path in deferred_names:
        monkeypatch.delitem(vars(module), name, raising=False)  # as in a new process: not imported yet
        stand_in = object()
        with mock.patch.object(module, name, stand_in):
            assert getattr(module.deferred, name) is stand_in, (module.__name__, name)
        assert getattr(module.deferred, name) is getattr(module, name) is imported(path), (module.__name__, name)


def test_the_default_models_are_made_of_the_classes_their_module_offers():
    class Fake:
        def __init__(self, **options):
            self.options = options

    with mock.patch("kavo.model.LogisticRegression", Fake), mock.patch("kavo.model.RandomForestClassifier", Fake):
        made = [kavo.model.DefaultLogisticRegression(), kavo.model.DefaultRandomForestClassifier()]
    assert [type(model.model_architecture) for model in made] == [Fake, Fake]
    assert made[0].model_architecture.options == {"random_state": 4, "max_iter": 1000}
