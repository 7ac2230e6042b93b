import uuid
from abc import abstractmethod
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from kavo.column_labels import plain_label
from kavo.dataprofile import DataProfile, FeatureType
from kavo.datasets import AbstractDataset
from kavo.datasets.backend import DataBackend
from kavo.datasets.utils import str_index
from kavo.datasets.cache import dataset_lru_cache
from kavo.datasets.checksum import ColumnRows, checksums, engine_writes_columns
from kavo.datasets.columns import TextColumn, TypedColumns
from kavo.datasets.encoding import ColumnEncodings, EncodedColumn
from kavo.datasets.storage import DatasetStorage
from kavo.datasets import checks, statistics
from kavo.numpy_columns import as_objects_kept

_SPLITS = ("training", "validation", "test")
_INT64_MAX = np.iinfo(np.int64).max


def _require_known(names, known, prefix):
    for aname in set(names):
        if aname not in known:
            raise ValueError('{}{}" not present in features.'.format(prefix, aname))


def _default_dtype(arrays):
    # a missing split takes the element type of a given one, so stacking keeps ids and flags exact
    for array in arrays:
        dtype = getattr(array, "dtype", None)
        if dtype is not None:
            return dtype
    return np.float64


def _as_table_column(column, matrix_dtype):
    """A typed column that pandas' ``convert_dtypes`` reads as it reads the matrix column it stands for."""
    if matrix_dtype != object:
        return column.astype(matrix_dtype, copy=False)
    kind = column.dtype.kind
    if kind == "f":  # Python floats are float64, Python ints int64
        return column.astype(np.float64, copy=False)
    if kind == "i":
        return column.astype(np.int64, copy=False)
    if kind == "u":
        return column.astype(object)
    return column


def _histogram_key(name, bins):
    """What a histogram is kept under, or None for bins that cannot be kept (edges given as a list)."""
    key = (name, type(bins), bins)  # 15 and 15.0, or 1 and True, are other bins
    try:
        hash(key)
    except TypeError:
        return None
    return key


def best_dtypes(table: pd.DataFrame) -> pd.DataFrame:
    """``table.convert_dtypes()``; a text column its text dtype cannot hold (a lone surrogate, in Arrow) stays
    objects."""
    try:
        return table.convert_dtypes()
    except UnicodeEncodeError:
        converted = table.copy(deep=False)
        for position, (_, column) in enumerate(table.items()):
            try:
                converted.isetitem(position, column.convert_dtypes())
            except UnicodeEncodeError:
                pass
        return converted


def _as_matrix_numbers(column: np.ndarray, dtype: np.dtype) -> np.ndarray:
    """A number column in the matrix's dtype; unsigned integers past 2**63, which float64 cannot tell apart, stay
    as they are, so that ranges and comparisons read them exactly."""
    if column.dtype == np.uint64 and dtype != column.dtype and len(column) and column.max() > _INT64_MAX:
        return column
    return column.astype(dtype, copy=False)


