"""Stateless data helpers: column typing, list exclusion, splits, pickling, sample data."""
import copy
import math
import numbers
import os
import pickle
import sys
from pathlib import Path
from typing import Any, List

import numpy as np
import pandas as pd

from kavo import _engine
from kavo._lazy import DeferredNames
from kavo.numpy_columns import numeric_counterpart, numpy_twin
from kavo.times import as_datetimes, times_of

# scikit-learn is imported where first needed
deferred = DeferredNames(globals(), {
    "train_test_split": "sklearn.model_selection.train_test_split",
})
__getattr__ = deferred.module_attribute

# A column whose distinct values are this rare among its rows counts as categorical.
_CATEGORICAL_RATIO = 0.001


def _numerics():
    return ["int16", "int32", "int64", "float16", "float32", "float64"]


def _categorical_border(n_rows: int) -> int:
    """The fewest distinct values that make a column of ``n_rows`` rows continuous."""
    border = math.ceil(n_rows * _CATEGORICAL_RATIO)
    while border > 0 and (border - 1) / n_rows >= _CATEGORICAL_RATIO:
        border -= 1
    while border / n_rows < _CATEGORICAL_RATIO:
        border += 1
    return border


def _distinct_counts(columns, n_rows: int) -> list:
    """Distinct values of each numeric column as ``unique()`` counts them, counted no further than the border.

    Past the border a column is continuous whatever the rest holds, so the engine stops reading it there.
    """
    columns = [column.astype(np.float32) if column.dtype == np.float16 else column for column in columns]
    return _engine.capped_distinct_counts(columns, _categorical_border(n_rows)).tolist()


def _categorical_positions(data: pd.DataFrame, left_out=()) -> list:
    """The positions of the table's columns taken for categorical, in column order; the columns labelled in
    ``left_out`` are neither read nor taken."""
    numerics = _numerics()
    n_rows = len(data)
    categorical = set()
    counted = {}  # position: numpy column, counted in the engine
    for position, (label, column) in enumerate(data.items()):  # by position, quicker than iloc
        if label in left_out:
            continue
        # Non-numeric columns are categorical whatever their count of values, which is not taken;
        # with no rows there is no ratio and the dtype alone decides. A date is a number, its time:
        # one category per day would stand for a feature of thousands of values.
        is_number = numeric_counterpart(column.dtype) in numerics
        dates = None if is_number else as_datetimes(column)
        if not is_number and dates is None:
            categorical.add(position)
        elif n_rows:
            counted[position] = numpy_twin(column).to_numpy() if is_number else times_of(dates)
    if counted:
        for position, count in zip(counted, _distinct_counts(list(counted.values()), n_rows)):
            if count / n_rows < _CATEGORICAL_RATIO:
                categorical.add(position)
    return sorted(categorical)


def guessed_categorical(data: pd.DataFrame, left_out=()) -> list:
    """The labels of the columns ``guess_cont_cat_col`` takes for categorical, as the table has them (its
    answer is their text); the columns labelled in ``left_out`` (ids and dates, say) are not read."""
    labels = list(data.columns)
    return [labels[position] for position in _categorical_positions(data, left_out)]


def guess_cont_cat_col(data=None, names_col=None):
    cat_col = []
    numerics = _numerics()
    if isinstance(data, pd.DataFrame):
        names = data.columns.values
        cat_col = [names[position] for position in _categorical_positions(data)]
    if isinstance(data, np.ndarray):
        n_rows, n_cols = data.shape
        if data.dtype not in numerics:
            # Every column is categorical; counting values of mixed objects could only fail.
            cat_col = list(names_col)
        elif n_rows:
            counts = _distinct_counts([data[:, i] for i in range(n_cols)], n_rows)
            cat_col = [names_col[i] for i in range(n_cols) if counts[i] / n_rows < _CATEGORICAL_RATIO]
    # column order, never the hash order of a set: callers number and order features by these lists
    cat_col = list(dict.fromkeys(cat_col))
    cat_set = set(cat_col)
    cont_col = [aname for aname in dict.fromkeys(names_col) if aname not in cat_set]
    return np.asarray(cat_col, dtype=str), np.asarray(cont_col, dtype=str)


