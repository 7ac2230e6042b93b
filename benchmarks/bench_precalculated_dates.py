"""The lookup of a precalculated table with a date key column, beside the plain pandas merge.

Run by hand: ``python benchmarks/bench_precalculated_dates.py [rows]`` (default 1,000,000 rows: a float, a whole
number and a date of ten years' days, the date column as the user holds it: datetime.date objects, Arrow dates,
datetime64 or pandas Timestamps as objects; split 0.8/0.2, so 200,000 validation rows look up a table of all rows).

Measured: the model's ``predict_columns`` of the validation rows' typed columns, as the scans ask it. Baseline: the
merge a competent user writes, ``rows.merge(table.drop_duplicates(keys, keep="last"), on=keys, how="left")``, of
the same rows against the table with its dates already in the rows' datetime64 (the user's own conversion,
``pd.to_datetime``, is timed beside it). Aim: at most 1.2x the merge (a ratio of at least 0.83), as the table
without dates.

Every ratio printed is the baseline's time over the lookup's, the best of three runs each.
"""
import os
import sys

import numpy as np
import pandas as pd
import pyarrow

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_session import PARAMS, SPLITS, line, timed  # noqa: E402  (also points the database elsewhere)
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder  # noqa: E402
from kavo.model import PrecalculatedModel  # noqa: E402
from kavo.pipelines.scan_predictions import validation_columns  # noqa: E402

# the date column as the user may hold it, made from the datetime64 days
DATE_FORMS = {
    "date objects": lambda days: pd.Series(days.dt.date, dtype=object),
    "Arrow dates": lambda days: pd.Series(pd.array(days.dt.date, dtype=pd.ArrowDtype(pyarrow.date32()))),
    "datetime64": lambda days: days,
    "Timestamp objects": lambda days: pd.Series(list(days), dtype=object),
}


def best(function, runs=3):
    return min((timed(function) for _ in range(runs)), key=lambda measured: measured[0])


def table_of(rows, form):
    rng = np.random.default_rng(1)
    table = pd.DataFrame({"income": rng.normal(50, 10, rows).round(2), "years": rng.integers(0, 30, rows).astype(float),
                          "group": rng.integers(0, 2, rows), "target": rng.integers(0, 2, rows)})
    days = pd.Series(pd.Timestamp("2015-01-01") + pd.to_timedelta(rng.integers(0, 3650, rows), unit="D"))
    if form is not None:
        table["opened"] = DATE_FORMS[form](days)
    return table, days


def measure(rows, form):
    table, days = table_of(rows, form)
    dataset = BiasDatasetBuilder.dataset(table, label="target", bias_params=PARAMS, train_valid_test_splits=SPLITS)
    keys = list(dataset.feature_names)
    stored = table[keys].assign(prediction=np.random.default_rng(2).integers(0, 2, rows))
    model = PrecalculatedModel(stored, "prediction")
    features, boxed = validation_columns(dataset)
    lookup_ms, predicted = best(lambda: model.predict_columns(features, boxed, features.to_numpy))
    convert_ms, plain = 0.0, stored
    if form is not None:
        convert_ms, _ = best(lambda: pd.to_datetime(stored["opened"]))
        plain = stored.assign(opened=days.astype(features["opened"].dtype))  # the dates as the rows hold them
    merge_ms, merged = best(lambda: features.merge(plain.drop_duplicates(subset=keys, keep="last"), on=keys,
                                                   how="left")["prediction"])
    assert np.array_equal(np.asarray(predicted), merged.to_numpy()), form
    line(f"precalculated lookup, {form or 'no date'} keys", lookup_ms, merge_ms,
         "pandas merge of the validation rows with the table's last copy of each row")
    if form is not None:
        print(f"  the user's own conversion of the table's dates to datetime64: {convert_ms:.0f} ms; with it the "
              f"merge's ratio is {(merge_ms + convert_ms) / lookup_ms:.2f}x", flush=True)


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    print(f"{rows} rows, {int(rows * SPLITS[1])} validation rows looked up", flush=True)
    for form in [None, *DATE_FORMS]:
        measure(rows, form)
    print(f"load average: {' '.join(f'{value:.1f}' for value in os.getloadavg())}")


if __name__ == "__main__":
    main()
