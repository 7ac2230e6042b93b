"""Checks of a scan's arguments, data and model, made before the scan is recorded.

A wrong input must give a clear error here rather than a silent wrong result or a failure deep
inside numpy or scikit-learn once the scan record exists.
"""
import math
import numbers
import re
from collections.abc import Mapping
from typing import Callable, Dict, List, Tuple

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype, is_datetime64_any_dtype

import kavo.measures
from kavo._lazy import DeferredNames, imported
from kavo.argument_checks import _check_names, _is_listed, _is_name_list, check_name_list
from kavo.biasparams import BIAS_PARAMS_FORM, check_bias_params_given, check_values_present
from kavo.datasets import AbstractDataset, BiasDataset
from kavo.datasets.storage import storage_of
from kavo.estimator_inputs import (
    clusterer_in, column_transformers, is_regressor_estimator, matrix_handed, matrix_layout, names_in,
    numbers_only_reader, selections_by_name)
from kavo.model import (
    BaseModel,
    DefaultLogisticRegression,
    DefaultRandomForestClassifier,
    DefaultXGBoostClassifier,
    NotPrecalculatedError,
    PrecalculatedModel,
    follows_no_library,
    is_fitted,
    model_name,
)
from kavo.pipeline import Pipeline, PipelineState
from kavo.predicted_values import (
    ForeignPredictions, UnusablePredictions, check_one_answer_per_row, check_predicted_values, refuse_clusterer,
    refuse_regressor)
from kavo.scan_sharing import validation_columns, validation_dtype
from kavo.utils import numeric_columns, plain_value, quoted_names, quoted_values

# scikit-learn is imported where first needed
deferred = DeferredNames(globals(), {
    "BaseEstimator": "sklearn.base.BaseEstimator",
    "NotFittedError": "sklearn.exceptions.NotFittedError",
})
__getattr__ = deferred.module_attribute

THRESHOLDS_FORM = "a mapping of metric names to (lower, upper) pairs of numbers, e.g. {'accuracy': (0.7, 1.0)}"
_DEFAULT_MODELS = (DefaultRandomForestClassifier, DefaultXGBoostClassifier, DefaultLogisticRegression)


def _is_bound(value) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _is_pair(value) -> bool:
    if isinstance(value, (str, bytes, Mapping)) or not _is_ordered(value):
        return False
    try:
        lower, upper = value
    except (TypeError, ValueError):
        return False
    return _is_bound(lower) and _is_bound(upper)


def _is_ordered(value) -> bool:
    """A tuple, list, numpy array or other sequence: a set (typed in braces) keeps no order of its bounds."""
    kind = type(value)
    return hasattr(kind, "__len__") and hasattr(kind, "__getitem__")


def check_metric_arguments(thresholds, metric_filter, registry: List[Callable]) -> None:
    """`thresholds` maps registered metric names to (lower, upper); `metric_filter` lists registered names."""
    valid = [metric.__name__ for metric in registry]
    if not isinstance(thresholds, Mapping):
        raise TypeError(f"thresholds must be {THRESHOLDS_FORM}, not {type(thresholds).__name__}.")
    _check_intervals(thresholds)
    _check_names(thresholds, valid, "thresholds")
    if metric_filter is not None:
        if isinstance(metric_filter, (str, bytes)) or not hasattr(metric_filter, "__iter__"):
            raise TypeError(f"metric_filter must be a list of metric names, not {type(metric_filter).__name__}.")
        _check_names(metric_filter, valid, "metric_filter")


def check_binary_target(dataset, scan: str) -> None:
    """The metric scans compare two outcome classes: a target with more is refused with the classes found."""
    values = pd.Series(np.concatenate([np.asarray(dataset.target_training), np.asarray(dataset.target_validation)]))
    classes = pd.unique(values.dropna())
    if len(classes) > 2:
        shown = sorted(classes, key=str)
        raise ValueError(
            f"{scan} needs a target with two outcome classes; {dataset.target_name!r} has {len(classes)}: "
            f"{quoted_names(shown)}."
        )


def _allows_missing_values(estimator) -> bool:
    try:
        get_tags = imported("sklearn.utils.get_tags")
    except ImportError:  # scikit-learn before 1.6
        return bool(estimator._get_tags().get("allow_nan", False))
    return get_tags(estimator).input_tags.allow_nan


def _is_datetime(column: pd.Series) -> bool:
    return is_datetime64_any_dtype(column) or (
        column.dtype == object and infer_dtype(column, skipna=True) in ("datetime", "datetime64", "date"))


# The text a dataset keeps an interval category (of pd.cut) as: "(0.5, 1.0]".
_INTERVAL_TEXT = re.compile(r"[(\[]\s*[-+]?(inf|[\d.]+(e[-+]?\d+)?), [-+]?(inf|[\d.]+(e[-+]?\d+)?)\s*[)\]]")


class _Text(list):
    """The names of text features, and their values, read only to say what each holds."""

    def __init__(self, names, kind_of=None):
        super().__init__(names)
        self._kind_of = kind_of  # name -> what the feature holds, a key of _HELD_KINDS, told when described

    def described(self) -> str:
        """"'a' is text; 'b' is an interval column; 'c' holds Python lists", naming each as what it holds."""
        held = {name: self._kind_of(name) for name in self}
        parts = []
        for kind, (one, several) in _HELD_KINDS.items():
            names = [name for name in self if held[name] == kind]
            if names:
                parts.append(f"{quoted_names(names)} {one if len(names) == 1 else several}")
        return "; ".join(parts)


_HELD_KINDS = {
    "text": ("is text", "are text"),
    "intervals": ("is an interval column (of pd.cut, kept as the text of its intervals)",
                  "are interval columns (of pd.cut, kept as the text of its intervals)"),
    "lists": ("holds Python lists", "hold Python lists"),
    "dicts": ("holds Python dicts", "hold Python dicts"),
    "lists and dicts": ("holds Python lists and dicts", "hold Python lists and dicts"),
}


def _held_kind(column: pd.Series) -> str:
    """What a text feature holds, a key of ``_HELD_KINDS``: the text of pd.cut's intervals (or the intervals
    themselves) is told apart by its form, Python lists and dicts by their type, whose text may look alike."""
    present = column.dropna()
    inferred = infer_dtype(present, skipna=True)
    if inferred == "interval":
        return "intervals"
    if inferred == "string":
        return _kind_of_texts(present.unique())
    kinds = set(map(type, present))
    if not kinds or not all(issubclass(kind, (list, dict)) for kind in kinds):
        return "text"
    lists, dicts = (any(issubclass(kind, base) for kind in kinds) for base in (list, dict))
    return "lists and dicts" if lists and dicts else "lists" if lists else "dicts"


def _kind_of_texts(texts) -> str:
    return "intervals" if len(texts) and all(_INTERVAL_TEXT.fullmatch(text) for text in texts) else "text"


