"""A seeded loan table with one planted bias source, for the bias-source scan's tests and benchmark.

Sixteen features: a region (coded 0 to 3, code 0 being "north"), money columns in the tens of thousands, a few counts, a proxy of the group and
noise. In one segment, region "north" with an income below 32,000, three quarters of the unprivileged group's
positive labels are recorded negative; the proxy lets a model learn that, so the segment shows an
equal-opportunity gap on rows the model never saw.
"""
import numpy as np
import pandas as pd

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder

PLANTED_PARAMS = BiasParams("group", "a", "b", 1, 0)
LOW_INCOME = 32_000.0
REGIONS = ("north", "south", "east", "west")


def planted_table(rows, seed=42):
    rng = np.random.default_rng(seed)
    group = rng.choice(["a", "b"], rows)
    region = rng.integers(0, len(REGIONS), rows)
    # three applicants in ten on low incomes
    income = np.round(np.where(rng.random(rows) < 0.3, rng.lognormal(np.log(24_000), 0.15, rows),
                               rng.lognormal(np.log(55_000), 0.3, rows)), -1)
    age = rng.integers(18, 75, rows)

    def around(values, spread):
        return values * rng.lognormal(0.0, spread, rows)

    table = pd.DataFrame({
        "region": region,
        "income": income,
        "savings": np.round(around(income * 0.5, 0.3), -1),
        "loan_amount": np.round(rng.gamma(3.0, 9_000, rows), -1),
        "credit_limit": np.round(around(income * 0.3, 0.2), -1),
        "monthly_expenses": np.round(around(income / 24, 0.15)),
        # the regions' prices set them apart beyond their code
        "monthly_rent": np.round(around(np.array([700.0, 1300.0, 1100.0, 1000.0])[region], 0.05)),
        "house_price_index": np.round(around(np.array([80.0, 130.0, 115.0, 105.0])[region], 0.03), 1),
        "branch_distance_km": np.round(around(np.array([45.0, 8.0, 15.0, 22.0])[region], 0.1), 1),
        "age": age,
        "years_employed": np.minimum(age - 18, rng.integers(0, 40, rows)),
        "dependents": rng.integers(0, 5, rows),
        "credit_lines": rng.integers(0, 12, rows),
        "late_payments": rng.poisson(0.6, rows),
        "card_utilisation": np.round(rng.beta(2, 5, rows), 3),
        "proxy": (group == "a") + rng.normal(scale=1.0, size=rows),
    })
    score = (np.log(income / 45_000) * 0.8 + table["savings"] / 40_000 - table["loan_amount"] / 30_000
             + 0.02 * (table["years_employed"] - 10) - 0.3 * table["late_payments"] - table["card_utilisation"]
             + 0.9 + rng.normal(scale=0.3, size=rows))
    target = (score > 0).astype(int)
    planted = planted_rows(table)
    recorded_negative = planted & (group == "b") & (target == 1) & (rng.random(rows) < 0.75)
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
