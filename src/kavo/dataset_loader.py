"""Loads one whole table into a bias dataset split into training, validation and test parts."""
from typing import Dict

import numpy as np
import pandas as pd

from kavo.argument_checks import names_read_once
from kavo.biasparams import BiasParams, check_one_protected_column, check_values_present
from kavo.config import use_config_for_missing_args
from kavo.datasets.bias_dataset import BiasDataset
from kavo.datasets.builders.simple_dataset_builder import check_random_seed, check_real_columns
from kavo.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from kavo.transforms import text_form
from kavo.utils import guess_cont_cat_col, split_dataset

_GAP = " " * 30


def _missing_message(argument: str, what: str) -> str:
    return "'{}' must not be empty. Please pass in{}".format(argument, what)


def _outcome_message(kind: str, outcome, label) -> str:
    return (
        "'bias_params' {} outcome label {} not found in {}.".format(kind, outcome, label)
        + " " * 35
        + "Please pass in a valid value for the debiasing analysis."
    )


def _position(names: np.ndarray, name) -> int:
    """Position of the first entry equal to the text of ``name``, or -1."""
    hits = np.flatnonzero(names == str(name))
    return int(hits[0]) if hits.size else -1


def _without(names: np.ndarray, name) -> np.ndarray:
    position = _position(names, name)
    return names if position < 0 else np.delete(names, position)


def _column(data, position: int) -> np.ndarray:
    return np.asarray(data.iloc[:, position] if isinstance(data, pd.DataFrame) else data[:, position])


def _spelled_as(values: np.ndarray, wanted):
    """The first value of the column equal to ``wanted`` (1 for 1.0, True for 1), else ``wanted``.

    The encoders see values as text, where equal values written differently ("1" and "1.0") differ.
    """
    if isinstance(wanted, list):
        return [_spelled_as(values, value) for value in wanted]
    hits = np.flatnonzero(pd.Series(values, dtype=object).eq(wanted).to_numpy())
    return values[hits[0]] if hits.size else wanted


def _spelled_as_in_data(bias_params: BiasParams, protected_values, label_values) -> BiasParams:
    return BiasParams(
        bias_params.protected,
        _spelled_as(protected_values, bias_params.privileged),
        _spelled_as(protected_values, bias_params.unprivileged),
        _spelled_as(label_values, bias_params.positive_outcome_label),
        _spelled_as(label_values, bias_params.negative_outcome_label),
    )


def _codes(encoder_entry, values) -> list:
    # The encoders were fitted on text, so the bias parameters are looked up by their text.
    return np.asarray(encoder_entry.transform(text_form(values))).tolist()


