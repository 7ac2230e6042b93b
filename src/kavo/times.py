"""Dates as their times: the one reading of a date column (datetime64 naive or zoned, pandas' Timestamps and
``datetime.date`` objects, Arrow dates and timestamps) that every step binning, splitting, clustering or measuring
the features takes, and the texts and stamps that show a time as the date it is."""
import datetime
import math
from typing import Any, NamedTuple

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype
from pandas.errors import OutOfBoundsDatetime

_NANOSECONDS = {"s": 1e9, "ms": 1e6, "us": 1e3, "ns": 1.0}  # in a tick of each unit
_DAY = 86_400  # seconds


def distinct_dates_converted(column: pd.Series) -> pd.Series:
    """``pd.to_datetime`` of the column's ``datetime.date`` objects, each distinct date made and converted once."""
    codes, uniques = pd.factorize(column)
    converted = datetimes_of_objects(pd.Series(uniques.astype(object), dtype=object)).to_numpy()
    return pd.Series(np.append(converted, np.array("NaT", dtype=converted.dtype))[codes], index=column.index,
                     name=column.name)


def dates_as_times(values: np.ndarray) -> np.ndarray:
    """A column of a feature matrix holding dates (pandas boxes them as Timestamps) as its times, float nanoseconds
    since 1970 with NaN for NaT, which the numeric steps bin, cluster and correlate as numbers; any other column
    as it is."""
    times = as_datetimes(values)
    if times is None:
        return values if isinstance(values, np.ndarray) else np.asarray(values)
    return times_of(times)


def times_of(times: pd.Series) -> np.ndarray:
    """A datetime64 Series (of ``as_datetimes``) as float nanoseconds since 1970, NaN for NaT. Dates past the
    nanosecond range (the year 1, the "no end" date 9999-12-31) are read from their own unit: a float keeps
    their order and their distance to well below a second."""
    missing = times.isna().to_numpy()
    array = times.array
    try:
        nanoseconds = array.as_unit("ns").asi8.astype(np.float64)  # exact wherever the dates allow it
    except OutOfBoundsDatetime:
        nanoseconds = array.asi8.astype(np.float64) * _NANOSECONDS[array.unit]
    nanoseconds[missing] = np.nan
    return nanoseconds


class DateForm(NamedTuple):
    """How a date column's times are shown: in its zone (None for dates without one), and as days where every
    value of the column is a midnight there, so that a split between two days reads as the earlier one."""

    zone: Any = None
    whole_days: bool = False


def date_zones(frame: pd.DataFrame) -> dict:
    """{label: ``DateForm``} of the table's date columns: the columns whose rules and statistics show dates."""
    forms = {}
    for label, column in frame.items():
        times = as_datetimes(column)
        if times is not None:
            forms[label] = DateForm(times.dt.tz, _whole_days(times))
    return forms


