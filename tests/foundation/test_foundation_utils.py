import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow
import pytest

import kavo
from kavo import utils
from kavo.biasparams import BiasParams
from kavo.snapshot_stage import SnapshotStage, SnapshotStatus
from kavo.utils import (
    abscorrcoef,
    flag_biased_groups,
    guess_cont_cat_col,
    load_obj,
    load_sample,
    safecorrcoef,
    save_obj,
    split_dataset,
)


def test_bias_params_record():
    by_position = BiasParams("g", ["m", "x"], "f", 1, 0)
    assert by_position == BiasParams(protected="g", privileged=["m", "x"], unprivileged="f",
                                     positive_outcome_label=1, negative_outcome_label=0)
    assert by_position == ("g", ["m", "x"], "f", 1, 0)
    with pytest.raises(AttributeError):
        by_position.protected = "other"
    for bad in (lambda: BiasParams("g", "m", "f", 1), lambda: BiasParams("g", "m", "f", 1, 0, colour=2)):
        with pytest.raises(TypeError):
            bad()


def test_snapshot_enums():
    assert SnapshotStage.PRODUCTION != 1
    assert SnapshotStage(1) is SnapshotStage.PRODUCTION
    assert SnapshotStatus["FINAL"] is SnapshotStatus.FINAL
    assert [m.name for m in SnapshotStage] == ["PRE_PRODUCTION", "PRODUCTION"]
    with pytest.raises(ValueError):
        SnapshotStage(2)


DAYS = pd.Series(pd.date_range("2014-01-01", periods=3000, freq="D")).where(lambda days: days.index % 50 != 7)


def _guess(data, names):
    cat, cont = guess_cont_cat_col(data, names)
    return sorted(cat), sorted(cont)


@pytest.mark.parametrize(
    "frame, expected_cat",
    [
        # 2 distinct of 500 and of 2000 rows: the ratio is not below 0.001
        (pd.DataFrame({"x": np.arange(500) % 2}), []),
        (pd.DataFrame({"x": np.arange(2000) % 2}), []),
        (pd.DataFrame({"x": np.arange(3000) % 2}), ["x"]),
        (pd.DataFrame({c: pd.Series(np.arange(50) % 7).astype(t) for c, t in
                       [("o", object), ("b", bool), ("i8", "int8"), ("u8", "uint8"), ("cat", "category"),
                        ("f32", "float32")]}), ["b", "cat", "i8", "o", "u8"]),
        # no rows: the dtype alone decides
        (pd.DataFrame({"n": pd.Series([], dtype="float64"), "s": pd.Series([], dtype=object)}), ["s"]),
        # float columns of 3000 rows: NaN counts as a value, -0.0 and 0.0 as one (3 of 3000 is not below)
        (pd.DataFrame({"nan": np.resize([0.0, 1.0, np.nan], 3000), "zeros": np.resize([0.0, -0.0, np.nan], 3000)}),
         ["zeros"]),
        # a date is a number, its time, in every kind; text that looks like dates is text; two days in 3000
        # rows are as rare as two numbers
        (pd.DataFrame({"ns": DAYS, "zoned": DAYS.dt.tz_localize("Europe/Amsterdam"),
                       "stamps": DAYS.astype(object), "dates": DAYS.dt.date.astype(object),
                       "arrow": DAYS.dt.date.astype(pd.ArrowDtype(pyarrow.date32())),
                       "arrow stamps": DAYS.astype(pd.ArrowDtype(pyarrow.timestamp("us", tz="UTC"))),
                       "text": DAYS.astype(str), "two days": DAYS.where(DAYS.index % 2 == 0, DAYS[0]).where(
                           DAYS.index % 2 == 1, DAYS[1])}), ["text", "two days"]),
    ],
)
def test_guess_on_frames(frame, expected_cat):
    cat, cont = _guess(frame, list(frame.columns))
    assert cat == expected_cat
    assert cont == sorted(set(frame.columns) - set(expected_cat))


