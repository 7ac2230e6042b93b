"""kavo: tests for tabular classification data and the models trained on it."""
import atexit  # noqa: F401  (the exit event is registered once telemetry lands)
import sys

from kavo.config import load_config, get_config, kavo_config
from kavo.dataset_loader import dataset
from kavo.model import Model
from kavo.utils import load_sample
from kavo.snapshot_stage import SnapshotStage, SnapshotStatus

PRODUCT_NAME = "kavo"
DOCS_URL = "https://docs.example.org/kavo/getting-started"
SUPPORT_URL = "https://chat.example.org/kavo"

BANNER = (
    "Thank you for trying out the {product} toolkit!\n"
    "\n"
    "Visit the getting-started documentation at {docs}\n"
    "\n"
    "Visit our support channel at {support} for support or feedback.\n"
).format(product=PRODUCT_NAME, docs=DOCS_URL, support=SUPPORT_URL)

IS_INTERACTIVE = hasattr(sys, "ps1")
if IS_INTERACTIVE:
    print(BANNER)

__version__ = "1.3.8b2"
__all__ = [
    "dataset",
    "load_config",
    "get_config",
    "kavo_config",
    "Model",
    "load_sample",
    "SnapshotStage",
    "SnapshotStatus",
]
