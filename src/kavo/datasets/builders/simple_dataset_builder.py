"""Fluent builder of simple datasets, with one-call factories from tables and arrays."""
import datetime
import math
import numbers
from collections import OrderedDict
from collections.abc import Hashable
from contextlib import contextmanager
from typing import Any, List, Optional, Tuple

import numpy as np
import pandas as pd
from pandas.api.types import is_datetime64_any_dtype as is_datetime

from kavo import _engine
from kavo.argument_checks import names_read_once
from kavo.config import use_config_for_missing_args, use_config_section_for_missing_args
from kavo.utils import (
    ensure_mutual_exclusion,
    guess_cont_cat_col,
    guessed_categorical,
    plain_value,
    quoted_names,
    split_dataset,
)
from kavo.datasets import SimpleDataset
from kavo.datasets.cells import plain_cells
from kavo.datasets.errors import DatasetError
from kavo.datasets.columns import TypedColumns, dates_boxed_once, text_column
from kavo.datasets.pandas import SimplePandasDataset
from kavo.heap import release_free_heap, resident_bytes
from kavo.numpy_columns import numeric_counterpart, numpy_twin

# Labels of the three parts, in the order in which every split is handled.
SPLIT_LABELS = ("training", "validation", "testing")


def as_numbers_where_possible(values):
    """`values` converted to numbers when all of them parse, else unchanged.

    Datetime values are left alone: as numbers they would turn into nanoseconds.
    """
    if is_datetime(values):
        return values
    dtype = getattr(values, "dtype", None)
    if isinstance(dtype, np.dtype) and dtype.kind in "biufc":
        return values  # numbers already: to_numeric would hand back the same values and dtype
    if isinstance(values, pd.Series) and isinstance(dtype, np.dtype) and dtype == object:
        booleans = _booleans_as_numbers(values)
        if booleans is not None:
            return booleans
    try:
        return pd.to_numeric(values)
    except (ValueError, TypeError):
        return values


_BOOLEANS = (True, False, None, np.nan)  # pandas' readers mark a missing cell of a flag column with np.nan


def _booleans_as_numbers(values: pd.Series) -> Optional[pd.Series]:
    """What ``pd.to_numeric`` makes of objects that are all True, False, None or np.nan (read by address
    in the engine): booleans, or 1.0, 0.0 and NaN where one is missing; None for any other column."""
    if len(values) == 0:
        return None
    known = np.array([id(value) for value in _BOOLEANS], dtype=np.uint64)
    codes = _engine.known_object_codes(values.to_numpy(), known)
    if codes.min() < 0:
        return None
    converted = codes == 0
    missing = codes >= 2
    if missing.any():
        converted = converted.astype(np.float64)
        converted[missing] = np.nan
    return pd.Series(converted, index=values.index, name=values.name)


def check_column_labels(table: pd.DataFrame, where: str = "dataframe") -> None:
    """Labels a dataset can name its features by: one level, none missing, each once."""
    columns = table.columns
    if isinstance(columns, pd.MultiIndex):
        raise DatasetError(
            f"The columns of the {where} have {columns.nlevels} levels (a MultiIndex): flatten them to one label "
            "each first, e.g. table.columns = ['_'.join(map(str, label)) for label in table.columns]."
        )
    unlabelled = [position for position, label in enumerate(columns) if pd.api.types.is_scalar(label)
                  and pd.isna(label)]
    if unlabelled:
        # None stays a label of its own in an index of objects, and only None renames it
        shown, key = ("None", "None") if all(columns[p] is None for p in unlabelled) else ("NaN", "float('nan')")
        raise DatasetError(
            f"The column{'s' if len(unlabelled) > 1 else ''} at position{'s' if len(unlabelled) > 1 else ''} "
            f"{', '.join(map(str, unlabelled))} of the {where} {'have' if len(unlabelled) > 1 else 'has'} "
            f"no label ({shown}): name every column first, e.g. table = table.rename(columns={{{key}: 'name'}})."
        )
    if columns.has_duplicates:
        raise DatasetError(f"Duplicate columns in {where}: {quoted_names(columns[columns.duplicated()].unique())}.")


def target_label(label, columns, where: str = "dataframe"):
    """The target's column: ``label`` where it is a column (0 included), else the last column for a label that
    is None, empty or 0, as it always was."""
    if _is_label_of(label, columns):
        return label
    if _is_empty(label):
        return columns[-1]
    raise DatasetError("Target feature " + str(label) + " not present in " + where + ".")


def check_target_not_protected(target, protected) -> None:
    if protected is not None and target is not None and _is_label_of(target, [protected]):
        raise DatasetError(
            f"Target feature {plain_value(target)!r} is also the protected feature: the target and the protected "
            "attribute must be two different columns."
        )


def check_roles_apart(role, *other_roles, error=DatasetError) -> None:
    """No column is named in ``role`` and in one of ``other_roles``, which it excludes; each role is its
    description and its names, None where it was not given. The build would refuse such a column for a reason
    that names neither role, or take one of the roles without a word."""
    description, names = role
    if names is None:
        return
    names = list(OrderedDict.fromkeys(_plain_list(names)))
    for other_description, other_names in other_roles:
        if other_names is None:
            continue
        others = set(_plain_list(other_names))
        shared = [name for name in names if _is_label_of(name, others)]
        if shared:
            raise error(
                f"The column{'s' if len(shared) > 1 else ''} {quoted_names(shared)} cannot be both {description} "
                f"and {other_description}: name {'them' if len(shared) > 1 else 'it'} in one of these roles only."
            )