def test_guess_counts_numbers_as_unique_counts_them():
    rng = np.random.default_rng(9)
    rows = 20000  # 20 distinct values make a column continuous
    columns = {}
    for count in (1, 19, 20, 21, 700):
        values = rng.integers(0, count, rows)
        for dtype in ("int64", "int32", "int16", "float64", "float32", "float16"):
            columns[f"{dtype}_{count}"] = values.astype(dtype)
    columns["nan_and_zeros"] = np.resize([np.nan, -0.0, 0.0, -np.nan] + list(range(18)), rows)  # 19 values
    columns["strided"] = np.arange(2.0 * rows)[::2] % 20
    frame = pd.DataFrame(columns)
    expected = sorted(name for name in frame.columns if len(frame[name].unique()) / rows < 0.001)
    assert 0 < len(expected) < len(columns)
    assert _guess(frame, list(frame.columns))[0] == expected
    matrix = frame.to_numpy()
    assert _guess(matrix, list(frame.columns))[0] == sorted(
        name for position, name in enumerate(frame.columns) if len(np.unique(matrix[:, position])) / rows < 0.001)


@pytest.mark.parametrize(
    "dtype, counterpart",
    [("Int16", "int16"), ("Int32", "int32"), ("Int64", "int64"), ("Float32", "float32"), ("Float64", "float64"),
     ("Int8", "int8"), ("UInt16", "uint16"), ("UInt64", "uint64"), ("int16[pyarrow]", "int16"),
     ("int64[pyarrow]", "int64"), ("float[pyarrow]", "float32"), ("double[pyarrow]", "float64"),
     ("int8[pyarrow]", "int8"), ("uint32[pyarrow]", "uint32")],
)
def test_guess_reads_nullable_and_arrow_numbers_as_their_numpy_counterparts(dtype, counterpart):
    if "[pyarrow]" in dtype:
        pytest.importorskip("pyarrow")
    frame = pd.DataFrame({"few": np.arange(3000) % 2, "many": np.arange(3000) % 100})
    expected = _guess(frame.astype(counterpart), ["few", "many"])
    assert expected == ((["few"], ["many"]) if counterpart in ("int16", "int32", "int64", "float32", "float64")
                        else (["few", "many"], []))
    table = frame.astype(dtype)
    assert _guess(table, ["few", "many"]) == expected
    table.loc[::7, "many"] = pd.NA  # a missing value is one more value; it changes no kind here
    assert _guess(table, ["few", "many"]) == expected


@pytest.mark.parametrize(
    "data, names, expected",
    [
        (np.column_stack([np.ones(5000), np.arange(5000.0)]), ["one", "many"], (["one"], ["many"])),
        (np.array([["a", 1], ["b", 2]], dtype=object), ["p", "q"], (["p", "q"], [])),
        (np.empty((0, 2)), ["p", "q"], ([], ["p", "q"])),
        (pd.DataFrame({0: [1.5, 2.5], 1: ["a", "b"]}), [0, 1], (["1"], ["0"])),
        (None, ["a", "b"], ([], ["a", "b"])),
    ],
)
def test_guess_on_arrays_and_labels(data, names, expected):
    assert _guess(data, names) == expected


def test_guess_lists_names_in_column_order():
    names = ["z{}".format(k) if k % 2 else "a{}".format(k) for k in range(16)]
    frame = pd.DataFrame({name: ["t"] if k % 3 else [float(k)] for k, name in enumerate(names)})
    cat, cont = guess_cont_cat_col(frame, names)
    assert list(cat) == [name for k, name in enumerate(names) if k % 3]
    assert list(cont) == [name for k, name in enumerate(names) if not k % 3]
    matrix = np.tile(np.arange(16.0), (3000, 1))
    matrix[:, ::2] = np.arange(3000.0)[:, None]
    cat, cont = guess_cont_cat_col(matrix, names)
    assert list(cat) == names[1::2] and list(cont) == names[::2]


@pytest.mark.parametrize("splits", [(0.6, 0.2, 0.2), [0.7, 0.3, 0.0], (0.8, 0.2, 0), np.array([0.5, 0.25, 0.25])])
def test_split_parts_partition_rows(splits):
    train, valid, test = split_dataset(range(200), splits, 2)
    assert sorted(train + valid + test) == list(range(200))
    assert len(valid) == round(200 * splits[1])
    assert len(test) == round(200 * splits[2])
    assert split_dataset(range(200), splits, 2) == (train, valid, test)


@pytest.mark.parametrize("n, splits", [(200, (0.6, 0.2, 0.2)), (1001, (0.8, 0.2, 0.0)), (50, (0.8, 0, 0.2)),
                                      (77, (0.5, 0.5, 0.0)), (2, (0.5, 0.5, 0.0))])
