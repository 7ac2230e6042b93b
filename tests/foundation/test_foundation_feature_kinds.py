import datetime

import numpy as np
import pandas as pd
import pytest

from kavo.utils import settle_feature_kinds


@pytest.fixture
def table():
    # Column 7 holds few distinct values among many rows, so the guess types it categorical.
    rows = 5000
    return pd.DataFrame({"b": np.arange(rows, dtype=float), 7: np.arange(rows) % 2, "a": np.linspace(0, 1, rows)})


@pytest.mark.parametrize(
    "continuous, categorical, want",
    [
        (["a"], ["b"], (["a"], ["b"])),
        (["a"], [], (["a"], ["b", 7])),
        ([], [7], (["b", "a"], [7])),
        ([], [], (["b", "a"], [7])),
        ([""], [None], (["b", "a"], [7])),
        (["a", "b"], [""], (["a", "b"], [7])),
    ],
    ids=["both-given", "continuous-given", "categorical-given", "guessed", "falsy-entries-guessed",
         "complement-in-column-order"],
)
def test_missing_kinds_are_completed_in_column_order_with_the_tables_own_labels(table, continuous, categorical, want):
    assert settle_feature_kinds(table, continuous, categorical) == want


def _days(rows, far=False):
    days = [datetime.date(2024, 1, 1) + datetime.timedelta(days=day % 200) for day in range(rows)]
    return days[:-2] + [datetime.date(1, 1, 1), datetime.date(9999, 12, 31)] if far else days


def _in_two_zones(rows):
    return pd.Series([pd.Timestamp(day).tz_localize("Europe/Paris" if k % 2 else "America/New_York")
                      for k, day in enumerate(_days(rows))], dtype=object)


# a date is guessed by its times, a category of dates (a type the user chose) is a category
@pytest.mark.parametrize("column, categorical", [
    (lambda rows: pd.Series(_days(rows, far=True), dtype=object), False),
    (lambda rows: pd.Series(_days(rows, far=True), dtype="datetime64[s]"), False),
    (lambda rows: pd.Series(_days(rows, far=True), dtype="datetime64[ms]"), False),
    (lambda rows: pd.Series(pd.array(_days(rows, far=True), dtype="date32[pyarrow]")), False),
    (_in_two_zones, False),
    (lambda rows: _in_two_zones(rows).map(lambda stamp: stamp.to_pydatetime()), False),
    (lambda rows: pd.Series(pd.Categorical(_days(rows))), True),
    (lambda rows: pd.Series(pd.Categorical(np.array(_days(rows, far=True), dtype="datetime64[s]"))), True),
    # aware beside naive: no one kind of time, objects as any others
    (lambda rows: _in_two_zones(rows).where(np.arange(rows) % 3 > 0, pd.Timestamp("2024-01-01")), True),
], ids=["far date objects", "far datetime64[s]", "far datetime64[ms]", "far Arrow date32", "Timestamps of two zones",
        "datetimes of two zones", "category of date objects", "category of far dates", "aware beside naive"])
def test_a_date_of_any_form_is_guessed_continuous_and_a_category_of_dates_categorical(column, categorical):
    pytest.importorskip("pyarrow")
    table = pd.DataFrame({"opened": column(5000), "b": np.arange(5000, dtype=float)})
    assert settle_feature_kinds(table, [], []) == ((["b"], ["opened"]) if categorical else (["opened", "b"], []))
