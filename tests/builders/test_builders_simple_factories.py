"""Factories of the simple builder: tables and arrays in, filled builders and datasets out."""
import datetime
import decimal
import io
import pickle

import numpy as np
import pandas as pd
import pytest

from kavo.biasparams import BiasParams
from kavo.dataset_loader import dataset as load_dataset
from kavo.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from kavo.datasets.builders.simple_dataset_builder import DatasetError

from builder_tables import table


def sizes(dataset):
    return (
        dataset.number_of_training_samples,
        dataset.number_of_validation_samples,
        dataset.number_of_testing_samples,
    )


@pytest.mark.parametrize("values, expected", [
    (["1", "2", "3"], "int"),
    (["1", "x", "3"], "text"),
    (["1.5", None, "2"], "float"),
])
def test_smart_convert_turns_only_fully_numeric_columns_into_numbers(values, expected):
    df = pd.DataFrame({"c": pd.Series(values, dtype=object)})
    assert SimpleDatasetBuilder.smart_convert_dataframe(df, None) is None
    kind = df["c"].dtype.kind
    assert {"int": kind in "iu", "float": kind == "f", "text": kind not in "iuf"}[expected]


@pytest.mark.parametrize("values", [
    [True, False, None, True], [True, False], [None, None], [False, None], [np.True_, None], [True, np.nan],
    [np.nan, False, None, True], [np.nan, np.nan], [float("nan"), True], [np.float64("nan"), False],
    [True, "x"], [True, 1], [], np.array([1.5, np.nan]), np.array([3, 4], dtype=np.uint64), np.array([True, False]),
    np.array([1.5], dtype=np.float32), ["1", 2.5, None], pd.Series(["1", "2"], dtype="str"),
])
def test_smart_convert_gives_what_to_numeric_gives(values):
    column = values if isinstance(values, pd.Series) else pd.Series(
        values if isinstance(values, np.ndarray) else np.array(values, dtype=object))
    column.index = np.arange(10, 10 + len(column))
    try:
        expected = pd.to_numeric(column)
    except (ValueError, TypeError):
        expected = column
    df = pd.DataFrame({"c": column})
    SimpleDatasetBuilder.smart_convert_dataframe(df, None)
    pd.testing.assert_series_equal(df["c"], expected, check_names=False)
    assert [repr(value) for value in df["c"]] == [repr(value) for value in expected]


@pytest.mark.parametrize("values, twin", [
    (pd.Series([1, None], dtype="Int64"), pd.Series([1.0, np.nan])),
    (pd.Series([1, 2], dtype="Int64"), pd.Series([1, 2], dtype=np.int64)),
    (pd.Series([True, None], dtype="boolean"), pd.Series([1.0, np.nan])),
    (pd.Series([True, False], dtype="boolean"), pd.Series([True, False])),
    (pd.Series(["1", None], dtype="string"), pd.Series([1.0, np.nan])),
    (pd.Series(["a", None], dtype="string"), pd.Series(["a", np.nan], dtype=object)),
    (pd.Series(["a", pd.NA, 3], dtype=object), pd.Series(["a", np.nan, 3], dtype=object)),
])
def test_smart_convert_gives_what_to_numeric_gives_the_numpy_twin(values, twin):
    df = pd.DataFrame({"c": values})
    SimpleDatasetBuilder.smart_convert_dataframe(df, None)
    pd.testing.assert_series_equal(df["c"], twin, check_names=False)
    assert [repr(value) for value in df["c"]] == [repr(value) for value in twin]


@pytest.mark.parametrize("select", [lambda table: table.copy(deep=False), lambda table: table[["c", "n"]]],
                         ids=["shallow copy", "columns selected"])