class DatasetLoader:
    """Dataset manager: turns one whole dataset into a bias dataset with a train, validation
    and test split.

    data: the whole dataset as a matrix (a pandas DataFrame or a two-dimensional numpy array),
        label and protected column included.
    label: name of the column that has the labels to be predicted.
    names_col: list of all column names, in the same order as the columns of the data.
    cat_col, cont_col: names of the columns that hold categorical and continuous data; when only
        one is given the other holds the remaining columns, when neither is given they are guessed.
    bias_params: the protected column, its privileged and unprivileged values and the outcome
        labels; without a protected column a random one is made.
    train_valid_test_splits: three shares adding up to 1, or three lists of row numbers.
    transforms: transforms applied to the whole data, in order, before it is split.
    random_seed: seed of the row split.
    name: name given by the user, passed to the initial dataset.
    remove_protected_from_features: whether the protected column leaves the features.
    """

    def __init__(
        self,
        data=None,
        label=None,
        names_col=None,
        cat_col=None,
        cont_col=None,
        bias_params: BiasParams = None,
        train_valid_test_splits=None,
        transforms=None,
        random_seed=2,
        name=None,
        remove_protected_from_features=True,
    ):
        if data is None:
            raise ValueError(_missing_message("data", " the" + _GAP + "dataset to be analyzed"))
        if not isinstance(data, (pd.DataFrame, np.ndarray)) or data.ndim != 2:
            raise TypeError("'data' must be a Pandas DataFrame or a two-dimensional numpy array")
        if label is None:
            raise ValueError(_missing_message("label", " the" + _GAP + "label to be predicted"))
        check_random_seed(random_seed)
        self.label = label if isinstance(label, str) else str(label)
        if names_col is None:
            raise ValueError(_missing_message("names_col", _GAP + "the list of column names"))
        names_col = text_form(names_col)
        if _position(names_col, self.label) < 0:
            raise ValueError("'label' column name is not found in the dataset")
        if names_col.ndim != 1 or names_col.size != data.shape[1]:
            raise ValueError(
                "'names_col' must name every column of the data: {} names for {} columns".format(
                    names_col.size, data.shape[1]
                )
            )
        check_real_columns(names_col, data.dtypes if isinstance(data, pd.DataFrame) else [data.dtype] * data.shape[1])
        cat_col, cont_col = self._typed_columns(data, names_col, names_read_once(cat_col), names_read_once(cont_col))
        if bias_params is None:
            raise ValueError(
                _missing_message("bias_params", _GAP + "the parameters for the debiasing analysis")
            )

        check_one_protected_column(bias_params.protected, names_col.tolist())
        if bias_params.protected:
            if _position(names_col, bias_params.protected) < 0:
                raise ValueError(
                    "'protected' column name from bias_params is not"
                    + " " * 32
                    + "found in the dataset"
                )
            if str(bias_params.protected) == self.label:
                raise ValueError("'protected' column from bias_params must not be the label column")
            protected_values = _column(data, _position(names_col, bias_params.protected))
            check_values_present(bias_params.protected, protected_values, bias_params.privileged)
            check_values_present(bias_params.protected, protected_values, bias_params.unprivileged)
        else:
            # Drawn from numpy's process-wide generator: users reproduce it by seeding numpy.
            pseudo_protected_feature = "protected_feature{:04d}".format(np.random.randint(1, 1000))
            bias_params = BiasParams(
                protected=pseudo_protected_feature,
                privileged="A",
                unprivileged="B",
                positive_outcome_label=bias_params.positive_outcome_label,
                negative_outcome_label=bias_params.negative_outcome_label,
            )
            pseudo_protected_vals = np.random.choice(["A", "B"], data.shape[0])
            cat_col = np.append(cat_col, pseudo_protected_feature)
            names_col = np.append(names_col, pseudo_protected_feature)
            if isinstance(data, np.ndarray):
                # Object cells keep numeric columns numeric beside the letters.
                data_1 = np.empty((data.shape[0], data.shape[1] + 1), dtype=object)
                data_1[:, :-1] = data
                data_1[:, -1] = pseudo_protected_vals
                data = data_1
            else:
                data = data.copy()
                data[pseudo_protected_feature] = pseudo_protected_vals

        label_values = _column(data, _position(names_col, self.label))
        for kind, outcome in (
            ("positive", bias_params.positive_outcome_label),
            ("negative", bias_params.negative_outcome_label),
        ):
            # Elementwise equality: the number 1 matches 1.0 but not the text "1".
            if not np.any(label_values == outcome):
                raise ValueError(_outcome_message(kind, outcome, label))

        spelled_bias_params = _spelled_as_in_data(
            bias_params, _column(data, _position(names_col, bias_params.protected)), label_values
        )
        self.random_seed = random_seed

        encoder = None
        for transform in transforms if transforms is not None else []:
            data, encoder = transform.encode(
                data=data, cat_col=cat_col, cont_col=cont_col, bias_params=bias_params
            )
        self.encoder = encoder
        self.natural_bias_params = bias_params
        if encoder is not None:
            bias_params = self._encoded_bias_params(spelled_bias_params, encoder)
        self.bias_params = bias_params

        if isinstance(data, pd.DataFrame):
            data = data.to_numpy()
        train_indx, valid_indx, test_indx = self._split_positions(data, train_valid_test_splits)

        protected = data[:, _position(names_col, self.bias_params.protected)]
        labels = data[:, _position(names_col, self.label)]
        removed = [self.label]
        if remove_protected_from_features:
            removed.insert(0, self.bias_params.protected)
        for column in removed:
            data = np.delete(data, _position(names_col, column), axis=1)
            names_col = _without(names_col, column)
            cat_col = _without(cat_col, column)
            cont_col = _without(cont_col, column)

        parts = []
        for positions in (train_indx, valid_indx, test_indx):
            positions = np.asarray(positions, dtype=np.intp)
            parts.append((data[positions], labels[positions], protected[positions]))
        (x_train, y_train, p_train), (x_valid, y_valid, p_valid), (x_test, y_test, p_test) = parts

        col = {
            "features_col": names_col.tolist(),
            "cat_col": cat_col.tolist(),
            "cont_col": cont_col.tolist(),
        }
        self.initial_dataset = BiasPandasDataset(
            x_train=x_train.copy(),
            y_train=y_train.copy(),
            protected_train=p_train.copy(),
            x_valid=x_valid.copy(),
            y_valid=y_valid.copy(),
            protected_valid=p_valid.copy(),
            x_test=x_test.copy(),
            y_test=y_test.copy(),
            protected_test=p_test.copy(),
            col=col,
            history=[],
            name=name,
        )
        self.history = [self.initial_dataset.get_dataset_history()]
        self.test_data = (x_test, y_test, p_test)
        self.repaired_datasets = []

    @staticmethod
    def _typed_columns(data, names_col, cat_col, cont_col):
        if cat_col is None and cont_col is None:
            cat_col, cont_col = guess_cont_cat_col(data=data, names_col=names_col)
            return text_form(cat_col), text_form(cont_col)
        if cont_col is None:
            cat_col = text_form(cat_col)
            return cat_col, names_col[~np.isin(names_col, cat_col)]
        if cat_col is None:
            cont_col = text_form(cont_col)
            return names_col[~np.isin(names_col, cont_col)], cont_col
        return text_form(cat_col), text_form(cont_col)

    def _encoded_bias_params(self, bias_params: BiasParams, encoder) -> BiasParams:
        privileged_list, unprivileged_list = (
            values if isinstance(values, list) else [values]
            for values in (bias_params.privileged, bias_params.unprivileged)
        )
        protected_entry = encoder[str(bias_params.protected)]
        label_entry = encoder[self.label]
        return BiasParams(
            bias_params.protected,
            _codes(protected_entry, privileged_list),
            _codes(protected_entry, unprivileged_list),
            _codes(label_entry, [bias_params.positive_outcome_label])[0],
            _codes(label_entry, [bias_params.negative_outcome_label])[0],
        )

    def _split_positions(self, data: np.ndarray, train_valid_test_splits):
        self.splits = None
        if train_valid_test_splits is None:
            self.splits = [0.6, 0.2, 0.2]
            return split_dataset(data, self.splits, self.random_seed)
        if isinstance(train_valid_test_splits[0], list):
            train_indx, valid_indx, test_indx = train_valid_test_splits
            total_records = sum(len(positions) for positions in train_valid_test_splits)
            self.splits = [len(positions) / total_records for positions in train_valid_test_splits]
            return train_indx, valid_indx, test_indx
        self.splits = train_valid_test_splits[:]
        return split_dataset(data, train_valid_test_splits, self.random_seed)

    def get_initial_dataset(self) -> BiasDataset:
        return self.initial_dataset

    def get_test_data(self):
        return self.test_data

    def get_all_repaired_dataset(self):
        return iter(self.repaired_datasets)

    def get_latest_repaired_dataset(self):
        return self.repaired_datasets[-1]

    def insert_repaired_dataset(self, dataset: BiasDataset) -> None:
        """Insert a repaired dataset into the loader.

        Use this instead of appending to ``repaired_datasets`` by hand: only this records the
        dataset's history.
        """
        self.repaired_datasets.append(dataset)
        self.history.append(dataset.get_dataset_history())

    def __getstate__(self) -> Dict:
        """Create a state for pickling this loader"""
        state = self.__dict__.copy()
        for key in ("initial_dataset", "test_data", "repaired_datasets", "history"):
            state[key] = None
        return state


