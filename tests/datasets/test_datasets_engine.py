"""The engine kernels against numpy, pandas and json on the same (random) inputs."""
import json
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from kavo import _engine
from kavo.datasets.checksum import ColumnRows, json_pieces
from kavo.datasets.utils import PdEncoder

rng = np.random.default_rng(7)


def json_of(array):
    return b"[" + _engine.json_text(array, 0, array.shape[0]) + b"]"


@pytest.mark.parametrize(
    "array",
    [
        rng.integers(0, 2**64 - 1, size=20000, dtype=np.uint64).view(np.float64),  # every bit pattern
        rng.normal(size=(300, 5)) * 10.0 ** rng.integers(-25, 25, size=(300, 5)),
        np.array([0.0, -0.0, np.nan, np.inf, -np.inf, 1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 0.1, 5e-324]),
        np.array([1.7976931348623157e308, 2.2250738585072014e-308, 123456789.125, -1.5e-7, 100.0]),
        # every binary exponent's power of two (whose gap below is half the gap above) and its neighbours
        np.nextafter(np.repeat(np.ldexp(1.0, np.arange(-1074, 1024)), 3), np.tile([0.0, np.inf, -np.inf], 2098)),
        # and the powers of two themselves, either sign (2.0**64 is 1.8446744073709552e+19)
        np.concatenate([np.ldexp(1.0, np.arange(-1074, 1024)), -np.ldexp(1.0, np.arange(-1074, 1024))]),
        np.arange(5000, dtype=np.uint64).view(np.float64),  # the smallest subnormals, with the fewest digits
        # decimals of few digits and the doubles either side of them, and the powers of ten
        np.nextafter(np.repeat(np.round(rng.normal(size=3000) * 10.0 ** rng.integers(-12, 12, size=3000), 3), 3),
                     np.tile([0.0, np.inf, -np.inf], 3000)),
        np.nextafter(np.repeat(10.0 ** np.arange(-323, 309), 3), np.tile([0.0, np.inf, -np.inf], 632)),
        # either side of the bounds between fixed and exponent form, and whole numbers up to them
        np.nextafter(np.repeat([1e-4, -1e-4, 1e16, -1e16, 2.0**53, 1e15], 3), np.tile([0.0, np.inf, -np.inf], 6)),
        rng.integers(2**53, 10**16, size=500).astype(np.float64),
        np.round(rng.normal(size=500) * 10.0 ** rng.integers(0, 17, size=500)),
        np.array([1e-4, 1e-5, 1e16, 1e17, 1e-4, 1e-3]).astype(np.float32),
        rng.normal(size=200).astype(np.float32),
        rng.integers(-(2**63), 2**63 - 1, size=200, dtype=np.int64),
        rng.integers(0, 2**64 - 1, size=200, dtype=np.uint64),
        rng.integers(-128, 127, size=(20, 3), dtype=np.int8),
        np.array([True, False, True]),
        np.empty((0, 4)),
        np.empty((3, 0)),
        np.arange(24.0).reshape(4, 6)[:, ::2],  # strided columns
        np.arange(10)[::3],
    ],
)
def test_json_text_matches_json_dumps(array):
    assert json_of(array) == json.dumps(array.tolist()).encode()


def test_json_text_row_ranges_join_to_the_whole():
    array = rng.normal(size=(5000, 2))
    pieces = [_engine.json_text(array, start, min(5000, start + 1234)) for start in range(0, 5000, 1234)]
    assert b"[" + b", ".join(pieces) + b"]" == json.dumps(array.tolist()).encode()


class Flag(int):
    pass


MIXED_VALUES = [1.5, np.float64(2.25), 3, -(2**63), 2**70, Flag(5), True, False, None, np.nan, -np.inf, -0.0, 1e16,
                "caf\u00e9 \"q\" \\ \n\t\x01 \U0001F600 \ud800", "", "a", "a", pd.Timestamp("2020-01-02"), pd.NaT,
                [1, "x"], {"k": 1.0}]


def distinct_objects(values, rows, seed):
    """``rows`` cells drawn from ``values``, every text cell a new object (as a CSV reader gives them)."""
    drawn = np.random.default_rng(seed).integers(0, len(values), size=rows)
    cells = np.empty(rows, dtype=object)
    cells[:] = [(value + "!")[:-1] if isinstance(value, str) else value for value in np.array(values, dtype=object)[drawn]]
    return cells


class Text(str):
    pass


# one cell per character of the first planes, and texts json quotes otherwise: surrogates, the edges of the
# planes, a long text, a str subclass
CHARACTERS = [chr(code) for code in range(0x800)] + [
    "\ud800\udfff", "\udbff", "\ufffe\uffff", "\U00010000", "\U0010ffff", "x\\" * 50000 + "\u00e9",
    Text("sub\n"), "\x7f\x80 \t\"\\/"]


WORDS = ["a", "", "caf\u00e9", "\u65e5\u672c", "\U0001f600x", "\ud800", 'say "hi"', "tab\there", "\x01", "\u00ff!",
         None, np.nan, "word{}".format(1), "word1 "]


