"""Datasets built at once from a table against datasets built through a kept builder.

Built at once, a dataset may keep what it needs of the caller's table instead of copying it: every
result must come out as a kept builder's, whatever the caller does to the table afterwards.
"""
import datetime
import gc
import hashlib
import json
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import kavo
from kavo.biasparams import BiasParams
from kavo.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from kavo.datasets.errors import DatasetError
from test_datasets_typed_columns import BUILDS, WORDS, assert_same, mixed_table, outcome

# the ordering checks compare numbers with NaN through pandas
pytestmark = pytest.mark.filterwarnings("ignore:invalid value encountered in greater:RuntimeWarning")

PANDAS_3 = int(pd.__version__.split(".")[0]) >= 3

try:
    import pyarrow as pa
except ImportError:
    pa = None

try:
    ARROW_NAN_TEXT = pd.StringDtype("pyarrow", na_value=np.nan) if pa is not None else None
except TypeError:  # a pandas without text that reads as NaN when missing
    ARROW_NAN_TEXT = None

DEFAULT_TEXT = pd.Series(["a", None]).dtype


@pytest.fixture(autouse=True, params=[True] if PANDAS_3 else [False, True],
                ids=lambda on: "copy on write" if on else "no copy on write")
def copy_on_write(request):
    """pandas 2 in both of its modes; pandas 3 always copies on write (and warns when told to)."""
    if PANDAS_3:
        yield True
        return
    with pd.option_context("mode.copy_on_write", request.param):
        yield request.param


def texts(rng, rows, distinct=len(WORDS)):
    """Object text with None, each of ``distinct`` values about as often."""
    pool = WORDS if distinct == len(WORDS) else np.array(["v{:05d}".format(i) for i in range(distinct)], dtype=object)
    values = pool[rng.permutation(np.arange(rows) % distinct)]
    values[rng.random(rows) < 0.1] = None
    return values


def flags_with_missing(rng, rows):
    values = (rng.random(rows) < 0.5).astype(object)
    values[rng.random(rows) < 0.1] = None
    return values


def whole_numbers(rng, rows, missing):
    values = pd.array(rng.integers(-50, 50, size=rows), dtype="Int64")
    if missing:
        values[rng.random(rows) < 0.1] = pd.NA
    return values


def days(rng, rows):
    offsets = np.where(rng.random(rows) < 0.1, np.nan, rng.integers(0, 90, size=rows))
    return pd.DatetimeIndex(pd.Timestamp("2024-01-01") + pd.to_timedelta(offsets, unit="D"))


def amounts(rng, rows):
    cents = rng.integers(-10**6, 10**6, size=rows)
    values = [None if gone else Decimal(int(value)).scaleb(-2) for value, gone in zip(cents, rng.random(rows) < 0.1)]
    return pd.array(values, dtype=pd.ArrowDtype(pa.decimal128(10, 2)))


def far_days(rng, rows):
    """Days of 2024 beside the year 1 and the "no end" date 9999-12-31, past what nanoseconds hold, and missing
    days: as ``datetime.date`` objects and None."""
    days = [datetime.date(2024, 1, 1) + datetime.timedelta(days=int(k)) for k in rng.integers(0, 90, size=rows)]
    far = [datetime.date(1, 1, 1), datetime.date(9999, 12, 31)] * 3
    for position, day in zip(rng.choice(rows, len(far), replace=False), far):
        days[position] = day
    return [None if gone else day for day, gone in zip(days, rng.random(rows) < 0.1)]


def zoned_days(rng, rows):
    """Midnights of 2024 in Paris and in New York, of one zone or the other at random, as pandas' Timestamps, and
    missing ones."""
    days = pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 90, size=rows), unit="D")
    zones = rng.choice(["Europe/Paris", "America/New_York"], rows)
    return pd.Series([None if gone else day.tz_localize(zone) for day, zone, gone in
                      zip(days, zones, rng.random(rows) < 0.1)], dtype=object)


def cells_of(rng, rows, make):
    """An object column of the cells ``make`` gives for a few keys, with None."""
    cells = np.empty(rows, dtype=object)
    cells[:] = [None if gone else make(int(key)) for key, gone in zip(rng.integers(0, 4, rows), rng.random(rows) < 0.1)]
    return cells