def _held_text_kind(dataset, name, splits) -> str:
    """What a feature whose text the dataset holds as codes holds in the rows of ``splits``, told from the distinct
    strings of those rows."""
    storage = storage_of(dataset)
    held = storage.held_text(name)
    sizes = {split: getattr(dataset, f"number_of_{split}_samples") for split in ("training", "validation", "testing")}
    starts = dict(zip(sizes, np.cumsum([0, *sizes.values()])))
    rows = np.concatenate([np.arange(starts[split], starts[split] + sizes[split]) for split in splits])
    order = storage.order
    codes = held.codes[rows if order is None else order[rows]]
    present = np.flatnonzero(np.bincount(codes[codes >= 0], minlength=len(held.categories)))
    return _kind_of_texts(held.categories[present])


def _text_features(frame: pd.DataFrame, names) -> _Text:
    return _Text(names, lambda name: _held_kind(frame[name]))


def _held_text_and_dates(dataset, splits, dates_only: bool = False) -> Tuple[_Text, List]:
    """The text features and the date features in the rows of ``splits`` of a matrix of objects, told from the
    kinds the dataset holds: numbers and text codes hold no date, and only the cells of the other columns are
    read, those typed as dates in the validation rows aside. A matrix of numbers, or of dates alone, holds neither.
    With ``dates_only`` no text is told, and the columns held as text codes are not read."""
    names = list(dataset.feature_names)
    first_features = getattr(dataset, "first_features", None)
    storage = storage_of(dataset)
    if first_features is None or storage is None or len(set(names)) < len(names):
        return _text_and_dates(_feature_frame(dataset, splits), dates_only)
    if first_features(splits[0], 0).dtype != object:
        return _Text([]), []
    # text held as codes is strings alone: text, whose cells are read only to describe it
    held_text = [name for name in names if storage.held_text(name) is not None]
    held = {name: validation_dtype(dataset, name) for name in names if name not in held_text}
    read = [name for name, dtype in held.items() if not _holds_numbers(dtype)]
    text, dates = _Text([]), []
    if read:
        # read as a table of the matrix's cells is read, which takes a column of dates for dates
        text, dates = _text_and_dates(pd.DataFrame(_cells(dataset, splits, read), columns=read), dates_only)
    if held_text and not dates_only:
        found, read_text = set(text) | set(held_text), text
        text = _Text([name for name in names if name in found],
                     lambda name: _held_text_kind(dataset, name, splits) if name in held_text
                     else read_text._kind_of(name))
    return text, [name for name in names if name in dates or (name in held and is_datetime64_any_dtype(held[name]))]


def _cells(dataset, splits, names) -> np.ndarray:
    """The matrix's cells of the features ``names`` in the rows of ``splits``."""
    return np.stack([np.concatenate([getattr(dataset, f"feature_{split}")(name) for split in splits])
                     for name in names], axis=1).astype(object, copy=False)


def _text_and_dates(frame: pd.DataFrame, dates_only: bool = False) -> Tuple[_Text, List]:
    """The text (none told with ``dates_only``) and the dates among the frame's columns of objects."""
    # Timestamps of several zones read as no numbers, but are dates all the same
    dates = [name for name in frame.columns if frame[name].dtype == object and _is_datetime(frame[name])]
    if dates_only:
        return _Text([]), dates
    return _text_features(frame, [name for name in numeric_columns(frame)[1] if name not in dates]), dates


def _dates_refused(dates: List) -> str:
    return (f"{quoted_names(dates)} {'holds' if len(dates) == 1 else 'hold'} dates. Drop them, convert them to numbers "
            "(for example days since a fixed date), or name them in date_col, where date features stay out of the "
            "model's input.")


def _holds_numbers(dtype) -> bool:
    # numbers, booleans and dates, pandas' nullable ones too, convert to numbers whatever their values
    return not (dtype == object or isinstance(dtype, (pd.StringDtype, pd.CategoricalDtype))) and (
        pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype) or is_datetime64_any_dtype(dtype))


def _feature_frame(dataset, splits) -> pd.DataFrame:
    names = list(dataset.feature_names)
    return pd.concat([pd.DataFrame(np.asarray(getattr(dataset, "features_" + split)), columns=names)
                      for split in splits], ignore_index=True)


def _feature_faults(dataset, splits) -> Tuple[_Text, List, Dict, List]:
    """In the rows of ``splits``: the text features, those holding inf or -inf, the missing values per feature
    and the datetime features (which read as numbers, NaT a huge negative one)."""
    frame = _feature_frame(dataset, splits)
    columns, text = numeric_columns(frame)
    # pandas' Timestamps of several zones read as no numbers, but are dates all the same
    dates = [name for name in frame.columns if _is_datetime(frame[name])]
    text = _text_features(frame, [name for name in text if name not in dates])
    infinite = [name for name, column in columns.items() if np.isinf(column.to_numpy()).any()]
    # NaT reads as a number: a date's missing values are counted on its own cells
    missing = {name: int(count) for name, count in
               ((name, (frame[name] if name in dates else column).isna().sum()) for name, column in columns.items())
               if count}
    return text, infinite, missing, dates


_SINGLE_PRECISION_MODELS = (DefaultRandomForestClassifier, DefaultXGBoostClassifier)
_SINGLE_PRECISION_LARGEST = float(np.finfo(np.float32).max)


def _beyond_single_precision(dataset) -> List:
    """The numeric features of the training and validation rows holding finite values no 32-bit float holds.

    Told from the kinds the dataset holds: only a column of floats (or of objects) can hold such values, and a
    column of floats is read where it is kept, the rows' order aside; only one holding such a value somewhere is
    read again in the rows of the two splits."""
    names = list(dataset.feature_names)
    storage = storage_of(dataset)
    if storage is None or len(set(names)) < len(names):
        return _beyond_in(numeric_columns(_feature_frame(dataset, ("training", "validation")))[0])
    rows = slice(0, dataset.number_of_training_samples + dataset.number_of_validation_samples)
    found, objects = set(), []
    for name in names:
        if storage.held_text(name) is not None:
            continue
        stored, _ = storage.stored_feature(name)
        if stored.dtype.kind == "O":
            objects.append(name)
        elif stored.dtype.kind == "f" and _holds_beyond(stored):
            if _holds_beyond(storage.typed_feature(name, rows)[0]):
                found.add(name)
    if objects:
        cells = pd.DataFrame({name: storage.typed_feature(name, rows)[0] for name in objects})
        found.update(_beyond_in(numeric_columns(cells)[0]))
    return [name for name in names if name in found]


def _beyond_in(columns: Dict[str, pd.Series]) -> List:
    return [name for name, column in columns.items()
            if _holds_beyond(column.to_numpy(dtype=np.float64, na_value=np.nan))]