@pytest.mark.parametrize(
    "array",
    [
        np.column_stack([distinct_objects(WORDS, 3000, 1), distinct_objects(WORDS + [True, 2, 2.5], 3000, 2)]),
        np.array(MIXED_VALUES, dtype=object),
        np.array(MIXED_VALUES, dtype=object).reshape(3, 7)[:, ::2],
        # texts over 16 bytes repeated: one object in many cells, and equal texts of their own objects
        np.array(["a text longer than sixteen bytes", "caf\u00e9 " * 9, "short"] * 2000, dtype=object).reshape(-1, 2),
        distinct_objects(["a text longer than sixteen bytes", "x" * 17, "caf\u00e9 " * 9, "\U0001f600" * 5, "a"], 3000, 3),
        pd.DataFrame({"f": rng.normal(size=9000), "t": rng.choice(["x", "y", None], 9000),
                      "b": rng.choice([True, False, None], 9000), "n": rng.integers(0, 9, 9000)}).to_numpy(),
        np.empty((3, 0), dtype=object),
        np.empty((0, 2), dtype=object),
        # objects shared by many cells, as a date column's: equal instants of two zones stay two texts
        np.array([pd.Timestamp("2024-01-01 01:00", tz="Europe/Oslo"), pd.NaT, pd.Timestamp("2024-01-01", tz="UTC"),
                  ["x", 1.5], pd.NA] * 4000, dtype=object).reshape(-1, 2),
    ],
)
def test_object_checksum_text_matches_json_dumps(array):
    assert b"".join(json_pieces(array)) == json.dumps(array.tolist(), cls=PdEncoder).encode()


def column_matrix(columns, dtype):
    matrix = np.empty((len(columns[0]), len(columns)), dtype=dtype)
    for position, column in enumerate(columns):
        matrix[:, position] = column
    return matrix


NUMBER_COLUMNS = [rng.normal(size=9000) * 10.0 ** rng.integers(-20, 20, size=9000),
                  rng.normal(size=9000).astype(np.float32), rng.integers(-(2**62), 2**62, size=9000),
                  rng.integers(0, 2**64 - 1, size=9000, dtype=np.uint64), rng.integers(-128, 127, size=9000, dtype=np.int8),
                  rng.integers(0, 60000, size=9000, dtype=np.uint16), rng.random(9000) < 0.5,
                  np.arange(18000.0)[::2]]  # strided


@pytest.mark.parametrize(
    "columns, dtype",
    [
        (NUMBER_COLUMNS + [np.resize(np.array(MIXED_VALUES, dtype=object), 9000)], object),
        (NUMBER_COLUMNS[:4] + NUMBER_COLUMNS[5:6] + NUMBER_COLUMNS[7:], np.float64),  # integers become floats
        ([NUMBER_COLUMNS[1], NUMBER_COLUMNS[4]], np.float32),
        ([NUMBER_COLUMNS[2], NUMBER_COLUMNS[5]], np.int64),
        ([NUMBER_COLUMNS[6]], bool),
        ([np.empty(0), np.empty(0, dtype=object)], object),
        # equal texts as distinct objects, in one column and across columns
        ([distinct_objects(WORDS, 9000, 3), NUMBER_COLUMNS[0], distinct_objects(WORDS[::-1], 9000, 4)], object),
        ([np.resize(np.array(CHARACTERS + [None, np.nan, True, 2], dtype=object), 9000), NUMBER_COLUMNS[2]], object),
    ],
)
def test_column_checksum_text_matches_the_matrix(columns, dtype):
    rows = len(columns[0])
    expected = json.dumps(column_matrix(columns, dtype).tolist(), cls=PdEncoder).encode()
    assert b"".join(json_pieces(ColumnRows(columns, np.dtype(dtype), 0, rows))) == expected
    start, stop = rows // 3, rows // 2  # a range of rows, as a split of the joined columns
    expected = json.dumps(column_matrix(columns, dtype)[start:stop].tolist(), cls=PdEncoder).encode()
    assert b"".join(json_pieces(ColumnRows(columns, np.dtype(dtype), start, stop))) == expected


@pytest.mark.parametrize("dtype", [object, np.float64])
def test_column_checksum_text_of_rows_without_columns_matches_the_matrix(dtype):
    # rows of no cells are the shortest a row is written: thousands of them fill whole blocks
    for start, stop in [(0, 5000), (1000, 4000)]:
        expected = json.dumps(np.empty((stop - start, 0), dtype=dtype).tolist()).encode()
        assert b"".join(json_pieces(ColumnRows([], np.dtype(dtype), start, stop))) == expected


@pytest.mark.parametrize("rows", [9000, 300_000])  # one call of the engine, and many
def test_column_checksum_text_through_indices_matches_the_matrix(rows):
    order = rng.permutation(rows) - rows // 2  # below 0 counted from the end
    # texts over 16 bytes among them, each written once and copied into every row of its code
    words = np.array(WORDS + ["a text longer than sixteen bytes", "caf\u00e9 " * 9, None], dtype=object)
    codes = rng.integers(-1, len(words) - 1, size=rows).astype(np.int16)  # -1: the last cell
    # codes into few values (each value's text written once) and distinct objects read through the order
    columns = [np.resize(column, rows) for column in NUMBER_COLUMNS[:3] + NUMBER_COLUMNS[6:7]] + [
        words, distinct_objects(WORDS + [True, 2.5], rows, 5)]
    indices = [order, None, order, order, codes, order]
    read = [column if index is None else column[index] for column, index in zip(columns, indices)]
    for dtype in (object, np.float64):
        if dtype == np.float64:
            columns, indices, read = columns[:4], indices[:4], read[:4]
        start, stop = rows // 3, rows - 5
        expected = json.dumps(column_matrix(read, dtype)[start:stop].tolist(), cls=PdEncoder).encode()
        found = b"".join(json_pieces(ColumnRows(columns, np.dtype(dtype), start, stop, indices)))
        assert found == expected