@pytest.mark.parametrize("values, new", [
    (pd.Series(["a", "b", "c"], dtype="string[python]"), "z"),
    (pd.Series(["a", None, "c"], dtype="string[python]"), "z"),
    (pd.Series(["a", None, "c"], dtype=pd.StringDtype("python", na_value=np.nan)), "z"),
    (pd.Series(["a", None, "c"], dtype="string[pyarrow]"), "z"),
    (pd.Series(["a", "b", "c"], dtype=object), "z"),
    (pd.Series(["a", pd.NA, "c"], dtype=object), "z"),
    (pd.Series([1, 2, 3], dtype="Int64"), 9),
    (pd.Series([1.5, None, 2.5], dtype="Float64"), 9.5),
    (pd.Series([True, False, True], dtype="boolean"), False),
    (pd.Series([1, 2, 3], dtype="int64[pyarrow]"), 9),
    (pd.Series([1.0, 2.0, 3.0]), 9.0),
])
@pytest.mark.parametrize("written", ["view", "original"])
def test_smart_convert_of_a_view_shares_no_writable_array_with_the_viewed_table(select, values, new, written):
    # pandas 2's shallow copy shares its columns' arrays by itself; the conversion must never add a share
    assert not written_through(select, values, new, written, convert=True) or \
        written_through(select, values, new, written, convert=False)


def written_through(select, values, new, written, convert):
    """Whether a cell written in one table, the original or its view (converted if ``convert``), changes the other."""
    original = pd.DataFrame({"c": values, "n": [1.0, 2.0, 3.0]})
    view = select(original)
    if convert:
        SimpleDatasetBuilder.smart_convert_dataframe(view, None)
    tables = {"view": view, "original": original}
    other = tables["original" if written == "view" else "view"]
    unchanged = other.copy()
    tables[written].loc[0, "c"] = new
    assert tables[written].loc[0, "c"] == new
    return not other.equals(unchanged)


@pytest.mark.parametrize("convert, fmt, values, converted", [
    (True, "", ["2020-01-02", "2021-03-04"], True),
    (True, "%d/%m/%Y", ["02/01/2020", "04/03/2021"], True),
    (True, "%d/%m/%Y", ["2020-01-02", "2021-03-04"], False),
    (False, "", ["2020-01-02", "2021-03-04"], False),
])
def test_smart_convert_date_features(convert, fmt, values, converted):
    df = pd.DataFrame({"when": values, "other": values})
    SimpleDatasetBuilder().smart_convert_dataframe(df, ["when"], convert, fmt)
    assert pd.api.types.is_datetime64_any_dtype(df["when"]) is converted
    assert not pd.api.types.is_datetime64_any_dtype(df["other"])


def test_from_dataframe_fills_a_builder_from_a_converted_copy():
    x = table()
    x["code"] = [str(i % 7) for i in range(len(x))]
    original = x.copy()
    builder = SimpleDatasetBuilder.from_dataframe(x, (0.5, 0.25, 0.25), random_seed=3)
    pd.testing.assert_frame_equal(x, original)
    assert builder.feature_names == ["age", "city", "income", "label"]
    assert builder.target_name == "code"
    assert builder.feature_data.shape == (40, 4) and builder.target_data.shape == (40,)
    assert builder.target_data.dtype.kind == "i"
    assert (builder.splits, builder.random_seed, builder.name) == ((0.5, 0.25, 0.25), 3, "")
    assert "city" in builder.categorical_features and "age" in builder.continuous_features
    assert sizes(builder.build()) == (20, 10, 10)


@pytest.mark.parametrize("kwargs, categorical, continuous", [
    ({"cat_features": ["label", "city"]}, ["city"], ["age", "income"]),
    ({"cat_features": ["city"], "cont_features": ["age"]}, ["city"], ["age", "income"]),
    ({"cont_features": ["age", "nothing"]}, ["city", "income"], ["age"]),
    ({"cat_features": ["income", "city"], "id_features": ["age"]}, ["city", "income"], []),
])
def test_from_dataframe_settles_feature_kinds(kwargs, categorical, continuous):
    cat_given = kwargs.get("cat_features")
    given_copy = None if cat_given is None else list(cat_given)
    builder = SimpleDatasetBuilder.from_dataframe(table(), target_feature="label", **kwargs)
    assert sorted(builder.categorical_features) == categorical
    assert sorted(builder.continuous_features) == continuous
    assert builder.target_categorical is True
    assert kwargs.get("cat_features") == given_copy


@pytest.mark.parametrize("target, categorical", [
    (np.tile([0, 1], 20), True),  # two classes are categorical whatever the row count
    (np.arange(40) * 1.5, False),
    (np.tile(["yes", "no", "maybe", "x"], 10), True),
])
def test_from_dataframe_target_kind(target, categorical):
    x = table().assign(label=target)
    assert SimpleDatasetBuilder.from_dataframe(x).target_categorical is categorical