def _holds_beyond(values: np.ndarray) -> bool:
    """Whether the floats hold a finite value no 32-bit float holds; their extremes tell, unless one is not finite."""
    if values.size == 0:
        return False
    extremes = np.array([np.min(values), np.max(values)], dtype=np.float64)
    if np.all(np.isfinite(extremes)):
        return bool(np.any(np.abs(extremes) > _SINGLE_PRECISION_LARGEST))
    magnitudes = np.abs(values.astype(np.float64, copy=False))
    return bool(np.any(np.isfinite(magnitudes) & (magnitudes > _SINGLE_PRECISION_LARGEST)))


def check_model_takes_features(model, dataset) -> None:
    """A fitted model was fitted on the dataset's features; a model the scan fits is one it can fit on the scan's
    matrix (``check_estimator_fits_matrix``); a default model needs numeric features, and complete rows unless its
    estimator handles missing values."""
    check_fitted_model_features(model, dataset)
    if model is None:
        return
    if model.model_fitted is not None:
        if model.model_fitted is not model:
            _refuse_a_clusterer(model.model_fitted, dataset)
            _check_no_date_reaches_numbers_only(model.model_fitted, dataset)
        return
    if not isinstance(model, _DEFAULT_MODELS):
        check_estimator_fits_matrix(model.model_architecture, dataset)
        return
    text, infinite, missing, dates = _feature_faults(dataset, ("training", "validation"))
    name = type(model).__name__
    if text:
        raise ValueError(
            f"{name} needs numeric features: {text.described()}. "
            "Encode them as numbers (for example with pandas' cat.codes) or pass a model of your own."
        )
    if dates:
        raise ValueError(f"{name} needs numeric features: {_dates_refused(dates)}")
    if infinite:
        raise ValueError(
            f"{name} cannot take infinite values: {quoted_names(infinite)} "
            f"{'holds' if len(infinite) == 1 else 'hold'} inf or -inf. Replace them (for example with NaN or a bound)."
        )
    beyond = _beyond_single_precision(dataset) if isinstance(model, _SINGLE_PRECISION_MODELS) else []
    if beyond:
        raise ValueError(
            f"{name} reads its features as 32-bit floats, which reach {_SINGLE_PRECISION_LARGEST:.4g}: "
            f"{quoted_names(beyond)} {'holds' if len(beyond) == 1 else 'hold'} larger values. Scale them "
            "(for example to other units) or pass a model of your own."
        )
    if missing and not _allows_missing_values(model.model_architecture):
        raise ValueError(
            f"{name} cannot take missing values: {quoted_names(missing)} "
            f"{'has' if len(missing) == 1 else 'have'} missing values. Fill or drop them, or pass a model of your own."
        )


def check_estimator_fits_matrix(estimator, dataset) -> None:
    """An estimator the scan fits is a classifier that can read the scan's feature matrix: its ColumnTransformers
    select columns by position, and no text reaches an estimator that takes numbers only. Told from the estimator
    itself, which is not fitted here."""
    if estimator is None:
        return
    if is_regressor_estimator(estimator):
        refuse_regressor(estimator, dataset)
    _refuse_a_clusterer(estimator, dataset)
    features = list(dataset.feature_names)
    for transformer in column_transformers(estimator):
        named = selections_by_name(transformer)
        if named:
            positions = ", ".join(f"{features.index(name)} for {plain_value(name)!r}"
                                  for selection in named for name in names_in(selection) if name in features)
            example = f" ({positions})" if positions else ""
            raise ValueError(
                f"The model's ColumnTransformer selects columns by name, but the scan fits the model on a numpy matrix "
                f"without column names: the matrix {matrix_layout(dataset)}. Select the columns by position{example}."
            )
    everywhere = set(range(len(features)))
    if numbers_only_reader(estimator, everywhere, len(features)) is None:
        return
    text, dates = _held_text_and_dates(dataset, ("training", "validation"))
    reader = numbers_only_reader(estimator, {features.index(name) for name in text}, len(features))
    if reader is not None:
        raise ValueError(
            f"{type(reader).__name__} takes numbers only, and the scan's matrix gives it text: {text.described()}. "
            f"Encode them first, for example with a ColumnTransformer of a OneHotEncoder in a pipeline before it, "
            f"selecting them by position in the matrix, which {matrix_layout(dataset)}."
        )
    _refuse_dates_given(estimator, dates, features)


def _refuse_a_clusterer(estimator, dataset) -> None:
    clusterer = clusterer_in(estimator)
    if clusterer is not None:
        refuse_clusterer(clusterer, dataset)


def _check_no_date_reaches_numbers_only(estimator, dataset) -> None:
    """A fitted estimator that takes numbers only is given no date: the matrix holds a date as a Timestamp, which
    its predict cannot read as a number."""
    features = list(dataset.feature_names)
    if numbers_only_reader(estimator, set(range(len(features))), len(features)) is not None:
        _refuse_dates_given(estimator, _held_text_and_dates(dataset, ("training", "validation"), dates_only=True)[1],
                            features)


def _refuse_dates_given(estimator, dates: List, features: List) -> None:
    reader = numbers_only_reader(estimator, {features.index(name) for name in dates}, len(features))
    if reader is not None:
        raise ValueError(
            f"{type(reader).__name__} takes numbers only, and the scan's matrix gives it dates: {_dates_refused(dates)}"
        )


# The four kinds of column pair a correlation measure is chosen for, in the order they are checked.
CORRELATION_MEASURE_KINDS = (
    ("continuous_continuous_measure", "continuous/continuous"),
    ("categorical_categorical_measure", "categorical/categorical"),
    ("categorical_continuous_measure", "categorical/continuous"),
    ("binary_continuous_measure", "binary/continuous"),
)


def resolve_correlation_measures(
    continuous_continuous_measure, categorical_categorical_measure, categorical_continuous_measure,
    binary_continuous_measure,
) -> Dict[str, Callable]:
    """The registered correlation measures of the four names, keyed by the parameter that named each.

    Names are matched exactly against the registry as it stands at the call, so measures the user
    registered count; of two that share a name the first registered wins. The first name that
    matches nothing is refused with the kind of column pair it was meant for.
    """
    given = {
        "continuous_continuous_measure": continuous_continuous_measure,
        "categorical_categorical_measure": categorical_categorical_measure,
        "categorical_continuous_measure": categorical_continuous_measure,
        "binary_continuous_measure": binary_continuous_measure,
    }
    registry = list(kavo.measures.CORRELATION_MEASURES)
    names = [measure.__name__ for measure in registry]
    resolved = {}
    for parameter, kind in CORRELATION_MEASURE_KINDS:
        name = given[parameter]
        if not _is_listed(name, set(names)):
            raise ValueError(
                f'Unable to find {kind} correlation measure "{name}" ({parameter}). Valid names: '
                f"{quoted_names(dict.fromkeys(names))}."
            )
        resolved[parameter] = registry[names.index(name)]
    return resolved


