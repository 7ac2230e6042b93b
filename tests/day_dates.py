"""Dates from a count of days since 1970, missing where the count is."""
import pandas as pd


def dates_of_days(days) -> pd.Series:
    # pandas 2 reads unset memory for a missing float in to_datetime(..., unit=...) and may raise an overflow
    days = pd.Series(days)
    return pd.to_datetime(days.fillna(0), unit="D").where(days.notna())