@pytest.mark.parametrize("make, kwargs, message", [
    (lambda: table().rename(columns={"income": "age"}), {}, "Duplicate columns in dataframe."),
    (table, {"target_feature": "nope"}, "Target feature nope not present in dataframe."),
    (table, {"cat_features": ["nope"]},
     "Categorical features specified that are not present in dataframe: 'nope'. The feature columns are 'age', "
     "'city', 'income'."),
    (table, {"target_feature": "label", "cat_features": ["label", "label"]},
     "Categorical features specified that are not present in dataframe: 'label'."),
    (table, {"target_feature": "label", "id_features": ["label"]},
     "The column 'label' cannot be both the target and an id column"),
    (lambda: table(rows=0), {}, "No feature data provided."),
    (table, {"train_valid_test_splits": (0.5, 0.5, 0.5)}, "sum to 1"),
])
def test_from_dataframe_refusals(make, kwargs, message):
    with pytest.raises(DatasetError, match=message.replace("{", r"\{").replace("}", r"\}")):
        SimpleDatasetBuilder.from_dataframe(make(), **kwargs)


BUILDERS = [SimpleDatasetBuilder, BiasDatasetBuilder]
DATES_AND_TEXT = pd.Series([datetime.date(2024, 1, 1)] * 39 + ["unknown"], dtype=object)
# datetimes as a table read from several sources holds them: each with the zone it was written in
SUMMER = datetime.timezone(datetime.timedelta(hours=2))
IN_TWO_ZONES = pd.Series([datetime.datetime(2024, 1, 1 + day % 28, tzinfo=SUMMER if day % 2 else datetime.timezone.utc)
                          for day in range(40)], dtype=object)
ZONED_AND_NOT = pd.Series([datetime.datetime(2024, 1, 1)] * 39 + [datetime.datetime(2024, 1, 2, tzinfo=SUMMER)],
                          dtype=object)
ZONES_FORM = ("Column 'opened' holds datetimes of more than one time zone (or some without one): make them one zone "
              "first, for example with pd.to_datetime(table['opened'], utc=True), and then .dt.tz_convert(zone) for a "
              "zone of your own.")


@pytest.mark.parametrize("builder", BUILDERS)
@pytest.mark.parametrize("arguments, error, message", [
    (dict(random_seed="two"), ValueError, "random_seed must be a whole number from 0 to 4294967295, or None, not 'two'."),
    (dict(random_seed=2**32), ValueError, "from 0 to 4294967295, or None, not 4294967296."),
    (dict(features=table().to_numpy()), TypeError,
     "features must be a pandas DataFrame, not ndarray: wrap an array as pd.DataFrame(array, columns=names)."),
    (dict(label=["label"]), TypeError, "label must be the name of the target column, not list: ['label']."),
    (dict(features=table().set_axis(["age", "city", "age", "label"], axis=1)), DatasetError,
     "Duplicate columns in dataframe: 'age'."),
    (dict(features=table().set_axis(["age", "age", "city", "city"], axis=1), label=None), DatasetError,
     "Duplicate columns in dataframe: 'age', 'city'."),
    (dict(cat_col=["city", "cty"]), DatasetError,
     "Categorical features specified that are not present in dataframe: 'cty'. The feature columns are 'age', "
     "'city', 'income'."),
    (dict(features=table().set_axis(pd.MultiIndex.from_product([["a", "b"], ["x", "y"]]), axis=1), label=None),
     DatasetError, "The columns of the dataframe have 2 levels (a MultiIndex): flatten them to one label each first, "
                   "e.g. table.columns = ['_'.join(map(str, label)) for label in table.columns]."),
    (dict(features=table().set_axis(["age", np.nan, "income", "label"], axis=1)), DatasetError,
     "The column at position 1 of the dataframe has no label (NaN): name every column first"),
    (dict(features=table().set_axis([np.nan, "city", None, "label"], axis=1)), DatasetError,
     "The columns at positions 0, 2 of the dataframe have no label (NaN)"),
    # an index of objects keeps None, which only None renames
    (dict(features=table().set_axis(pd.Index(["age", None, "income", "label"], dtype=object), axis=1)),
     DatasetError, "The column at position 1 of the dataframe has no label (None): name every column first, e.g. "
                   "table = table.rename(columns={None: 'name'})."),
    # dates among text: pandas leaves them as objects, which no dataset can hold
    (dict(features=table().assign(opened=DATES_AND_TEXT), date_col=["opened"]), DatasetError,
     "Column 'opened' mixes dates such as datetime.date(2024, 1, 1) with other values such as 'unknown': make it "
     "one kind first, for example dates with pd.to_datetime(table['opened'], errors='coerce')."),
    (dict(features=table().assign(opened=DATES_AND_TEXT), date_col=["opened"], convert_date_cols=True),
     DatasetError, "Column 'opened' mixes dates"),
    (dict(features=table().assign(opened=DATES_AND_TEXT.to_numpy()[::-1]), label="opened"), DatasetError,
     "Column 'opened' mixes dates"),
    # aware datetimes beside naive ones (aware ones of several zones are read as their instants)
    (dict(features=table().assign(opened=ZONED_AND_NOT), date_col=["opened"]), DatasetError, ZONES_FORM),
    (dict(features=table().assign(opened=ZONED_AND_NOT.astype("category"))), DatasetError, ZONES_FORM),
    # a comparison table of one row, cut as a table to scan
    (dict(features=table(rows=1)), DatasetError,
     "train_valid_test_splits (0.8, 0.2, 0.0) cannot split 1 row: a part with a share above 0 would get no rows. "
     "Give more rows, or every row to one part, e.g. (1.0, 0.0, 0.0)."),
])
def test_dataset_refuses_wrong_arguments_naming_them(builder, arguments, error, message):
    given = {"features": table(), "label": "label", **arguments}
    with pytest.raises(error) as caught:
        builder.dataset(**given)
    assert message in str(caught.value)