TAKEN_COLUMNS = [rng.normal(size=60), rng.normal(size=60).astype(np.float32), rng.integers(-9, 9, 60).astype(np.int8),
                 rng.integers(0, 2**64 - 1, 60, dtype=np.uint64), rng.random(60) < 0.5, np.arange(120)[::2],
                 np.array(MIXED_VALUES * 3, dtype=object)[:60]]


@pytest.mark.parametrize("positions", [rng.integers(-60, 60, 300), np.arange(0), np.arange(60)[::-1]])
def test_take_columns_matches_numpy(positions):
    for column, taken in zip(TAKEN_COLUMNS, _engine.take_columns(TAKEN_COLUMNS, positions.astype(np.int64))):
        expected = column[positions]
        assert (taken.dtype, taken.shape, taken.flags.c_contiguous) == (expected.dtype, expected.shape, True)
        if column.dtype == object:  # the very objects, each referenced by the new array
            assert all(cell is wanted for cell, wanted in zip(taken, expected))
        else:
            np.testing.assert_array_equal(taken, expected)


@pytest.mark.parametrize("dtype", [object, np.float64, np.float32, np.int64, bool])
@pytest.mark.parametrize("rows", [0, 60, 70_000])  # none, one block and more
def test_gather_matrix_matches_numpy(dtype, rows):
    words = np.array(WORDS + [None], dtype=object)
    columns = [np.resize(column, rows) for column in TAKEN_COLUMNS] + [np.resize(words, rows), words]
    keep = {object: [6, 7, 8], np.float64: [0, 1, 2, 3, 4, 5], np.float32: [1, 2, 4], np.int64: [2, 4, 5],
            bool: [4]}[dtype]
    columns = [columns[k] for k in keep]
    order = rng.permutation(rows) - rows // 3 if rows else np.arange(0)
    indices = [order if k % 2 else None for k in range(len(columns))]
    if dtype == object:  # the last: cells read through codes, -1 the last cell
        indices[-1] = rng.integers(-1, len(WORDS), size=rows).astype(np.int8)
    out = np.empty((len(columns) + 1, rows), dtype=dtype)
    targets = list(range(1, len(columns) + 1))[::-1]  # rows of out in another order, one left to the caller
    _engine.gather_matrix(out, targets, columns, indices)
    for target, column, index in zip(targets, columns, indices):
        expected = np.empty(rows, dtype=dtype)
        expected[:] = column if index is None else column[index]
        if dtype == object:  # the very objects
            assert all(cell is wanted for cell, wanted in zip(out[target], expected))
        else:
            np.testing.assert_array_equal(out[target], expected)


@pytest.mark.parametrize("index", [None, np.array([2, 0, -1, 1])], ids=["as they are", "through an index"])
def test_gather_matrix_keeps_every_reference_count(index):
    """The cells written let go of what the matrix held there and reference their objects once."""
    held, cell = object(), object()
    column = np.array([cell] * 4, dtype=object)
    out = np.full((2, 4), held, dtype=object)
    held_before, cell_before = sys.getrefcount(held), sys.getrefcount(cell)
    _engine.gather_matrix(out, [1], [column], [index])
    assert sys.getrefcount(held) == held_before - 4 and sys.getrefcount(cell) == cell_before + 4
    del out
    assert sys.getrefcount(held) == held_before - 8 and sys.getrefcount(cell) == cell_before


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="None is immortal: no count to keep")
@pytest.mark.parametrize("index", [None, np.arange(100_000)[::-1]], ids=["as they are", "through an index"])
def test_gather_matrix_lets_go_of_the_nones_of_a_new_matrix(index):
    """numpy fills a new object matrix with None: each cell written lets one of them go."""
    column = np.array([object()] * 100_000, dtype=object)
    out = np.empty((2, 100_000), dtype=object)
    before = sys.getrefcount(None)
    _engine.gather_matrix(out, [1], [column], [index])
    assert before - sys.getrefcount(None) == pytest.approx(100_000, abs=100)  # other threads' Nones aside


def test_gather_matrix_refuses_indices_outside_and_mixed_kinds():
    out = np.empty((1, 3))
    with pytest.raises(ValueError):
        _engine.gather_matrix(out, [0], [np.zeros(3)], [np.array([0, 3, 1])])
    with pytest.raises(ValueError):
        _engine.gather_matrix(out, [0], [np.zeros(4)], [None])
    with pytest.raises(ValueError):
        _engine.gather_matrix(out, [0], [np.array(["a", "b", "c"], dtype=object)], [None])
    with pytest.raises(ValueError):  # numpy boxes numbers
        _engine.gather_matrix(np.empty((1, 3), dtype=object), [0], [np.zeros(3)], [None])


BOXED_COLUMNS = TAKEN_COLUMNS[:6] + [rng.integers(-(2**63), 2**63 - 1, 60), rng.integers(0, 9, 60).astype(np.uint8)]