def several_kinds_table(rows, seed):
    """The typed-columns tests' mixed table (duplicate rows included) with the extension dtypes beside."""
    # without the all-missing column: guessed continuous, it has no range, so no profile
    table = mixed_table(rows, seed, ("float", "text", "int", "bool", "date", "edge")).drop(columns="e_nan")
    rng = np.random.default_rng(seed)
    rows = len(table)
    table["whole"] = whole_numbers(rng, rows, missing=False)
    table["nullable"] = whole_numbers(rng, rows, missing=True)
    table["flags"] = pd.array(flags_with_missing(rng, rows), dtype="boolean")
    table["cat"] = pd.Categorical(texts(rng, rows))
    if ARROW_NAN_TEXT is not None:
        table["arrow"] = pd.array(texts(rng, rows), dtype=ARROW_NAN_TEXT)
    return table


COLUMNS = {
    "float64": lambda rng, rows: rng.normal(size=rows) * 1e3,
    "float64 with NaN": lambda rng, rows: np.where(rng.random(rows) < 0.1, np.nan, rng.normal(size=rows)),
    "float32": lambda rng, rows: rng.normal(size=rows).astype(np.float32),
    "int64": lambda rng, rows: rng.integers(-(2**40), 2**40, size=rows),
    "int32": lambda rng, rows: rng.integers(-1000, 1000, size=rows, dtype=np.int32),
    "uint8": lambda rng, rows: rng.integers(0, 256, size=rows, dtype=np.uint8),
    "bool": lambda rng, rows: rng.random(rows) < 0.4,
    "bool with None, object": flags_with_missing,
    "bool with NA, boolean": lambda rng, rows: pd.array(flags_with_missing(rng, rows), dtype="boolean"),
    "Int64": lambda rng, rows: whole_numbers(rng, rows, missing=False),
    "Int64 with NA": lambda rng, rows: whole_numbers(rng, rows, missing=True),
    "object text with None": texts,
    "Arrow text, NaN missing": lambda rng, rows: pd.array(texts(rng, rows), dtype=ARROW_NAN_TEXT),
    "string[pyarrow]": lambda rng, rows: pd.array(texts(rng, rows), dtype="string[pyarrow]"),
    "default text": lambda rng, rows: pd.Series(list(texts(rng, rows))),  # the dtype pandas gives text
    "categorical": lambda rng, rows: pd.Categorical(texts(rng, rows)),
    "datetime64": days,
    "datetime64, tz-aware": lambda rng, rows: days(rng, rows).tz_localize("Europe/Paris"),
    "Arrow decimal": amounts,
    "text, 200 values": lambda rng, rows: texts(rng, rows, 200),  # codes past int8
    "text, 40,000 values": lambda rng, rows: texts(rng, rows, 40_000),  # codes past int16
    # kinds that pandas cannot hash or float64 cannot hold
    "Python lists": lambda rng, rows: cells_of(rng, rows, lambda k: [k, 1]),
    "Python dicts": lambda rng, rows: cells_of(rng, rows, lambda k: {"k": k, "v": [k]}),
    "uint64 past 2**63": lambda rng, rows: np.uint64(2**63) + rng.integers(0, 2**12, size=rows).astype(np.uint64),
    # dates past the nanoseconds, of several zones, all missing, and a category of dates
    "far dates, date objects": lambda rng, rows: pd.Series(far_days(rng, rows), dtype=object),
    "far dates, datetime objects": lambda rng, rows: pd.Series(
        [None if day is None else datetime.datetime(day.year, day.month, day.day, 12) for day in far_days(rng, rows)],
        dtype=object),
    "far dates, datetime64[s]": lambda rng, rows: pd.Series(far_days(rng, rows), dtype="datetime64[s]"),
    "far dates, datetime64[ms]": lambda rng, rows: pd.Series(far_days(rng, rows), dtype="datetime64[ms]"),
    "far dates, datetime64[us]": lambda rng, rows: pd.Series(far_days(rng, rows), dtype="datetime64[us]"),
    "far dates, Arrow date32": lambda rng, rows: pd.array(far_days(rng, rows), dtype=pd.ArrowDtype(pa.date32())),
    "Timestamps of two zones": zoned_days,
    "datetime objects of two zones": lambda rng, rows: zoned_days(rng, rows).map(
        lambda day: None if pd.isna(day) else day.to_pydatetime()).astype(object),
    "datetime64, all NaT": lambda rng, rows: pd.Series(pd.NaT, index=range(rows), dtype="datetime64[ns]"),
    "Arrow date32, all missing": lambda rng, rows: pd.array([None] * rows, dtype=pd.ArrowDtype(pa.date32())),
    "category of date objects": lambda rng, rows: pd.Categorical(far_days(rng, rows)),
}
DATE_KINDS = list(COLUMNS)[list(COLUMNS).index("far dates, date objects"):]