@pytest.mark.parametrize("builder", BUILDERS)
@pytest.mark.parametrize("form", [lambda values: values, lambda values: values.astype("category")],
                         ids=["objects", "categories"])
def test_aware_datetimes_of_two_zones_are_kept_in_their_zones_and_read_as_their_instants(builder, form):
    opened = form(IN_TWO_ZONES)
    dataset = builder.dataset(table(rows=len(opened)).assign(opened=opened), label="label")
    stamps = [pd.Timestamp(value) for value in IN_TWO_ZONES]
    kept = sorted((stamp, str(stamp.tz)) for stamp in dataset.feature("opened"))  # the rows are shuffled
    assert kept == sorted((stamp, str(stamp.tz)) for stamp in stamps)
    kind = dataset.categorical_features if isinstance(opened.dtype, pd.CategoricalDtype) else dataset.continuous_features
    assert "opened" in kind
    assert dataset.feature_min("opened") == min(stamps) and dataset.feature_max("opened") == max(stamps)


def read_as_csv_without_header(frame):
    return pd.read_csv(io.StringIO(frame.to_csv(index=False, header=False)), header=None)


def with_column(name, values):
    def make():
        frame = table()
        frame.insert(3, name, values(frame))
        return frame
    return make


def dates(frame):
    return [datetime.date(2024, 1, 1) + datetime.timedelta(days=int(day)) for day in frame["age"]]


def datetimes(frame):
    return pd.Series([datetime.datetime(2024, 1, 1, 8, 30) + datetime.timedelta(days=int(day)) for day in frame["age"]],
                     dtype=object)


def date_categories(frame):
    return pd.Series(pd.Categorical(dates(frame)))


def decimals(frame):
    pyarrow = pytest.importorskip("pyarrow")
    return pd.Series([decimal.Decimal(f"{value:.2f}") for value in frame["income"]],
                     dtype=pd.ArrowDtype(pyarrow.decimal128(12, 2)))


# Unscaled values at the edges of what a double holds exactly: 2**53 + 1 is no double, 2**64 + 5 has more than
# 64 bits.
EDGE_UNITS = [1, -7, 2**53 + 1, -(2**53 + 1), 2**64 + 5, -(2**64 + 5)]