@pytest.mark.parametrize("rows", [0, 60, 70_000])  # none, one block and more
@pytest.mark.parametrize("through", ["as they are", "an index"])
def test_box_columns_boxes_as_numpy_does(rows, through):
    columns = [np.resize(column, rows) for column in BOXED_COLUMNS]
    index = rng.permutation(rows) - rows // 3 if through == "an index" else None
    shared = [None] * len(columns)
    ints = np.arange(-9, 9).astype(object)  # the int8 column's values, objects its cells share
    shared[2] = (-9, ints)
    out = np.empty((len(columns) + 1, rows), dtype=object)
    targets = list(range(1, len(columns) + 1))[::-1]  # rows of out in another order, one left to the caller
    _engine.box_columns(out, targets, columns, index, shared)
    assert all(cell is None for cell in out[0])
    for target, column in zip(targets, columns):
        expected = (column if index is None else column[index]).astype(object)
        assert [type(cell) for cell in out[target]] == [type(cell) for cell in expected]
        assert list(map(repr, out[target])) == list(map(repr, expected))
    assert all(cell is ints[value + 9] for cell, value in zip(out[targets[2]], out[targets[2]]))


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="None is immortal: no count to keep")
def test_box_columns_lets_go_of_the_nones_of_a_new_matrix_and_holds_its_shared_ints():
    ints = np.arange(10**6, 10**6 + 3).astype(object)  # past the ints Python keeps for everyone

    def counts():
        return [sys.getrefcount(cell) for cell in ints]

    out = np.empty((2, 100_000), dtype=object)
    before, held = sys.getrefcount(None), counts()
    _engine.box_columns(out, [1, 0], [np.ones(100_000), 10**6 + np.arange(100_000) % 3], np.arange(100_000)[::-1],
                        [None, (10**6, ints)])
    assert before - sys.getrefcount(None) == pytest.approx(200_000, abs=100)  # other threads' Nones aside
    assert np.subtract(counts(), held).tolist() == [33_334, 33_333, 33_333]
    del out
    assert counts() == held


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="None is immortal: no count to keep")
def test_box_columns_stopped_midway_leaves_the_matrix_holding_what_it_references():
    column = np.zeros(100_000, dtype=np.int64)
    column[70_000] = 5  # outside the shared ints, in the second block
    out = np.empty((2, 100_000), dtype=object)
    before = sys.getrefcount(None)
    with pytest.raises(ValueError):
        _engine.box_columns(out, [0, 1], [np.ones(100_000), column], None, [None, (0, np.arange(3).astype(object))])
    del out
    assert sys.getrefcount(None) == pytest.approx(before - 200_000, abs=100)  # the matrix's own Nones let go


@pytest.mark.parametrize("call", [
    lambda: _engine.box_columns(np.empty((1, 3)), [0], [np.zeros(3)], None, [None]),  # numbers go into numbers
    lambda: _engine.box_columns(np.empty((1, 3), dtype=object), [0], [np.zeros(3)], np.array([0, 3, 1]), [None]),
    lambda: _engine.box_columns(np.empty((1, 3), dtype=object), [0], [np.zeros(4)], None, [None]),
    lambda: _engine.box_columns(np.empty((1, 3), dtype=object), [1], [np.zeros(3)], None, [None]),
    lambda: _engine.box_columns(np.empty((1, 3), dtype=object), [0], [np.array(["a", "b", "c"], dtype=object)], None,
                                [None]),
    lambda: _engine.box_columns(np.empty((1, 3), dtype=object), [0], [np.zeros(3)], None, [(0, np.array([0.0]))]),
    lambda: _engine.box_columns(np.empty((1, 3), dtype=object), [0], [np.array([0, 1, 2])], None,
                                [(0, np.arange(2).astype(object))]),  # 2 has no shared int
    lambda: _engine.box_columns(np.empty((1, 3), dtype=object), [0], [np.array([0, 1, 2])], None,
                                [(1, np.arange(3).astype(object))]),  # nor has 0
], ids=["a number matrix", "an index outside", "a column too long", "a target outside", "objects", "shared floats",
        "a value above the shared", "a value below the shared"])
def test_box_columns_refuses(call):
    with pytest.raises(ValueError):
        call()


@pytest.mark.parametrize("cap", [0, 1, 4, 10**6])
def test_capped_distinct_counts_match_pandas_unique(cap):
    columns = [np.array([0.0, -0.0, np.nan, -np.nan, 1.5, 1.5, np.inf, -np.inf]), rng.normal(size=900).round(1),
               np.array([np.nan, -0.0, 0.0, 2.5], dtype=np.float32), rng.integers(-40, 40, 900).astype(np.int16),
               rng.integers(0, 7, 900).astype(np.int32), rng.integers(-(2**62), 2**62, 900), np.arange(10, dtype=np.uint8),
               rng.random(900) < 0.5, np.arange(1800.0)[::2] % 13, np.empty(0)]
    expected = [min(len(pd.Series(column).unique()), cap) for column in columns]
    assert _engine.capped_distinct_counts(columns, cap).tolist() == expected


def test_object_values_json_cannot_write_fail_as_in_json():
    with pytest.raises(TypeError, match="int64 is not JSON serializable"):
        b"".join(json_pieces(np.array([1.0, np.int64(3)], dtype=object)))