def dataset_loader_from_pandas(
    data=None,
    label=None,
    names_col=None,
    cat_col=None,
    cont_col=None,
    bias_params=None,
    train_valid_test_splits=None,
    transforms=None,
    random_seed=2,
    name=None,
    remove_protected_from_features=True,
    **kwargs
):
    if not isinstance(data, pd.DataFrame):
        raise TypeError("'data' must be a Pandas DataFrame object")
    if names_col is None:
        names_col = np.array(data.columns)
    return DatasetLoader(
        data=data,
        label=label,
        names_col=names_col,
        cat_col=cat_col,
        cont_col=cont_col,
        bias_params=bias_params,
        transforms=transforms,
        train_valid_test_splits=train_valid_test_splits,
        random_seed=random_seed,
        name=name,
        remove_protected_from_features=remove_protected_from_features,
    )


def dataset_loader_from_csv(
    filepath=None,
    label=None,
    names_col=None,
    cat_col=None,
    cont_col=None,
    bias_params=None,
    train_valid_test_splits=None,
    transforms=None,
    random_seed=2,
    name=None,
    remove_protected_from_features=True,
    **kwargs
):
    if filepath == "":
        raise ValueError("'filepath' must be a valid file path to a csv file")
    data = pd.read_csv(filepath, **kwargs)
    return dataset_loader_from_pandas(
        data,
        label=label,
        names_col=names_col,
        cat_col=cat_col,
        cont_col=cont_col,
        bias_params=bias_params,
        train_valid_test_splits=train_valid_test_splits,
        transforms=transforms,
        random_seed=random_seed,
        name=name,
        remove_protected_from_features=remove_protected_from_features,
    )