def arrow_decimals(precision, scale, bits=128):
    """An Arrow decimal column of up to ``precision`` digits: the edge values that fit, then values made of the
    incomes, of both signs; every seventh cell missing."""
    def make(frame):
        pyarrow = pytest.importorskip("pyarrow")
        kind = pyarrow.decimal256 if bits == 256 else pyarrow.decimal128
        units = [(-1) ** row * (int(value * 10**6) ** 5 % 10**precision)
                 for row, value in enumerate(frame["income"].abs())]
        edges = [unit for unit in EDGE_UNITS if abs(unit) < 10**precision]
        units[:len(edges)] = edges
        cells = [None if row % 7 == 6 else decimal.Decimal(f"{unit}E{-scale}") for row, unit in enumerate(units)]
        return pd.Series(cells, dtype=pd.ArrowDtype(kind(precision, scale)))
    return make


def decimals_as_floats(frame):
    """The table with its decimal column as float(Decimal) of each cell, NaN where missing."""
    return frame.assign(amount=[np.nan if cell is pd.NA else float(cell) for cell in frame["amount"]])


def built(builder, frame, arguments, parts):
    if parts == "one table":
        return builder.dataset(frame, **arguments)
    return builder.datasets(frame.iloc[:30], validation_features=frame.iloc[30:], **arguments)


@pytest.mark.parametrize("builder", BUILDERS)
@pytest.mark.parametrize("parts", ["one table", "split tables"])
@pytest.mark.parametrize("make, arguments, target, features, kinds", [
    # integer labels, as read_csv(header=None) gives them: the guessed kinds keep the labels' own type
    (lambda: read_as_csv_without_header(table()), {}, 3, (0, 1, 2), ((1,), (0, 2))),
    (lambda: read_as_csv_without_header(table()), dict(label=0), 0, (1, 2, 3), ((1,), (2, 3))),
    (lambda: read_as_csv_without_header(table()), dict(label=2, cat_col=[1]), 2, (0, 1, 3), ((1,), (0, 3))),
    (lambda: table().rename(columns={"label": ""}), dict(label=""), "", ("age", "city", "income"), None),
    # a label of 0 that names no column takes the last one, as it always did
    (table, dict(label=0), "label", ("age", "city", "income"), None),
    # interval categories of pd.cut: categories of their text
    (with_column("band", lambda frame: pd.cut(frame["age"], 3)), dict(label="label"), "label",
     ("age", "city", "income", "band"), (("city", "band"), ("age", "income"))),
    # datetime.date objects, as read_parquet gives a DATE column: dates, kept out of the model by date_col
    (with_column("opened", dates), dict(label="label", date_col=["opened"]), "label", ("age", "city", "income"),
     None),
    # Arrow decimal columns of any width, precision and scale: numbers, each the float of its decimal
    # datetime.datetime objects, and categories of datetime.date objects: dates alike
    (with_column("opened", datetimes), dict(label="label", date_col=["opened"]), "label", ("age", "city", "income"),
     None),
    (with_column("opened", date_categories), dict(label="label", date_col=["opened"]), "label",
     ("age", "city", "income"), None),
    # an Arrow decimal column: numbers
    (with_column("amount", decimals), dict(label="label"), "label", ("age", "city", "income", "amount"),
     (("city",), ("age", "income", "amount"))),
    (with_column("amount", arrow_decimals(9, 4)), dict(label="label"), "label",
     ("age", "city", "income", "amount"), None),
    (with_column("amount", arrow_decimals(30, 12)), dict(label="label"), "label",
     ("age", "city", "income", "amount"), None),
    (with_column("amount", arrow_decimals(6, -3)), dict(label="label"), "label",
     ("age", "city", "income", "amount"), None),
    (with_column("amount", arrow_decimals(60, 23, bits=256)), dict(label="label"), "label",
     ("age", "city", "income", "amount"), None),
])
def test_dataset_builds_tables_as_pandas_reads_them(builder, parts, make, arguments, target, features, kinds):
    dataset = built(builder, make(), arguments, parts)
    assert dataset.target_name == target and dataset.feature_names == features
    if kinds is not None:
        assert (dataset.categorical_features, dataset.continuous_features) == kinds
    rows = dataset.features_training
    if "band" in features:
        band = rows[:, features.index("band")]
        assert all(isinstance(value, str) and value.startswith("(") for value in band)
    if "amount" in features:
        assert dataset.checksum == built(builder, decimals_as_floats(make()), arguments, parts).checksum
    if "opened" in arguments.get("date_col", ()):
        assert pd.api.types.is_datetime64_any_dtype(pd.Series(dataset.date_features_training[:, 0]))
        # as converted on request
        assert dataset.checksum == built(builder, make(), {**arguments, "convert_date_cols": True}, parts).checksum