# The rank measure that takes infinite values in place of a correlation of the values, per parameter.
_RANK_MEASURES = {"continuous_continuous_measure": "spearmans", "categorical_continuous_measure": "rankbiserial",
                  "binary_continuous_measure": "rankbiserial"}


def check_infinite_values_measured(dataset, step, measures: Dict[str, Callable], scan: str) -> None:
    """A feature holding inf or -inf is refused where the leakage ``step`` would measure it by Pearson's
    correlation (as pearsons and pointbiserial do), which is undefined there: the feature would pass unseen.
    Ranks and counts take infinite values."""
    split = "training" if dataset.number_of_training_samples > 0 else "validation"
    _, infinite, _, _ = _feature_faults(dataset, (split,))
    if not infinite:
        return
    reference_binary = step.is_target_binary(dataset)
    refused = {}
    for name in infinite:
        measure = step.measure_of(dataset, name, reference_binary)
        if kavo.measures.engine_measure_kind(measure) == 0:  # Pearson's coefficient
            refused[name] = (measure.__name__, [key for key, known in measures.items() if known is measure])
    if refused:
        found = ", ".join(f"{plain_value(name)!r} (by {measure})" for name, (measure, _) in refused.items())
        remedies = " or ".join(sorted({f"{parameter}={_RANK_MEASURES[parameter]!r}"
                                       for _, parameters in refused.values() for parameter in parameters
                                       if parameter in _RANK_MEASURES}))
        raise ValueError(
            f"{scan} would measure features holding inf or -inf by Pearson's correlation, which infinite values "
            f"leave undefined: {found}. Replace them (for example with NaN or a bound), or measure by ranks with "
            f"{remedies}."
        )


def check_threshold_intervals(thresholds, valid, kind: str) -> None:
    """None, or {name from ``valid``: (lower, upper)} with lower <= upper."""
    if thresholds is None:
        return
    if not isinstance(thresholds, Mapping):
        raise TypeError(
            f"thresholds must be a mapping of {kind}s to (lower, upper) pairs of numbers, "
            f"e.g. {{'psi': (0.0, 0.2)}}, not {type(thresholds).__name__}."
        )
    _check_intervals(thresholds)
    _check_names(thresholds, list(valid), "thresholds", kind)


def thresholds_as_pairs(thresholds):
    """The thresholds with each pair typed otherwise (a list, an array, a Series labelled low and high) read as
    the (lower, upper) tuple it stands for, in a new mapping, so that the scan tests and stores that tuple; what
    is no mapping, and a threshold that is no pair of numbers, come back as they are, for the checks to refuse."""
    if not isinstance(thresholds, Mapping):
        return thresholds
    return {name: _pair_read(interval) for name, interval in thresholds.items()}


def _pair_read(interval):
    if isinstance(interval, pd.Series) and len(interval) == 2 and set(interval.index) == {"low", "high"}:
        read = (interval["low"], interval["high"])
    elif isinstance(interval, (list, np.ndarray, pd.Series)):
        read = tuple(interval) if isinstance(interval, list) else tuple(interval.tolist())
    else:
        return interval
    read = tuple(plain_value(bound) for bound in read)
    return read if _is_pair(read) else interval


def _set_as_pair(interval) -> str:
    # a set of two numbers shows them as the pair they make in ascending order; any other set, the form of one
    if len(interval) == 2 and all(_is_bound(bound) for bound in interval):
        return repr(tuple(plain_value(bound) for bound in sorted(interval)))
    return "(0.7, 1.0)"


def _check_intervals(thresholds: Mapping) -> None:
    """Each threshold is a (lower, upper) pair of numbers, neither NaN, lower <= upper."""
    for name, interval in thresholds.items():
        if not _is_pair(interval):
            if isinstance(interval, (set, frozenset)):
                advice = f"A set keeps no order of its bounds: give it as {{{name!r}: {_set_as_pair(interval)}}}."
            else:
                advice = f"Give it as {{{name!r}: (0.7, 1.0)}}."
            raise TypeError(
                f"The threshold of {name!r} must be a (lower, upper) pair of numbers, not {interval!r}. {advice}"
            )
        lower, upper = interval
        if math.isnan(lower) or math.isnan(upper):
            # NaN compares false with every value: the metric would be flagged whatever it measured
            raise ValueError(
                f"The threshold of {name!r} has a NaN bound, {tuple(interval)!r}: give both bounds as numbers "
                "(inf or -inf for no bound)."
            )
        if lower > upper:
            raise ValueError(f"The threshold of {name!r} is reversed: lower {lower!r} is above upper {upper!r}.")


def check_flag(value, parameter: str):
    """True or False, 1 and 0 counting as them: the text "no" would read as True.

    None means False and is returned as False, so the pipelines see no None where they take a flag.
    """
    if value is None:
        return False
    if isinstance(value, (bool, np.bool_)) or (_is_bound(value) and value in (0, 1)):
        return value
    raise TypeError(f"{parameter} must be True or False, not {value!r}.")


def check_something_tested(ignore_lower_threshold, ignore_upper_threshold) -> Tuple:
    """Returns the two ignore flags as ``check_flag`` reads them."""
    ignore_lower_threshold = check_flag(ignore_lower_threshold, "ignore_lower_threshold")
    ignore_upper_threshold = check_flag(ignore_upper_threshold, "ignore_upper_threshold")
    if ignore_lower_threshold and ignore_upper_threshold:
        raise ValueError(
            "ignore_lower_threshold and ignore_upper_threshold are both set: the scan would test nothing."
        )
    return ignore_lower_threshold, ignore_upper_threshold


def check_comparison_dataset(comparison_dataset, scan: str) -> None:
    if comparison_dataset is None:
        raise ValueError(
            f"{scan} compares two datasets: create the snapshot with a comparison_dataset."
        )


def check_drift_arguments(scan: str, snapshot, thresholds, measures, measures_parameter: str, registry,
                          ignore_lower_threshold, ignore_upper_threshold, issue_storage_limit, features=None) -> Tuple:
    """The arguments every drift scan shares; measure and threshold names are those of ``registry``.

    Returns the two ignore flags as ``check_something_tested`` reads them.
    """
    check_comparison_dataset(snapshot.comparison_dataset, scan)
    valid = [measure.__name__ for measure in registry]
    kind = measures_parameter.replace("_", " ")[:-1] + " name"
    check_threshold_intervals(thresholds, valid, kind)
    check_name_list(measures, valid, measures_parameter, kind)
    ignore_flags = check_something_tested(ignore_lower_threshold, ignore_upper_threshold)
    check_issue_storage_limit(issue_storage_limit)
    check_name_list(features, snapshot.dataset.feature_names, "features", "feature name")
    return ignore_flags