def check_feature_roles(target, categorical, continuous, ids, dates) -> None:
    """The target is neither an id nor a date column, and no column is both categorical and continuous."""
    check_roles_apart(("the target", [target]), ("an id column", ids), ("a date column", dates))
    check_roles_apart(("categorical", categorical), ("continuous", continuous))


def _is_empty(label) -> bool:
    try:
        return not label
    except (TypeError, ValueError):  # an array's truth is ambiguous: it is no label at all
        return False


def _names_a_column(label, table) -> bool:
    """Whether ``target_label`` finds the target's column among the table's columns."""
    return len(table.columns) > 0 and (_is_label_of(label, table.columns) or _is_empty(label))


def _is_label_of(label, columns) -> bool:
    try:
        return label in columns
    except TypeError:  # unhashable, so no column's label
        return False


def _date_among_other_values(cells: np.ndarray):
    """A ``datetime.date`` object of the cells (pandas' Timestamps aside) and a present value that is no date, or
    None."""
    present = pd.Series(cells, dtype=object).dropna()
    dates = present.map(lambda value: isinstance(value, datetime.date)).to_numpy(dtype=bool)
    plain = present[dates].map(lambda value: not isinstance(value, pd.Timestamp)).to_numpy(dtype=bool)
    if not plain.any() or dates.all():
        return None
    return present[dates][plain].iloc[0], present[~dates].iloc[0]


def check_column_count(array, feature_names, which: str):
    if len(feature_names) != array.shape[1]:
        raise DatasetError(
            "The number of feature names does not match the number of columns in the "
            + which + " array."
        )


def array_table(x, feature_names) -> pd.DataFrame:
    check_column_count(x, feature_names, "provided")
    return pd.DataFrame(x, columns=feature_names)


def split_frames(arrays, feature_names):
    """The three split arrays as tables, each checked against the feature names."""
    for label, array in zip(SPLIT_LABELS, arrays):
        check_column_count(array, feature_names, label)
    return tuple(pd.DataFrame(array, columns=feature_names) for array in arrays)


def reference_table(training, validation, testing):
    """The table whose columns, in their order, stand for all parts."""
    for table in (training, testing, validation):
        if table is not None:
            return table
    return None


def share_categories(parts) -> None:
    """A column each part holds as an unordered Categorical of dates gets one categorical dtype in all of them:
    joined with categories of their own it would become dates, which the column-typing guess reads as numbers
    where one table of it is categorical. Text and numbers join typed as one table of them is, and are left."""
    present = [part for part in parts if part is not None]
    if len(present) < 2:
        return
    for name in present[0].columns:
        dtypes = [part[name].dtype for part in present]
        if not all(isinstance(dtype, pd.CategoricalDtype) and not dtype.ordered
                   and dtype.categories.dtype.kind == "M" for dtype in dtypes):
            continue
        if all(dtype == dtypes[0] for dtype in dtypes):
            continue  # joined as it is
        categories = dtypes[0].categories.append([dtype.categories for dtype in dtypes[1:]]).unique()
        shared = pd.CategoricalDtype(categories)
        for part in present:
            part[name] = part[name].astype(shared)


def join_target(features, target):
    return features if target is None else pd.concat([features, target], axis=1)


def joined_parts(training_features, training_target, validation_features, validation_target, testing_features,
                 testing_target):
    """The training, validation and testing tables, each with its target joined."""
    return (join_target(training_features, training_target), join_target(validation_features, validation_target),
            join_target(testing_features, testing_target))


def role_names(names):
    """One text where a list of column names is taken is the list of that one name, as pandas reads it; names
    of any other iterable (a generator, an Index, a Series, an array) are read once into a list."""
    return [names] if isinstance(names, str) else names_read_once(names)


def role_name_lists(columns, cat_features, cont_features, id_features, date_features) -> list:
    """The four roles' names as lists; a continuous text that is no column is refused, where a list's name
    would make every other column categorical."""
    if isinstance(cont_features, str) and not _is_label_of(cont_features, list(columns)):
        raise DatasetError(
            f"Continuous feature specified that is not present in dataframe: {cont_features!r}. "
            f"The columns are {quoted_names(list(columns))}."
        )
    return [role_names(names) for names in (cat_features, cont_features, id_features, date_features)]


def _plain_list(names) -> list:
    return [plain_value(name) for name in names]


def _display_set(names) -> str:
    return "{" + ", ".join(repr(name) for name in names) + "}"


def check_random_seed(random_seed) -> None:
    """A seed both numpy's and scikit-learn's generators take."""
    if random_seed is None or isinstance(random_seed, np.random.RandomState):
        return
    if isinstance(random_seed, np.random.Generator):
        raise ValueError(
            f"random_seed must be a whole number from 0 to {2**32 - 1}, a np.random.RandomState or None, not a "
            f"np.random.Generator ({random_seed!r}), which scikit-learn's split does not take: pass "
            "np.random.RandomState(seed), or the seed itself."
        )
    if not (isinstance(random_seed, numbers.Integral) and 0 <= random_seed <= 2**32 - 1):
        raise ValueError(
            f"random_seed must be a whole number from 0 to {2**32 - 1}, or None, not {random_seed!r}."
        )