def test_dates_and_decimals_build_alike_in_both_builders():
    frame = with_column("amount", decimals)()
    frame["opened"] = dates(frame)
    built = [builder.dataset(frame, label="label", bias_params=None) if builder is BiasDatasetBuilder
             else builder.dataset(frame, label="label") for builder in BUILDERS]
    assert built[0].feature_names == built[1].feature_names
    position = built[0].feature_names.index("amount")
    assert np.array_equal(built[0].features_training[:, position], built[1].features_training[:, position])
    opened = built[0].features_training[:, built[0].feature_names.index("opened")]
    assert all(isinstance(value, pd.Timestamp) for value in opened)


@pytest.mark.parametrize("builder", BUILDERS)
@pytest.mark.parametrize("random_seed", [None, True, np.int64(7), 2**32 - 1])
def test_dataset_takes_every_seed_the_split_takes(builder, random_seed):
    one, other = (builder.dataset(table(), label="label", random_seed=random_seed) for _ in range(2))
    assert one.number_of_training_samples == 32
    if random_seed is not None:
        assert np.array_equal(one.features_training, other.features_training)


def test_bias_params_at_a_build_must_be_bias_params():
    with pytest.raises(TypeError) as caught:
        BiasDatasetBuilder.dataset(table(), label="label", bias_params={"protected": "city"})
    assert str(caught.value) == (
        "bias_params must be BiasParams(protected, privileged, unprivileged, positive_outcome_label, "
        "negative_outcome_label), not dict: pass BiasParams(**bias_params).")


def test_from_nparray_names_the_columns_and_checks_their_count():
    x = table().to_numpy()
    names = ["age", "city", "income", "label"]
    builder = SimpleDatasetBuilder.from_nparray(x, names, cat_features=["city", "label"])
    assert builder.target_name == "label" and builder.feature_names == names[:3]
    with pytest.raises(DatasetError, match="in the provided array."):
        SimpleDatasetBuilder.from_nparray(x, names[:3])


def test_from_split_dataframes_keeps_the_parts_and_leaves_the_callers_tables_alone():
    whole = table(rows=30)
    whole["code"] = [str(i % 3) for i in range(30)]
    training, testing = whole.iloc[:20], whole.iloc[20:]
    validation = whole.iloc[20:25][list(reversed(whole.columns))]
    before = training.copy()
    builder = SimpleDatasetBuilder.from_split_dataframes(
        training, validation, testing, target_feature="label", cat_features=["city", "label"],
        dataset_name="parts")
    pd.testing.assert_frame_equal(training, before)
    assert builder.feature_names == ["age", "city", "income", "code"]
    # Validation rows are aligned by column name, not position.
    assert np.array_equal(builder.validation_data[:, 0], whole["age"].iloc[20:25].to_numpy())
    assert builder.splits == ()
    dataset = builder.build()
    assert sizes(dataset) == (20, 5, 10) and dataset.name == "parts"


def test_from_split_dataframes_with_training_only_gives_empty_parts():
    builder = SimpleDatasetBuilder.from_split_dataframes(table(rows=12))
    assert builder.target_name == "label"
    assert builder.validation_data.shape == (0, 3) and builder.test_target.shape == (0,)
    assert sizes(builder.build()) == (12, 0, 0)


