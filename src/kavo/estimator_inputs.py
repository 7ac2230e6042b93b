"""What an estimator a scan fits reads of the scan's feature matrix, told from the estimator before it is fitted.

A scan fits a model on one numpy matrix of the dataset's features, without column names: a ColumnTransformer reading
it must select its columns by position, and text must reach only estimators that take it.
"""
import warnings
from typing import TYPE_CHECKING, List, Optional

import numpy as np

from kavo._lazy import DeferredNames, imported
from kavo.utils import plain_value, quoted_names

if TYPE_CHECKING:
    from sklearn.compose import ColumnTransformer

# scikit-learn is imported where first needed
deferred = DeferredNames(globals(), {
    "is_classifier": "sklearn.base.is_classifier",
    "is_regressor": "sklearn.base.is_regressor",
    "ColumnTransformer": "sklearn.compose.ColumnTransformer",
    "make_column_selector": "sklearn.compose.make_column_selector",
    "DummyClassifier": "sklearn.dummy.DummyClassifier",
    "FeatureUnion": "sklearn.pipeline.FeatureUnion",
    "Pipeline": "sklearn.pipeline.Pipeline",
})
__getattr__ = deferred.module_attribute

# The libraries whose classifiers convert every input to numbers; a classifier of another library may take text.
_NUMERIC_LIBRARIES = ("sklearn", "xgboost", "lightgbm")
# The parameters of a meta-estimator, which hands the rows to estimators of its own (pipelines, say) as they are.
_INNER_ESTIMATORS = ("estimator", "estimators", "base_estimator")


def is_regressor_estimator(estimator) -> bool:
    """scikit-learn's regressor check; False for an object that follows none of its conventions."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return deferred.is_regressor(estimator)
        except Exception:
            return False


def clusterer_in(estimator):
    """The clusterer an estimator is, or ends in (a pipeline's last step), where it gives no probabilities and no
    classes: its predict numbers the clusters it found, which may look like the target's classes. Else None."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            clusterer = _is_clusterer(estimator)
        except Exception:  # an object that follows none of scikit-learn's conventions
            return None
    if not clusterer or hasattr(estimator, "predict_proba") or getattr(estimator, "classes_", None) is not None:
        return None
    while getattr(estimator, "_final_estimator", None) is not None:
        estimator = estimator._final_estimator
    return estimator


def _is_clusterer(estimator) -> bool:
    try:
        is_clusterer = imported("sklearn.base.is_clusterer")
    except ImportError:  # scikit-learn before 1.6
        return getattr(estimator, "_estimator_type", None) == "clusterer"
    return is_clusterer(estimator)


def column_transformers(estimator) -> List["ColumnTransformer"]:
    """The ColumnTransformers that read the scan's matrix itself: the estimator, the first step of a pipeline, the
    parts of a feature union, at any depth."""
    return [reader for reader in _matrix_readers(estimator) if isinstance(reader, deferred.ColumnTransformer)]


def selections_by_name(transformer: "ColumnTransformer") -> list:
    """The column selections of the transformer that name columns (texts, or a ``make_column_selector``)."""
    return [columns for _, _, columns in transformer.transformers if _selects_by_name(columns)]


def names_in(selection) -> list:
    """The column names a selection by name gives; none for a ``make_column_selector``, which picks by dtype."""
    if isinstance(selection, str):
        return [selection]
    if isinstance(selection, slice):
        return [bound for bound in (selection.start, selection.stop) if bound is not None]
    return [] if isinstance(selection, deferred.make_column_selector) else list(selection)


def matrix_layout(dataset) -> str:
    """What the matrix a scan fits a model on holds, for a message."""
    names = list(dataset.feature_names)
    protected = getattr(dataset, "protected_name", None)
    without = f", without the protected column {plain_value(protected)!r}" if protected not in (None, *names) else ""
    return f"holds dataset.feature_names ({quoted_names(names)}) in that order{without}"


def selects_by_position(estimator) -> bool:
    """A ColumnTransformer reading the scan's matrix selects columns by position."""
    return any(not _selects_by_name(columns) and not callable(columns)
               for transformer in column_transformers(estimator) for _, _, columns in transformer.transformers)


def matrix_handed(dataset) -> str:
    """What a scan hands a model to fit and predict, for a message."""
    return (f"Scans give a model the features as a 2-D numpy array, one column per feature in the dataset's order "
            f"({quoted_names(dataset.feature_names)}), without column names.")


def numbers_only_reader(estimator, positions: set, features: int) -> Optional[object]:
    """The estimator that takes numbers only and is given the columns at ``positions`` of the matrix of
    ``features`` columns (text, or dates): the estimator itself, the first step of a pipeline, or the step after a
    ColumnTransformer that passes them through; None where none is known to be given them."""
    steps = _pipeline_steps(estimator)
    if not steps or not positions:
        return None
    if _takes_numbers_only(steps[0]):
        return steps[0]
    if len(steps) == 2 and isinstance(steps[0], deferred.ColumnTransformer) and _takes_numbers_only(steps[1]):
        if _passed_through(steps[0], features) & positions:
            return steps[1]
    return None


def _matrix_readers(estimator) -> list:
    if isinstance(estimator, deferred.FeatureUnion):
        return [reader for _, part in estimator.transformer_list if _is_step(part) for reader in _matrix_readers(part)]
    steps = _pipeline_steps(estimator)
    if not steps:
        return []
    return [steps[0]] if steps[0] is estimator else _matrix_readers(steps[0])


def _pipeline_steps(estimator) -> list:
    if isinstance(estimator, deferred.Pipeline):
        return [step for _, step in estimator.steps if _is_step(step)]
    return [estimator]


def _is_step(step) -> bool:
    return step is not None and not (isinstance(step, str) and step in ("passthrough", "drop"))


def _selects_by_name(columns) -> bool:
    if isinstance(columns, (str, deferred.make_column_selector)):
        return True
    if isinstance(columns, slice):
        return isinstance(columns.start, str) or isinstance(columns.stop, str)
    if callable(columns) or np.ndim(columns) != 1:
        return False
    return len(columns) > 0 and all(isinstance(name, str) for name in columns)


def _positions(columns, features: int) -> set:
    """The positions a selection by position picks of ``features`` columns; none where it cannot be read so."""
    if _selects_by_name(columns) or callable(columns):
        return set()
    try:
        return set(np.arange(features)[columns if isinstance(columns, slice) else np.asarray(columns)].ravel().tolist())
    except (IndexError, TypeError, ValueError):
        return set()


def _passed_through(transformer: "ColumnTransformer", features: int) -> set:
    """The positions the transformer hands on as they are: those selected for "passthrough", and with a
    remainder of "passthrough" those no transformer selects."""
    selected, passed = set(), set()
    for _, step, columns in transformer.transformers:
        positions = _positions(columns, features)
        selected |= positions
        if isinstance(step, str) and step == "passthrough":
            passed |= positions
    if isinstance(transformer.remainder, str) and transformer.remainder == "passthrough":
        passed |= set(range(features)) - selected
    return passed


def _takes_numbers_only(estimator) -> bool:
    library = type(estimator).__module__.split(".")[0]
    if library not in _NUMERIC_LIBRARIES or isinstance(estimator, deferred.DummyClassifier):
        return False
    try:
        inner = any(name in estimator.get_params(deep=False) for name in _INNER_ESTIMATORS)
    except Exception:
        return False
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return not inner and deferred.is_classifier(estimator)
