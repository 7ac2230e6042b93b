"""Cells converted to what a dataset stores: interval categories as text, date objects and Arrow dates as
datetime64, Arrow decimals as floats. How a stored date is read as its time is in ``kavo.times``."""
import datetime

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype

from kavo.datasets.errors import DatasetError
from kavo.numpy_columns import decimals_as_floats
from kavo.times import datetimes_of_objects, distinct_dates_converted, holds_times, object_zones
from kavo.utils import plain_value


def plain_cells(table: pd.DataFrame) -> None:
    """Replaces, in place, the columns whose cells a dataset cannot store as they are: interval categories
    (of ``pd.cut``) by categories of their text, ``datetime.date`` and ``datetime.datetime`` objects (of
    ``pd.read_parquet``), as objects or categories, by datetime64 (categories stay categories, of datetime64),
    and Arrow decimals by float64 numbers."""
    for position, (_, column) in enumerate(table.items()):
        converted = plain_column(column)
        if converted is not column:
            table.isetitem(position, converted)


def plain_column(column: pd.Series) -> pd.Series:
    """The column as ``plain_cells`` converts it; the column itself where it needs no change."""
    dtype = column.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        if isinstance(dtype.categories.dtype, pd.IntervalDtype):
            return column.cat.rename_categories(str)
        categories = dtype.categories.to_series()
        if categories.dtype == object and _holds_dates(categories):
            return _categories_converted(column, _datetimes_converted(categories, column.name))
        return column
    if isinstance(dtype, pd.IntervalDtype):
        return column.astype("category").cat.rename_categories(str)
    arrow_type = getattr(dtype, "pyarrow_dtype", None)
    if arrow_type is not None:
        import pyarrow  # present wherever a column is of an Arrow dtype

        if pyarrow.types.is_decimal(arrow_type):
            return decimals_as_floats(column)
        if pyarrow.types.is_date(arrow_type):
            return distinct_dates_converted(column)
        return column
    if dtype == object and _holds_dates(column):
        return _datetimes_converted(column, column.name)
    return column


def plain_key_column(column: pd.Series) -> pd.Series:
    """A key column of a table looked up by a dataset's values, as ``plain_column`` converts it, with a column of
    pandas' own Timestamps (which a build keeps as they are) converted as date objects are."""
    converted = plain_column(column)
    if converted is column and column.dtype == object and holds_times(column.to_numpy()):
        return _datetimes_converted(column, column.name)
    return converted


def _datetimes_converted(values: pd.Series, name) -> pd.Series:
    """``pd.to_datetime`` of the date objects of a column (its cells or its categories) named ``name``. Aware
    datetimes of several zones, which pandas converts only to UTC, become pandas' own Timestamps in their zones,
    read as their instants as those are; aware ones beside naive ones are refused naming the column."""
    try:
        return datetimes_of_objects(values)
    except ValueError as error:
        zones = object_zones(values)
        if len(zones) < 2:
            raise
        if None not in zones:
            return values.map(pd.Timestamp, na_action="ignore").astype(object)
        name = plain_value(name)
        raise DatasetError(
            f"Column {name!r} holds datetimes of more than one time zone (or some without one): make them one zone "
            f"first, for example with pd.to_datetime(table[{name!r}], utc=True), and then .dt.tz_convert(zone) "
            "for a zone of your own."
        ) from error


def _categories_converted(column: pd.Series, categories: pd.Series) -> pd.Series:
    """The categorical column with its categories replaced by their conversions, in their order; categories that
    convert alike (a date and its midnight) become one."""
    merged, distinct = pd.factorize(categories)
    codes = column.cat.codes.to_numpy()
    codes = np.where(codes < 0, -1, merged[codes])
    return pd.Series(pd.Categorical.from_codes(codes, distinct, ordered=column.cat.ordered), index=column.index,
                     name=column.name)


def _holds_dates(column: pd.Series) -> bool:
    # the first present values rule out most columns before a pass over all of them; pandas' own
    # Timestamps are kept as they are
    present = column.iloc[:1000].dropna()
    if len(present) and type(present.iloc[0]) not in (datetime.date, datetime.datetime):
        return False
    return infer_dtype(column, skipna=True) in ("date", "datetime")
