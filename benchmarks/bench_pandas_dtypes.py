"""Building a dataset from a table of pandas' nullable dtypes against building it from its numpy twin.

The twin holds the same values in numpy dtypes (float64 with NaN, object text with NaN); the nullable
table is its ``convert_dtypes()``. ``hash_pandas_object`` of both, one pass of pandas over each table,
is printed beside them. Peak memory is what tracemalloc sees during the build (numpy and Python objects).
A table with one Arrow decimal128 column is built beside the same table with that column as float64.

Run by hand: python benchmarks/bench_pandas_dtypes.py
"""
import os
import sys
import tracemalloc

import numpy as np
import pandas as pd

from kavo.datasets.builders import SimpleDatasetBuilder

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_datasets import best_ms  # noqa: E402

ROWS = 1_000_000
rng = np.random.default_rng(12)
WORDS = np.array(["north", "south", "east", "west", "centre", "caf\u00e9"], dtype=object)


def twin_table() -> pd.DataFrame:
    columns = {}
    for k in range(6):
        values = rng.normal(size=ROWS) * 10.0 ** k
        values[rng.random(ROWS) < 0.05] = np.nan
        columns[f"real{k}"] = values
    for k in range(4):
        values = rng.integers(0, 5000, ROWS).astype(np.float64)  # whole numbers with missing cells
        values[rng.random(ROWS) < 0.05] = np.nan
        columns[f"count{k}"] = values
    for k in range(3):
        values = WORDS[rng.integers(0, len(WORDS), ROWS)]
        values[rng.random(ROWS) < 0.05] = np.nan
        columns[f"text{k}"] = pd.Series(values, dtype=object)
    columns["target"] = rng.integers(0, 2, ROWS)
    return pd.DataFrame(columns)


def decimal_tables():
    """The twin with one more column of amounts as an Arrow decimal128 of two places, and the same table with
    that column as float64 (pandas' own conversion of each cell's Decimal)."""
    import pyarrow

    cents = pyarrow.array(rng.integers(-10**11, 10**11, ROWS), mask=rng.random(ROWS) < 0.05)
    amounts = pd.Series(cents.cast(pyarrow.decimal128(19, 0)).view(pyarrow.decimal128(19, 2)),
                        dtype=pd.ArrowDtype(pyarrow.decimal128(19, 2)))
    with_decimals = twin_table()
    with_decimals.insert(0, "amount", amounts)
    with_floats = with_decimals.assign(amount=amounts.to_numpy(dtype=np.float64, na_value=np.nan))
    return with_decimals, with_floats


def bench_decimal_column():
    import pyarrow
    import pyarrow.compute

    from kavo.numpy_columns import decimals_as_floats

    with_decimals, with_floats = decimal_tables()
    assert build(with_decimals).checksum == build(with_floats).checksum
    decimals_ms, floats_ms = best_ms(lambda: build(with_decimals)), best_ms(lambda: build(with_floats))
    print("build, one decimal128 column: engine {:.1f} ms, baseline {:.1f} ms, ratio {:.2f}x  (baseline: the same "
          "table with a float64 column; aim 1.2x)".format(decimals_ms, floats_ms, decimals_ms / floats_ms))
    amounts = with_decimals["amount"]
    exact = amounts.to_numpy(dtype=np.float64, na_value=np.nan)
    assert np.array_equal(decimals_as_floats(amounts).to_numpy().view(np.uint64), exact.view(np.uint64))
    engine_ms = best_ms(lambda: decimals_as_floats(amounts))
    baseline_ms = best_ms(lambda: amounts.to_numpy(dtype=np.float64, na_value=np.nan), 1)
    print("decimal128 column to float64: engine {:.1f} ms, baseline {:.1f} ms, ratio {:.2f}x  (baseline: pandas' "
          "to_numpy(float64), a Decimal per cell)".format(engine_ms, baseline_ms, engine_ms / baseline_ms))
    cells = pyarrow.array(amounts.array)
    cast = pyarrow.compute.cast(cells, pyarrow.float64()).to_numpy(zero_copy_only=False)
    cast_ms = best_ms(lambda: pyarrow.compute.cast(cells, pyarrow.float64()))
    print("  pyarrow's own cast to float64: {:.1f} ms, but {} of {} values differ from float(Decimal)".format(
        cast_ms, np.count_nonzero(cast.view(np.uint64) != exact.view(np.uint64)), ROWS))
    print("  data: {} rows x {} columns, one of them decimal128(19, 2), 5% missing".format(
        ROWS, with_decimals.shape[1]))


def build(table):
    return SimpleDatasetBuilder.dataset(table, label="target")


def peak_mib(function) -> float:
    tracemalloc.start()
    try:
        function()
        return tracemalloc.get_traced_memory()[1] / 2**20
    finally:
        tracemalloc.stop()


def main():
    twin = twin_table()
    nullable = twin.convert_dtypes()
    assert build(nullable).checksum == build(twin).checksum
    dtypes = sorted({str(dtype) for dtype in nullable.dtypes})
    size = "{} rows x {} columns, nullable dtypes {}".format(ROWS, twin.shape[1], ", ".join(dtypes))
    cases = [("convert_dtypes() table", nullable)]
    default_text = pd.DataFrame({name: column.astype("str") if column.dtype == object else column
                                 for name, column in twin.items()})
    if any(not isinstance(dtype, np.dtype) for dtype in default_text.dtypes):  # pandas 3: its own text dtype
        cases.append(("text as pandas 3 reads it ({})".format(default_text["text0"].dtype), default_text))
    twin_ms, twin_mib = best_ms(lambda: build(twin)), peak_mib(lambda: build(twin))
    twin_hash_ms = best_ms(lambda: pd.util.hash_pandas_object(twin), 1)
    for case, table in cases:
        table_ms, table_mib = best_ms(lambda: build(table)), peak_mib(lambda: build(table))
        table_hash_ms = best_ms(lambda: pd.util.hash_pandas_object(table), 1)
        print("build, {}: engine {:.1f} ms, baseline {:.1f} ms, ratio {:.2f}x  (baseline: the numpy twin)".format(
            case, table_ms, twin_ms, table_ms / twin_ms))
        print("  peak memory: {:.1f} MiB, numpy twin {:.1f} MiB, ratio {:.2f}x".format(
            table_mib, twin_mib, table_mib / twin_mib))
        print("  hash_pandas_object: {:.1f} ms, numpy twin {:.1f} ms".format(table_hash_ms, twin_hash_ms))
    print("  data: {}".format(size))
    bench_decimal_column()


if __name__ == "__main__":
    main()