@pytest.mark.parametrize(
    "values, kind, typed",
    [
        ([1.5, None, np.nan, -2.0], "float", [1.5, np.nan, np.nan, -2.0]),
        ([np.nan, True, None, False], "bool", [np.nan, 1.0, np.nan, 0.0]),
        ([3, -(2**63), 2**63 - 1], "int", [3, -(2**63), 2**63 - 1]),
        (["b", None, "a", np.nan, "b"], "text", [0, -1, 1, -1, 0]),
        ([1, None], "other", None),
        ([2**64, 1], "other", None),
        ([1, 2.5], "other", None),
        ([1.5, True], "other", None),
        (["a", 1], "other", None),
        ([None, np.nan], "other", None),
        ([], "other", None),
    ],
)
def test_classify_objects_reads_one_kind_of_value(values, kind, typed):
    column = np.empty((len(values), 2), dtype=object)  # a strided column of an object matrix
    column[:, 0] = values
    found, buffer = _engine.classify_objects(column[:, 0])
    assert found == kind
    if typed is None:
        assert buffer is None
    else:
        np.testing.assert_array_equal(buffer, np.array(typed))


@pytest.mark.parametrize(
    "call",
    [
        lambda: _engine.json_text(np.array(["a"]), 0, 1),
        lambda: _engine.classify_objects(np.zeros(3)),
        lambda: _engine.classify_objects(np.empty((2, 2), dtype=object)),
        lambda: _engine.JsonObjectsWriter(np.zeros(2), str, str),
        lambda: _engine.JsonObjectsWriter(np.empty(2, dtype=object), str, str).rows(1, 3),
        lambda: _engine.json_text(np.zeros((2, 2, 2)), 0, 2),
        lambda: _engine.JsonColumnsWriter([np.zeros(3), np.zeros(2)], 0, 3, True, str, str),
        lambda: _engine.JsonColumnsWriter([np.zeros((3, 2))], 0, 3, True, str, str),
        lambda: _engine.JsonColumnsWriter([np.empty((3, 2), dtype=object)], 0, 3, False, str, str),
        lambda: _engine.JsonColumnsWriter([np.array(["a"])], 0, 1, False, str, str),
        lambda: _engine.JsonColumnsWriter([np.zeros(3)], 2, 1, False, str, str),
        lambda: _engine.JsonColumnsWriter([np.zeros(3)], 1, 3, False, str, str).rows(0, 3),
        lambda: _engine.capped_distinct_counts([np.zeros(3, dtype=np.float16)], 5),
        lambda: _engine.capped_distinct_counts([np.zeros((3, 2))], 5),
        lambda: _engine.capped_distinct_counts([np.zeros(3)], -1),
        lambda: _engine.take_columns([np.zeros(3), np.zeros(2)], np.array([0])),
        lambda: _engine.take_columns([np.zeros(3)], np.array([3])),
        lambda: _engine.take_columns([np.zeros(3)], np.array([-4])),
        lambda: _engine.take_columns([np.zeros(3, dtype=np.float16)], np.array([0])),
        lambda: _engine.known_object_codes(np.zeros(3), np.array([1], dtype=np.uint64)),
        lambda: _engine.known_object_codes(np.empty(3, dtype=object), np.zeros(128, dtype=np.uint64)),
        lambda: _engine.json_text(np.zeros(3), 2, 5),
        lambda: _engine.profile_columns(np.zeros((3, 2)), np.array([2]), np.array([1], dtype=np.uint8)),
        lambda: _engine.profile_columns(np.zeros(3, dtype=np.int64), np.array([0]), np.array([1], dtype=np.uint8)),
        lambda: _engine.digitize(np.zeros(3), np.array([2.0, 1.0])),
        lambda: _engine.joint_counts(np.array([0, 2]), np.array([0, 0]), 2, 1),
        lambda: _engine.greater_positions(np.zeros(3), np.zeros(2)),
        lambda: _engine.duplicated_rows([np.zeros(3)], [np.zeros(2, dtype=np.int64)], 3),
        lambda: _engine.duplicated_rows([np.zeros(3, dtype=np.float16)], [], 3),
        lambda: _engine.duplicated_rows([np.zeros((3, 2))], [], 3),
        lambda: _engine.duplicated_rows([], [np.zeros(3)], 3),
        lambda: _engine.duplicated_rows([np.zeros(3)], [], 2, np.array([0, 3])),
        lambda: _engine.duplicated_rows([np.zeros(3)], [], 2, np.array([0, -1])),
        lambda: _engine.duplicated_rows([np.zeros(3)], [], 3, np.array([0, 1])),
        lambda: _engine.duplicated_rows([np.zeros(3)], [], 3, np.array([0, 1, 2], dtype=np.int32)),
        lambda: _engine.duplicated_rows([np.zeros(3)], [np.zeros(2, dtype=np.int8)], 3, np.array([0, 1, 2])),
    ],
)
def test_bad_arguments_raise_value_error(call):
    with pytest.raises(ValueError):
        call()


def with_missing(values, share=0.1):
    values = values.astype(float)
    values[rng.random(len(values)) < share] = np.nan
    return values


@pytest.mark.parametrize(
    "column",
    [
        with_missing(rng.normal(size=200000)),
        with_missing(rng.integers(0, 50, size=200000)),
        np.array([0.0, -0.0, 1.0, np.inf, -np.inf]),
        np.full(7, np.nan),
        np.empty(0),
        np.array([3.5]),
    ],
)
def test_profile_columns_matches_numpy(column):
    matrix = np.column_stack([column, column[::-1]])
    missing, minimum, maximum, distinct = _engine.profile_columns(
        matrix, np.array([0, 1]), np.array([1, 0], dtype=np.uint8)
    )
    present = column[~np.isnan(column)]
    assert list(missing) == [np.isnan(column).sum()] * 2
    if len(present):
        assert minimum[0] == present.min() and maximum[1] == present.max()
    else:
        assert np.isnan(minimum).all() and np.isnan(maximum).all()
    assert distinct[0] == len(set(present.tolist())) and distinct[1] == 0