NO_ARROW = pytest.mark.skipif(pa is None, reason="needs pyarrow")
NEEDS = {
    "Arrow text, NaN missing": pytest.mark.skipif(ARROW_NAN_TEXT is None, reason="needs Arrow text missing as NaN"),
    "string[pyarrow]": NO_ARROW,
    "default text": pytest.mark.skipif(not isinstance(DEFAULT_TEXT, pd.StringDtype),
                                       reason="this pandas gives text as objects"),
    "Arrow decimal": NO_ARROW,
    "far dates, Arrow date32": NO_ARROW,
    "Arrow date32, all missing": NO_ARROW,
}
ROWS = {"text, 200 values": 600, "text, 40,000 values": 80_000}
KIND_CASES = [pytest.param(kind, ROWS.get(kind, 300), marks=NEEDS.get(kind, ()), id=kind)
              for kind in list(COLUMNS) + ["several kinds"]]


def kind_table(kind, rows, seed):
    if kind == "several kinds":
        return several_kinds_table(rows, seed)
    rng = np.random.default_rng(seed)
    table = pd.DataFrame({"x": COLUMNS[kind](rng, rows), "grp": rng.integers(0, 2, size=rows),
                          "target": rng.integers(0, 2, size=rows)})
    if kind in DATE_KINDS:  # a number beside the date: a bias dataset of dates alone is another matter
        table.insert(1, "n", rng.normal(size=rows))
    return table


def readings(dataset):
    """What a caller reads from a dataset, by name."""
    names = dataset.all_feature_names
    protected = (dataset.protected_name,) if hasattr(dataset, "protected_name") else ()
    columns = names + (dataset.target_name,) + protected
    categorical = dataset.categorical_features + ((dataset.target_name,) if dataset.target_categorical else ())
    duplicates = dataset.find_duplicate_row_violations()
    read = {
        "checksums": (dataset.checksum, dataset.overall_checksum),
        "names": (names, dataset.categorical_features, dataset.continuous_features, dataset.target_categorical),
        "profile": repr(dataset.generate_data_profile().feature_profiles),
        "duplicates": duplicates.positions,
        "duplicate rows": duplicates.table(),
        "to_dataframe": dataset.to_dataframe(),
    }
    for split in ("training", "validation", "testing"):
        for reader in ("features_", "target_") + (("protected_",) if protected else ()):
            read[reader + split] = getattr(dataset, reader + split)
    for name in columns:
        read["histogram", name] = repr(dataset.histogram(name))
        read["feature_min", name] = outcome(dataset.feature_min, name)
        read["feature_max", name] = outcome(dataset.feature_max, name)
    for name in categorical + protected:
        read["categories", name] = repr(dataset.get_feature_categories(name))
    for name in names:
        for reader in ("feature", "feature_training", "feature_validation", "feature_testing"):
            read[reader, name] = getattr(dataset, reader)(name)
    return read


def assert_same_readings(found, expected):
    assert list(found) == list(expected)
    for key, value in expected.items():
        try:
            if isinstance(value, pd.DataFrame):
                pd.testing.assert_frame_equal(found[key], value)
            elif isinstance(value, np.ndarray):
                assert_same(found[key], value)
            else:
                assert found[key] == value
        except AssertionError as error:
            raise AssertionError("{!r} differs: {}".format(key, error)) from None