class BasePandasDatasetMixin:
    """
    Implementation of the Simple dataset class using pandas and numpy
    """

    @abstractmethod
    def __init__(
        self,
        x_train: Optional[np.ndarray] = None,
        y_train: Optional[np.ndarray] = None,
        x_valid: Optional[np.ndarray] = None,
        y_valid: Optional[np.ndarray] = None,
        x_test: Optional[np.ndarray] = None,
        y_test: Optional[np.ndarray] = None,
        feature_names: Optional[Sequence[str]] = None,
        categorical_features: Optional[Sequence[str]] = None,
        continuous_features: Optional[Sequence[str]] = None,
        date_features: Optional[Sequence[str]] = None,
        id_features: Optional[Sequence[str]] = None,
        history: List = None,
        target_name: str = None,
        name: str = None,
        target_categorical: bool = True,
    ):
        if feature_names is None:
            raise ValueError("No feature names specified.")
        # own copies: reusing a builder or editing the caller's lists cannot change the dataset
        feature_names = tuple(map(plain_label, feature_names))
        categorical_features = [] if categorical_features is None else list(map(plain_label, categorical_features))
        continuous_features = [] if continuous_features is None else list(map(plain_label, continuous_features))
        date_features = [] if date_features is None else list(map(plain_label, date_features))
        id_features = [] if id_features is None else list(map(plain_label, id_features))
        target_name = plain_label(target_name)
        self._history = [] if history is None else history

        width = len(feature_names)
        given_targets = (y_train is not None, y_valid is not None, y_test is not None)
        x_dtype = _default_dtype((x_train, x_valid, x_test))
        y_dtype = _default_dtype((y_train, y_valid, y_test))
        typed_parts = [part for part in (x_train, x_valid, x_test) if isinstance(part, TypedColumns)]
        if typed_parts:
            no_rows = typed_parts[0][0:0]
            x_train, x_valid, x_test = (no_rows if part is None else part for part in (x_train, x_valid, x_test))
        x_train = np.empty((0, width), dtype=x_dtype) if x_train is None else x_train
        y_train = np.empty((0,), dtype=y_dtype) if y_train is None else y_train
        x_valid = np.empty((0, width), dtype=x_dtype) if x_valid is None else x_valid
        y_valid = np.empty((0,), dtype=y_dtype) if y_valid is None else y_valid
        x_test = np.empty((0, width), dtype=x_dtype) if x_test is None else x_test
        y_test = np.empty((0,), dtype=y_dtype) if y_test is None else y_test

        known = set(feature_names)
        _require_known(categorical_features, known, 'Categorical feature "')
        _require_known(continuous_features, known, 'Continuous feature "')
        _require_known(date_features, known, 'Date feature "')
        for aname in set(id_features):
            if aname not in known:
                raise ValueError('ID feature" {}" not present in features.'.format(aname))
        features_cat_and_cont = list(set(categorical_features) & set(continuous_features))
        if features_cat_and_cont:
            raise ValueError("Features {} are both categorical and continuous.".format(features_cat_and_cont))
        id_or_date = set(id_features) | set(date_features)
        # the order the user gave: it numbers segments and orders repairs, so it must not follow the hash seed
        categorical_features = [aname for aname in dict.fromkeys(categorical_features) if aname not in id_or_date]
        continuous_features = [aname for aname in dict.fromkeys(continuous_features) if aname not in id_or_date]

        self._split_sizes = (x_train.shape[0], x_valid.shape[0], x_test.shape[0])
        if typed_parts:
            self._columns = TypedColumns.joined((x_train, x_valid, x_test))
            # no matrix is kept: a mixed one boxes every number, about the table's size again
            self._matrices = None
        else:
            self._columns = None
            self._matrices = (x_train, x_valid, x_test)
        self._y_train, self._y_valid, self._y_test = y_train, y_valid, y_test
        self._feature_names = feature_names
        # the first of equal names, as a scan of the names finds it
        self._feature_positions = {aname: position for position, aname in reversed(list(enumerate(feature_names)))}
        self._set_kinds(categorical_features, continuous_features)
        self._date_features = date_features
        self._id_features = id_features
        self._date_set, self._id_set = set(date_features), set(id_features)
        self._target_name = "target" if target_name is None else target_name
        self._target_categorical = target_categorical
        for array in (self._matrices or ()) + (self._y_train, self._y_valid, self._y_test):
            array.flags.writeable = False
        self.name = name
        self._id = str(uuid.uuid4())

        typed = set(categorical_features) | set(continuous_features) | set(id_features) | set(date_features)
        unspecified = {aname for aname in feature_names if aname not in typed}
        if unspecified:
            raise ValueError("Category of features " + str(unspecified) + " not specified.")
        columns = x_train.shape[1]
        if width != columns:
            raise ValueError("Expecting {} feature names but you provided {}.".format(columns, width))
        if x_valid.shape[1] != columns:
            raise ValueError(
                "Expecting {} features in validation data but you provided {}.".format(columns, x_valid.shape[1])
            )
        if x_test.shape[1] != columns:
            raise ValueError(
                "Expecting {} features in test data but you provided {}.".format(columns, x_test.shape[1])
            )
        for split, x_split, y_split, given in zip(_SPLITS, (x_train, x_valid, x_test),
                                                  (y_train, y_valid, y_test), given_targets):
            if given and len(y_split) != x_split.shape[0]:
                raise ValueError(
                    "Expecting {} target values in {} data but you provided {}.".format(
                        x_split.shape[0], split, len(y_split)
                    )
                )

        self._date_indices = [i for i, aname in enumerate(feature_names) if aname in self._date_set]
        self._id_indices = [i for i, aname in enumerate(feature_names) if aname in self._id_set]
        grouped = set(self._date_indices) | set(self._id_indices)
        self._non_date_id_indices = sorted(set(range(width)) - grouped)
        if self._matrices is not None:
            self._matrices += (np.vstack(self._matrices),)
        self._all_target = np.concatenate((self._y_train, self._y_valid, self._y_test))
        self._overall_checksum = ""
        self._checksum = {}
        self._histograms = None  # figures by column and bins, made on request
        self._encodings = ColumnEncodings()

    def _split_span(self, split) -> slice:
        """The rows of a split (0 training, 1 validation, 2 test, 3 all) in the stacked rows."""
        if split == 3:
            return slice(0, self.number_of_samples)
        ends = np.cumsum((0,) + self._split_sizes)
        return slice(int(ends[split]), int(ends[split + 1]))

    def _matrix(self, split, positions=None, rows=None) -> np.ndarray:
        """The feature columns at ``positions`` (default all) in a split's rows (its first ``rows``, default all),
        as ``DataFrame.to_numpy()`` gives them; read-only where it is the stored matrix itself."""
        if self._columns is None:
            stored = self._matrices[split] if rows is None else self._matrices[split][:rows]
            return stored if positions is None else stored[:, positions]
        span = self._split_span(split)
        if rows is not None:
            span = slice(span.start, min(span.stop, span.start + rows))
        return self._columns.matrix(span, positions)

    def first_features(self, split: str, rows: int) -> np.ndarray:
        """The first ``rows`` rows of ``features_<split>`` ("training", "validation" or "testing"), made
        without the others."""
        return self._matrix(("training", "validation", "testing").index(split), self._non_date_id_indices, rows)

    def _checksummed_splits(self):
        """What the checksums read for the three splits: the rows of the typed columns, or the matrices."""
        columns = self._columns
        if columns is None:
            return tuple(self._matrix(split) for split in range(3))
        values, indices = [], []
        for position in range(len(columns.columns)):
            column, index = columns.rows_index(position)
            values.append(column)
            indices.append(index)
        if not engine_writes_columns(values, columns.dtype):
            return tuple(self._matrix(split) for split in range(3))
        return tuple(ColumnRows(values, columns.dtype, rows.start, rows.stop, indices)
                     for rows in map(self._split_span, range(3)))

    @property
    def _x_train(self):
        return self._matrix(0)

    @property
    def _x_valid(self):
        return self._matrix(1)

    @property
    def _x_test(self):
        return self._matrix(2)

    @property
    def _all_features(self):
        return self._matrix(3)

    @property
    def storage(self) -> DatasetStorage:
        """The feature columns as this dataset keeps them, for the modules that read them so."""
        return DatasetStorage(self)

    @property
    def data_backend(self) -> DataBackend:
        return DataBackend.PANDAS

    @property
    def overall_checksum(self) -> str:
        return self._overall_checksum

    @property
    def checksum(self) -> Dict[str, str]:
        return self._checksum

    @property
    def history(self) -> List[Tuple[str, str, dict]]:
        return self._history

    @property
    def id(self) -> str:
        return self._id

    @property
    def number_of_features(self) -> int:
        return len(self._feature_names)

    @property
    def number_of_id_features(self) -> int:
        return len(self._id_features)

    @property
    def number_of_date_features(self) -> int:
        return len(self._date_features)

    @property
    def number_of_samples(self) -> int:
        return int(sum(self._split_sizes))

    @property
    def number_of_training_samples(self) -> int:
        return int(self._split_sizes[0])

    @property
    def number_of_validation_samples(self) -> int:
        return int(self._split_sizes[1])

    @property
    def number_of_testing_samples(self) -> int:
        return int(self._split_sizes[2])

    @property
    def all_features(self) -> Any:
        return self._all_features

    @property
    def features(self) -> Any:
        return self._matrix(3, self._non_date_id_indices)

    @property
    def id_features(self) -> Any:
        return self._matrix(3, self._id_indices)

    @property
    def date_features(self) -> Any:
        return self._matrix(3, self._date_indices)

    @property
    def features_training(self) -> Any:
        return self._matrix(0, self._non_date_id_indices)

    @property
    def id_features_training(self) -> Any:
        return self._matrix(0, self._id_indices)

    @property
    def date_features_training(self) -> Any:
        return self._matrix(0, self._date_indices)

    @property
    def target_training(self) -> Any:
        return self._y_train

    @property
    def features_validation(self) -> Any:
        return self._matrix(1, self._non_date_id_indices)

    @property
    def id_features_validation(self) -> Any:
        return self._matrix(1, self._id_indices)

    @property
    def date_features_validation(self) -> Any:
        return self._matrix(1, self._date_indices)

    @property
    def target_validation(self) -> Any:
        return self._y_valid

    @property
    def features_testing(self) -> Any:
        return self._matrix(2, self._non_date_id_indices)

    @property
    def id_features_testing(self) -> Any:
        return self._matrix(2, self._id_indices)

    @property
    def date_features_testing(self) -> Any:
        return self._matrix(2, self._date_indices)

    @property
    def target_testing(self) -> Any:
        return self._y_test

    @property
    def target(self) -> Any:
        return self._all_target

    @property
    def categorical_features(self) -> Tuple[str, ...]:
        """Return the names of the categorical features stored in the dataset

        Returns:
            Tuple[str, ...]: A list containing the names of all categorical features in the dataset
        """
        return tuple(self._categorical_features)

    @categorical_features.setter
    def categorical_features(self, value: Sequence[str]):
        self._set_kinds(*self._retyped(value))

    @property
    def continuous_features(self) -> Tuple[str, ...]:
        """Returns the names of the continuous features stored in the dataset

        Returns:
            Tuple[str, ...]: A list containing the names of all continuous features in the dataset
        """
        return tuple(self._continuous_features)

    @continuous_features.setter
    def continuous_features(self, value: Sequence[str]):
        continuous, categorical = self._retyped(value)
        self._set_kinds(categorical, continuous)

    def _set_kinds(self, categorical, continuous):
        # the sets answer the per-column questions of wide tables in constant time
        self._categorical_features, self._continuous_features = categorical, continuous
        self._categorical_set, self._continuous_set = set(categorical), set(continuous)

    def _retyped(self, value):
        # all or nothing: every name is checked before either list changes
        given = set(value)
        restricted = set(self.get_restricted_features())
        stray = given - (set(self._feature_names) | restricted)
        if stray:
            raise ValueError("Feature(s) " + str(stray) + " not in dataset features.")
        given -= restricted
        fixed_kind = given & (set(self._id_features) | set(self._date_features))
        if fixed_kind:
            raise ValueError("Feature(s) " + str(fixed_kind) + " are id or date features and cannot be re-typed.")
        fixed = given | set(self._id_features) | set(self._date_features)
        others = [aname for aname in self._feature_names if aname not in fixed]
        return [aname for aname in dict.fromkeys(value) if aname in given], others

    @property
    def all_feature_names(self) -> Tuple[str, ...]:
        """Return the names of the features stored in the dataset

        Returns:
            Tuple[str, ...]: A list containing the names of all features in the dataset
        """
        return tuple(self._feature_names)

    @property
    def feature_names(self) -> Tuple[str, ...]:
        """Return the names of the features stored in the dataset excluding the id and date features

        Returns:
            Tuple[str, ...]: A list containing the names of all features in the dataset excluding the id and date features
        """
        return tuple(aname for aname in self._feature_names if aname not in self._date_set and aname not in self._id_set)

    @property
    def id_feature_names(self) -> Tuple[str, ...]:
        """Return the names of the features that store ids

        Returns:
            Tuple[str, ...]: A list containing the names of the id features
        """
        return tuple(self._feature_names[i] for i in self._id_indices)

    @property
    def date_feature_names(self) -> Tuple[str, ...]:
        """Return the names of the features that store dates

        Returns:
            Tuple[str, ...]: A list containing the names of the date features
        """
        return tuple(self._feature_names[i] for i in self._date_indices)

    @property
    def target_categorical(self) -> bool:
        return self.is_target_categorical()

    @property
    def target_name(self) -> str:
        return self._target_name

    def _feature_position(self, name) -> int:
        """The position of the first feature called ``name``, found without a scan of the names; the
        ValueError of ``list.index`` for an unknown name."""
        try:
            return self._feature_positions[name]
        except (KeyError, TypeError):
            raise ValueError("{!r} is not in list".format(name)) from None

    def _column(self, split, name):
        """Feature ``name`` in the rows of a split (0 training, 1 validation, 2 test, 3 all), read-only."""
        position = self._feature_position(name)
        if self._matrices is not None:
            column = self._matrices[split][:, position]
            column.flags.writeable = False  # a view into the stored rows; callers only read it
            return column
        # the matrix's column, without making the matrix; made anew at each read, so that none is kept
        cells = self._columns.column(position, self._split_span(split)).astype(self._columns.dtype, copy=False)
        cells.flags.writeable = False
        return cells

    def _feature_rows(self, positions):
        """The rows at ``positions`` of the stacked feature matrix, made without it where there is none."""
        if self._matrices is not None:
            return self._all_features[positions]
        return self._columns[positions].matrix()

    def _typed_feature(self, name, rows: slice = slice(None)):
        """A feature column (its ``rows`` among all rows, default all), in its own dtype where it has one, and
        whether that dtype differs from the matrix's object cells it stands for (a float column of an object
        matrix)."""
        if self._columns is None:
            return self.feature(name)[rows], False
        column = self._columns.column(self._feature_position(name), rows)
        if self._columns.dtype != object:  # no text: the matrix's own numbers
            column = _as_matrix_numbers(column, self._columns.dtype)
            column.flags.writeable = False
            return column, False
        return column, column.dtype != object

    def _stored_feature(self, name):
        """``_typed_feature`` for reads that do not depend on the rows' order: the column as it is kept (no copy
        through the split's order), an array or a ``TextColumn``."""
        if self._columns is None:
            return self._typed_feature(name)
        column = self._columns.stored(self._feature_position(name))
        if self._columns.dtype != object:  # no text: numbers of one matrix dtype
            return _as_matrix_numbers(column, self._columns.dtype), False
        return column, column.dtype != object

    def feature(self, name: str) -> Any:
        """ Returns all data in the dataset for the specified feature.

        Args:
            name (str): The name of the feature.

        Returns:
            np.ndarray: The data for the specified feature
        """
        return self._column(3, name)

    def feature_training(self, name: str) -> Any:
        """ Returns training data for the specified feature.

        Args:
            name (str): The name of the feature.

        Returns:
            np.ndarray: The training data for the specified feature
        """
        return self._column(0, name)

    def feature_validation(self, name: str) -> Any:
        """ Returns validation data for the specified feature.

        Args:
            name (str): The name of the feature.

        Returns:
            np.ndarray: The validation data for the specified feature
        """
        return self._column(1, name)

    def feature_testing(self, name: str) -> Any:
        """ Returns testing data for the specified feature.

        Args:
            name (str): The name of the feature.

        Returns:
            np.ndarray: The testing data for the specified feature
        """
        return self._column(2, name)

    def is_target_categorical(self) -> bool:
        return self._target_categorical

    def is_categorical_feature(self, afeature: str) -> bool:
        return afeature in self._categorical_set

    def is_continuous_feature(self, afeature: str) -> bool:
        return afeature in self._continuous_set

    def is_target_continuous(self) -> bool:
        return not self._target_categorical

    def is_id_feature(self, afeature: str) -> bool:
        return afeature in self._id_set

    def is_date_feature(self, afeature: str) -> bool:
        return afeature in self._date_set

    def get_restricted_features(self) -> Tuple[str, ...]:
        return (self._target_name,)

    def get_dataset_history(self):
        return self.history

    def get_dataset_checksum(self):
        return self._checksum

    def to_dataframe(self) -> pd.DataFrame:
        """Return this dataset as a Pandas Dataframe instance"""
        names = list(self.all_feature_names)
        if self._columns is None:
            matrix = self._all_features
            table = pd.DataFrame(matrix, columns=names, dtype=object if matrix.dtype == object else None)
        else:
            columns = [as_objects_kept(_as_table_column(self._columns.column(position), self._columns.dtype))
                       for position in range(len(self._columns.columns))]
            table = pd.DataFrame(dict(enumerate(columns)), copy=False)
            table.columns = names
        table[self._target_name] = as_objects_kept(self.target)
        return best_dtypes(table)

    def _encoded(self, name, widened: bool = True):
        """Codes of a feature or target column, made once per dataset (the columns are read-only); as int64, or
        without ``widened`` in the integer type they are kept in."""
        if name == self._target_name:
            return self._encodings.get(("target",), lambda: self.target, widened=widened)
        held = self._held_text(name)
        if held is not None:
            return EncodedColumn(held.codes.astype(np.int64) if widened else held.codes, held.categories)
        return self._encodings.get(("feature", name), lambda: self._typed_feature(name)[0],
                                   self._typed_feature_boxed(name), widened)

    def _held_text(self, name) -> Optional[TextColumn]:
        """The feature's ``TextColumn`` where its text is held as codes, else None (for any other name too)."""
        if self._columns is None or name not in self._feature_positions:
            return None
        column = self._columns.columns[self._feature_positions[name]]
        return column if isinstance(column, TextColumn) else None

    def _typed_feature_boxed(self, name) -> bool:
        """Whether ``_typed_feature`` of the feature stands for the matrix's Python objects."""
        if self._columns is None or self._columns.dtype != object:
            return False
        return self._columns.columns[self._feature_position(name)].dtype != object

    def _text_requests(self, names) -> list:
        """What ``prefetch_texts`` needs to encode the object columns among the features ``names``."""
        requests = []
        known = set(self._feature_names)
        for name in names:
            if name in known and self._held_text(name) is None:
                values = self._typed_feature(name)[0]
                if values.dtype == object and values.ndim == 1:
                    requests.append((self._encodings, ("feature", name), values))
        return requests

    def get_feature_profile(self, afeature: str, feature_vals: List[Any], atype: FeatureType):
        return statistics.feature_profile(afeature, feature_vals, atype, self.number_of_samples)

    def generate_data_profile(self) -> DataProfile:
        """A profile of every column: type, distinct values, range and missing values.

        Returns:
            A DataProfile with one feature profile per feature and one for the target.

        Example:
            >>> profile = dataset.generate_data_profile()
            >>> [(p.feature, p.missing_values) for p in profile.feature_profiles]
        """
        dataprofile = DataProfile(name=self.name, hash=self.overall_checksum)
        for afeature in self.all_feature_names:
            if self.is_categorical_feature(afeature):
                atype = FeatureType.Categorical
            elif self.is_continuous_feature(afeature):
                atype = FeatureType.Continuous
            elif self.is_id_feature(afeature):
                atype = FeatureType.ID
            else:
                atype = FeatureType.Date
            values, boxed = self._stored_feature(afeature)
            if isinstance(values, TextColumn):
                profile = statistics.text_profile(afeature, values, atype, self.number_of_samples)
            elif boxed:
                profile = statistics.feature_profile(afeature, values, atype, self.number_of_samples, boxed=True)
            else:
                profile = self.get_feature_profile(afeature, values, atype)
            dataprofile.add_feature_profile(profile)
        target_type = FeatureType.Categorical if self._target_categorical else FeatureType.Continuous
        dataprofile.add_feature_profile(self.get_feature_profile(self._target_name, self.target, target_type))
        return dataprofile

    def _checksum_arrays(self) -> List[Tuple[str, np.ndarray]]:
        """The named split arrays that the checksums cover, in their order."""
        raise NotImplementedError

    def _refresh(self) -> None:
        """Forgets what was derived from the data after it changed in place: cached categories and histogram
        summaries; recomputes the checksums and adds a history entry for the new data."""
        BasePandasDatasetMixin.get_feature_categories.forget(self)
        self._histograms = None
        self._checksum, self._overall_checksum = checksums(self._checksum_arrays())
        self._history.append((self.id, self.name, self._checksum))

    def _table_column(self, name):
        """The column of ``to_dataframe()`` named ``name`` before its dtype conversion (a feature named like the
        target holds the target), or None where there is none: numbers in the order they are kept in, whose
        counts do not depend on it, text kept as codes as its ``TextColumn``."""
        if name == self._target_name:
            return self.target
        position = self._feature_positions.get(name)
        if position is None:
            return None
        if self._columns is None:
            return self._all_features[:, position]
        return self._histogram_column(position)

    def _histogram_column(self, position):
        stored = self._columns.stored(position)
        if isinstance(stored, TextColumn):
            return stored
        if stored.dtype == object:  # objects are counted in first-seen order
            stored = self._columns.column(position)
        return _as_table_column(stored, self._columns.dtype)

    def histogram(self, feature_name: str, bins: int = 15):
        key = _histogram_key(feature_name, bins)
        if self._histograms is None:
            self._histograms = {}
        found = None if key is None else self._histograms.get(key)
        if found is None:  # the one column asked for; only the figures are kept
            column = self._table_column(feature_name)
            if column is None:
                raise ValueError("No feature, protected feature or target {} in dataset.".format(feature_name))
            if self._columns is None and self._all_features.dtype == object:
                converted = best_dtypes(pd.DataFrame({0: as_objects_kept(column)}, copy=False)).iloc[:, 0]
                found = statistics.histogram(converted, bins, str_index)
            else:
                found = statistics.column_histogram(column, bins, str_index)
            if key is not None:
                self._histograms[key] = found
        return [list(part) for part in found]  # new lists, so that a caller's edits stay its own

    @dataset_lru_cache(maxsize=32)
    def get_feature_categories(self, name: str) -> Tuple[str, ...]:
        if name not in self._feature_positions and name != self._target_name:
            return ()
        held = None if name == self._target_name else self._held_text(name)
        values, boxed = (held, False) if held is not None else self._typed_values(name)
        return statistics.sorted_categories(values, self._encoded(name, widened=False), name, boxed)

    def _typed_values(self, name):
        """The target, or a feature column as ``_typed_feature`` gives it."""
        return (self.target, False) if name == self._target_name else self._typed_feature(name)

    def _extreme_values(self, name):
        """The target, or a feature column as kept (the extremes do not depend on the order); held text as its
        distinct strings."""
        if name == self._target_name:
            return self.target, False
        values, boxed = self._stored_feature(name)
        return (values.categories, False) if isinstance(values, TextColumn) else (values, boxed)

    def feature_min(self, name: str) -> Any:
        return statistics.column_min(*self._extreme_values(name))

    def feature_max(self, name: str) -> Any:
        return statistics.column_max(*self._extreme_values(name))

    def compare_feature(self, other_dataset: "AbstractDataset", afeature: str) -> bool:
        if self.number_of_samples != other_dataset.number_of_samples:
            return False
        return self._same_values(other_dataset, afeature)

    def _same_values(self, other_dataset: "AbstractDataset", name: str) -> bool:
        """Whether a feature or the target holds equal values row by row in both datasets, as their
        cells compare (a missing value equals nothing, None equals None).

        Numbers of one kind compare in their own dtype, which gives what comparing their Python
        objects gives; other columns compare as the cells they are.
        """
        if name == self._target_name:
            return statistics.columns_equal(self.target, other_dataset.target)
        if isinstance(other_dataset, BasePandasDatasetMixin):
            mine, theirs = self._comparable_feature(name, other_dataset)
            if isinstance(mine, TextColumn) and isinstance(theirs, TextColumn):
                return statistics.texts_equal(mine, theirs)
            if mine.dtype.kind == theirs.dtype.kind and mine.dtype.kind in "biuf":
                return statistics.columns_equal(mine, theirs)
        return statistics.columns_equal(self.feature(name), other_dataset.feature(name))

    def _comparable_feature(self, name, other_dataset):
        """The feature's typed columns of both datasets for a row-by-row comparison: as kept where both keep
        their rows in one order (no copy through it), held text as its ``TextColumn``."""
        mine, theirs = self._columns, other_dataset._columns
        if mine is not None and theirs is not None and mine.same_order(theirs):
            return self._stored_feature(name)[0], other_dataset._stored_feature(name)[0]
        return self._held_or_typed(name), other_dataset._held_or_typed(name)

    def _held_or_typed(self, name):
        held = self._held_text(name)
        return self._typed_feature(name)[0] if held is None else held

    def feature_combined_std(self, other_dataset: "AbstractDataset", name: str) -> float:
        if other_dataset.data_backend != self.data_backend:
            raise ValueError("Incompatible dataset backends")
        if name != self._target_name:
            return statistics.pooled_std(self.feature(name), other_dataset.feature(name))
        return statistics.pooled_std(self.target, other_dataset.target)

    def _feature_columns(self):
        """Column readers by name for the row checks: every feature column, as ``_typed_feature`` gives it."""
        return {aname: (lambda aname=aname: self._typed_feature(aname)) for aname in self.all_feature_names}

    def _row_columns(self):
        """The working table of the ordering and duplicate checks: the feature columns and the target."""
        columns = self._feature_columns()
        columns[self._target_name] = lambda: (self.target, False)
        return columns

    def _ordering_columns(self):
        return self._row_columns()

    def _stored_order(self) -> Optional[np.ndarray]:
        """Where the feature arrays are kept in another order than the rows': row i of the rows is their row
        ``order[i]``; else None."""
        return None if self._columns is None else self._columns.order

    def _stored_rows(self, name) -> np.ndarray:
        """A column of the row checks (``_row_columns``) in the order of ``_stored_order``."""
        values = self.target if name == self._target_name else self._stored_feature(name)[0]
        if not isinstance(values, TextColumn) and name != self._target_name:
            return values
        in_rows_order = values[:]  # the target and text codes are kept in the rows' order
        kept = np.empty_like(in_rows_order)
        kept[self._columns.order] = in_rows_order
        return kept

    def _valid_ids(self, ids):
        ids = self.id_feature_names if ids is None else ids
        id_names = self.id_feature_names
        for aid in ids:
            if aid not in id_names:
                raise ValueError("{} is not a valid id feature.".format(aid))
        return list(ids)

    def find_column_ordering_violations(
        self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None
    ) -> checks.RowFindings:
        columns = self._ordering_columns()
        for aname in (gt_feature, lt_feature):
            if aname not in columns:
                raise ValueError("Feature or target {} does not exist.".format(aname))
        return checks.ordering_violations(columns, gt_feature, lt_feature, self._valid_ids(ids))

    def find_duplicate_row_violations(
        self, duplicate_features_subset: Optional[Tuple[str, ...]] = None, ids: Optional[Tuple[str, ...]] = None
    ) -> checks.RowFindings:
        ids = self._valid_ids(ids)
        if duplicate_features_subset is None:
            duplicate_features_subset = self.all_feature_names
        subset = list(dict.fromkeys(duplicate_features_subset))
        return checks.duplicate_rows(self, subset, ids)

    def find_missing_ids(self, id_feature: str, primary_ids: Optional[List[str]] = None) -> checks.RowFindings:
        if primary_ids is None:
            primary_ids = [aid for aid in self.id_feature_names if aid != id_feature]
        return checks.missing_ids(self, id_feature, list(primary_ids))

    def check_column_ordering_violations(
        self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None
    ) -> Iterator:
        """Rows where ``lt_feature`` is greater than ``gt_feature`` (missing values never count).

        Args:
            gt_feature: the feature (or the target) expected to be the greater one.
            lt_feature: the feature (or the target) expected to be the smaller one.
            ids: id features naming each row in "order_violation_id"; default None: every id feature,
                an empty tuple: the row's position.

        Returns:
            An iterator of (row position, row), as ``DataFrame.iterrows()`` gives.

        Example:
            >>> for position, row in dataset.check_column_ordering_violations("end", "start"):
            ...     print(position, row["order_violation_id"])
        """
        return self.find_column_ordering_violations(gt_feature, lt_feature, ids).rows()

    def check_duplicate_row_violations(
        self, duplicate_features_subset: Optional[Tuple[str, ...]] = None, ids: Optional[Tuple[str, ...]] = None
    ) -> Iterator:
        """Rows equal to another row on the given features (every copy is reported).

        Args:
            duplicate_features_subset: the features compared; default None: every feature.
            ids: id features naming each row in "duplicate_record_id"; default None: every id feature.

        Returns:
            An iterator of (row position, row) with the row's values as stored and its target.

        Example:
            >>> copies = [position for position, _ in dataset.check_duplicate_row_violations(("age", "income"))]
        """
        return self.find_duplicate_row_violations(duplicate_features_subset, ids).rows()

    def check_missing_ids(self, id_feature: str, primary_ids: Optional[List[str]] = None) -> Iterator:
        """Rows whose ``id_feature`` is missing (None, NaN or NaT).

        Args:
            id_feature: the column to test.
            primary_ids: id features naming each row in "missing_record_id"; default None: the other id
                features.

        Returns:
            An iterator of (row position, row) with the row's values as stored.

        Example:
            >>> missing = [row["missing_record_id"] for _, row in dataset.check_missing_ids("customer_id")]
        """
        return self.find_missing_ids(id_feature, primary_ids).rows()
