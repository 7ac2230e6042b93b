"""kavo: tests for tabular classification data and the models trained on it."""
import atexit  # noqa: F401  (the exit event is registered once telemetry lands)
import sys

from kavo.config import load_config, get_config, kavo_config
from kavo.dataset_loader import dataset
from kavo.datasets import SimpleDatasetBuilder, BiasDatasetBuilder
from kavo.measures import correlation_measure
from kavo.drift_measures import drift_measure, concept_drift_measure
from kavo.db.handlers import register_db_handlers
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

register_db_handlers()

IS_INTERACTIVE = hasattr(sys, "ps1")
if IS_INTERACTIVE:
    print(BANNER)

__version__ = "1.3.8b2"
__all__ = [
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
    "register_histogram_handler",
    "get_histogram_calculator",
    "register_calculation_handler",
]