@pytest.mark.parametrize("splits, seed", [((0.6, 0.2, 0.2), 3), ((1.0, 0.0, 0.0), 4)], ids=["shuffled", "in order"])
@pytest.mark.parametrize("family", ["simple", "bias"])
@pytest.mark.parametrize("kind, rows", KIND_CASES)
def test_a_dataset_built_at_once_reads_as_one_from_a_kept_builder(kind, rows, family, splits, seed):
    table = kind_table(kind, rows, seed)
    before = table.copy(deep=True)
    at_once = BUILDS[family + ", at once"](table, splits, seed)
    kept = BUILDS[family + ", kept builder"](table, splits, seed)
    pd.testing.assert_frame_equal(table, before)  # the caller's table is left as it was
    assert_same_readings(readings(at_once), readings(kept))


@pytest.mark.parametrize("splits, seed", [((0.6, 0.2, 0.2), 3), ((1.0, 0.0, 0.0), 4)], ids=["shuffled", "in order"])
@pytest.mark.parametrize("family", ["simple", "bias"])
@pytest.mark.parametrize("typed", ["cat_col", "date_col"])
@pytest.mark.parametrize("kind, rows", [case for case in KIND_CASES if case.id in DATE_KINDS])
def test_a_date_the_user_types_reads_at_once_as_through_a_kept_builder(kind, rows, typed, family, splits, seed):
    table = kind_table(kind, rows, seed)
    before = table.copy(deep=True)
    given = {"cat_col": "cat_features", "date_col": "date_features"}[typed]
    if family == "simple":
        at_once = SimpleDatasetBuilder.dataset(table, label="target", train_valid_test_splits=splits,
                                               random_seed=seed, **{typed: ["x"]})
        kept = SimpleDatasetBuilder.from_dataframe(table, splits, target_feature="target", random_seed=seed,
                                                   **{given: ["x"]}).build()
    else:
        at_once = BiasDatasetBuilder.dataset(table, label="target", bias_params=BiasParams("grp", 1, 0, 1, 0),
                                             train_valid_test_splits=splits, random_seed=seed, **{typed: ["x"]})
        kept = BiasDatasetBuilder.from_dataframe(table, splits, target_feature="target", protected_feature="grp",
                                                 random_seed=seed, **{given: ["x"]}).build()
    pd.testing.assert_frame_equal(table, before)
    for dataset in (at_once, kept):
        assert ("x" in dataset.categorical_features, "x" in dataset.date_feature_names) == (
            typed == "cat_col", typed == "date_col")
    assert_same_readings(readings(at_once), readings(kept))


PROTECTED = BiasParams("grp", 1, 0, 1, 0)
TYPED_ROADS = {
    "simple, at once, in cat_col": lambda table: SimpleDatasetBuilder.dataset(table, label="target", cat_col=["x"]),
    "simple, kept builder, in cat_col": lambda table: SimpleDatasetBuilder.from_dataframe(
        table, target_feature="target", cat_features=["x"]).build(),
    "bias, at once, in cat_col": lambda table: BiasDatasetBuilder.dataset(table, label="target", bias_params=PROTECTED,
                                                                          cat_col=["x"]),
    "bias, kept builder, in cat_col": lambda table: BiasDatasetBuilder.from_dataframe(
        table, target_feature="target", protected_feature="grp", cat_features=["x"]).build(),
    "loader": lambda table: kavo.dataset(table, label="target", bias_params=PROTECTED),
    "loader, in cat_col": lambda table: kavo.dataset(table, label="target", bias_params=PROTECTED, cat_col=["x"]),
}
ROADS = {**{name + ", guessed": lambda table, build=build: build(table, (0.6, 0.2, 0.2))
            for name, build in BUILDS.items()}, **TYPED_ROADS}


