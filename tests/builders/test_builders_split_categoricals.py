"""Split tables of one pd.Categorical, each with categories of its own, are typed and held as one table of it."""
import numpy as np
import pandas as pd
import pytest

from kavo.biasparams import BiasParams
from kavo.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder

DAYS = pd.to_datetime(["2020-01-01", "2020-02-01", "2020-03-01", "2020-04-01"])


def split_tables(values):
    """Three splits of one Categorical column, each with categories of its own, beside a continuous column."""
    picks = [[0, 1, 2, 1], [1, 2, 3], [3, 0, 2]]
    tables = []
    for rows, pick in zip((12, 9, 9), picks):
        column = np.resize(values[pick], rows)
        tables.append(pd.DataFrame({
            "when": pd.Categorical(column, categories=values[sorted(set(pick), reverse=True)]),
            "amount": np.arange(rows) * 1.5,
            "gender": np.resize(["m", "f"], rows),
            "y": np.resize([0, 1, 1], rows),
        }))
    return tables


def one_categorical(tables):
    """The same splits cut from one table whose column is one Categorical."""
    whole = pd.concat(tables, ignore_index=True)
    whole["when"] = pd.Categorical(whole["when"])
    bounds = np.cumsum([0] + [len(table) for table in tables])
    return [whole.iloc[start:end] for start, end in zip(bounds[:-1], bounds[1:])]


PARAMS = BiasParams("gender", "m", "f", 1, 0)
ROADS = [
    lambda t: SimpleDatasetBuilder.from_split_dataframes(*t, target_feature="y").build(),
    lambda t: SimpleDatasetBuilder.datasets(t[0], None, t[1], None, t[2], None, label="y"),
    lambda t: BiasDatasetBuilder.from_split_dataframes(*t, target_feature="y", protected_feature="gender").build(),
    lambda t: BiasDatasetBuilder.datasets(t[0], None, t[1], None, t[2], None, label="y", bias_params=PARAMS),
]


@pytest.mark.parametrize("values", [DAYS, DAYS.as_unit("s"), DAYS.tz_localize("Europe/Paris")])
@pytest.mark.parametrize("road", ROADS)
def test_splits_with_categories_of_their_own_are_typed_as_one_table(road, values):
    tables = split_tables(values)
    dtypes = [table.dtypes.copy() for table in tables]
    dataset = road(tables)
    reference = road(one_categorical(tables))
    assert "when" in dataset.categorical_features
    assert (dataset.categorical_features, dataset.continuous_features) == (
        reference.categorical_features, reference.continuous_features)
    assert dataset.overall_checksum == reference.overall_checksum
    for table, before in zip(tables, dtypes):
        pd.testing.assert_series_equal(table.dtypes, before)  # the caller's tables keep their own categories