@use_config_for_missing_args
def dataset(
    data_source: pd.DataFrame,
    label=None,
    names_col=None,
    cat_col=None,
    cont_col=None,
    bias_params=None,
    train_valid_test_splits=None,
    transforms=None,
    random_seed=2,
    name=None,
    remove_protected_from_features=True,
    **kwargs
) -> DatasetLoader:
    """Load one table into a DatasetLoader holding a bias dataset split into three parts.

    Args:
        data_source: the whole table, target and protected column included.
        label: the target column (required).
        names_col: column names; default None: the table's columns.
        cat_col, cont_col: categorical and continuous columns; default None: guessed.
        bias_params: ``BiasParams`` (required); the group values must occur in the protected column and
            the outcome labels in the target. Without a protected column a random one is made.
        train_valid_test_splits: three shares or three lists of row numbers; default None: 0.6, 0.2, 0.2.
        transforms: transforms applied to the whole table first, e.g. ``[ConvertUnknownToNaN, Dropna,
            EncodeLabels]``; default None.
        random_seed: seed of the split; default 2.
        name: the dataset's name; default None.
        remove_protected_from_features: default True.

    Returns:
        The loader; a snapshot takes its dataset, ``loader.get_initial_dataset()``.

    Example:
        >>> loader = kavo.dataset(table, label="approved", bias_params=BiasParams("gender", "male", "female", 1, 0))
        >>> loans = loader.get_initial_dataset()
    """
    return dataset_loader_from_pandas(
        data_source,
        label=label,
        names_col=names_col,
        cat_col=cat_col,
        cont_col=cont_col,
        bias_params=bias_params,
        train_valid_test_splits=train_valid_test_splits,
        transforms=transforms,
        random_seed=random_seed,
        name=name,
        remove_protected_from_features=remove_protected_from_features,
        **kwargs
    )