def check_dataset_arguments(features, label) -> None:
    """The table a dataset is built from, and the name of its target column."""
    if not isinstance(features, pd.DataFrame):
        raise TypeError(
            f"features must be a pandas DataFrame, not {type(features).__name__}: wrap an array as "
            "pd.DataFrame(array, columns=names)."
        )
    if not isinstance(label, Hashable):
        raise TypeError(f"label must be the name of the target column, not {type(label).__name__}: {label!r}.")


def _validated_splits(train_valid_test_splits):
    try:
        ratios = tuple(train_valid_test_splits)
    except TypeError:
        raise DatasetError(
            "Split ratios must be a sequence of three numbers (training, validation, test)."
        ) from None
    if len(ratios) != 3:
        raise DatasetError(
            "Expected three split ratios (training, validation, test) but got {}.".format(
                len(ratios)
            )
        )
    for ratio in ratios:
        if isinstance(ratio, bool) or not isinstance(ratio, numbers.Real):
            raise DatasetError("Split ratio {!r} is not a number.".format(ratio))
        if not 0 <= ratio <= 1:
            raise DatasetError("Split ratio {!r} is not between 0 and 1.".format(plain_value(ratio)))
    split_sum = sum(ratios)
    # A tolerance, so that ratios written in decimals such as (0.7, 0.2, 0.1) pass.
    if not math.isclose(split_sum, 1.0, rel_tol=0.0, abs_tol=1e-9):
        raise DatasetError("Split ratios must sum to 1 but sum to {!r}.".format(plain_value(split_sum)))
    return ratios, split_sum


def _settle_target_kind(target_column: pd.Series, target, cat_features):
    """The working categorical list and whether the target is categorical."""
    cat_features_auto = None if cat_features is None else list(cat_features)
    if cat_features_auto is not None and target in cat_features_auto:
        cat_features_auto.remove(target)
        return cat_features_auto, True
    # Two classes make a classification target, however few rows there are.
    if target_column.nunique() == 2:
        return cat_features_auto, True
    guessed = guess_cont_cat_col(target_column.to_frame(), [target])[0]
    return cat_features_auto, len(guessed) > 0


def _settle_categorical(features: pd.DataFrame, cat_features_auto, cat_features,
                        cont_features, id_features, date_features) -> list:
    feature_names = list(features.columns)
    if cat_features is None:
        if cont_features is None:
            # an id or a date column is kept out of the features unread
            cat_features_auto = guessed_categorical(features, [*(id_features or ()), *(date_features or ())])
        else:
            continuous = set(cont_features)
            cat_features_auto = [name for name in feature_names if name not in continuous]
    for other_kind in (id_features, date_features):
        if other_kind is not None:
            cat_features_auto = sorted(set(cat_features_auto) - set(other_kind))
    known = set(feature_names)
    missing = [name for name in cat_features_auto if not _is_label_of(name, known)]
    if missing:
        raise DatasetError(
            f"Categorical features specified that are not present in dataframe: {quoted_names(missing)}. "
            f"The feature columns are {quoted_names(feature_names)}."
        )
    return cat_features_auto


def feature_columns(features: pd.DataFrame):
    """The feature table as typed columns, or as its ``to_numpy()`` matrix where a dtype needs pandas; copies of
    the table's arrays."""
    features = dates_boxed_once(features)
    columns = TypedColumns.from_frame(features)
    if columns is None:
        return features.to_numpy(copy=True)
    return columns.copy()


def heap_given_back(make):
    """The dataset ``make()`` builds, the heap's free pages given back once after the whole call (the columns
    converted and taken on the way)."""
    since = resident_bytes()
    dataset = make()
    release_free_heap(since, dataset)
    return dataset


def check_real_columns(labels, dtypes) -> None:
    """Refuses a column of complex numbers by name, before anything is built of it."""
    for label, dtype in zip(labels, dtypes):
        if numeric_counterpart(dtype).kind == "c":
            raise DatasetError(
                f"Column {plain_value(label)!r} holds complex numbers ({dtype}): kavo reads real numbers. Keep the "
                f"part you mean, for example the real part (table[{plain_value(label)!r}].to_numpy().real) or the "
                "magnitude (abs)."
            )


def convert_columns(df, date_features, convert_date_cols=False, datetime_format="", texts=None, target=None):
    """Converts the table's columns in place as a dataset stores them. With ``texts``, each feature column but
    ``target`` that holds text is put there as a ``TextColumn`` by label instead, and stands in the table as
    categories of its codes, so that no Python object per cell is made."""
    check_real_columns(df.columns, df.dtypes)
    # Nullable and Arrow columns are read as their numpy twins; columns that do not convert in full are
    # left as they were.
    date_features = [] if date_features is None else date_features
    for acol in df.columns:
        column = df[acol]
        parsed_as_dates = convert_date_cols and acol in date_features
        held = None if texts is None or parsed_as_dates or acol == target else text_column(column)
        if held is not None:
            texts[acol] = held
            df[acol] = pd.Series(pd.Categorical.from_codes(held.codes, held.categories, validate=False),
                                 index=column.index, name=column.name, copy=False)
            continue
        numbers = converted_column(column)
        if numbers is not column:
            df[acol] = numbers
        if parsed_as_dates:
            options = {"format": datetime_format} if datetime_format != "" else {}
            try:
                df[acol] = pd.to_datetime(df[acol], **options)
            except (ValueError, TypeError):
                pass


