import numpy as np
import pandas as pd
import pytest

from kavo.transforms import ConvertUnknownToNaN, Dropna, EncodeLabels

CAT_MESSAGE = (
    "'cat_col' must not be empty. Please pass in the                              "
    "list of columns with categorical data "
)
CONT_MESSAGE = (
    "'cont_col' must not be empty. Please pass in the                             "
    "list of columns with continuous data "
)


def test_convert_unknown_replaces_whole_cells_only():
    data = pd.DataFrame({"a": ["x", "?", " ?", "??"], "b": [1, 2, 3, 4]})
    result, encoder = ConvertUnknownToNaN.encode(data=data, cat_col=["a"], bias_params=None)
    assert encoder is None
    assert result["a"].isna().tolist() == [False, True, False, False]
    assert result["b"].tolist() == [1, 2, 3, 4]
    assert data["a"].tolist() == ["x", "?", " ?", "??"]


def test_convert_unknown_other_symbol_and_no_symbol():
    data = pd.DataFrame({"a": ["x", "-"], "b": [1.5, 2.5]})
    plain, _ = ConvertUnknownToNaN.encode(data=data)
    assert plain is not data and plain.equals(data)
    dashed, _ = ConvertUnknownToNaN.encode(data=data, unknown_symbol="-")
    assert dashed["a"].isna().tolist() == [False, True]


@pytest.mark.parametrize(
    "data, missing",
    [
        (np.array([["x", "?"], ["??", "y"]], dtype=object), [[False, True], [False, False]]),
        (np.array([["x", "?"], ["??", "y"]]), [[False, True], [False, False]]),
        (np.array([[1.0, 2.0], [np.nan, 3.0]]), [[False, False], [True, False]]),
    ],
)
def test_convert_unknown_on_arrays(data, missing):
    result, encoder = ConvertUnknownToNaN.encode(data=data)
    assert encoder is None and result is not data
    assert pd.isna(result).tolist() == missing


@pytest.mark.parametrize("transform", [ConvertUnknownToNaN, Dropna])
def test_cleaning_transforms_return_none_for_other_data(transform):
    assert transform.encode(data=[[1, 2]]) is None


@pytest.mark.parametrize(
    "data, kept",
    [
        (pd.DataFrame({"a": [1.0, np.nan, 3.0], "b": ["x", "y", None]}, index=[5, 6, 7]), [5]),
        (pd.DataFrame({"a": [np.nan, np.nan], "b": [1, 2]}), []),
        (np.array([[1.0, 2.0], [np.nan, 3.0], [4.0, 5.0]]), [0, 2]),
        (np.array([[1, "x"], [None, "y"]], dtype=object), [0]),
    ],
)
def test_dropna_removes_incomplete_rows(data, kept):
    result, encoder = Dropna.encode(data=data, cat_col=[], cont_col=[], bias_params=None)
    assert encoder is None
    if isinstance(data, pd.DataFrame):
        assert list(result.index) == kept and list(result.columns) == list(data.columns)
    else:
        assert np.array_equal(result, data[kept])


@pytest.fixture
def table():
    return pd.DataFrame(
        # NaN, not None: pandas 2 keeps None in an object column, whose text is "None"
        {"n": [9, 10, 9], "x": [0.5, 1.5, 2.5], "c": ["b", np.nan, "a"]}, index=[3, 1, 2]
    )


def test_encode_codes_follow_sorted_text(table):
    encoded, encoder = EncodeLabels.encode(data=table, cont_col=["x"], cat_col=["c", "n"], bias_params=None)
    assert list(encoder) == ["c", "n"]
    assert list(encoded.columns) == ["n", "x", "c"] and list(encoded.index) == [3, 1, 2]
    # "10" sorts before "9"; a missing value is encoded through its text "nan"
    assert encoded["n"].tolist() == [1, 0, 1]
    assert encoded["c"].tolist() == [1, 2, 0]
    assert list(encoder["c"].classes_) == ["a", "b", "nan"]
    assert encoded["x"].tolist() == [0.5, 1.5, 2.5]
    assert table["n"].tolist() == [9, 10, 9]


def test_decode_gives_text_and_puts_continuous_first(table):
    encoded, encoder = EncodeLabels.encode(data=table, cont_col=["x"], cat_col=["c", "n"])
    decoded = EncodeLabels.decode(encoder=encoder, data=encoded, cont_col=["x"], cat_col=["c", "n"])
    assert list(decoded.columns) == ["x", "c", "n"] and list(decoded.index) == [3, 1, 2]
    assert decoded["n"].tolist() == ["9", "10", "9"]
    assert decoded["c"].tolist() == ["b", "nan", "a"]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda t: EncodeLabels.encode(data=t.values, cont_col=[], cat_col=[]), TypeError,
         "'data' must be a Pandas DataFrame object"),
        (lambda t: EncodeLabels.encode(data=t, cont_col=None, cat_col=None), ValueError, CAT_MESSAGE),
        (lambda t: EncodeLabels.encode(data=t, cont_col=None, cat_col=["c"]), ValueError, CONT_MESSAGE),
        (lambda t: EncodeLabels.decode(encoder={}, data=t), ValueError, CAT_MESSAGE),
        (lambda t: EncodeLabels.decode(encoder={}, data=t, cat_col=[]), ValueError, CONT_MESSAGE),
    ],
)
def test_encode_decode_errors(table, call, error, message):
    with pytest.raises(error) as caught:
        call(table)
    assert str(caught.value) == message


def test_encode_needs_every_column_typed(table):
    with pytest.raises(KeyError):
        EncodeLabels.encode(data=table, cont_col=["x"], cat_col=["c"])