def check_minimum_segment_size(minimum_segment_size, rows: int):
    """None, a positive number of rows, or a share of the ``rows`` the tree searches, in (0, 1).

    Returns the size as the trees read it: a share becomes its number of rows, rounded up, since a
    tree takes any size below one row for no minimum at all.
    """
    if minimum_segment_size is None:
        return None
    if _is_bound(minimum_segment_size) and 0 < minimum_segment_size < 1:
        return max(1, math.ceil(minimum_segment_size * rows))
    if not (_is_whole(minimum_segment_size) and minimum_segment_size >= 1):
        raise ValueError(
            "minimum_segment_size must be a positive whole number of rows or a share of the rows "
            f"between 0 and 1, not {minimum_segment_size!r}."
        )
    return minimum_segment_size


def _is_whole(value) -> bool:
    # 10.0, as a configuration file may write it, is a whole number too.
    return _is_bound(value) and math.isfinite(value) and float(value).is_integer()


def check_issue_storage_limit(issue_storage_limit) -> None:
    if not _is_whole(issue_storage_limit) or issue_storage_limit < 0:
        raise ValueError(f"issue_storage_limit must be a whole number of 0 or more, not {issue_storage_limit!r}.")


ORDERINGS_FORM = "a list of (first, second) pairs of feature names, e.g. [('opened', 'closed')]"


def check_orderings(orderings, dataset) -> None:
    """Each pair names two features of the dataset (not the target): first must not exceed second."""
    if orderings is None:
        return
    if not _is_name_list(orderings):
        raise TypeError(f"orderings must be {ORDERINGS_FORM}, not {type(orderings).__name__}.")
    orderings = list(orderings)
    if len(orderings) == 2 and all(isinstance(name, str) for name in orderings):
        raise TypeError(f"orderings must be {ORDERINGS_FORM}: wrap the single pair in a list, [{tuple(orderings)!r}].")
    names = list(dataset.all_feature_names)
    for pair in orderings:
        if not _is_name_list(pair) or len(list(pair)) != 2:
            raise TypeError(f"orderings must be {ORDERINGS_FORM}; {pair!r} is not a pair.")
        for name in pair:
            if name == dataset.target_name:
                raise ValueError(f"orderings compare features; {name!r} is the target.")
        _check_names(pair, names, "orderings", "feature name")
        _check_comparable(dataset, *pair)


def _check_comparable(dataset, first, second) -> None:
    # Text orders against text (dates written as text, say) and numbers against numbers, not one against the other.
    _, text = numeric_columns(pd.DataFrame({0: dataset.feature(first), 1: dataset.feature(second)}))
    if len(text) == 1:
        text_name, number_name = (first, second) if text == [0] else (second, first)
        raise TypeError(
            f"orderings compare two numeric or two text features; in ({first!r}, {second!r}) {text_name!r} "
            f"is text and {number_name!r} holds numbers."
        )


def check_data_issue_arguments(snapshot, orderings, filter_ids, feature_filters: Dict, duplicate_features_subset,
                               issue_storage_limit) -> None:
    """The data-issue scan's arguments, against the base dataset (and the comparison one, when there is one)."""
    dataset = snapshot.dataset
    check_orderings(orderings, dataset)
    names = list(dataset.all_feature_names)
    if snapshot.comparison_dataset is not None:
        known = set(names)
        names += [name for name in snapshot.comparison_dataset.all_feature_names if name not in known]
    for parameter, value in (("filter_ids", filter_ids), *feature_filters.items(),
                             ("duplicate_features_subset", duplicate_features_subset)):
        check_name_list(value, names, parameter, "feature name")
    check_issue_storage_limit(issue_storage_limit)


def _refuse_dataset(value, parameter: str):
    raise TypeError(
        f"{parameter} must be a kavo dataset, not {type(value).__name__}: build one with "
        "SimpleDatasetBuilder.dataset(table, label=...) or BiasDatasetBuilder.dataset(...)."
    )


def check_snapshot_datasets(dataset, comparison_dataset) -> None:
    """A snapshot holds kavo datasets."""
    for parameter, value in (("dataset", dataset), ("comparison_dataset", comparison_dataset)):
        # An object that only stands in for a dataset (it has the dataset interface) is let through.
        if value is not None and not isinstance(value, AbstractDataset) and not hasattr(value, "data_backend"):
            _refuse_dataset(value, parameter)


def check_model_given(model, parameter: str, also_accepted: str = "") -> None:
    """None or a kavo model instance; ``also_accepted`` names what else the caller wraps as one."""
    if isinstance(model, type) or isinstance(getattr(model, "model_architecture", None), type):
        cls = model if isinstance(model, type) else model.model_architecture
        raise TypeError(
            f"{parameter} must be a model instance, not the class {cls.__name__}: pass {cls.__name__}() instead."
        )
    if model is not None and not isinstance(model, BaseModel):
        raise TypeError(
            f"{parameter} must be a kavo model, such as DefaultRandomForestClassifier() or "
            f"Model(model_architecture=estimator), {also_accepted}or None; not {type(model).__name__}."
        )


def check_metric_functions(metrics, parameter: str) -> None:
    """None or a list of metric functions, such as those of kavo.metrics."""
    if metrics is None:
        return
    form = f"{parameter} must be a list of metric functions, such as [accuracy, equal_opportunity] from kavo.metrics"
    if not _is_name_list(metrics):
        raise TypeError(f"{form}; not {type(metrics).__name__}.")
    for metric in metrics:
        if not callable(metric):
            raise TypeError(f"{form}; {metric!r} is a {type(metric).__name__}.")


def check_data_pipeline(data_pipeline) -> None:
    # a pipeline holding the dataset and the model: a DataPipeline, or one made like it
    if not (isinstance(data_pipeline, Pipeline) and hasattr(data_pipeline, "get_model")):
        raise TypeError(f"data_pipeline must be a DataPipeline, not {type(data_pipeline).__name__}.")


def check_data_pipeline_ran(data_pipeline, pipeline: str) -> None:
    """The baseline a pipeline's run compares with has completed a run of its own."""
    if data_pipeline.state != PipelineState.COMPLETE:
        raise ValueError(
            f"{pipeline} compares with its data_pipeline's results, and that pipeline has not completed a run "
            f"(state {data_pipeline.state.name}): call data_pipeline.run() first."
        )


def check_bias_params(bias_params, scan: str) -> None:
    if bias_params is None:
        raise ValueError(
            f"{scan} needs the snapshot's bias_params: create the snapshot with bias_params={BIAS_PARAMS_FORM}."
        )
    check_bias_params_given(bias_params)


def check_outcome_labels(dataset, positive_outcome_label, negative_outcome_label) -> None:
    """The outcome labels a scan was given are classes of the target."""
    for label in (positive_outcome_label, negative_outcome_label):
        check_values_present(dataset.target_name, dataset.target, label)