def settle_feature_kinds(x: pd.DataFrame, continuous, categorical):
    """The (continuous, categorical) column lists of table ``x``.

    Lists holding no true entry count as not given: a missing one is the complement of the other
    in column order, and both missing are guessed by ``guess_cont_cat_col``. Both given are
    returned as they are.
    """
    categorical_given = any(bool(c) for c in categorical)
    continuous_given = any(bool(c) for c in continuous)
    if categorical_given and continuous_given:
        return continuous, categorical
    if continuous_given:
        return continuous, [c for c in x.columns if c not in continuous]
    if categorical_given:
        return [c for c in x.columns if c not in categorical], categorical
    # The guess answers with text forms; keep the table's own labels, in column order.
    categorical_names = set(guess_cont_cat_col(x, x.columns)[0])
    return (
        [c for c in x.columns if str(c) not in categorical_names],
        [c for c in x.columns if str(c) in categorical_names],
    )


def ensure_mutual_exclusion(new_list: List[str], other_lists: List[List[str]]) -> None:
    """Removes the names of ``new_list`` from each list of ``other_lists``, in place.

    A newly assigned feature kind wins: its names leave every other kind.
    """
    for other_list in other_lists:
        for afeature in new_list:
            if afeature in other_list:
                other_list.remove(afeature)


def _check_splits(splits):
    if len(splits) != 3:
        raise ValueError("splits must hold three shares (training, validation, test), got {}".format(len(splits)))
    names = ("training", "validation", "test")
    for name, share in zip(names, splits):
        if isinstance(share, bool) or not isinstance(share, (int, float, np.integer, np.floating)):
            raise ValueError("the {} share must be a number, got {!r}".format(name, share))
        if not 0 <= share <= 1:
            raise ValueError("the {} share must lie in [0, 1], got {}".format(name, share))
    if splits[2] == 1:
        raise ValueError("the test share must be below 1")
    total = float(sum(splits))
    if not math.isclose(total, 1.0, abs_tol=1e-6):
        raise ValueError("the shares must sum to 1, got {}".format(total))


def split_dataset(df, splits, random_seed):
    """Row positions of the training, validation and test parts, as tuples of ints.

    The cuts are drawn over arrays of positions (lists would be indexed one item at a time);
    they select what the same cuts over lists select.
    """
    _check_splits(splits)
    if isinstance(random_seed, np.random.RandomState):
        # drawn from as scikit-learn draws from it, on a copy: the caller's stays as handed, and splits alike
        random_seed = copy.deepcopy(random_seed)
    n = len(df)
    ratio_valid = splits[1]
    ratio_test = splits[2]
    if ratio_valid == 0:
        if ratio_test == 0:
            return tuple(range(n)), (), ()
        train_indx, test_indx = _train_test_split(
            np.arange(n - 1), test_size=ratio_test, random_state=random_seed
        )
        return _positions(train_indx), (n - 1,), _positions(test_indx)
    if ratio_valid == 1:
        return (), tuple(range(n)), ()
    pool = np.arange(n)
    if ratio_test == 0.0:
        remaining_indx, test_indx = pool, pool[:0]
    else:
        remaining_indx, test_indx = _train_test_split(
            pool, test_size=ratio_test, random_state=random_seed
        )
    ratio_remaining = 1 - ratio_test
    ratio_valid_adjusted = ratio_valid / ratio_remaining
    kwargs = {"test_size": ratio_valid_adjusted}
    train_indx, valid_indx = _train_test_split(remaining_indx, random_state=random_seed, **kwargs)
    return _positions(train_indx), _positions(valid_indx), _positions(test_indx)


def _train_test_split(positions: np.ndarray, test_size, random_state):
    """``sklearn.model_selection.train_test_split(positions, test_size=test_size, random_state=random_state)``.
    Where scikit-learn would draw a share of a seeded permutation, the same permutation is drawn here, so that a
    build does not import scikit-learn and SciPy's statistics for it; every other case is scikit-learn's own."""
    n = len(positions)
    # the shares and seeds scikit-learn takes (a float, an integer seed of 32 bits)
    if (isinstance(test_size, float) and 0 < test_size < 1 and isinstance(random_state, numbers.Integral)
            and 0 <= random_state < 2**32):
        n_test = math.ceil(test_size * n)
        if n - n_test > 0:
            permutation = np.random.RandomState(random_state).permutation(n)
            return positions[permutation[n_test:]], positions[permutation[:n_test]]
    return deferred.train_test_split(positions, test_size=test_size, random_state=random_state)


def _positions(indices: np.ndarray) -> tuple:
    return tuple(indices.tolist())