def _whole_days(times: pd.Series) -> bool:
    """Whether every present time is a midnight in the column's zone."""
    array = (times.dt.tz_localize(None) if times.dt.tz is not None else times).array
    ticks = array.asi8  # NaT as the least int64
    midnights = ticks % (_DAY * 10**9 // int(_NANOSECONDS[array.unit])) == 0
    return bool(np.all(midnights | (ticks == np.iinfo(np.int64).min)))


def frame_with_times(frame: pd.DataFrame, zones: dict) -> pd.DataFrame:
    """The table with each of its date columns (the labels of ``zones``) as its times; the table itself where it
    has none."""
    if not zones:
        return frame
    converted = frame.copy(deep=False)
    for position, label in enumerate(frame.columns):
        if label in zones:
            converted.isetitem(position, dates_as_times(frame.iloc[:, position]))
    return converted


def time_text(time: float, zone=None) -> str:
    """A time (float nanoseconds since 1970) as a person reads it: the ISO 8601 day, with the time of day to the
    second only where it falls inside a day; in the date's own zone where it has one. ``zone`` is the column's
    ``DateForm`` (or its zone alone): for a column of whole days a time between two days reads as the earlier
    day, which holds the same rows on each side of a split. NaN reads NaT."""
    if np.isnan(time):
        return "NaT"
    form = _form(zone)
    if form.whole_days:
        return _stamp(math.floor(float(time) / 1e9), form.zone).date().isoformat()
    stamp = time_stamp(time, form.zone)
    if stamp == stamp.normalize():
        return stamp.date().isoformat()
    return stamp.isoformat()


def time_stamp(time: float, zone=None):
    """A time (float nanoseconds since 1970) as a ``pd.Timestamp`` to the second (a float's rounding is no time
    of day), in the date's own zone (a ``DateForm``'s zone); NaT for NaN."""
    if np.isnan(time):
        return pd.NaT
    return _stamp(round(float(time) / 1e9), _form(zone).zone)


def _form(zone) -> "DateForm":
    return zone if isinstance(zone, DateForm) else DateForm(zone)


def _stamp(seconds: int, zone):
    stamp = pd.Timestamp(np.datetime64(seconds, "s")).tz_localize("UTC")  # in seconds, the years 1 to 9999 too
    return stamp.tz_convert(zone) if zone is not None else stamp.tz_localize(None)


# statistics of a date's times that are times themselves, and those that are lengths of time
_LOCATIONS = (np.mean, np.median, np.min, np.max, np.amin, np.amax, np.nanmean, np.nanmedian, np.nanmin, np.nanmax)
_SPREADS = (np.std, np.nanstd, np.ptp)


def time_statistic_shown(metric, zone=None):
    """How a statistic ``metric`` of a date's times is shown, to the second: a mean, median, minimum or maximum
    as a ``pd.Timestamp`` in the date's zone (``zone``: its ``DateForm`` or zone), a spread (standard deviation,
    range) as a ``pd.Timedelta``; any other statistic as the number it is."""
    if any(metric is location for location in _LOCATIONS):
        return lambda time: time_stamp(time, zone)
    if any(metric is spread for spread in _SPREADS):
        return lambda length: pd.NaT if np.isnan(length) else pd.Timedelta(np.timedelta64(round(length / 1e9), "s"))
    return as_it_is


def as_it_is(value):
    return value


def as_datetimes(values):
    """The column as a datetime64 Series where it holds dates (datetime64, pandas' Timestamps or date objects,
    Arrow dates and timestamps); None for any other column."""
    dtype = getattr(values, "dtype", None)
    arrow_type = getattr(dtype, "pyarrow_dtype", None)
    if arrow_type is not None:
        import pyarrow  # present wherever a column is of an Arrow dtype

        if pyarrow.types.is_date(arrow_type):
            return distinct_dates_converted(pd.Series(values, copy=False))
        if pyarrow.types.is_timestamp(arrow_type):
            unit, zone = arrow_type.unit, arrow_type.tz
            return pd.Series(values, copy=False).astype(pd.DatetimeTZDtype(unit, zone) if zone
                                                        else np.dtype(f"datetime64[{unit}]"))
        return None
    if isinstance(dtype, pd.DatetimeTZDtype) or (isinstance(dtype, np.dtype) and dtype.kind == "M"):
        return pd.Series(values, copy=False)
    if dtype == object:
        cells = values.to_numpy() if isinstance(values, pd.Series) else np.asarray(values)
        if cells.ndim == 1 and holds_times(cells):
            return objects_as_datetimes(pd.Series(cells, dtype=object))
    return None


def objects_as_datetimes(cells: pd.Series):
    """``pd.to_datetime`` of a Series of date objects (pandas' Timestamps among them): aware ones of several zones
    as their instants in UTC; None where aware ones stand beside naive ones, which are no one kind of time."""
    try:
        return datetimes_of_objects(cells)
    except ValueError:
        zones = object_zones(cells)
        if len(zones) < 2:
            raise
        return None if None in zones else datetimes_of_objects(cells, utc=True)


def datetimes_of_objects(cells: pd.Series, utc: bool = False) -> pd.Series:
    """``pd.to_datetime`` of a Series of date objects, in a unit that holds each of them. Before pandas 3 it reads
    objects as nanoseconds alone, which end before the years 1 and 9999: those are read in the unit pandas 3
    gives them (seconds for dates, microseconds for datetimes, a Timestamp's own unit)."""
    try:
        return pd.to_datetime(cells, utc=utc)
    except (OutOfBoundsDatetime, OverflowError):
        zones = object_zones(cells)
        if len(zones) > 1 and not utc:
            raise  # as pandas refuses them, which the callers read
        zone = "UTC" if utc else next(iter(zones), None)
        if zone is not None:
            cells = cells.map(lambda cell: pd.Timestamp(cell).tz_convert("UTC").tz_localize(None), na_action="ignore")
        distinct = pd.unique(cells.dropna().to_numpy())
        unit = max((_own_unit(cell) for cell in distinct), key=_UNITS.index, default="s")
        times = cells.astype(f"datetime64[{unit}]")
        return times if zone is None else times.dt.tz_localize("UTC").dt.tz_convert(zone)


_UNITS = ("s", "ms", "us")  # the units that hold the years 1 to 9999


def _own_unit(cell) -> str:
    if isinstance(cell, pd.Timestamp) and cell.unit in _UNITS:
        return cell.unit
    return "us" if isinstance(cell, datetime.datetime) else "s"


def object_zones(cells) -> set:
    """The time zones of the present date objects, None standing for those without one."""
    return {getattr(cell, "tzinfo", None) for cell in pd.Series(cells, dtype=object).dropna()}


def matrix_with_times(matrix) -> np.ndarray:
    """The feature matrix with each column of dates as its times (see ``dates_as_times``); the matrix itself where
    it holds none."""
    matrix = np.asarray(matrix)
    if matrix.ndim != 2 or matrix.dtype.kind not in "OM":
        return matrix
    if matrix.dtype.kind == "M":  # a table of dates alone
        return np.column_stack([dates_as_times(matrix[:, i]) for i in range(matrix.shape[1])])
    result = matrix
    for i in range(matrix.shape[1]):
        column = matrix[:, i]
        times = dates_as_times(column)
        if times is not column:
            result = matrix.copy() if result is matrix else result
            result[:, i] = times
    return result


def holds_times(values: np.ndarray) -> bool:
    # a look at the first present cell rules out the other columns before a pass over all of them
    present = pd.Series(values[:1000], dtype=object).dropna()
    if len(present) and not isinstance(present.iloc[0], datetime.date):
        return False
    return infer_dtype(values, skipna=True) in ("datetime", "datetime64", "date")


def nanoseconds_since_1970(stamp: pd.Timestamp) -> int:
    """The whole number of nanoseconds from 1970-01-01 (UTC for a zoned stamp) to the stamp, past the range of
    a 64-bit count too."""
    return _nanoseconds(stamp)


def _nanoseconds(value) -> int:
    """A ``pd.Timestamp`` (since 1970) or ``pd.Timedelta`` as its whole nanoseconds, in any unit."""
    ticks = value.asm8
    return int(ticks.astype(np.int64)) * int(_NANOSECONDS[np.datetime_data(ticks.dtype)[0]])


def milliseconds_written(statistic):
    """A statistic as a table's JSON writes it: a ``pd.Timestamp`` as its milliseconds since 1970 and a
    ``pd.Timedelta`` as its milliseconds, as pandas writes those of the nanosecond range, past it too; anything
    else as it is."""
    if isinstance(statistic, (pd.Timestamp, pd.Timedelta)):
        return _nanoseconds(statistic) // 10**6
    return statistic