def check_target_complete(dataset, scan: str) -> None:
    """A model is fitted and measured on the target: a missing value there cannot be meant."""
    missing = int(pd.isna(pd.Series(np.asarray(dataset.target, dtype=object))).sum())
    if missing:
        raise ValueError(
            f"{scan} fits and measures a model on the target {plain_value(dataset.target_name)!r}, "
            f"which has {missing} missing value{'s' if missing > 1 else ''}. Drop or fill those rows first."
        )


def check_shared_target_classes(base, comparison, scan: str) -> None:
    """Two categorical targets share a class: drift between targets coded apart ("Yes"/"No" and 1/0) is no drift."""
    if not (base.target_categorical and comparison.target_categorical):
        return
    # equal values hash alike (1, 1.0 and True; never the text "1"), so sets compare as the measures do
    base_classes, comparison_classes = (
        set(pd.unique(pd.Series(np.asarray(dataset.target, dtype=object)).dropna())) for dataset in (base, comparison)
    )
    if base_classes and comparison_classes and not base_classes & comparison_classes:
        raise ValueError(
            f"{scan} compares the classes of the two targets, but they share none: the base target "
            f"{plain_value(base.target_name)!r} has {quoted_values(list(base_classes))}, the comparison target "
            f"{plain_value(comparison.target_name)!r} has {quoted_values(list(comparison_classes))}. "
            "Code both targets alike."
        )


def check_number_of_bins(number_of_bins) -> None:
    if not (_is_whole(number_of_bins) and number_of_bins >= 1):
        raise ValueError(f"number_of_bins must be a whole number of 1 or more, not {number_of_bins!r}.")


def check_rows_to_fit_and_measure(model, dataset, scan: str) -> None:
    """A model is fitted on the training rows (unless it comes fitted) and measured on the validation rows."""
    needed = [("validation", dataset.number_of_validation_samples)]
    if model is None or model.model_fitted is None:
        needed.insert(0, ("training", dataset.number_of_training_samples))
    for split, rows in needed:
        if rows == 0:
            raise ValueError(
                f"{scan} fits the model on the training rows and measures it on the validation rows; the dataset "
                f"has no {split} rows. Build it with a share of rows for both, e.g. "
                "train_valid_test_splits=(0.8, 0.2, 0.0)."
            )


def check_fitted_model_features(model, dataset) -> None:
    """A fitted model reads the dataset's features by position: it must have been fitted on as many, in that order.

    A model that predicts by the user's fitted estimator is judged fitted by its prediction of the rows
    (``check_fitted_model_predicts``), which a rule without learned state passes."""
    fitted = getattr(model, "model_fitted", None)
    if fitted is None or fitted is model:
        return
    if not _predicts_by_its_estimator(model):
        _check_fitted(fitted)
    features = list(dataset.feature_names)
    names = getattr(fitted, "feature_names_in_", None)
    if names is not None and sorted(map(str, names)) == sorted(map(str, features)) and list(names) != features:
        raise ValueError(
            f"The model was fitted on the features in the order {quoted_names(names)}, but the dataset gives them "
            f"in the order {quoted_names(features)}: fit it on the columns in the dataset's order, or pass it unfitted."
        )
    count = getattr(fitted, "n_features_in_", None)
    if count is not None and count != len(features):
        fitted_on = quoted_names(names) if names is not None else f"{count} features"
        raise ValueError(
            f"The model was fitted on {fitted_on}, but the dataset has {len(features)} features: "
            f"{quoted_names(features)}. Fit it on the dataset's features, or pass it unfitted."
        )


def _predicts_by_its_estimator(model) -> bool:
    """The wrapper answers by its user-given fitted estimator's predict: a wrapper of its own predict is not tried
    on rows beforehand, nor one the scans fitted, unless it holds an object of the user's own
    (``_own_object_fitted_by_the_scans``)."""
    return _predicts_by_the_wrappers_predict(model) and model.model_fitted is not None and not model.has_model_fit_run


def _predicts_by_the_wrappers_predict(model) -> bool:
    kind = type(model)
    return (isinstance(model, BaseModel) and kind.predict is BaseModel.predict
            and kind.predict_columns is BaseModel.predict_columns)


def _own_object_fitted_by_the_scans(model) -> bool:
    """The wrapper holds an object of the user's own that its fit fitted: no library vouches for what that
    object's predict returns, so it is tried on rows as a fitted one is."""
    return (_predicts_by_the_wrappers_predict(model) and model.model_fitted is not None and model.has_model_fit_run
            and follows_no_library(model.model_architecture))


def _own_object_to_fit(model, dataset) -> bool:
    """The scan is to fit an object of the user's own on rows it has: that fit is made before the scan is recorded,
    so that a fit or predict that fails, or gives no prediction per row, is refused before it."""
    return (_predicts_by_the_wrappers_predict(model) and type(model).fit is BaseModel.fit
            and model.model_fitted is None and model.model_architecture is not None
            and follows_no_library(model.model_architecture)
            and dataset.number_of_training_samples > 0 and dataset.number_of_validation_samples > 0)


def _predicts_by_its_table(model) -> bool:
    # a subclass answering in a way of its own is left to its own predict
    kind = type(model)
    return (isinstance(model, PrecalculatedModel) and kind.predict is PrecalculatedModel.predict
            and kind.predict_columns is PrecalculatedModel.predict_columns)


def check_fitted_model_predicts(model, dataset, predict: Callable, predictions: Callable = None):
    """A model that predicts by the user's fitted estimator predicts the validation rows by ``predict()``;
    returns what it returns, or None for a model of another kind, which is not asked.

    ``predict`` is the first work that needs the model's predictions (a scan's, which it keeps in its shared
    predictions, or the significance ranking), so that the model is asked no more than that work asks it.
    ``predictions()``: the predictions of the validation rows, for a work that scores them, asked for only where
    that work fails, as it does on values the target never takes. An object of the user's own that the scans
    fitted is asked as well."""
    asked = _predicts_by_its_estimator(model) or _own_object_fitted_by_the_scans(model)
    if not asked or dataset.number_of_validation_samples == 0:
        return None
    try:
        return predict()
    except deferred.NotFittedError:
        _refuse_unfitted(model.model_fitted)
    except UnusablePredictions:
        raise
    except Exception as error:
        if predictions is not None:
            _check_values_if_predicted(predictions, dataset)
        _refuse_failed_predict(model, dataset, error, "The fitted model cannot predict the dataset's rows")


def _refuse_failed_predict(model, dataset, error: Exception, lead: str):
    """Names the model, the first line of its error (scikit-learn's may run to pages) and what to do."""
    lines = str(error).strip().splitlines()
    first = lines[0].rstrip(".") if lines else type(error).__name__
    raise ValueError(f"{lead}: {first} (the error of {model_name(model)}'s predict). {_predict_advice(error)}"
                     f"{matrix_handed(dataset)}") from error


# as scikit-learn's encoders word it: "Found unknown categories [...] in column 0 during transform"
_UNKNOWN_CATEGORIES = re.compile(r"unknown categor", re.IGNORECASE)


