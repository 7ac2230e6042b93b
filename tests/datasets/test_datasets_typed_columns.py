"""Datasets built from tables against datasets built from the table's own ``to_numpy()`` matrix.

The matrix path is how datasets were built before they kept typed columns: every array, checksum,
histogram, category list and profile must come out the same, dtype and Python types included.
"""
import gc
import hashlib
import json
import pickle
import tracemalloc

import numpy as np
import pandas as pd
import pytest

from kavo.biasparams import BiasParams
from kavo.datasets import checksum
from kavo.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from kavo.datasets.encoding import encoded_column
from kavo.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from kavo.datasets.utils import PdEncoder
from kavo.utils import split_dataset

# the ordering checks compare numbers with NaN through pandas, on both paths
pytestmark = pytest.mark.filterwarnings("ignore:invalid value encountered in greater:RuntimeWarning")

WORDS = np.array(["a", "b", 'say "hi"', "caf\u00e9", "tab\there", "\u65e5\u672c", "10"], dtype=object)


def mixed_table(rows, seed, kinds):
    rng = np.random.default_rng(seed)
    missing = lambda: rng.random(rows) < 0.1  # noqa: E731
    columns = {}
    if "float" in kinds:
        values = rng.normal(size=rows) * 10.0 ** rng.integers(-3, 6)
        values[missing()] = np.nan
        columns["f_real"] = values
        columns["f_whole"] = rng.integers(-3, 4, size=rows).astype(float)
        columns["f_whole"][rng.random(rows) < 0.05] = np.inf
        columns["f_whole"][rng.random(rows) < 0.05] = -np.inf
    if "text" in kinds:
        values = WORDS[rng.integers(0, len(WORDS), size=rows)]
        values[missing()] = None
        columns["t_words"] = values
    if "int" in kinds:
        columns["n_wide"] = rng.integers(-(2**40), 2**40, size=rows)
        columns["n_small"] = rng.integers(0, 5, size=rows).astype(np.int32)
    if "bool" in kinds:
        columns["b_plain"] = rng.random(rows) < 0.4
        values = (rng.random(rows) < 0.5).astype(object)
        values[missing()] = None
        columns["b_missing"] = values
    if "edge" in kinds:  # kinds whose profiles read differently as Python objects
        columns["e_bool"] = rng.random(rows) < 0.5
        columns["e_nan"] = np.full(rows, np.nan)
        columns["e_wide"] = rng.integers(2**63, 2**64 - 1, size=rows, dtype=np.uint64)
        columns["e_single"] = rng.normal(size=rows).astype(np.float32)
    if "date" in kinds:
        columns["when"] = pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 90, size=rows), unit="D")
    columns["key"] = np.arange(rows)
    columns["grp"] = rng.integers(0, 2, size=rows)
    columns["target"] = rng.integers(0, 2, size=rows)
    table = pd.DataFrame(columns)
    return pd.concat([table, table.iloc[: rows // 10]], ignore_index=True)  # rows that are duplicates


KINDS = [
    ("float", "text", "int", "bool"),  # object matrix
    ("float", "int"),  # float64 matrix
    ("int", "bool"),  # object matrix from numbers only
    ("int",),  # int64 matrix
    ("text",),
    ("float", "text", "date"),  # a datetime column keeps the matrix path
    ("text", "edge"),
    ("float", "edge"),
]


def assert_same(new, old):
    new, old = np.asarray(new), np.asarray(old)
    assert (new.dtype, new.shape) == (old.dtype, old.shape)
    if old.dtype == object:
        assert [(type(v), repr(v)) for v in new.ravel()] == [(type(v), repr(v)) for v in old.ravel()]
    else:
        np.testing.assert_array_equal(new, old)


def outcome(function, *arguments):
    """The result's type and repr, or the error's: a column without values has no range."""
    try:
        result = function(*arguments)
    except (TypeError, ValueError) as error:
        return type(error), str(error)
    return type(result), repr(result)


def converted(table):
    table = table.copy()
    SimpleDatasetBuilder.smart_convert_dataframe(table, date_features=None)
    return table


def matrix_parts(table, positions, with_protected):
    features = table.drop(columns=["target", "grp"] if with_protected else ["target"])
    matrix, target = features.to_numpy(), table["target"].to_numpy()
    parts = {}
    for suffix, rows in zip(("train", "valid", "test"), positions):
        parts["x_" + suffix], parts["y_" + suffix] = matrix[rows], target[rows]
        if with_protected:
            parts["protected_" + suffix] = table["grp"].to_numpy()[rows]
    return parts, list(features.columns)


def row_check_outcome(find, *arguments):
    """Positions and the table's cells (types included) of a row check, or its error."""
    try:
        found = find(*arguments)
    except (TypeError, ValueError) as error:
        return type(error), str(error)
    table = found.table()
    cells = [(type(v), repr(v)) for v in table.to_numpy(dtype=object).ravel()]
    return list(found.positions), list(table.columns), cells


def assert_same_row_checks(new, old):
    names = new.all_feature_names + (new.target_name,)
    for lesser in names:
        for greater in names:
            assert row_check_outcome(new.find_column_ordering_violations, greater, lesser, ()) == \
                row_check_outcome(old.find_column_ordering_violations, greater, lesser, ())
    for name in new.all_feature_names:
        assert row_check_outcome(new.find_missing_ids, name, []) == row_check_outcome(old.find_missing_ids, name, [])


def reference_checksums(dataset):
    """The MD5 of each split's ``json.dumps`` text, and of all of them in a row, from the split arrays."""
    digests, overall = {}, hashlib.md5()
    for key in dataset.checksum:
        text = json.dumps(getattr(dataset, "_" + key).tolist(), cls=PdEncoder).encode("utf-8")
        digests[key] = hashlib.md5(text).hexdigest()
        overall.update(text)
    return digests, overall.hexdigest()


def assert_same_datasets(new, old):
    # the statistics first, while the typed dataset holds no matrix yet
    assert (new.checksum, new.overall_checksum) == (old.checksum, old.overall_checksum) == reference_checksums(old)
    assert list(new.checksum) == list(old.checksum)
    assert repr(new.generate_data_profile().feature_profiles) == repr(old.generate_data_profile().feature_profiles)
    for name in new.all_feature_names + (new.target_name,):
        assert new.histogram(name) == old.histogram(name)
    pd.testing.assert_frame_equal(new.to_dataframe(), old.to_dataframe())
    for name in new.all_feature_names + (new.target_name,):
        new_codes, old_codes = encoded_column(new, name), encoded_column(old, name)
        assert_same(new_codes.codes, old_codes.codes)
        assert_same(new_codes.categories, old_codes.categories)
        assert repr(new.get_feature_categories(name)) == repr(old.get_feature_categories(name))
    for name in new.all_feature_names + (new.target_name,):
        for reader in ("feature_min", "feature_max"):
            assert outcome(getattr(new, reader), name) == outcome(getattr(old, reader), name)
    found = 0
    for subset in (None, new.all_feature_names[:2]):
        new_rows, old_rows = new.find_duplicate_row_violations(subset), old.find_duplicate_row_violations(subset)
        found += len(old_rows)
        assert_same(new_rows.positions, old_rows.positions)
        pd.testing.assert_frame_equal(new_rows.table(), old_rows.table())
    assert found  # the tables hold repeated rows
    assert_same_row_checks(new, old)
    for name in new.all_feature_names:
        for reader in ("feature", "feature_training", "feature_validation", "feature_testing"):
            assert_same(getattr(new, reader)(name), getattr(old, reader)(name))
    assert new._matrices is None or new._columns is None  # none of them made the typed dataset's matrix
    for name in ("all_features", "features", "id_features", "target", "features_training", "features_validation",
                 "features_testing", "id_features_training", "id_features_testing", "target_training",
                 "target_validation", "target_testing", "date_features_validation"):
        assert_same(getattr(new, name), getattr(old, name))
    for name in new.all_feature_names:  # again, now read from the matrix
        assert_same(new.feature_validation(name), old.feature_validation(name))


@pytest.mark.parametrize("kinds", KINDS)
@pytest.mark.parametrize("seed, splits", [(1, (0.6, 0.2, 0.2)), (2, (0.8, 0.2, 0.0)), (3, (1.0, 0.0, 0.0))])
def test_table_and_matrix_paths_agree(kinds, seed, splits):
    table = mixed_table(120, seed, kinds)
    # the edge columns continuous, so they are profiled as ranges (an all-missing one has none)
    continuous = [name for name in table.columns if name[0] in "fnbe" and name != "e_nan"] if "edge" in kinds else None
    new = SimpleDatasetBuilder.dataset(table, label="target", id_col=["key"], cont_col=continuous,
                                       train_valid_test_splits=splits, random_seed=seed)
    frame = converted(table)
    positions = [np.asarray(p, dtype=np.intp) for p in split_dataset(frame, splits, seed)]
    parts, names = matrix_parts(frame, positions, with_protected=False)
    old = SimplePandasDataset(**parts, feature_names=names, categorical_features=new.categorical_features,
                              continuous_features=new.continuous_features, id_features=["key"],
                              target_name="target", target_categorical=new.target_categorical)
    assert_same_datasets(new, old)


@pytest.mark.parametrize("kinds", [("float", "text", "int"), ("float", "int"), ("text", "edge")])
def test_duplicates_after_the_matrix_is_read_hash_the_typed_columns(kinds, monkeypatch):
    table = mixed_table(200, 4, kinds)
    dataset = SimpleDatasetBuilder.dataset(table, label="target", train_valid_test_splits=(0.8, 0.2, 0.0))
    subsets = (None, dataset.all_feature_names[:2], dataset.all_feature_names[-2:])
    before = [dataset.find_duplicate_row_violations(subset) for subset in subsets]
    assert any(len(found) for found in before)
    fresh = SimpleDatasetBuilder.dataset(table, label="target", train_valid_test_splits=(0.8, 0.2, 0.0))
    fresh.features_training  # noqa: B018 (a model fitted on it makes the matrix)

    def no_factorize(*arguments, **options):
        raise AssertionError("a key column went through pandas")

    monkeypatch.setattr(pd, "factorize", no_factorize)
    for subset, found in zip(subsets, before):
        after = fresh.find_duplicate_row_violations(subset)
        assert_same(after.positions, found.positions)
        pd.testing.assert_frame_equal(after.table(), found.table())


@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int64])
def test_narrow_integer_columns_read_into_the_matrix_as_their_values(dtype):
    values = np.array([-100, 0, 7, 100] * 75, dtype=dtype)  # a span of 201 values, below the rows'
    table = pd.DataFrame({"n": values, "t": np.array(["a", None] * 150, dtype=object), "target": 0})
    dataset = SimpleDatasetBuilder.dataset(table, label="target", cont_col=["n"], train_valid_test_splits=(1.0, 0.0, 0.0))
    assert_same(dataset.features_training, table.drop(columns="target").to_numpy())


@pytest.mark.parametrize("values", [
    10**6 + np.arange(400) % 50,  # fewer values than rows: the cells of a value share one int
    10**6 * (1 + np.arange(400) % 50),  # a wider span than rows: an int each
    np.where(np.arange(400) == 123, 10**7, 10**6 + np.arange(400) % 50),  # one wide value, in either split
], ids=["narrow", "wide", "narrow but one"])
def test_integer_cells_of_a_mixed_matrix_share_an_int_per_value_where_their_span_is_below_the_rows(values):
    table = pd.DataFrame({"n": values, "t": np.array(["a", "b"] * 200, dtype=object), "target": 0})
    splits = (0.8, 0.2, 0.0)
    dataset = SimpleDatasetBuilder.dataset(table, label="target", cont_col=["n"], train_valid_test_splits=splits,
                                           random_seed=1)
    positions = split_dataset(converted(table), splits, 1)
    for split, rows in zip(("training", "validation"), positions):
        matrix = getattr(dataset, "features_" + split)
        assert_same(matrix, table.drop(columns="target").to_numpy()[np.asarray(rows, dtype=np.intp)])
        cells = matrix[:, 0]
        kept = cells.astype(np.int64)
        narrow = int(kept.max()) - int(kept.min()) < len(kept)
        assert len({id(cell) for cell in cells}) == (len(set(kept.tolist())) if narrow else len(cells))


def test_a_read_of_the_feature_matrix_leaves_no_copy_behind():
    # a mixed matrix boxes every number: kept beside the typed columns it costs the table's size again
    table = mixed_table(20_000, 5, ("float", "text", "int", "bool"))
    table["n_codes"] = 1000 + np.arange(len(table)) % 7
    dataset = SimpleDatasetBuilder.dataset(table, label="target", train_valid_test_splits=(0.8, 0.2, 0.0))
    codes = list(dataset.feature_names).index("n_codes")
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        matrix = dataset.features_training
        made, pointers = tracemalloc.get_traced_memory()[0] - before, matrix.nbytes
        assert len({id(value) for value in matrix[:, codes]}) == 7  # one Python int per distinct value
        matrix[0, 0] = "changed"
        assert dataset.features_training[0, 0] != "changed"
        del matrix
        gc.collect()
        kept = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert made > pointers and kept < 0.02 * made, (made, kept)


@pytest.mark.parametrize("kinds", KINDS[:3])
def test_split_tables_and_matrices_agree(kinds, monkeypatch):
    # digested beside the writing, each piece before the next is written
    monkeypatch.setattr(checksum, "_THREADED_BYTES", 0)
    monkeypatch.setattr(checksum, "_PENDING_BYTES", 0)
    table = mixed_table(90, 7, kinds)
    training, validation, testing = table.iloc[:50], table.iloc[50:50], table.iloc[50:]
    new = SimpleDatasetBuilder.datasets(training, validation_features=validation, testing_features=testing,
                                        label="target")
    frame = converted(table)
    parts, names = matrix_parts(frame, (np.arange(50), np.arange(0), np.arange(50, len(table))), with_protected=False)
    old = SimplePandasDataset(**parts, feature_names=names, categorical_features=new.categorical_features,
                              continuous_features=new.continuous_features, target_name="target",
                              target_categorical=new.target_categorical)
    assert_same_datasets(new, old)


@pytest.mark.parametrize("kinds", KINDS[:3])
def test_bias_datasets_agree(kinds):
    table = mixed_table(100, 11, kinds)
    new = BiasDatasetBuilder.from_dataframe(table, target_feature="target", protected_feature="grp").build()
    frame = converted(table)
    positions = [np.asarray(p, dtype=np.intp) for p in split_dataset(frame, (0.6, 0.2, 0.2), 2)]
    parts, names = matrix_parts(frame, positions, with_protected=True)
    old = BiasPandasDataset(**parts, col={"features_col": names, "cat_col": list(new.categorical_features),
                                          "cont_col": list(new.continuous_features)},
                            target_name="target", protected_name="grp")
    assert_same_datasets(new, old)
    assert new.checksum["protected_valid"] == old.checksum["protected_valid"]


def test_unpickled_tables_build_the_same_datasets():
    """An unpickled table carries its own copies of the dtype descriptors; the engine takes them alike."""
    table = mixed_table(120, 5, KINDS[0])
    new = SimpleDatasetBuilder.dataset(pickle.loads(pickle.dumps(table)), label="target", id_col=["key"])
    old = SimpleDatasetBuilder.dataset(table, label="target", id_col=["key"])
    assert (new.checksum, new.overall_checksum) == (old.checksum, old.overall_checksum)
    for name in new.all_feature_names + (new.target_name,):
        assert new.histogram(name) == old.histogram(name)
        assert outcome(new.feature_min, name) == outcome(old.feature_min, name)
    assert repr(new.generate_data_profile().feature_profiles) == repr(old.generate_data_profile().feature_profiles)
    assert_same_row_checks(new, old)


MIXED = np.array(["a", 1, 2.5, None, True, 2**70, "caf\u00e9", -3, np.nan, 1.0, 'q"\t', False], dtype=object)


@pytest.mark.parametrize("threaded, splits", [(False, (0.6, 0.2, 0.2)), (True, (1.0, 0.0, 0.0)), (True, (0.5, 0.5, 0.0))])
def test_mixed_object_columns_digest_as_their_json_text(monkeypatch, threaded, splits):
    if threaded:
        monkeypatch.setattr(checksum, "_THREADED_BYTES", 0)
        monkeypatch.setattr(checksum, "_COLUMN_BLOCK_ROWS", 7)  # objects met again in later blocks
    table = mixed_table(150, 5, ("float", "text", "int", "bool"))
    rng = np.random.default_rng(5)
    table["m_mixed"] = MIXED[rng.integers(0, len(MIXED), len(table))]  # numbers, text and big integers as objects
    table["m_words"] = table["t_words"].to_numpy(dtype=object)  # the same text objects in a second column
    dataset = SimpleDatasetBuilder.dataset(table, label="target", cat_col=["m_mixed", "m_words", "t_words"],
                                           train_valid_test_splits=splits)
    assert dataset._matrices is None  # digested from the columns
    assert (dataset.checksum, dataset.overall_checksum) == reference_checksums(dataset)


BUILDS = {
    "simple, at once": lambda table, splits, seed=2: SimpleDatasetBuilder.dataset(
        table, label="target", train_valid_test_splits=splits, random_seed=seed),
    "simple, kept builder": lambda table, splits, seed=2: SimpleDatasetBuilder.from_dataframe(
        table, splits, target_feature="target", random_seed=seed).build(),
    "bias, at once": lambda table, splits, seed=2: BiasDatasetBuilder.dataset(
        table, label="target", bias_params=BiasParams("grp", 1, 0, 1, 0), train_valid_test_splits=splits,
        random_seed=seed),
    "bias, kept builder": lambda table, splits, seed=2: BiasDatasetBuilder.from_dataframe(
        table, splits, target_feature="target", protected_feature="grp", random_seed=seed).build(),
}


def test_a_bias_dataset_built_at_once_copies_the_table_no_more_than_a_simple_one():
    table = mixed_table(20_000, 8, ("float", "text", "int", "bool"))
    peaks = {}
    for build in ("simple, at once", "bias, at once", "bias, kept builder"):
        gc.collect()
        tracemalloc.start()
        try:
            dataset = BUILDS[build](table, (0.8, 0.2, 0.0))
            peaks[build] = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        del dataset
    # the protected attribute adds copies of its own column (its splits, its groups), never one of the table
    added = peaks["bias, at once"] - peaks["simple, at once"]
    assert added < 4 * table["grp"].nbytes and peaks["bias, at once"] < peaks["bias, kept builder"], peaks


@pytest.mark.parametrize("rows, growth, trimmed", [(130_000, 100 << 20, True), (130_000, 1 << 20, False),
                                                    (1_000, 100 << 20, False)])
def test_a_large_build_gives_the_freed_heap_back_where_it_left_the_process_holding_more(
        monkeypatch, rows, growth, trimmed):
    from kavo import heap

    trims = []
    monkeypatch.setattr(heap, "_TRIM", trims.append)
    sizes = iter([0, growth])  # the process's memory before and after the build
    monkeypatch.setattr(heap, "resident_bytes", lambda: next(sizes))
    monkeypatch.setattr("kavo.datasets.builders.simple_dataset_builder.resident_bytes", heap.resident_bytes)
    table = mixed_table(rows, 3, ("float", "text", "int", "bool"))  # 8 features
    BiasDatasetBuilder.dataset(table, label="target", bias_params=BiasParams("grp", 1, 0, 1, 0))
    assert trims == ([0] if trimmed else [])


def test_datasets_keep_their_rows_when_the_table_changes_later():
    table = mixed_table(120, 4, ("float", "text", "int"))
    dtypes = table.dtypes.copy()
    builder = SimpleDatasetBuilder.from_dataframe(table, (1.0, 0.0, 0.0), target_feature="target")
    before = builder.build()
    table.loc[0, "f_real"], table.loc[1, "t_words"], table.loc[2, "n_wide"] = 12345.5, "changed", 7
    for dataset in (before, builder.build()):
        assert (dataset.checksum, dataset.overall_checksum) == (before.checksum, before.overall_checksum)
        assert dataset.feature("f_real")[0] != 12345.5 and "changed" not in set(dataset.feature("t_words"))
    pd.testing.assert_series_equal(table.dtypes, dtypes)  # the caller's table keeps its own column types


@pytest.mark.parametrize("build", ["one table", "split tables"])
def test_an_integer_column_beside_text_is_kept_in_its_own_dtype_on_either_road(build):
    from kavo.datasets.utils import typed_values

    table = pd.DataFrame({"n": 10**6 + np.arange(400) * 7, "t": np.array(["a", "b"] * 200, dtype=object),
                          "target": np.arange(400) % 2})
    if build == "one table":
        dataset = SimpleDatasetBuilder.dataset(table, label="target", cont_col=["n"])
    else:
        dataset = SimpleDatasetBuilder.datasets(table[:300], validation_features=table[300:], label="target",
                                                cont_col=["n"])
    # a column of boxed ints would cost three times its values' bytes
    kept = typed_values(dataset, "n")
    assert kept.dtype == np.int64 and len(kept) == 400


@pytest.mark.parametrize("pending_bytes", [1 << 25, 0])
def test_digests_lagging_behind_the_writing_read_the_text_as_written(monkeypatch, pending_bytes):
    # the column writers reuse their room a few blocks on: a digest still reading a block must hold the writing back
    import threading
    import time

    table = mixed_table(3000, 9, ("float", "text", "int", "bool"))
    dataset = SimpleDatasetBuilder.dataset(table, label="target", train_valid_test_splits=(0.7, 0.3, 0.0))
    expected = reference_checksums(dataset)
    slow_update, main = checksum._update, threading.main_thread()

    def lagging(digest, pieces):
        assert threading.current_thread() is not main
        time.sleep(0.002)
        slow_update(digest, pieces)

    monkeypatch.setattr(checksum, "_THREADED_BYTES", 0)
    monkeypatch.setattr(checksum, "_PENDING_BYTES", pending_bytes)
    monkeypatch.setattr(checksum, "_COLUMN_BLOCK_ROWS", 100)  # many blocks, more than the writers keep
    monkeypatch.setattr(checksum, "_update", lagging)
    assert checksum.checksums(dataset._checksum_arrays()) == expected
