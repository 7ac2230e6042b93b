import datetime

import numpy as np
import pandas as pd
import pytest

from kavo.times import dates_as_times

PLUS_5 = datetime.timezone(datetime.timedelta(hours=5))
MINUS_3 = datetime.timezone(datetime.timedelta(hours=-3))
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def _nanoseconds_since_1970(cell):
    if cell is None or cell is pd.NaT:
        return np.nan
    if not isinstance(cell, datetime.datetime):
        cell = datetime.datetime(cell.year, cell.month, cell.day)
    if cell.tzinfo is None:
        cell = cell.replace(tzinfo=datetime.timezone.utc)
    return (cell - EPOCH) // datetime.timedelta(microseconds=1) * 1000.0


# Objects of the years 1 and 9999 beside today's, in every form a table holds them: pandas before 3 converts
# objects to nanoseconds alone, whose range ends in 1677 and 2262.
@pytest.mark.parametrize("cells", [
    [datetime.date(1, 1, 1), None, datetime.date(2024, 5, 6), datetime.date(9999, 12, 31)],
    [datetime.datetime(1, 1, 1, 12, 0, 0, 5), None, datetime.datetime(9999, 12, 31, 23, 59, 59, 500000)],
    [pd.Timestamp(datetime.datetime(1, 1, 1)), pd.NaT, pd.Timestamp("2024-05-06 07:08:09"),
     pd.Timestamp(datetime.datetime(9999, 12, 31))],
    [datetime.datetime(1, 1, 2, tzinfo=PLUS_5), None, datetime.datetime(9999, 12, 31, tzinfo=PLUS_5)],
    [datetime.datetime(1, 1, 2, tzinfo=PLUS_5), None, datetime.datetime(9999, 12, 31, tzinfo=MINUS_3)],
    [pd.Timestamp(datetime.datetime(1, 1, 2), tz=PLUS_5), pd.Timestamp(datetime.datetime(9999, 1, 2), tz="UTC")],
], ids=["dates", "datetimes", "Timestamps", "datetimes of one zone", "datetimes of two zones",
        "Timestamps of two zones"])
def test_far_date_objects_read_as_their_times(cells):
    times = dates_as_times(np.array(cells, dtype=object))
    # a float of nanoseconds this far from 1970 holds its time to some 30 microseconds
    np.testing.assert_allclose(times, [_nanoseconds_since_1970(cell) for cell in cells], rtol=0, atol=1e5)