def converted_column(column: pd.Series) -> pd.Series:
    """A column as a dataset stores it, dates aside: in the numpy dtype that holds its values, as numbers where
    all of them parse; the column itself where nothing changes."""
    return as_numbers_where_possible(numpy_twin(column))


def copy_on_write_in_force() -> bool:
    """Whether pandas copies a shared column before a write to it (always from pandas 3)."""
    if int(pd.__version__.split(".")[0]) >= 3:
        return True
    return pd.options.mode.copy_on_write is True


def _same_buffer(first: np.ndarray, second: np.ndarray) -> bool:
    return (first.__array_interface__["data"][0] == second.__array_interface__["data"][0]
            and first.strides == second.strides and first.shape == second.shape and first.dtype == second.dtype)


def borrowed_columns(table: pd.DataFrame, features: pd.DataFrame, texts: dict):
    """The feature columns as ``TypedColumns``, ``TextColumn``s where they hold text, views of the caller's
    ``table`` where the conversion left a column as it was (under copy-on-write holding the caller's Series, so
    that pandas copies the caller's block before a write; elsewhere the build copies them); or the
    ``to_numpy()`` matrix where a dtype needs pandas."""
    features = dates_boxed_once(features)
    labels = list(features.columns)
    columns = TypedColumns.from_frame(features, {position: texts[label] for position, label in enumerate(labels)
                                                 if label in texts})
    if columns is None:  # the matrix holds the cells of the text, not the categories standing for it
        features = features.copy(deep=False)
        for position, label in enumerate(labels):
            if label in texts:
                features.isetitem(position, pd.Series(texts[label][:], index=features.index, dtype=object))
        return features.to_numpy()
    if copy_on_write_in_force():
        columns.lend([table[label] for position, label in enumerate(labels) if _lent(table, label, columns, position)])
    return columns


def _lent(table: pd.DataFrame, label, columns: TypedColumns, position: int) -> bool:
    """Whether the typed column at ``position`` is a view of the caller's column ``label``."""
    column = columns.columns[position]
    if not isinstance(column, np.ndarray) or not _is_label_of(label, table.columns):
        return False
    theirs = table[label]
    return isinstance(theirs.dtype, np.dtype) and _same_buffer(column, theirs.to_numpy())


class _FeatureMatrix:
    """A builder attribute that may hold typed columns, read as the matrix they stand for."""

    def __set_name__(self, owner, name):
        self.slot = "_" + name

    def __get__(self, builder, owner=None):
        if builder is None:
            return self
        value = builder.__dict__.get(self.slot)
        return value.matrix() if isinstance(value, TypedColumns) else value

    def __set__(self, builder, value):
        builder.__dict__[self.slot] = value