@pytest.mark.parametrize("dtype", ["complex128", "complex64"])
@pytest.mark.parametrize("road", list(ROADS))
def test_a_complex_column_is_refused_at_the_build_by_name(road, dtype):
    table = kind_table("float64", 60, 1)
    table["x"] = (table["x"] + 1j * table["grp"]).astype(dtype)
    with pytest.raises(DatasetError, match=r"^Column 'x' holds complex numbers \({}\): kavo reads real numbers"
                       .format(dtype)):
        ROADS[road](table)


# values of the columns' own dtypes, so that pandas writes them into the arrays the table holds
WRITES = {"f_real": 0.5, "n_wide": -5, "b_plain": True, "t_words": "changed", "key": -5, "whole": 3, "cat": "a",
          "grp": 1, "target": 1}


def _written(table):
    return {name: value for name, value in WRITES.items() if name in table}


def set_by_label(table):
    for name, value in _written(table).items():
        table.loc[table.index[::3], name] = value


def set_by_position(table):
    for name, value in _written(table).items():
        table.iloc[::3, table.columns.get_loc(name)] = value


def doubled(table):
    for name in _written(table):
        if pd.api.types.is_numeric_dtype(table[name]):
            table[name] *= 2


def replaced(table):
    for name, value in _written(table).items():
        table[name] = value


def updated(table):
    table.update(pd.DataFrame({name: [value] * len(table.index[::2]) for name, value in _written(table).items()},
                              index=table.index[::2]))


def column_filled(table):
    with warnings.catch_warnings():  # pandas warns that a chained fill may not reach the table: it is the point
        warnings.simplefilter("ignore")
        for name, value in _written(table).items():
            table[name].fillna(value, inplace=True)


def table_filled(table):
    table.fillna(_written(table), inplace=True)


EDITS = [set_by_label, set_by_position, doubled, replaced, updated, column_filled, table_filled]


@pytest.mark.parametrize("kinds, splits", [("several kinds", (0.6, 0.2, 0.2)), (("float", "int"), (1.0, 0.0, 0.0))],
                         ids=["object matrix, shuffled", "number matrix, in order"])
@pytest.mark.parametrize("build", list(BUILDS))
@pytest.mark.parametrize("edit", EDITS, ids=lambda edit: edit.__name__)
def test_the_callers_edits_of_the_table_after_the_build_leave_the_dataset_as_it_was(edit, build, kinds, splits,
                                                                                    copy_on_write):
    def table():
        return several_kinds_table(120, 6) if kinds == "several kinds" else mixed_table(120, 6, kinds)

    # the expected readings from a table of their own, so that no read of the tested dataset comes before the edit
    expected = readings(BUILDS[build](table(), splits))
    edited = table()
    dataset = BUILDS[build](edited, splits)
    edit(edited)
    if not (edit is column_filled and copy_on_write):  # copying on write, pandas keeps a chained fill off the table
        assert not edited.equals(table())
    assert_same_readings(readings(dataset), expected)


@pytest.mark.parametrize("build", ["simple, at once", "bias, at once"])
def test_a_dataset_built_at_once_outlives_its_table(build):
    table = several_kinds_table(300, 9)
    expected = readings(BUILDS[build](table.copy(deep=True), (0.6, 0.2, 0.2)))
    dataset = BUILDS[build](table, (0.6, 0.2, 0.2))
    rows, width = table.shape
    del table
    gc.collect()
    # fills the freed memory, so that a read of it would show
    refill = [np.full(rows, -7, dtype=np.int64) for _ in range(4 * width)]  # noqa: F841 (held through the reads)
    assert_same_readings(readings(dataset), expected)


@pytest.mark.parametrize("build", ["simple, at once", "bias, at once", "simple, kept builder"])
def test_a_dataset_built_at_once_reads_the_callers_numbers_in_place_and_holds_text_as_codes(build, copy_on_write):
    table = mixed_table(300, 5, ("float", "text", "int", "bool", "edge"))
    if ARROW_NAN_TEXT is not None:
        table["arrow"] = pd.array(texts(np.random.default_rng(5), len(table)), dtype=ARROW_NAN_TEXT)
    dataset = BUILDS[build](table, (0.6, 0.2, 0.2), 5)
    kept = [column for column in dataset._columns.columns if isinstance(column, np.ndarray)]
    borrowed = {name for name in ("f_real", "f_whole", "n_wide", "n_small", "b_plain", "key", "e_single")
                if any(np.shares_memory(table[name].to_numpy(), column) for column in kept)}
    in_place = copy_on_write and build != "simple, kept builder"
    assert borrowed == ({"f_real", "f_whole", "n_wide", "n_small", "b_plain", "key", "e_single"} if in_place else set())
    held_as_codes = {name for name in dataset.all_feature_names if dataset._held_text(name) is not None}
    assert held_as_codes == ({"t_words", "arrow"} & set(table.columns) if build.endswith("at once") else set())


