"""Helper code to serialise our data to JSON in the database."""
import copy
import json
import math
from typing import Any

import numpy as np
import pandas as pd

from kavo.times import dates_as_times


class NumpyJsonEncoder(json.JSONEncoder):
    """Extend default JSON behaviour to support numpy values"""

    def default(self, o):
        if isinstance(o, np.integer):
            return int(o)
        if isinstance(o, np.floating):
            return float(o)
        return super().default(o)


def _walk_object_for_floats(obj):
    if isinstance(obj, (list, tuple)):
        return [_walk_object_for_floats(item) for item in obj]
    if isinstance(obj, dict):
        return {key: _walk_object_for_floats(value) for key, value in obj.items()}
    if isinstance(obj, float) and (math.isnan(obj) or math.isinf(obj)):
        return str(obj)
    return obj


def substitute_named_floats(obj: Any) -> Any:
    """Strip nan, inf and -inf from the given nested object.

    Strict JSON readers, PostgreSQL's JSON fields among them, refuse the NaN and
    Infinity tokens, so these values are stored as the strings "nan", "inf" and "-inf".

    :return: A copy of the object
    """
    return _walk_object_for_floats(copy.deepcopy(obj))


def json_serializer(obj: Any) -> str:
    """Custom serialiser"""
    try:  # most records hold no nan or inf: then the text is the same without a substituted copy
        return json.dumps(obj, cls=NumpyJsonEncoder, allow_nan=False)
    except ValueError:
        return json.dumps(substitute_named_floats(obj), cls=NumpyJsonEncoder, allow_nan=False)


def column_number(value):
    """A number as a float or integer column takes it: numpy scalars as plain numbers, a date as its time
    (float nanoseconds since 1970), NaN and NaT as empty.

    Drivers bind plain Python numbers only, and SQLite reads NaN back as empty; other
    databases are given the same empty value so every database reads back alike.
    """
    if isinstance(value, np.datetime64) and np.datetime_data(value.dtype)[0] != "ns":
        # .item() gives the nanoseconds' integer only for that unit: a datetime or date for the others
        value = pd.Timestamp(value)
    if isinstance(value, np.generic):
        value = value.item()
    if value is pd.NaT:
        return None
    if isinstance(value, pd.Timestamp):  # a date's bound, kept as its time
        value = float(dates_as_times(np.array([value], dtype=object))[0])
    if isinstance(value, float) and math.isnan(value):
        return None
    return value
