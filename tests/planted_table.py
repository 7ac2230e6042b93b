"""A seeded loan table with one planted bias source, for the bias-source scan's tests and benchmark.

Sixteen features: a region (coded 0 to 3, code 0 being "north") and two statistics of the region, money columns
in the tens of thousands, a few counts, a proxy of the group and noise. In one segment, region "north" with an
income below 32,000, three quarters of the unprivileged group's positive labels are recorded negative; the proxy
lets a model learn that, so the segment shows an equal-opportunity gap on rows the model never saw.
"""
import numpy as np
import pandas as pd

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder

PLANTED_PARAMS = BiasParams("group", "a", "b", 1, 0)
REGIONS = ("north", "south", "east", "west")
LOW_INCOME = 32_000.0


def planted_table(rows, seed=42):
    rng = np.random.default_rng(seed)
    group = rng.choice(["a", "b"], rows)
    income = np.round(rng.lognormal(np.log(45_000), 0.45, rows), -1)
    region = rng.integers(0, len(REGIONS), rows)
    table = pd.DataFrame({
        "region": region,
        "income": income,
        "savings": np.round(rng.gamma(2.0, 12_000, rows), -1),
        "loan_amount": np.round(rng.gamma(3.0, 9_000, rows), -1),
        "age": rng.integers(18, 75, rows),
        "years_employed": rng.integers(0, 40, rows),
        "dependents": rng.integers(0, 5, rows),
        "credit_lines": rng.integers(0, 12, rows),
        "proxy": (group == "a") + rng.normal(size=rows),
        "regional_price_index": np.array([80.0, 130.0, 115.0, 105.0])[region],
        "regional_unemployment": np.array([9.5, 4.1, 5.2, 6.3])[region],
    })
    for i in range(5):
        table[f"noise_{i}"] = rng.normal(size=rows)
    score = (np.log(table["income"] / 45_000) * 0.8 + table["savings"] / 40_000 - table["loan_amount"] / 30_000
             + 0.02 * (table["years_employed"] - 10) - 0.1 * table["credit_lines"] + 1.5
             + rng.normal(scale=0.5, size=rows))
    target = (score > 0).astype(int)
    recorded_negative = planted_rows(table) & (group == "b") & (target == 1) & (rng.random(rows) < 0.75)
    target[recorded_negative] = 0
    table["group"] = group
    table["approved"] = target
    return table


def planted_rows(table) -> np.ndarray:
    """The planted segment's rows of a table with the columns region and income."""
    return np.asarray((table["region"] == REGIONS.index("north")) & (table["income"] < LOW_INCOME))


def planted_dataset(rows, seed=42):
    """The table as a bias dataset (four fifths training rows) and the planted mask over its training rows."""
    dataset = BiasDatasetBuilder.dataset(planted_table(rows, seed), label="approved", cat_col=["region"],
                                         bias_params=PLANTED_PARAMS)
    return dataset, planted_rows(pd.DataFrame(dataset.features_training, columns=list(dataset.feature_names)))


SECOND_BIAS_FROM = pd.Timestamp("2021-06-01")
_DAY = pd.Timedelta(days=1)


def dated_planted_table(rows, seed=42):
    """The planted table with a day ``opened`` (days since 1970, drawn from 2014 to 2023 whatever the group) and
    a second planted bias: from 2021-06-01 on, half of the unprivileged group's positive labels are recorded
    negative."""
    table = planted_table(rows, seed)
    rng = np.random.default_rng(seed + 1)
    first, last = ((pd.Timestamp(day) - pd.Timestamp(0)) // _DAY for day in ("2014-01-01", "2023-12-31"))
    opened = rng.integers(first, last + 1, rows)
    late = opened >= (SECOND_BIAS_FROM - pd.Timestamp(0)) // _DAY
    recorded_negative = late & (table["group"] == "b") & (table["approved"] == 1) & (rng.random(rows) < 0.5)
    table.loc[recorded_negative, "approved"] = 0
    table.insert(0, "opened", opened)
    return table