class SimpleDatasetBuilder:
    """
    A builder for the SimpleDataset class
    """

    feature_data = _FeatureMatrix()
    training_data = _FeatureMatrix()
    validation_data = _FeatureMatrix()
    test_data = _FeatureMatrix()

    def __init__(self):
        self.reset()

    def reset(self) -> "SimpleDatasetBuilder":
        """Reset the builder.

        :return: This instance of the builder with data reset
        """
        self.feature_data = None
        self.target_data = None
        self.name = ""
        self.training_data = None
        self.validation_data = None
        self.test_data = None
        self.training_target = None
        self.validation_target = None
        self.test_target = None
        self.feature_names = []
        self.categorical_features = []
        self.continuous_features = []
        self.date_features = []
        self.id_features = []
        self.target_name = ""
        self.target_categorical = True
        self.splits = ()
        self._features_borrowed = False  # typed columns that are views of the caller's table
        return self

    def add_name(self, dataset_name: str) -> "SimpleDatasetBuilder":
        """Sets the name used for the dataset.

        :return: the builder
        """
        self.name = dataset_name
        return self

    def add_target_name(self, target_name: str) -> "SimpleDatasetBuilder":
        """Sets the name of the target feature, one of the table's columns."""
        self.target_name = target_name
        return self

    def add_feature_names(self, feature_names: List[str]) -> "SimpleDatasetBuilder":
        feature_names = role_names(feature_names)
        """Sets the names of the non-target (predictor) features, in column order.

        The list is kept, not copied.

        :return: the builder
        """
        self.feature_names = feature_names
        return self

    def add_feature_training_data(self, training_data: Any) -> "SimpleDatasetBuilder":
        """Adds the features to be used in the training dataset

        :param training_data: array of training features, one column per feature name
        """
        self.training_data = training_data
        return self

    def add_target_training_data(self, target_training_data: Any) -> "SimpleDatasetBuilder":
        """Adds the target of the training rows, one value for each row."""
        self.training_target = target_training_data
        return self

    def add_feature_validation_data(self, validation_data: Any) -> "SimpleDatasetBuilder":
        """Adds the features of the validation rows, on which the scans measure their metrics.

        :param validation_data: an array, one column per feature name
        """
        self.validation_data = validation_data
        return self

    def add_target_validation_data(self, target_validation_data: Any) -> "SimpleDatasetBuilder":
        """Adds the target of the validation rows, in their order."""
        self.validation_target = target_validation_data
        return self

    def add_feature_test_data(self, test_data: Any):
        """Adds the features of the test rows, kept apart from the training and the validation rows.

        :param test_data: array whose columns are the features named, in that order
        """
        self.test_data = test_data
        return self

    def add_target_test_data(self, target_test_data: Any) -> "SimpleDatasetBuilder":
        """Adds the target of the test rows."""
        self.test_target = target_test_data
        return self

    def add_feature_data(self, feature_data: Any) -> "SimpleDatasetBuilder":
        """Adds the whole predictor data, an array whose columns are the features.

        :return: the builder
        """
        self.feature_data = feature_data
        self._features_borrowed = False
        return self

    def add_target_data(self, target_data: Any) -> "SimpleDatasetBuilder":
        """Adds the whole target data, one value per row, cut by the same ratios as the features."""
        self.target_data = target_data
        return self

    def add_train_test_valid_splits(
        self, train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2), random_seed=2
    ) -> "SimpleDatasetBuilder":
        """Adds test/validation/test splits to the data

        :param train_valid_test_splits: proportions of the train/validation/test splits,
            three numbers between 0 and 1 that sum to 1 (default (0.6,0.2,0.2))
        :param random_seed: random seed used in the split generation (default 2)
        :return: this instance of the builder
        """
        ratios, split_sum = _validated_splits(train_valid_test_splits)
        check_random_seed(random_seed)
        if split_sum == 1.0 and isinstance(train_valid_test_splits, (tuple, list)):
            self.splits = train_valid_test_splits
        else:
            self.splits = tuple(ratio / split_sum for ratio in ratios)
        self.random_seed = random_seed
        return self

    def _check_known_features(self, names):
        unknown = set(_plain_list(names)) - set(self.feature_names)
        if unknown:
            raise DatasetError("The features " + _display_set(unknown) + " are not in the set")

    def _complement(self, *kinds) -> list:
        excluded = set().union(*kinds)
        return [name for name in OrderedDict.fromkeys(self.feature_names) if name not in excluded]

    @staticmethod
    def _replace(kind_list: list, names):
        names = list(names)  # the argument may be the very list being emptied
        kind_list.clear()
        kind_list.extend(names)

    def _assign_kind(self, kind: list, names, complement: Optional[list] = None) -> "SimpleDatasetBuilder":
        """``names`` become the features of ``kind`` and leave every other kind; ``complement``, if given, gets every
        feature left that is no id or date feature."""
        self._replace(kind, names)
        kinds = (self.continuous_features, self.categorical_features, self.id_features, self.date_features)
        ensure_mutual_exclusion(kind, [other for other in kinds if other is not kind])
        if complement is not None:
            self._replace(complement, self._complement(kind, self.id_features, self.date_features))
        return self

    def add_continuous_features(self, continuous_features: List[str]) -> "SimpleDatasetBuilder":
        continuous_features = role_names(continuous_features)
        self._check_known_features(continuous_features)
        return self._assign_kind(self.continuous_features, OrderedDict.fromkeys(_plain_list(continuous_features)),
                                 complement=self.categorical_features)

    def add_categorical_features(self, categorical_features: List[str]) -> "SimpleDatasetBuilder":
        categorical_features = role_names(categorical_features)
        self._check_known_features(categorical_features)
        return self._assign_kind(self.categorical_features, _plain_list(categorical_features),
                                 complement=self.continuous_features)

    def add_id_features(self, id_features: List[str]) -> "SimpleDatasetBuilder":
        id_features = role_names(id_features)
        self._check_known_features(id_features)
        return self._assign_kind(self.id_features, _plain_list(id_features))

    def add_date_features(self, date_features: List[str]) -> "SimpleDatasetBuilder":
        date_features = role_names(date_features)
        self._check_known_features(date_features)
        return self._assign_kind(self.date_features, _plain_list(date_features))

    def set_categorical_target(self) -> "SimpleDatasetBuilder":
        self.target_categorical = True
        return self

    def set_continuous_target(self) -> "SimpleDatasetBuilder":
        self.target_categorical = False
        return self

    def _ratio_positions(self):
        """The row positions of the cut by ratio, or None when the explicit parts decide."""
        if len(self.splits) > 0 and self._feature_data is not None:
            try:
                positions = split_dataset(self._feature_data, self.splits, self.random_seed)
            except ValueError as error:
                rows = len(self._feature_data)
                raise DatasetError(
                    f"train_valid_test_splits {tuple(self.splits)!r} cannot split {rows} row"
                    f"{'' if rows == 1 else 's'}: a part with a share above 0 would get no rows. Give more rows, or "
                    "every row to one part, e.g. (1.0, 0.0, 0.0)."
                ) from error
            if any(len(part) > 0 for part in positions):
                return [np.asarray(part, dtype=np.intp) for part in positions]
        return None

    @staticmethod
    def _take(data, positions, what: str):
        if data is None:
            raise DatasetError("No " + what + " data provided.")
        return data[positions]

    def _feature_parts(self, positions):
        features = self._feature_data
        if not isinstance(features, TypedColumns):
            return [self._take(features, rows, "feature") for rows in positions]
        # one take of every column, cut into consecutive slices the dataset joins without copying;
        # rows kept in their order need no take, only a copy where the columns are the caller's
        order = np.concatenate(positions)
        in_order = np.array_equal(order, np.arange(len(features)))
        if self._features_borrowed and copy_on_write_in_force():
            # the caller's arrays are read through the split's order, never permuted copies of them
            whole = features if in_order else features.ordered(order)
        elif not in_order:
            # a builder that reads the caller's table builds once: the columns it converted go as they are taken
            whole = features.take_releasing(order) if self._features_borrowed else features.take(order)
        else:
            whole = features.copy() if self._features_borrowed else features
        ends = np.cumsum([0] + [len(rows) for rows in positions])
        return [whole[ends[i]:ends[i + 1]] for i in range(3)]

    def _ratio_parts(self, positions) -> dict:
        train_indx, valid_indx, test_indx = positions
        x_train, x_valid, x_test = self._feature_parts(positions)
        return {
            "x_train": x_train,
            "y_train": self._take(self.target_data, train_indx, "target"),
            "x_valid": x_valid,
            "y_valid": self._take(self.target_data, valid_indx, "target"),
            "x_test": x_test,
            "y_test": self._take(self.target_data, test_indx, "target"),
        }

    def _explicit_parts(self) -> dict:
        features = (self._training_data, self._validation_data, self._test_data)
        if not any(part is not None and part.shape != () for part in features):
            raise DatasetError("No training, test or validation data provided.")
        return {
            "x_train": self._training_data,
            "y_train": self.training_target,
            "x_valid": self._validation_data,
            "y_valid": self.validation_target,
            "x_test": self._test_data,
            "y_test": self.test_target,
        }

    def _parts(self) -> dict:
        """The dataset's parts: cut by ratio from the whole data, or as given part by part."""
        positions = self._ratio_positions()
        return self._explicit_parts() if positions is None else self._ratio_parts(positions)

    def build(self) -> SimpleDataset:
        """Builds and returns a SimpleDataset object

        :return: A dataset built using data and parameters passed to the builder.
        """
        return heap_given_back(self._new_dataset)

    def _new_dataset(self) -> SimpleDataset:
        parts = self._parts()
        with self._dates_among_other_values_named(parts):
            return SimplePandasDataset(
                **parts,
                feature_names=self.feature_names,
                categorical_features=self.categorical_features,
                continuous_features=self.continuous_features,
                **self._dataset_options(),
            )

    def _dataset_options(self) -> dict:
        """What every kind of dataset is told beside its parts and feature kinds."""
        return {"id_features": self.id_features, "date_features": self.date_features, "target_name": self.target_name,
                "name": self.name, "target_categorical": self.target_categorical}

    @contextmanager
    def _dates_among_other_values_named(self, parts: dict):
        """Where the dataset cannot write its cells, names a column of ``datetime.date`` objects among other
        values (which pandas leaves as objects); looked for only then, so that no build pays for it."""
        try:
            yield
        except TypeError as error:
            for name, cells in self._object_columns(parts):
                mixed = _date_among_other_values(cells)
                if mixed is not None:
                    raise DatasetError(
                        f"Column {plain_value(name)!r} mixes dates such as {mixed[0]!r} with other values such as "
                        f"{mixed[1]!r:.40}: make it one kind first, for example dates with pd.to_datetime(table["
                        f"{plain_value(name)!r}], errors='coerce')."
                    ) from error
            raise

    def _object_columns(self, parts: dict):
        """(name, cells) of each object column of the parts' features and targets."""
        for key, part in parts.items():
            if key.startswith("x_") and isinstance(part, TypedColumns):
                columns = zip(self.feature_names, part.columns)
            elif key.startswith("x_") and getattr(part, "ndim", None) == 2:
                columns = zip(self.feature_names, part.T)
            elif key.startswith("y_") and getattr(part, "ndim", None) == 1:
                columns = [(self.target_name, part)]
            else:
                continue
            # text held as codes is text alone
            yield from ((name, cells) for name, cells in columns
                        if isinstance(cells, np.ndarray) and cells.dtype == object)

    @staticmethod
    def smart_convert_dataframe(df, date_features: List[str], convert_date_cols: bool = False,
                                datetime_format: str = ""):
        convert_columns(df, date_features, convert_date_cols, datetime_format)

    def _add_kinds(self, id_features, date_features, cat_features_auto, target_categorical,
                   dataset_name) -> "SimpleDatasetBuilder":
        # Categorical last, so the continuous complement leaves out id and date features.
        builder = (
            self.add_id_features([] if id_features is None else id_features)
            .add_date_features([] if date_features is None else date_features)
            .add_categorical_features(cat_features_auto)
        )
        if not target_categorical:
            builder = builder.set_continuous_target()
        if dataset_name is not None:
            builder = builder.add_name(dataset_name)
        return builder

    @classmethod
    def from_dataframe(cls, x: pd.DataFrame, train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2),
                       target_feature: str = None, cat_features: List[str] = None, cont_features: List[str] = None,
                       id_features: List[str] = None, date_features: List[str] = None, dataset_name: str = None,
                       convert_date_cols=False, datetime_format: str = "", random_seed: int = 2):
        """Builds a filled builder from one pandas table of features and target.

        :param x: table of feature data, the target column included
        :param train_valid_test_splits: proportions of the train/validation/test splits
        :param target_feature: name of the target column (default: the last column)
        :param cat_features: names of the categorical features
        :param cont_features: names of the continuous features
        :param id_features: names of the id features
        :param date_features: names of the date features
        :param dataset_name: name of the dataset
        :param convert_date_cols: whether the date columns are converted to datetimes
        :param datetime_format: format of the dates; the empty text infers it
        :param random_seed: random seed of the split into train, validation and test
        :return: a builder made from the table, the splits, the optional target and the seed
        """
        return cls._from_table(x, train_valid_test_splits, target_feature, cat_features, cont_features, id_features,
                               date_features, dataset_name, convert_date_cols, datetime_format, random_seed,
                               copy_features=True)

    @classmethod
    def _from_table(cls, x, train_valid_test_splits, target_feature, cat_features, cont_features, id_features,
                    date_features, dataset_name, convert_date_cols, datetime_format, random_seed, copy_features):
        """``from_dataframe``; without ``copy_features`` the builder reads the table's own arrays until it builds,
        for a caller that builds at once."""
        check_column_labels(x)
        cat_features, cont_features, id_features, date_features = role_name_lists(
            x.columns, cat_features, cont_features, id_features, date_features)
        df = x.copy(deep=False)  # columns are replaced, never written to
        plain_cells(df)
        texts = None if copy_features else {}
        convert_columns(df, date_features, convert_date_cols, datetime_format, texts,
                        target_label(target_feature, df.columns) if _names_a_column(target_feature, df) else None)
        if df.empty:
            raise DatasetError("No feature data provided.")
        target_feature = target_label(target_feature, df.columns)
        target = df.pop(target_feature)  # unlike drop, keeps the other columns' arrays as they are
        cat_features_auto, target_categorical = _settle_target_kind(target, target_feature, cat_features)
        check_feature_roles(target_feature, cat_features_auto, cont_features, id_features, date_features)
        feature_data = df
        cat_features_auto = _settle_categorical(feature_data, cat_features_auto, cat_features,
                                                cont_features, id_features, date_features)
        features = (feature_columns(feature_data) if copy_features else borrowed_columns(x, feature_data, texts))
        builder = (
            cls()
            .add_feature_names(list(feature_data.columns))
            .add_target_name(target_feature)
            .add_feature_data(features)
            .add_target_data(target.to_numpy())
            .add_train_test_valid_splits(train_valid_test_splits, random_seed=random_seed)
        )
        builder._features_borrowed = not copy_features
        return builder._add_kinds(id_features, date_features, cat_features_auto,
                                  target_categorical, dataset_name)

    @classmethod
    def from_split_dataframes(cls, training: pd.DataFrame = None, validation: pd.DataFrame = None,
                              testing: pd.DataFrame = None, target_feature: str = None,
                              cat_features: List[str] = None, cont_features: List[str] = None,
                              id_features: List[str] = None, date_features: List[str] = None,
                              convert_date_cols=False, datetime_format: str = "", dataset_name: str = None):
        """Creates a builder populated from separate training, validation and testing tables.

        :param training: training data, the target column included
        :param validation: validation data, with the training data's columns
        :param testing: testing data, with the training data's columns
        :param target_feature: the target feature of the dataset (default: the last column)
        :param cat_features: names of the categorical features
        :param cont_features: names of the continuous features
        :param id_features: names of the id features
        :param date_features: names of the date features
        :param convert_date_cols: whether the date columns are converted to datetimes
        :param datetime_format: format of the dates; the empty text infers it
        :param dataset_name: a name for the dataset
        :raises DatasetError: on validation errors
        """
        tables = (training, validation, testing)
        first = None
        for label, table in zip(SPLIT_LABELS, tables):
            if table is None:
                continue
            check_column_labels(table, label + " dataframe")
            if first is None:
                first = table
            elif set(table.columns) != set(first.columns):
                raise DatasetError(
                    label.capitalize() + " dataframe contains columns not in training dataframe"
                )
        if first is None:
            raise DatasetError("No feature data provided.")
        columns = list(reference_table(*tables).columns)
        cat_features, cont_features, id_features, date_features = role_name_lists(
            columns, cat_features, cont_features, id_features, date_features)

        # Work on copies: the caller's tables keep their own column types.
        parts = [None if table is None else table.copy() for table in tables]
        for part in parts:
            if part is not None:
                plain_cells(part)
                cls.smart_convert_dataframe(part, date_features=date_features,
                                            convert_date_cols=convert_date_cols,
                                            datetime_format=datetime_format)
        share_categories(parts)
        sizes = [0 if part is None else len(part) for part in parts]
        # Absent parts are left out of the join: empty tables of untyped columns
        # would turn every joined column into objects.
        df = pd.concat([part for part in parts if part is not None], ignore_index=True)[columns]
        if df.empty:
            raise DatasetError("No feature data provided.")

        target_feature = target_label(target_feature, df.columns, "dataframes")
        features = df.drop(columns=[target_feature])
        target = df[target_feature]
        cat_features_auto, target_categorical = _settle_target_kind(
            target, target_feature, cat_features
        )
        check_feature_roles(target_feature, cat_features_auto, cont_features, id_features, date_features)
        cat_features_auto = _settle_categorical(features, cat_features_auto, cat_features,
                                                cont_features, id_features, date_features)

        bounds = np.cumsum([0] + sizes)
        rows = [slice(bounds[i], bounds[i + 1]) for i in range(3)]
        features = dates_boxed_once(features)
        columns = TypedColumns.from_frame(features)
        if columns is None:
            x_parts = [features.iloc[part].to_numpy() for part in rows]
        else:
            x_parts = [columns[part] for part in rows]
        builder = (
            cls()
            .add_feature_names(list(features.columns))
            .add_target_name(target_feature)
            .add_feature_training_data(x_parts[0])
            .add_target_training_data(target.iloc[rows[0]].to_numpy())
            .add_feature_validation_data(x_parts[1])
            .add_target_validation_data(target.iloc[rows[1]].to_numpy())
            .add_feature_test_data(x_parts[2])
            .add_target_test_data(target.iloc[rows[2]].to_numpy())
        )
        return builder._add_kinds(id_features, date_features, cat_features_auto,
                                  target_categorical, dataset_name)

    @classmethod
    def from_nparray(cls, x: np.ndarray, feature_names: List[str], target_feature: str = None,
                     cat_features: List[str] = None, cont_features: List[str] = None, id_features: List[str] = None,
                     date_features: List[str] = None, convert_date_cols: bool = False, datetime_format: str = "",
                     dataset_name: str = None, train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2),
                     random_seed: int = 2):
        return cls.from_dataframe(
            x=array_table(x, feature_names), train_valid_test_splits=train_valid_test_splits,
            target_feature=target_feature, cat_features=cat_features, cont_features=cont_features,
            id_features=id_features, date_features=date_features, convert_date_cols=convert_date_cols,
            datetime_format=datetime_format, dataset_name=dataset_name, random_seed=random_seed,
        )

    @classmethod
    def from_split_nparrays(cls, training: np.ndarray, validation: np.ndarray, testing: np.ndarray,
                            feature_names: List[str], target_feature: str = None, cat_features: List[str] = None,
                            cont_features: List[str] = None, id_features: List[str] = None,
                            date_features: List[str] = None, convert_date_cols: bool = False,
                            datetime_format: str = "", dataset_name: str = None):
        training, validation, testing = split_frames((training, validation, testing), feature_names)
        return cls.from_split_dataframes(
            training=training, validation=validation, testing=testing, target_feature=target_feature,
            cat_features=cat_features, cont_features=cont_features, id_features=id_features,
            date_features=date_features, convert_date_cols=convert_date_cols, datetime_format=datetime_format,
            dataset_name=dataset_name,
        )

    @classmethod
    @use_config_for_missing_args
    def dataset(cls, features: pd.DataFrame, target: Optional[pd.DataFrame] = None, label: Optional[str] = None,
                cat_col: Optional[List[str]] = None, cont_col: Optional[List[str]] = None,
                id_col: Optional[List[str]] = None, date_col: Optional[List[str]] = None,
                train_valid_test_splits: Tuple[float, float, float] = (0.8, 0.2, 0.0), random_seed: int = 2,
                convert_date_cols: bool = False, datetime_format: str = "",
                name: Optional[str] = None) -> SimpleDataset:
        """A dataset from one table, split at random into training, validation and test rows.

        Args:
            features: the table (its target column included when ``target`` is None).
            target: the target as a one-column table, joined to ``features``; default None.
            label: the target column; default None: the last column.
            cat_col, cont_col: categorical and continuous columns; default None: guessed from the dtypes.
            id_col, date_col: id and date columns, kept out of the model's features; default None.
            train_valid_test_splits: shares of the rows; default (0.8, 0.2, 0.0). Scans measure metrics
                on the validation rows, so that share must not be 0.
            random_seed: seed of the split; default 2.
            convert_date_cols, datetime_format: parse ``date_col`` with this format; default False, "".
            name: the dataset's name in the results database; default None.

        Arguments left out are taken from the configuration section "dataset" (``kavo.load_config``).

        Example:
            >>> table = kavo.load_sample("loans")
            >>> loans = kavo.SimpleDatasetBuilder.dataset(table, label="approved", id_col=["loan_id"])
        """
        check_dataset_arguments(features, label)
        # Always this class's factory, also when called through a subclass; built at once, so the table's
        # arrays need no copy of their own beside the split's
        return heap_given_back(lambda: SimpleDatasetBuilder._from_table(
            join_target(features, target), train_valid_test_splits, label, cat_col, cont_col, id_col, date_col,
            name, convert_date_cols, datetime_format, random_seed, copy_features=False,
        )._new_dataset())

    @classmethod
    @use_config_section_for_missing_args(section_name="dataset")
    def datasets(cls, training_features: Optional[pd.DataFrame] = None,
                 training_target: Optional[pd.DataFrame] = None, validation_features: Optional[pd.DataFrame] = None,
                 validation_target: Optional[pd.DataFrame] = None, testing_features: Optional[pd.DataFrame] = None,
                 testing_target: Optional[pd.DataFrame] = None, label: Optional[str] = None,
                 cat_col: Optional[List[str]] = None, cont_col: Optional[List[str]] = None,
                 id_col: Optional[List[str]] = None, date_col: Optional[List[str]] = None, convert_date_cols=False,
                 datetime_format="", name: Optional[str] = None) -> SimpleDataset:
        return SimpleDatasetBuilder.from_split_dataframes(
            *joined_parts(training_features, training_target, validation_features, validation_target,
                          testing_features, testing_target),
            target_feature=label, cat_features=cat_col, cont_features=cont_col, id_features=id_col,
            date_features=date_col, convert_date_cols=convert_date_cols, datetime_format=datetime_format,
            dataset_name=name,
        ).build()
