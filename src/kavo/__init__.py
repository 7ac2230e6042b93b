"""kavo: tests for tabular classification data and the models trained on it."""
import atexit
import sys

from kavo.config import load_config, get_config, kavo_config
from kavo.dataset_loader import dataset
from kavo.datasets import SimpleDatasetBuilder, BiasDatasetBuilder
from kavo.measures import correlation_measure
from kavo.drift_measures import drift_measure, concept_drift_measure
from kavo.db.handlers import register_db_handlers
from kavo.saas import login, logout, login_using_token
from kavo.model import Model
from kavo.utils import load_sample
from kavo.custom_metrics import (
    custom_metric,
    prediction_values,
    actual_values,
    positive_outcome,
    negative_outcome,
    data_values,
    privileged_class,
    unprivileged_class,
)
from kavo.snapshot_stage import SnapshotStage, SnapshotStatus
from kavo.kavo_dataissues import get_data_issues, DataIssue
from kavo.telemetry import (
    enable_telemetry,
    disable_telemetry,
    is_telemetry_enabled,
    send_telemetry,
    send_once_database_opened,
    send_if_database_opened,
)
from kavo.calculation_handlers import (
    register_histogram_handler,
    get_histogram_calculator,
    register_calculation_handler,
)
import kavo.projects as projects

PRODUCT_NAME = "kavo"
# The getting-started guide is the README (also the package description shown by the package index).
DOCS_URL = "the project's README.md"
SUPPORT_URL = "https://chat.example.org/kavo"

BANNER = (
    "Thank you for trying out the {product} toolkit!\n"
    "\n"
    "Visit the getting-started documentation at {docs}\n"
    "\n"
    "Visit our support channel at {support} for support or feedback.\n"
).format(product=PRODUCT_NAME, docs=DOCS_URL, support=SUPPORT_URL)

TELEMETRY_HINT = (
    "Help improve our product: Call `kavo.enable_telemetry()` to provide\n"
    "anonymous library usage statistics.\n"
    "        "
)

register_db_handlers()

IS_INTERACTIVE = hasattr(sys, "ps1")
if IS_INTERACTIVE:
    print(BANNER)
    # The opt-in lives in the database, which the import leaves closed: the hint cannot know it.
    print(TELEMETRY_HINT)

# Sent, if the user opted in, once this process first opens the database.
send_once_database_opened("library-startup")
atexit.register(send_if_database_opened, "library-exit")

__version__ = "1.3.8b2"
__all__ = [
    "login",
    "logout",
    "login_using_token",
    "projects",
    "dataset",
    "SimpleDatasetBuilder",
    "BiasDatasetBuilder",
    "load_config",
    "get_config",
    "kavo_config",
    "Model",
    "load_sample",
    "SnapshotStage",
    "SnapshotStatus",
    "custom_metric",
    "prediction_values",
    "actual_values",
    "positive_outcome",
    "negative_outcome",
    "data_values",
    "correlation_measure",
    "drift_measure",
    "concept_drift_measure",
    "privileged_class",
    "unprivileged_class",
    "get_data_issues",
    "DataIssue",
    "is_telemetry_enabled",
    "enable_telemetry",
    "disable_telemetry",
    "register_histogram_handler",
    "get_histogram_calculator",
    "register_calculation_handler",
]