def _predict_advice(error: Exception) -> str:
    if not _UNKNOWN_CATEGORIES.search(str(error)):
        return ""
    return ('The validation rows hold categories its encoder\'s fit never saw: give the encoder '
            'handle_unknown="ignore", as in OneHotEncoder(handle_unknown="ignore"), or fit it on every category. ')


def _library_estimator_the_scans_fit(model, dataset) -> bool:
    """The wrapper fits a library's estimator in the scans, by its own fit and predict, on rows the dataset has."""
    return (_predicts_by_the_wrappers_predict(model) and type(model).fit is BaseModel.fit
            and not isinstance(model, _DEFAULT_MODELS) and model.model_architecture is not None
            and not follows_no_library(model.model_architecture)
            and (model.model_fitted is None or model.has_model_fit_run)
            and dataset.number_of_training_samples > 0 and dataset.number_of_validation_samples > 0)


def _refuse_if_fitted_cannot_predict(model, dataset, predict: Callable, fit: Callable) -> None:
    """A library's estimator that the scan fits (or an earlier scan fitted) is fitted by ``fit()``, the scan's own
    fit, and asked for the scan's first prediction by ``predict()``, before the scan is recorded: one whose predict
    fails on the rows (a category its fit never saw) is refused. A fit that fails, and predictions that are no
    values of the target, stay the scan's to report, as they were."""
    if model.model_fitted is None:
        try:
            fit()
        except Exception:
            return
    try:
        predict()
    except (UnusablePredictions, ForeignPredictions):
        return
    except Exception as error:
        _refuse_failed_predict(model, dataset, error,
                               "The model, fitted on the training rows, cannot predict the validation rows")


def check_model_measurable(model, dataset, predict: Callable, fit: Callable = None) -> None:
    """A model that comes fitted, or with precalculated predictions, predicts the validation rows by ``predict()``
    (as ``check_fitted_model_predicts``) with one value of the target per row, which the scan compares them with.

    An object of the user's own that the scan fits is fitted by ``fit()``, the scan's own fit, and asked too; a
    library's estimator the scan fits is tried as ``_refuse_if_fitted_cannot_predict`` says; the default models,
    and wrappers answering by a predict of their own, are left to the scan."""
    if _predicts_by_its_table(model) and dataset.number_of_validation_samples > 0:
        predictions = _predicted_from_table(model, dataset, predict)
    elif fit is not None and _library_estimator_the_scans_fit(model, dataset):
        _refuse_if_fitted_cannot_predict(model, dataset, predict, fit)
        return
    else:
        if fit is not None and _own_object_to_fit(model, dataset):
            fit()
        predictions = check_fitted_model_predicts(model, dataset, predict)
    if predictions is not None:
        check_one_answer_per_row(predictions, model_name(model), dataset, "validation", one_column=True)
        check_predicted_values(predictions, dataset)


def _check_values_if_predicted(predictions: Callable, dataset) -> None:
    """Refuses predictions the target never takes, or that are no prediction per row, where ``predictions()``
    gives them; a model that cannot predict is left to its caller's message."""
    try:
        predicted = predictions()
    except UnusablePredictions:
        raise
    except Exception:
        return
    check_predicted_values(predicted, dataset)


def _predicted_from_table(model, dataset, predict: Callable):
    """The precalculated predictions of the validation rows, by ``predict()``. The rows are matched to the table's
    feature columns by name where it holds the dataset's features (in any order), else by position, so it must have
    as many as the dataset has features; each row must be found."""
    features, keys = list(dataset.feature_names), model.feature_columns()
    if len(keys) != len(features):
        missing = [name for name in features if name not in keys]
        extra = [name for name in keys if name not in features]
        found = []
        if missing:
            found.append(f"lacks the feature column{'s' if len(missing) > 1 else ''} {quoted_names(missing)}")
        if extra:
            found.append(f"holds {quoted_names(extra)}, not {'a feature' if len(extra) == 1 else 'features'} of the "
                         "dataset")
        raise ValueError(
            f"The table of precalculated predictions {' and '.join(found)}: it must hold the dataset's features "
            f"({quoted_names(features)}) and the prediction column {plain_value(model.prediction_label)!r}."
        )
    try:
        return predict()
    except ValueError as error:  # pandas refuses to join keys of some pairs of dtypes
        _refuse_keys_of_other_kinds(model, dataset, error)
        raise
    except NotPrecalculatedError as error:
        _refuse_keys_of_other_kinds(model, dataset, error)
        first = ", ".join(f"{plain_value(name)!r}: {plain_value(value)!r}" for name, value in error.first_row.items())
        raise ValueError(
            f"{error} {len(error.positions)} of the {dataset.number_of_validation_samples} validation rows are not "
            f"found in the table (or have a missing prediction there); the first, at position {error.positions[0]} "
            f"of the validation rows: {{{first}}}."
        ) from error


# The kinds of values a lookup key holds, by pandas' inference (booleans equal the numbers 1 and 0), and how a
# table's column is given each.
_VALUE_KINDS = {
    "floating": "numbers", "integer": "numbers", "mixed-integer-float": "numbers", "decimal": "numbers",
    "integer-na": "numbers", "boolean": "numbers", "string": "texts", "datetime64": "dates", "datetime": "dates",
    "date": "dates", "timedelta64": "durations", "timedelta": "durations",
}
_KIND_CONVERSIONS = {"numbers": "pd.to_numeric({})", "texts": "{}.astype(str)", "dates": "pd.to_datetime({})",
                     "durations": "pd.to_timedelta({})"}


def _value_kind(column: pd.Series):
    if isinstance(column.dtype, pd.CategoricalDtype):
        column = column.cat.categories
    return _VALUE_KINDS.get(infer_dtype(column, skipna=True))


def _refuse_keys_of_other_kinds(model, dataset, error) -> None:
    """Where the lookup failed, a key column of the table holding values of another kind than the dataset's
    (after the conversions a dataset's build makes) is named: no value of the one equals one of the other."""
    columns, _ = validation_columns(dataset)
    table = model.lookup_table(columns)
    if not (table.columns.is_unique and columns.columns.is_unique):
        return
    held = set(table.columns)
    for name in [name for name in dataset.feature_names if name in held]:
        ours, theirs = columns[name], table[name]
        kind, table_kind = _value_kind(ours), _value_kind(theirs)
        if kind is None or table_kind is None or kind == table_kind:
            continue
        shown = f"table[{plain_value(name)!r}]"
        raise ValueError(
            f"The column {plain_value(name)!r} of the table of precalculated predictions holds {table_kind} "
            f"({theirs.dtype}), the dataset's holds {kind} ({ours.dtype}): the rows are looked up by equal values, "
            f"and values of two kinds are never equal. Give the table's column the dataset's kind, e.g. {shown} = "
            f"{_KIND_CONVERSIONS[kind].format(shown)}."
        ) from error