@pytest.mark.parametrize(
    "first, second",
    [
        (rng.normal(size=100000) * 1e6 + 3e9, rng.normal(size=5000)),
        (np.array([1.0, 3.0]), np.array([1.0, 3.0])),
        (np.array([1.0, np.nan]), np.array([2.0])),
        (np.empty(0), np.empty(0)),
    ],
)
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_pooled_std_matches_numpy(first, second):
    with np.errstate(all="ignore"):
        expected = np.std(np.concatenate((first, second)))
    np.testing.assert_allclose(_engine.pooled_std(first, second), expected, rtol=1e-12)


@pytest.mark.parametrize(
    "values",
    [with_missing(rng.normal(size=300000)), rng.integers(0, 5, size=1001).astype(float), np.array([3.0]),
     np.array([-0.0, 0.0, -1.0, 1e300, -1e300]), np.arange(1.0, 101.0)],
)
@pytest.mark.parametrize("bins", [1, 4, 10])
def test_quantiles_match_numpy(values, bins):
    levels = np.arange(bins) / bins
    np.testing.assert_array_equal(_engine.quantiles(values, levels), np.quantile(values[~np.isnan(values)], levels))


def test_quantiles_of_nothing_are_empty():
    assert _engine.quantiles(np.full(3, np.nan), np.array([0.0, 0.5])).shape == (0,)


def test_digitize_matches_numpy_and_marks_missing():
    values = with_missing(rng.normal(size=100000))
    cut_points = np.quantile(values[~np.isnan(values)], np.arange(10) / 10)
    bins = _engine.digitize(values, cut_points)
    present = ~np.isnan(values)
    np.testing.assert_array_equal(bins[present], np.digitize(values[present], cut_points))
    assert (bins[~present] == -1).all()


@pytest.mark.parametrize(
    "values",
    [
        with_missing(rng.integers(-5, 5, size=50000)),
        rng.normal(size=1000),
        np.array([0.0, -0.0, np.nan]),
        rng.integers(-1, 10**12, size=3000),  # codes; -1 is missing
        np.empty(0),
    ],
)
def test_dense_classes_number_values_in_order_with_missing_last(values):
    classes, count = _engine.dense_classes(values)
    missing = np.isnan(values) if values.dtype.kind == "f" else values < 0
    distinct, inverse = np.unique(values[~missing] + 0.0 if values.dtype.kind == "f" else values[~missing],
                                  return_inverse=True)
    np.testing.assert_array_equal(classes[~missing], inverse)
    assert (classes[missing] == len(distinct)).all()
    assert count == len(distinct) + bool(missing.any())


@pytest.mark.parametrize("bins", [1, 5, 40])
def test_interval_counts_match_pandas_cut(bins):
    values = with_missing(rng.integers(0, 60, size=100000))
    cut, edges = pd.cut(values, bins, include_lowest=True, retbins=True)
    expected = pd.Series(cut).value_counts(sort=False).to_numpy()
    np.testing.assert_array_equal(_engine.interval_counts(values, edges), expected)


def test_joint_counts_match_crosstab():
    rows, cols = rng.integers(0, 4, size=300000), rng.integers(0, 7, size=300000)
    expected = pd.crosstab(rows, cols).to_numpy()
    np.testing.assert_array_equal(_engine.joint_counts(rows, cols, 4, 7), expected)


def test_greater_and_missing_positions_match_numpy():
    lesser, greater = with_missing(rng.normal(size=200000)), with_missing(rng.normal(size=200000))
    np.testing.assert_array_equal(_engine.greater_positions(lesser, greater), np.flatnonzero(lesser > greater))
    np.testing.assert_array_equal(_engine.missing_positions(lesser), np.flatnonzero(np.isnan(lesser)))


@pytest.mark.parametrize("rows", [0, 1, 10, 200000])
def test_duplicated_rows_match_pandas(rows):
    table = pd.DataFrame(
        {
            "f": with_missing(rng.integers(0, 30, size=rows), 0.02),
            "z": rng.choice([0.0, -0.0, 1.0], size=rows),
            "c": rng.integers(-1, 40, size=rows),
            # numbers read in their own dtype, without a float64 copy
            "s": rng.choice(np.array([np.nan, -0.0, 0.0, 0.5], dtype=np.float32), size=rows),
            "i": rng.integers(-128, 127, size=rows, dtype=np.int8) // 64,
            "u": rng.choice(np.array([2**63, 2**63 + 1, 2**64 - 1], dtype=np.uint64), size=rows),
            "w": rng.choice(np.array([2**60, 2**60 + 1, -1]), size=rows),  # apart although equal as floats
            "b": rng.random(rows) < 0.5,
        }
    )
    complete = table["f"].notna() & table["s"].notna() & (table["c"] >= 0)
    expected = table.duplicated(keep=False) & complete
    # pandas groups 0.0 with -0.0 and missing values with each other; the kernel drops missing rows
    numbers = [table[name].to_numpy() for name in ("f", "z", "s", "i", "u", "w", "b")]
    numbers[1] = np.column_stack([numbers[1], numbers[1]])[:, 1]  # strided
    mask = _engine.duplicated_rows(numbers, [table["c"].to_numpy()], rows)
    np.testing.assert_array_equal(mask.astype(bool), expected.to_numpy())