def abscorrcoef(x, y):
    return abs(safecorrcoef(x, y))


def safecorrcoef(x, y):
    if len(np.unique(x)) < 2 or len(np.unique(y)) < 2:
        return 0.0
    ret = np.corrcoef(x, y)[0, 1]
    if np.isnan(ret):
        return 0.0
    return ret


def flag_biased_groups(metric_group, cutoff):
    """Flags the groups with the highest positive bias, at most ``cutoff`` of them.

    Each value is 100 * (result_privileged_group - result_unprivileged_group).
    """
    known = {key: value for key, value in metric_group.items() if not np.isnan(value)}
    group_size_biased = int(len(known) * cutoff)
    top_biased = sorted(known, key=lambda key: known[key], reverse=True)[:group_size_biased]
    return [key for key in top_biased if known[key] > 0]


def _pickle_file(name, path):
    # Text is a prefix ("out/" gives out/<name>.pkl), a path object the folder itself.
    if isinstance(path, str):
        return path + name + ".pkl"
    return os.path.join(path, name + ".pkl")


def save_obj(obj, name, path):
    """Pickle ``obj`` to the file ``name`` + ".pkl" in ``path``.

    ``path`` is either text, put in front of the file name as it is (so a folder ends with a
    separator), or a path object naming the folder.
    """
    with open(_pickle_file(name, path), "wb") as f:
        pickle.dump(obj, f, protocol=4)


def load_obj(name, path):
    """Unpickle the object that ``save_obj`` stored under ``name`` in ``path`` (text or path
    object, as there).

    Unpickling runs whatever code the file asks for: never load a file from an untrusted source.
    """
    with open(_pickle_file(name, path), "rb") as f:
        return pickle.load(f)


def _get_sample_data_path(folder_name="sample_data") -> Path:
    """Return the folder in which the sample data lives (or any other data folder
    installed beside the package's modules, such as "db/migrations")."""
    module_file = Path(sys.modules["kavo"].__file__)
    if module_file.name.endswith(".py"):
        return module_file.parent / folder_name
    return module_file.parent / "kavo" / folder_name


def _check_sample_name(filename):
    # The name stays inside the sample folder: nothing else is opened or unpickled.
    if (
        filename in ("", ".")
        or ".." in filename
        or "/" in filename
        or "\\" in filename
        or os.path.isabs(filename)
        or os.path.splitdrive(filename)[0]
    ):
        raise ValueError(
            "load_sample takes the name of a file in the sample data folder, not a path: {!r}".format(filename)
        )


def load_sample(filename: str) -> Any:
    """Load example data from the sample data folder.

    A csv or pkl file is processed first: a pickled object is returned as the
    object, a csv file as a pandas table.

    filename: the name of the file only (with or without its ending), not the full path.
    """
    _check_sample_name(filename)
    sample_data_path = _get_sample_data_path()

    def exists(ext):
        return (sample_data_path / "{}.{}".format(filename, ext)).exists()

    if exists("pkl"):
        filename += ".pkl"
    elif exists("csv"):
        filename += ".csv"
    sample_file = sample_data_path / filename
    if not filename.endswith((".pkl", ".csv")) and sample_file.exists():
        raise ValueError("load_sample reads only .csv and .pkl samples, got {!r}".format(filename))
    with open(sample_file, "rb") as f:
        if filename.endswith(".pkl"):
            return pickle.load(f)
        return pd.read_csv(f)


def numeric_columns(frame: pd.DataFrame):
    """The columns as float64 Series where every value is a number (numbers kept as text too),
    and the names of the columns that hold text."""
    numbers, text = {}, []
    for name in frame.columns:
        try:
            numbers[name] = pd.to_numeric(frame[name]).astype(np.float64)
        except (ValueError, TypeError):
            text.append(name)
    return numbers, text


def quoted_names(names) -> str:
    return ", ".join(repr(plain_value(name)) for name in names)


def quoted_values(values, most: int = 10) -> str:
    """The distinct values that are not missing, sorted as text and quoted; past ``most``, "..." stands for the rest."""
    present = sorted(pd.unique(pd.Series(np.asarray(values, dtype=object)).dropna()), key=str)
    return quoted_names(present[:most]) + (", ..." if len(present) > most else "")


def plain_value(value):
    # numpy scalars print as np.str_('...') or np.int64(1).
    return value.item() if isinstance(value, np.generic) else value