def test_split_cuts_select_what_cuts_over_lists_select(n, splits):
    from sklearn.model_selection import train_test_split

    # the cuts as drawn over lists of positions
    if splits[1] == 0:
        train, test = train_test_split(list(range(n - 1)), test_size=splits[2], random_state=2)
        expected = (tuple(train), (n - 1,), tuple(test))
    else:
        remaining, test = (list(range(n)), []) if splits[2] == 0 else train_test_split(
            list(range(n)), test_size=splits[2], random_state=2)
        train, valid = train_test_split(remaining, test_size=splits[1] / (1 - splits[2]), random_state=2)
        expected = (tuple(train), tuple(valid), tuple(test))
    result = split_dataset(range(n), splits, 2)
    assert result == expected
    assert all(type(position) is int for part in result for position in part)


def test_split_special_shares():
    assert split_dataset(range(5), (0, 1, 0), 2) == ((), (0, 1, 2, 3, 4), ())
    assert split_dataset(range(5), (1.0, 0.0, 0.0), 2) == ((0, 1, 2, 3, 4), (), ())
    train, valid, test = split_dataset(range(50), (0.8, 0, 0.2), 2)
    assert valid == (49,) and sorted(train + test) == list(range(49)) and len(test) == 10


@pytest.mark.parametrize(
    "splits, message",
    [
        ((0.6, 0.4), "three shares"),
        ((0.0, 0.2, 0.2), "sum to 1"),
        ((-0.2, 1.2, 0.0), "training share must lie in"),
        ((0.0, 1.2, -0.2), "validation share must lie in"),
        ((0.5, 0.6, -0.1), "test share must lie in"),
        ((0, 0, 1), "test share must be below 1"),
        ((0.5, "0.5", 0), "validation share must be a number"),
        ((float("nan"), 0.5, 0.5), "training share must lie in"),
    ],
)
def test_split_refuses_bad_shares(splits, message):
    with pytest.raises(ValueError, match=message):
        split_dataset(range(10), splits, 2)


@pytest.mark.parametrize(
    "x, y, signed, absolute",
    [
        ([1, 1, 1], [1, 2, 3], 0.0, 0.0),
        ([1, 2, 3], [5, 5, 5], 0.0, 0.0),
        ([], [], 0.0, 0.0),
        ([1, 2, 3], [2, 4, 6], 1.0, 1.0),
        ([1, 2, 3], [6, 4, 2], -1.0, 1.0),
        ([1, np.nan, 3], [1, 2, 3], 0.0, 0.0),
    ],
)
def test_guarded_correlation(x, y, signed, absolute):
    assert safecorrcoef(x, y) == pytest.approx(signed)
    assert abscorrcoef(x, y) == pytest.approx(absolute)


@pytest.mark.parametrize(
    "groups, cutoff, expected",
    [
        ({}, 0.5, []),
        ({"a": np.nan}, 1, []),
        ({"a": 10, "b": 5, "c": -3, "d": np.nan, "e": 0}, 0.5, ["a", "b"]),
        ({"a": 10, "b": 5, "c": -3, "d": np.nan, "e": 0}, 0.4, ["a"]),
        ({"a": 5, "b": 5}, 0.5, ["a"]),
        ({"a": 0, "b": -1}, 1, []),
        ({"a": 1, "b": 3, "c": -2}, 2, ["b", "a"]),
        ({"a": 1, "b": 3}, 0, []),
    ],
)
def test_flag_biased_groups(groups, cutoff, expected):
    before = dict(groups)
    assert flag_biased_groups(groups, cutoff) == expected
    assert groups.keys() == before.keys()


@pytest.mark.parametrize("folder_kind", [lambda folder: str(folder) + "/", lambda folder: folder])
def test_pickle_round_trip_either_folder_kind(tmp_path, folder_kind):
    value = {"a": [1, 2.5, None], "b": BiasParams("g", "m", "f", 1, 0)}
    save_obj(value, "obj", folder_kind(tmp_path))
    assert (tmp_path / "obj.pkl").exists()
    assert load_obj("obj", str(tmp_path) + "/") == value
    assert load_obj("obj", tmp_path) == value