def _check_fitted(fitted) -> None:
    """A scikit-learn estimator given as fitted was fitted: else it fails deep inside its predict. Other
    objects follow no convention that tells."""
    follows_scikit_learn = isinstance(fitted, deferred.BaseEstimator) or hasattr(fitted, "__sklearn_is_fitted__")
    if follows_scikit_learn and not is_fitted(fitted):
        _refuse_unfitted(fitted)


def _refuse_unfitted(fitted):
    raise ValueError(
        f"model_fitted must be a fitted estimator, but {type(fitted).__name__} has not been fitted: fit it "
        "first, or pass it as Model(model_architecture=estimator) for the scan to fit it."
    ) from None


def check_features_for_scan(dataset, split: str, scan: str, reason: str, remedy: str, check_missing=False) -> None:
    """The features of one split hold no text, no infinite value and (when ``check_missing``) no missing value;
    ``reason`` says why the scan needs that, ``remedy`` what works instead."""
    text, infinite, missing, _ = _feature_faults(dataset, (split,))
    found = []
    if text:
        found.append(text.described())
    if infinite:
        found.append(f"{quoted_names(infinite)} {'holds' if len(infinite) == 1 else 'hold'} inf or -inf")
    if check_missing and missing:
        found.append("missing values in " + ", ".join(f"{plain_value(name)!r} ({n})" for name, n in missing.items()))
    if found:
        raise ValueError(f"{scan} {reason}: {'; '.join(found)}. {remedy}")


def check_whole_number(value, parameter: str, lowest: int, highest: int = None, what: str = "") -> int:
    """A whole number from ``lowest`` (to ``highest``); 10.0, as a configuration file may write it, counts."""
    if _is_whole(value) and lowest <= value and (highest is None or value <= highest):
        return int(value)
    accepted = f"from {lowest} to {highest}" if highest is not None else f"of {lowest} or more"
    raise ValueError(f"{parameter} must be a whole number {accepted}{what}, not {value!r}.")


def check_leakage_threshold(leakage_threshold) -> None:
    """None (the pipeline's default) or a size of association from 0 to 1, which a leak's measure exceeds."""
    if leakage_threshold is None or (_is_bound(leakage_threshold) and 0 <= leakage_threshold <= 1):
        return
    raise ValueError(
        "leakage_threshold must be a number from 0 to 1 (an association's size, above which a feature leaks) "
        f"or None for the default 0.9, not {leakage_threshold!r}."
    )


def check_encoders(encoders, dataset=None) -> None:
    """None, or {column of ``dataset``: fitted LabelEncoder}: an encoder of no column would show no label.

    Encoders of the target, the protected column, ids and dates are accepted: the scans pass them over.
    A scan that reads no encoder passes no ``dataset``, and takes any names.
    """
    if encoders is None:
        return
    if not isinstance(encoders, Mapping):
        raise TypeError(
            "encoders must be a mapping of feature names to fitted LabelEncoders, e.g. {'region': encoder}, "
            f"not {type(encoders).__name__}."
        )
    if dataset is None:
        return
    ignored = [*dataset.all_feature_names, dataset.target_name]
    if isinstance(dataset, BiasDataset):
        ignored.append(dataset.protected_name)
    _check_names(encoders, list(dataset.feature_names), "encoders", "feature name", also_accepted=ignored)


def check_bias_dataset(dataset, scan: str) -> None:
    if not isinstance(dataset, BiasDataset):
        raise ValueError(
            f"The snapshot does not contain an appropriate dataset for this scan: {scan} needs a dataset with a "
            "protected attribute, built with BiasDatasetBuilder.dataset(table, label=..., bias_params=...); the "
            f"snapshot's is a {type(dataset).__name__}."
        )


def check_model_given_for_rca(model) -> None:
    """The root-cause metric scans measure a model's predictions and fit no default model."""
    if model is None:
        raise ValueError("No model or model predictions provided in the config.")


def check_features_left(dataset, scan: str) -> None:
    """A model is fitted on the dataset's features: with none left (the protected column taken out of them,
    ids and dates kept out) there is nothing to fit it on."""
    if len(dataset.feature_names) > 0:
        return
    protected = getattr(dataset, "protected_name", None)
    # a protected column kept as an id or date stands once
    kept_out = [name for name in dict.fromkeys([protected, *dataset.all_feature_names]) if name is not None]
    kept = f": {quoted_names(kept_out)} {'is' if len(kept_out) == 1 else 'are'} kept out of them" if kept_out else ""
    raise ValueError(
        f"{scan} fits and measures a model on the dataset's features, and no feature is left for the model{kept}. "
        "Add features, or keep the protected column among them with remove_protected_from_features=False."
    )


def check_keywords(keywords: Mapping, accepted, scan: str) -> None:
    """The extra keywords a scan hands its pipeline are ones that pipeline takes."""
    unknown = [name for name in keywords if name not in accepted]
    if unknown:
        raise TypeError(
            f"{scan} got unexpected keyword argument(s) {quoted_names(unknown)}; besides its own parameters it "
            f"takes {quoted_names(accepted)}."
        )


def check_shared_features(dataset, comparison_dataset, scan: str) -> None:
    shared = set(dataset.feature_names) & set(comparison_dataset.feature_names)
    if not shared:
        raise ValueError(
            f"{scan} compares the features the two datasets share, and they share none: the dataset has "
            f"{quoted_names(dataset.feature_names)}, the comparison dataset "
            f"{quoted_names(comparison_dataset.feature_names)}."
        )


def check_fewest_rows(value, parameter: str, none_means: str = "") -> None:
    """A number of rows of 0 or more; None too where ``none_means`` says what None stands for."""
    if (value is None and none_means) or (_is_bound(value) and value >= 0):
        return
    accepted = f", or None for {none_means}" if none_means else ""
    raise ValueError(f"{parameter} must be a number of rows of 0 or more{accepted}; not {value!r}.")


def check_eda_arguments(dataset, sensitive_features, distance_metric, significance_threshold, min_samples) -> None:
    """The exploratory pipeline's arguments, before any is kept."""
    if not hasattr(dataset, "feature_names"):
        _refuse_dataset(dataset, "dataset")
    check_name_list(sensitive_features, dataset.feature_names, "sensitive_features", "feature name")
    if distance_metric is not None and not callable(distance_metric):
        raise TypeError(
            "distance_metric must be a function of two samples returning (distance, p-value), such as "
            f"kavo.pipelines.eda_pipeline.hellinger_distance or scipy.stats.ks_2samp; not {distance_metric!r}."
        )
    if not (_is_bound(significance_threshold) and 0 < significance_threshold <= 1):
        raise ValueError(
            f"significance_threshold must be a p-value above 0 and at most 1, not {significance_threshold!r}."
        )
    check_fewest_rows(min_samples, "min_samples")