@pytest.mark.parametrize("rows, unread", [(0, 0), (1, 0), (10, 3), (200000, 5000)])
def test_duplicated_rows_read_numbers_through_their_order(rows, unread):
    table = pd.DataFrame(
        {
            "f": with_missing(rng.integers(0, 20, size=rows), 0.02),
            "z": rng.choice([0.0, -0.0], size=rows),
            "w": rng.integers(0, 3, size=rows),
            # codes of every width, negative missing (unsigned ones never are)
            "c8": rng.integers(-1, 6, size=rows).astype(np.int8),
            "c16": rng.integers(-1, 4, size=rows).astype(np.int16),
            "c32": rng.integers(0, 50, size=rows).astype(np.int32),
            "c64": rng.integers(-1, 2, size=rows),
            "u8": rng.integers(0, 2, size=rows).astype(np.uint8),
        }
    )
    numbers, codes = ["f", "z", "w"], ["c8", "c16", "c32", "c64", "u8"]
    complete = table["f"].notna() & (table[codes] >= 0).all(axis=1)
    expected = (table.duplicated(keep=False) & complete).to_numpy()
    if rows > 1000:
        assert 0 < expected.sum() < complete.sum()
    # the numbers kept in another order, beside rows no row reads (a slice of them); the codes in the rows' order
    order = rng.permutation(rows + unread)[:rows]
    kept = []
    for name in numbers:
        column = rng.permutation(np.resize(table[name].to_numpy(), rows + unread))
        column[order] = table[name].to_numpy()
        kept.append(column)
    code_columns = [table[name].to_numpy() for name in codes]
    strided = np.column_stack([order, order])[:, 1]
    mask = _engine.duplicated_rows(kept, code_columns, rows, strided)
    np.testing.assert_array_equal(mask.astype(bool), expected)
    in_rows_order = _engine.duplicated_rows([table[name].to_numpy() for name in numbers], code_columns, rows)
    np.testing.assert_array_equal(in_rows_order, mask)


def _texts(rows, seed):
    """Text of every storage width (ASCII, Latin-1, BMP, astral), equal texts as distinct objects, None and NaN."""
    local = np.random.default_rng(seed)
    words = ["a", "", "b", "ab", "caf\u00e9", "caf\u0100", "caf\u00ff!", "\u65e5\u672c", "\u65e5", "\U0001f600x",
             "\U0001f600", "\uffff", "abcdefghij", "abcdefghik", 'say "hi"']
    values = np.empty(rows, dtype=object)
    values[:] = [(words[k] + "!")[:-1] for k in local.integers(0, len(words), size=rows)]  # new objects
    values[local.random(rows) < 0.1] = None
    values[local.random(rows) < 0.1] = np.nan
    values[local.random(rows) < 0.05] = float("nan")
    return values


@pytest.mark.parametrize(
    "values",
    [
        _texts(5000, 1),
        _texts(3000, 2)[::3],  # strided
        np.array(["w{}".format(k) for k in rng.integers(0, 20000, size=30000)], dtype=object),  # tables grow
        np.array([None, np.nan, None], dtype=object),
        np.array(["only"], dtype=object),
        np.empty(0, dtype=object),
    ],
)
@pytest.mark.parametrize("ascending", [False, True])
def test_number_texts_matches_factorize(values, ascending):
    """First-seen order, or ascending as Python orders str (code points: every storage width mixed)."""
    codes, first_rows = _engine.number_texts([values], ascending)[0]
    expected_codes, uniques = pd.factorize(values, sort=ascending)
    np.testing.assert_array_equal(codes, expected_codes)
    assert list(values[first_rows]) == list(uniques)
    assert list(first_rows) == [int(np.argmax(expected_codes == code)) for code in range(len(uniques))]


def _late_words(count):
    """``count`` distinct words, the last ones first seen in the last rows, so the codes widen late."""
    words = np.array(["w{:06d}".format(k) for k in range(count)], dtype=object)
    early = np.resize(words[:max(count - 3, 1)], 3 * count)
    return np.concatenate((early, [np.nan], words[::-1], [None]))


@pytest.mark.parametrize("count, dtype", [(1, np.int8), (127, np.int8), (128, np.int16), (32_767, np.int16),
                                          (32_768, np.int32)])
@pytest.mark.parametrize("ascending", [False, True])
def test_narrow_text_codes_are_written_in_the_type_their_count_needs(count, dtype, ascending):
    values = _late_words(count)
    codes, first_rows = _engine.number_texts([values], ascending, narrow=True)[0]
    expected_codes, uniques = pd.factorize(values, sort=ascending)
    assert codes.dtype == dtype
    np.testing.assert_array_equal(codes, expected_codes)
    assert list(values[first_rows]) == list(uniques)