def test_text_folder_is_a_prefix(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    save_obj(1, "obj", "prefix")
    assert (tmp_path / "prefixobj.pkl").exists()
    assert load_obj("obj", "prefix") == 1
    with pytest.raises(FileNotFoundError):
        load_obj("obj", str(tmp_path))


def test_data_folder_lookup(monkeypatch, tmp_path):
    package_dir = Path(kavo.__file__).parent
    assert utils._get_sample_data_path() == package_dir / "sample_data"
    assert utils._get_sample_data_path("db/migrations") == package_dir / "db" / "migrations"
    # Installed as one module file: the folders lie in a "kavo" directory beside it.
    fake = type(sys)("kavo")
    fake.__file__ = str(tmp_path / "kavo.cpython-311-x86_64-linux-gnu.so")
    monkeypatch.setitem(sys.modules, "kavo", fake)
    assert utils._get_sample_data_path("db/migrations") == tmp_path / "kavo" / "db" / "migrations"


@pytest.fixture
def sample_folder(tmp_path, monkeypatch):
    folder = tmp_path / "sample_data"
    folder.mkdir()
    pd.DataFrame({"a": [1, 2], "b": ["x", "y"]}).to_csv(folder / "both.csv", index=False)
    pd.to_pickle({"from": "pickle"}, folder / "both.pkl", protocol=4)
    pd.DataFrame({"a": [3]}).to_csv(folder / "table.csv", index=False)
    (folder / "notes.txt").write_text("hello")
    (tmp_path / "secret.pkl").write_bytes(b"outside")
    monkeypatch.setattr(utils, "_get_sample_data_path", lambda folder_name="sample_data": folder)
    return folder


def test_load_sample_endings(sample_folder):
    assert load_sample("both") == {"from": "pickle"}
    assert load_sample("table").equals(pd.DataFrame({"a": [3]}))
    frame = load_sample("both.csv")
    assert list(frame.columns) == ["a", "b"] and list(frame.index) == [0, 1]


@pytest.mark.parametrize(
    "name, error",
    [
        ("absent", FileNotFoundError),
        ("notes.txt", ValueError),
        ("../secret", ValueError),
        ("sub/both", ValueError),
        ("..", ValueError),
        ("", ValueError),
        ("/etc/passwd", ValueError),
        ("..\\secret", ValueError),
    ],
)
def test_load_sample_refusals(sample_folder, name, error):
    with pytest.raises(error):
        load_sample(name)


def test_bundled_samples_load():
    base, comparison = load_sample("loans"), load_sample("loans_comparison.csv")
    assert base.shape == (3000, 13)
    assert list(comparison.columns) == list(base.columns)


@pytest.mark.parametrize("n", [1, 2, 3, 10, 1001])
@pytest.mark.parametrize("test_size, seed", [(0.2, 2), (0.25, 0), (1 / 3, np.int64(7)), (0.999, 12345),
                                             (0.001, True), (np.float32(0.3), 2), (np.float64(0.3), 2), (0.5, -1),
                                             (0.5, 2**32), (0.5, None),
                                             (0.5, np.random.RandomState(3)), (1.0, 2), (0, 2), (3, 2)])
def test_split_draws_what_scikit_learn_draws_or_refuses_as_it_refuses(n, test_size, seed):
    from sklearn.model_selection import train_test_split

    from kavo.utils import _train_test_split

    def outcome(split):
        state = np.random.get_state()
        generator_state = seed.get_state() if isinstance(seed, np.random.RandomState) else None
        try:
            return [part.tolist() for part in split(np.arange(n) * 3, test_size=test_size, random_state=seed)]
        except ValueError as error:
            return str(error)
        finally:  # the unseeded cases draw from numpy's own state: both start from the same one
            np.random.set_state(state)
            if generator_state is not None:
                seed.set_state(generator_state)

    assert outcome(_train_test_split) == outcome(train_test_split)


def test_a_split_build_leaves_scikit_learn_and_scipy_stats_unimported():
    code = (
        "import sys, numpy as np, pandas as pd; from kavo.datasets.builders import SimpleDatasetBuilder; "
        "table = pd.DataFrame({'a': np.arange(50.0), 'target': np.arange(50) % 2}); "
        "SimpleDatasetBuilder.dataset(table, label='target', train_valid_test_splits=(0.6, 0.2, 0.2)); "
        "print(sorted(name for name in sys.modules if name.split('.')[0] == 'sklearn' or name == 'scipy.stats'))"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout == "[]\n"