@pytest.mark.parametrize("change", ["none", "a new word", "another word", "a missing value"])
@pytest.mark.parametrize("family", ["simple", "bias"])
def test_two_datasets_built_at_once_compare_their_columns_as_kept_builders_do(family, change):
    first = mixed_table(200, 6, ("float", "text", "int", "bool"))
    first["t_full"] = WORDS[np.arange(len(first)) % len(WORDS)]  # no missing value, which equals nothing as NaN
    second = first.copy(deep=True)
    if change != "none":
        second.loc[7, ["t_full", "f_real", "n_small"]] = {"a new word": ["unseen", 0.25, 9],
                                                           "another word": ["b", 1.5, 1],
                                                           "a missing value": [None, np.nan, 0]}[change]
    at_once = [BUILDS[family + ", at once"](table, (0.6, 0.2, 0.2), 3) for table in (first, second)]
    kept = [BUILDS[family + ", kept builder"](table, (0.6, 0.2, 0.2), 3) for table in (first, second)]
    for name in at_once[0].all_feature_names:
        assert at_once[0].compare_feature(at_once[1], name) == kept[0].compare_feature(kept[1], name), name


# Writes that pass copy-on-write by: each makes a table of a float feature "f" and a 0/1 target and returns it
# with the write, which sets every value of "f" to -1.

@pytest.mark.parametrize("family", ["simple", "bias"])
def test_a_dataset_compared_with_one_split_alike_and_freed_is_not_taken_for_the_next_one_split_otherwise(family):
    """A loop comparing one dataset with others built in turn frees each before the next: the next one's
    order of rows often lands where the freed one's was, with its id."""
    table = mixed_table(200, 6, ("int",))
    build = BUILDS[family + ", at once"]
    reference = build(table, (0.6, 0.2, 0.2), 1)
    answers = []
    for seed in [1] * 5 + list(range(2, 30)):
        other = build(table, (0.6, 0.2, 0.2), seed)
        answers.append((seed, reference.compare_feature(other, "n_small"),
                        list(reference.feature("n_small")) == list(other.feature("n_small"))))
        del other
        gc.collect(1)  # the young cycles a build leaves
    assert [(seed, compared) for seed, compared, _ in answers] == [(seed, equal) for seed, _, equal in answers]
    assert {equal for _, _, equal in answers} == {True, False}



def _frame_of_an_array(values, target):
    matrix = np.column_stack([values, target]).astype(float)
    return pd.DataFrame(matrix, columns=["f", "target"], copy=False), lambda: matrix[:, 0].fill(-1.0)


def _frame_of_a_dict_of_arrays(values, target):
    return pd.DataFrame({"f": values, "target": target}, copy=False), lambda: values.fill(-1.0)


def _series_set_as_a_column(values, target):
    table = pd.DataFrame({"target": target})
    table["f"] = pd.Series(values, copy=False)
    return table, lambda: values.fill(-1.0)


def _series_joined_by_concat(values, target):
    table = pd.concat([pd.Series(values, name="f", copy=False), pd.Series(target, name="target")], axis=1)
    return table, lambda: values.fill(-1.0)


def _column_array_written(values, target):
    table = pd.DataFrame({"f": values, "target": target})

    def write():
        table["f"].array[:] = -1.0
    return table, write


def _numpy_view_of_the_column_array_written(values, target):
    table = pd.DataFrame({"f": values, "target": target})
    return table, lambda: np.asarray(table["f"].array).fill(-1.0)