def test_number_texts_leaves_other_columns_to_pandas():
    columns = [_texts(50, 3), np.array(["a", 1], dtype=object), np.array(["a", 1.5], dtype=object),
               np.array([True, 1], dtype=object), _texts(60, 4)]
    numbered = _engine.number_texts(columns)
    assert [found is None for found in numbered] == [False, True, True, True, False]
    np.testing.assert_array_equal(numbered[4][0], pd.factorize(columns[4])[0])
    flags = np.array([True, None, "True", False, True, np.nan, "a"], dtype=object)  # in first-seen order only
    codes, first_rows = _engine.number_texts([flags])[0]
    np.testing.assert_array_equal(codes, pd.factorize(flags)[0])
    assert list(flags[first_rows]) == list(pd.factorize(flags)[1])
    assert _engine.number_texts([flags], ascending=True) == [None]
    with pytest.raises(ValueError):
        _engine.number_texts([np.arange(3.0)])


@pytest.mark.parametrize("values", [_texts(4000, 5), np.array(["b", "a", None, "a"], dtype=object),
                                    np.array([1, "a"], dtype=object), np.array([2.5, None, 1.0], dtype=object)])
def test_encoded_text_matches_sorted_factorize(values):
    from kavo.datasets.encoding import encode_values

    encoded = encode_values(values)
    try:
        expected_codes, expected = pd.factorize(values, sort=True)
    except TypeError:
        expected_codes, expected = pd.factorize(values, sort=False)
    np.testing.assert_array_equal(encoded.codes, expected_codes)
    assert [(type(v), repr(v)) for v in encoded.categories] == [(type(v), repr(v)) for v in expected]



@pytest.mark.parametrize("per_call, most", [({}, 8), ({"columns_per_call": 3}, 3)])
def test_prefetched_texts_are_encoded_a_few_columns_per_engine_call(monkeypatch, per_call, most):
    from kavo.datasets.encoding import ColumnEncodings, encode_values, prefetch_texts

    rng = np.random.default_rng(4)
    columns = [np.array([f"w{k}" for k in rng.integers(0, 3 + i, 60)], dtype=object) for i in range(20)]
    columns[5] = np.array([1, "a"] * 30, dtype=object)  # not text alone: left to pandas
    caches = ColumnEncodings(), ColumnEncodings()
    caches[1].keep(1, encode_values(columns[1]))
    requests = [(caches[i % 2], i, values) for i, values in enumerate(columns)]
    sizes, number_texts = [], _engine.number_texts

    def counted(values, *args, **kwargs):
        sizes.append(len(values))
        return number_texts(values, *args, **kwargs)

    monkeypatch.setattr(_engine, "number_texts", counted)
    prefetch_texts(requests, **per_call)
    assert sum(sizes) == 19 and max(sizes) == most  # the cached column is not encoded again
    monkeypatch.undo()
    assert 5 not in caches[1]
    for i, values in enumerate(columns):
        if i != 5:
            np.testing.assert_array_equal(caches[i % 2].get(i, None).codes, encode_values(values).codes)

SCRATCH_LEFT_IN_THE_HEAP = """
import ctypes, sys
import numpy as np
from kavo import _engine

class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

libc = ctypes.CDLL(None)
if not hasattr(libc, "mallinfo2"):
    sys.exit(3)
libc.mallinfo2.restype = MallInfo2
columns = [np.array(["{}-{}".format(c, r) for r in range(200_000)], dtype=object) for c in range(4)]
np.ones(3_000_000)  # freeing a large mapped block raises glibc's heap threshold, as in any long session
free_before = libc.mallinfo2().fordblks
kept = _engine.%s(columns)
print(libc.mallinfo2().fordblks - free_before)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux") or "libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="reads the figures of glibc's own heap")
@pytest.mark.parametrize("kernel", ["text_counts", "number_texts"])
def test_text_kernels_hand_their_scratch_tables_back(kernel):
    """Columns of distinct objects make large tables on the pool's workers; freed into those threads' heaps,
    they would stay resident for the rest of the session."""
    run = subprocess.run([sys.executable, "-c", SCRATCH_LEFT_IN_THE_HEAP % kernel], capture_output=True, text=True,
                         env={**os.environ, "KAVO_NUM_THREADS": "4"}, timeout=120)
    if run.returncode == 3:
        pytest.skip("this C library keeps no mallinfo2")
    assert run.returncode == 0, run.stderr
    assert int(run.stdout) < 16 * 2**20  # freed onto the heap, these columns' tables left 90 MB there


def test_kernels_read_unpickled_arrays():
    import pickle

    values = pickle.loads(pickle.dumps(np.array([1.0, np.nan, 3.0])))
    assert values.dtype is not np.dtype(np.float64)  # its own copy of the descriptor
    np.testing.assert_array_equal(_engine.missing_positions(values), [1])
    texts = pickle.loads(pickle.dumps(np.array(["a", None, "a"], dtype=object)))
    np.testing.assert_array_equal(_engine.number_texts([texts])[0][0], [0, -1, 0])


@pytest.mark.parametrize("columns", [
    [np.array([3.0, np.nan, -1.5, 2.0]), np.full(3, np.nan), np.empty(0), np.array([0.0, -0.0]),
     np.array([np.inf, -np.inf, 1.0]), rng.normal(size=200_000)[::3]],
    [],
])
def test_column_ranges_match_numpy(columns):
    minima, maxima = _engine.column_ranges(columns)
    for column, minimum, maximum in zip(columns, minima, maxima):
        present = column[~np.isnan(column)]
        expected = (present.min(), present.max()) if len(present) else (np.nan, np.nan)
        np.testing.assert_array_equal([minimum, maximum], expected)
    assert len(minima) == len(maxima) == len(columns)