@pytest.mark.parametrize("parts, kwargs, message", [
    ({"training": table().rename(columns={"city": "age"})}, {},
     "Duplicate columns in training dataframe: 'age'."),
    ({"training": table(), "validation": table().rename(columns={"city": "age"})}, {},
     "Duplicate columns in validation dataframe: 'age'."),
    ({"training": table(), "validation": table().drop(columns="city")}, {},
     "Validation dataframe contains columns not in training dataframe"),
    # Same count, other names: refused rather than joined with missing values.
    ({"training": table(), "validation": table().rename(columns={"city": "town"})}, {},
     "Validation dataframe contains columns not in training dataframe"),
    ({"training": table(), "testing": table().rename(columns={"city": "age"})}, {},
     "Duplicate columns in testing dataframe: 'age'."),
    ({"training": table(), "testing": table().assign(extra=1)}, {},
     "Testing dataframe contains columns not in training dataframe"),
    ({}, {}, "No feature data provided."),
    ({"training": table(rows=0), "validation": table(rows=0)}, {}, "No feature data provided."),
    ({"training": table()}, {"target_feature": "nope"},
     "Target feature nope not present in dataframes."),
    ({"training": table()}, {"cat_features": ["nope"]},
     "Categorical features specified that are not present in dataframe: 'nope'. The feature columns are 'age', "
     "'city', 'income'."),
    ({"training": table(), "validation": table().set_axis(["age", np.nan, "income", "label"], axis=1)}, {},
     "The column at position 1 of the validation dataframe has no label (NaN): name every column first, e.g. "
     "table = table.rename(columns={float('nan'): 'name'})."),
    ({"training": table(), "testing": table().set_axis(pd.Index([None, "city", None, "label"], dtype=object), axis=1)},
     {}, "The columns at positions 0, 2 of the testing dataframe have no label (None): name every column first, e.g. "
         "table = table.rename(columns={None: 'name'})."),
])
def test_from_split_dataframes_refusals(parts, kwargs, message):
    with pytest.raises(DatasetError) as info:
        SimpleDatasetBuilder.from_split_dataframes(**parts, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("widths, which", [
    ((4, 3, 4), "validation"), ((4, 4, 5), "testing"), ((3, 4, 4), "training"),
])
def test_from_split_nparrays_checks_every_width(widths, which):
    arrays = [np.zeros((2, w)) for w in widths]
    with pytest.raises(DatasetError) as info:
        SimpleDatasetBuilder.from_split_nparrays(*arrays, ["a", "b", "c", "t"])
    assert str(info.value) == (
        "The number of feature names does not match the number of columns in the "
        + which + " array.")


def test_from_split_nparrays_builds_the_three_parts():
    arrays = [table(rows=n, seed=n).to_numpy() for n in (8, 3, 5)]
    builder = SimpleDatasetBuilder.from_split_nparrays(
        *arrays, ["age", "city", "income", "label"], cat_features=["city", "label"])
    assert sizes(builder.build()) == (8, 3, 5)


def test_dataset_defaults_without_configuration():
    dataset = SimpleDatasetBuilder.dataset(table(rows=50))
    assert dataset.target_name == "label"
    assert sizes(dataset)[2] == 0 and sizes(dataset)[0] == 40


@pytest.mark.parametrize("splits", [(1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.5, 0.5, 0.0)])
def test_dataset_keeps_its_rows_when_the_callers_table_changes_afterwards(splits):
    x = table()
    dataset = SimpleDatasetBuilder.dataset(x, label="label", train_valid_test_splits=splits)
    before = dataset.to_dataframe()
    x.iloc[:, 0] = -1.0  # in place where pandas does not copy on write
    x.iloc[:, 1] = "changed"
    pd.testing.assert_frame_equal(dataset.to_dataframe(), before)


@pytest.mark.parametrize("target, label, expected_target, expected_feature", [
    (pd.DataFrame({"y": np.tile([0, 1], 20)}), None, "y", "label"),
    (pd.DataFrame({"y": np.tile([0, 1], 20)}), "label", "label", "y"),
    (pd.DataFrame({"z": np.arange(40.0), "y": np.tile([0, 1], 20)}), None, "y", "z"),
])
def test_dataset_joins_a_target_table(target, label, expected_target, expected_feature):
    dataset = SimpleDatasetBuilder.dataset(table(), target, label)
    assert dataset.target_name == expected_target
    assert expected_feature in dataset.all_feature_names


def test_dataset_and_datasets_take_missing_arguments_from_the_section(config_section):
    config_section({"label": "age", "random_seed": 11,
                    "train_valid_test_splits": [0.5, 0.5, 0.0], "extras": {"name": "extra"}})
    one = SimpleDatasetBuilder.dataset(table())
    assert (one.target_name, one.name, sizes(one)) == ("age", "extra", (20, 20, 0))
    assert SimpleDatasetBuilder.dataset(table(), label=None).target_name == "label"
    split = SimpleDatasetBuilder.datasets(training_features=table())
    assert (split.target_name, split.name) == ("age", "")


def test_datasets_joins_each_part_with_its_target():
    features = table(rows=20).drop(columns="label")
    target = table(rows=20)[["label"]]
    before = features.copy()
    dataset = SimpleDatasetBuilder.datasets(features, target, features.iloc[:5], target.iloc[:5],
                                            name="joined")
    pd.testing.assert_frame_equal(features, before)
    assert (dataset.target_name, dataset.name, sizes(dataset)) == ("label", "joined", (20, 5, 0))
    with pytest.raises(DatasetError, match="No feature data provided."):
        SimpleDatasetBuilder.datasets()


def test_dataset_uses_this_class_factory_through_a_subclass():
    class Custom(SimpleDatasetBuilder):
        @classmethod
        def from_dataframe(cls, *args, **kwargs):
            raise AssertionError("not this one")

    assert sizes(Custom.dataset(table())) == (32, 8, 0)


def _split_as_scikit_learn_draws_it(rows, seed):
    from sklearn.model_selection import train_test_split

    state = np.random.RandomState(seed)
    rest, test = train_test_split(np.arange(rows), test_size=0.2, random_state=state)
    train, valid = train_test_split(rest, test_size=0.25, random_state=state)
    return train, valid, test


@pytest.mark.parametrize("build", [
    lambda builder, seed: builder.dataset(table(), label="label", random_seed=seed,
                                          train_valid_test_splits=(0.6, 0.2, 0.2)),
    lambda builder, seed: builder.from_dataframe(table(), (0.6, 0.2, 0.2), target_feature="label",
                                                 random_seed=seed).build(),
], ids=["dataset", "from_dataframe"])
@pytest.mark.parametrize("builder", BUILDERS)
def test_a_random_state_splits_as_scikit_learn_draws_from_it_and_is_left_as_handed(builder, build):
    state = np.random.RandomState(5)
    handed = pickle.dumps(state)
    one, other = (build(builder, state) for _ in range(2))
    assert pickle.dumps(state) == handed
    ages = table()["age"].to_numpy()
    position = list(one.feature_names).index("age")
    for split, rows in zip(("training", "validation", "testing"), _split_as_scikit_learn_draws_it(len(ages), 5)):
        assert np.array_equal(getattr(one, f"features_{split}")[:, position].astype(float), ages[rows])
    assert np.array_equal(one.features_training, other.features_training)


CITY_PARAMS = BiasParams("city", "north", "south", 1, 0)


def test_the_loader_splits_by_a_random_state_as_scikit_learn_draws_from_it():
    state = np.random.RandomState(5)
    handed = pickle.dumps(state)
    frame = table()
    loaded = load_dataset(frame, label="label", bias_params=CITY_PARAMS,
                          train_valid_test_splits=(0.6, 0.2, 0.2), random_seed=state).get_initial_dataset()
    assert pickle.dumps(state) == handed
    position = list(loaded.feature_names).index("age")
    for split, rows in zip(("training", "validation", "testing"), _split_as_scikit_learn_draws_it(len(frame), 5)):
        assert np.allclose(getattr(loaded, f"features_{split}")[:, position].astype(float),
                           frame["age"].to_numpy()[rows])


GENERATOR_REFUSED = ("random_seed must be a whole number from 0 to 4294967295, a np.random.RandomState or None, not a "
                     "np.random.Generator")


@pytest.mark.parametrize("build", [
    lambda seed: SimpleDatasetBuilder.dataset(table(), label="label", random_seed=seed),
    lambda seed: BiasDatasetBuilder.dataset(table(), label="label", random_seed=seed),
    lambda seed: SimpleDatasetBuilder.from_dataframe(table(), target_feature="label", random_seed=seed),
    lambda seed: BiasDatasetBuilder.from_dataframe(table(), target_feature="label", random_seed=seed),
    lambda seed: SimpleDatasetBuilder().add_train_test_valid_splits((0.8, 0.2, 0.0), random_seed=seed),
    lambda seed: load_dataset(table(), label="label", random_seed=seed, bias_params=CITY_PARAMS),
], ids=["simple dataset", "bias dataset", "simple from_dataframe", "bias from_dataframe", "setter", "loader"])
def test_a_numpy_generator_seed_is_refused_as_scikit_learn_refuses_it(build):
    with pytest.raises(ValueError) as caught:
        build(np.random.default_rng(5))
    assert str(caught.value).startswith(GENERATOR_REFUSED)
    assert str(caught.value).endswith("which scikit-learn's split does not take: pass np.random.RandomState(seed), "
                                      "or the seed itself.")