PAST_COPY_ON_WRITE = [_frame_of_an_array, _frame_of_a_dict_of_arrays, _series_set_as_a_column,
                      _series_joined_by_concat, _column_array_written, _numpy_view_of_the_column_array_written]
# without copy-on-write pandas 2 copies the values of these into the table, so that their write reaches no table
COPIED_INTO_THE_TABLE_WITHOUT_COPY_ON_WRITE = {_series_set_as_a_column, _series_joined_by_concat}


@pytest.mark.parametrize("build", list(BUILDS))
@pytest.mark.parametrize("road", PAST_COPY_ON_WRITE, ids=lambda road: road.__name__.strip("_"))
def test_a_write_past_copy_on_write_reaches_a_dataset_built_at_once_and_its_checksum_no_longer_describes_it(
        road, build, copy_on_write):
    if not copy_on_write and road in COPIED_INTO_THE_TABLE_WITHOUT_COPY_ON_WRITE:
        pytest.skip("pandas 2 without copy-on-write copies a Series set as a column or joined by concat into the "
                    "table: the write reaches no table")
    rows = 40
    values, target = np.arange(rows, dtype=float), np.arange(rows) % 2
    built_from = values.copy()
    table, write = road(values, target)
    table["grp"] = target  # the bias builds' protected column
    dataset = BUILDS[build](table, (1.0, 0.0, 0.0))
    stored = dataset.overall_checksum
    write()
    assert (table["f"] == -1.0).all()  # the write reached the table itself
    if not (copy_on_write and build.endswith("at once")):
        np.testing.assert_array_equal(dataset.feature("f"), built_from)  # a copy of its own
        return
    assert (dataset.feature("f") == -1.0).all() and dataset.overall_checksum == stored
    # the values it holds now make another checksum
    assert BUILDS[build](table.copy(deep=True), (1.0, 0.0, 0.0)).overall_checksum != stored


def date_only_builds(dates_typed):
    date_col = ["opened", "closed"] if dates_typed else None
    params = BiasParams("grp", 1, 0, 1, 0)
    return {
        "simple, at once": lambda table: SimpleDatasetBuilder.dataset(
            table.drop(columns="grp"), label="target", date_col=date_col, train_valid_test_splits=(0.6, 0.4, 0.0)),
        "simple, kept builder": lambda table: SimpleDatasetBuilder.from_dataframe(
            table.drop(columns="grp"), (0.6, 0.4, 0.0), target_feature="target", date_features=date_col).build(),
        "bias, at once": lambda table: BiasDatasetBuilder.dataset(
            table, label="target", bias_params=params, date_col=date_col, train_valid_test_splits=(0.6, 0.4, 0.0)),
        "bias, kept builder": lambda table: BiasDatasetBuilder.from_dataframe(
            table, (0.6, 0.4, 0.0), target_feature="target", protected_feature="grp", date_features=date_col).build(),
    }


def date_cell_text(cell):
    """A date cell as json.dumps writes it: nanoseconds as their count, coarser dates as the datetime's text."""
    if np.isnat(cell):
        return None
    value = cell.tolist()
    return value if isinstance(value, int) else str(value)


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
@pytest.mark.parametrize("dates_typed", [True, False], ids=["in date_col", "guessed"])
@pytest.mark.parametrize("build", list(date_only_builds(False)))
def test_a_table_whose_only_features_are_dates_has_the_checksum_of_its_cells(unit, dates_typed, build):
    rng = np.random.default_rng(5)
    opened = days(rng, 50).as_unit(unit)
    table = pd.DataFrame({"opened": opened, "closed": pd.DatetimeIndex([pd.NaT] * 50).as_unit(unit),
                          "grp": rng.integers(0, 2, size=50), "target": rng.integers(0, 2, size=50)})
    dataset = date_only_builds(dates_typed)[build](table)
    assert tuple(dataset.all_feature_names) == ("opened", "closed")
    matrix = dataset._x_train
    assert matrix.dtype.kind == "M"  # a table of dates alone has a date matrix
    text = json.dumps([[date_cell_text(cell) for cell in row] for row in matrix])
    assert dataset.checksum["x_train"] == hashlib.md5(text.encode("utf-8")).hexdigest()
