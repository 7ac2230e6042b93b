"""Writes the bundled sample data: a loan-approval table and a later comparison table.

Run ``python scripts/make_sample_data.py`` from the repository root; the output is fully
determined by the seed, so running it again rewrites byte-identical files.

src/kavo/sample_data/loans.csv (3,000 rows, one row per application, sorted by date)
    loan_id            id column, "L000001" ... in date order, unique.
    application_date   date column, ISO dates in 2023.
    gender             protected attribute, "female" (unprivileged, 45 %) or "male"
                       (privileged, 55 %).
    age                integer 21 to 69.
    income             yearly income, log-normal around 50,000.
    credit_score       integer 300 to 850, normal around 650.
    loan_amount        requested amount, grows with income.
    employment_years   integer, at most age - 18.
    purpose            "car", "home", "education", "business", "personal".
    region             "north", "south", "east", "west", equally likely.
    occupation         proxies the protected attribute: 85 % of women are "nurse" or
                       "teacher", 85 % of men "engineer" or "driver" (Cramer's V about 0.8).
    offer_sent         leaks the target: the bank's offer flag, equal to the decision made
                       before the segment noise below, flipped in 3 % of rows; it agrees with
                       `approved` in about 93 % of rows (phi about 0.85).
    approved           binary target, 1 = approved (the positive outcome).

    Planted effects:
    - Label bias against women: the approval score carries -1.4 for "female", so the approval
      rate of women (about 0.21) is far below that of men (about 0.49), a ratio of about 0.43,
      well beyond 0.8; a random forest trained without `gender` still reproduces it through
      `occupation` (disparate impact of its predictions about 0.4 to 0.5).
    - Segment where a model is worse for the unprivileged group: for women with purpose
      "business", 40 % of the labels are flipped at random, so no model predicts them well;
      a random forest's accuracy for women there drops to about 0.6 while men in the segment
      stay at 0.84 to 0.93, like the rest of the table (with and without `offer_sent`).
    - The score rises with credit_score (0.012 per point), log(income) and falls with the
      loan-to-income ratio.

src/kavo/sample_data/loans_comparison.csv (2,001 rows: 2,000 generated, one duplicate)
    Same columns, applications from the first half of 2024, ids continuing after the base.
    - Feature drift: income is 35 % higher; region shifts to 50 % "west" (15 % north,
      15 % south, 20 % east).
    - Target drift: the approval rate falls from about 0.36 to about 0.15 (score offset -1.3).
    - Concept drift: credit_score no longer enters the decision (its own distribution is
      unchanged): by credit-score quartile the approval rate rises from 0.13 to 0.65 in the
      base table and stays flat (between 0.13 and 0.18) in the comparison table.
    - Drift confined to one sub-population: in region "north" the applicants are older
      (age 45 to 69 instead of 21 to 69); elsewhere age keeps its base distribution.
    - Feature-target relation flipped in one segment: for purpose "home" a higher income
      lowers the approval score (weight -3.0 on log(income) instead of +1.5), so within
      that segment the approval rate falls with income instead of rising.
    - Data issues (in generated rows 201, 301, 901, 1201, 1501 and one appended row): one exact
      duplicate row (a copy of the row with loan_id "L003101"), one row
      without loan_id, three rows with the unknown purpose "crypto", and one row with
      age 130, beyond the base range.
"""
from pathlib import Path

import numpy as np
import pandas as pd

SEED = 20231
N_BASE = 3000
N_COMPARISON = 2000
OUTPUT_DIR = Path(__file__).resolve().parent.parent / "src" / "kavo" / "sample_data"

PURPOSES = ["car", "home", "education", "business", "personal"]
PURPOSE_SHARES = [0.25, 0.2, 0.15, 0.2, 0.2]
REGIONS = ["north", "south", "east", "west"]
OCCUPATIONS = ["nurse", "teacher", "clerk", "engineer", "driver"]
OCCUPATION_SHARES = {
    "female": [0.45, 0.40, 0.09, 0.03, 0.03],
    "male": [0.03, 0.03, 0.09, 0.45, 0.40],
}


def _applicants(rng, n, region_shares, income_scale):
    gender = rng.choice(["female", "male"], size=n, p=[0.45, 0.55])
    age = rng.integers(21, 70, size=n)
    income = np.round(income_scale * np.exp(rng.normal(np.log(50000), 0.4, size=n)), -2).astype(int)
    credit_score = np.clip(np.round(rng.normal(650, 70, size=n)), 300, 850).astype(int)
    loan_amount = np.round(income * rng.uniform(0.1, 0.6, size=n), -2).astype(int)
    employment_years = np.minimum(age - 18, rng.poisson(8, size=n))
    purpose = rng.choice(PURPOSES, size=n, p=PURPOSE_SHARES)
    region = rng.choice(REGIONS, size=n, p=region_shares)
    occupation = np.empty(n, dtype=object)
    for group, shares in OCCUPATION_SHARES.items():
        members = gender == group
        occupation[members] = rng.choice(OCCUPATIONS, size=members.sum(), p=shares)
    return pd.DataFrame({
        "gender": gender,
        "age": age,
        "income": income,
        "credit_score": credit_score,
        "loan_amount": loan_amount,
        "employment_years": employment_years,
        "purpose": purpose,
        "region": region,
        "occupation": occupation,
    })


def _decide(rng, table, offset, credit_weight, income_weight=1.5):
    score = (
        offset
        + credit_weight * (table["credit_score"] - 650)
        + income_weight * np.log(table["income"] / 50000)
        - 4.0 * (table["loan_amount"] / table["income"] - 0.35)
        - 1.4 * (table["gender"] == "female")
    )
    probability = 1 / (1 + np.exp(-3 * score))
    return (rng.uniform(size=len(table)) < probability).astype(int)


def _finish(rng, table, decision, first_id, start, days):
    n = len(table)
    offer_sent = np.where(rng.uniform(size=n) < 0.03, 1 - decision, decision)
    approved = decision.copy()
    noisy = ((table["gender"] == "female") & (table["purpose"] == "business")).to_numpy()
    flips = noisy & (rng.uniform(size=n) < 0.4)
    approved[flips] = 1 - approved[flips]
    dates = pd.Timestamp(start) + pd.to_timedelta(np.sort(rng.integers(0, days, size=n)), unit="D")
    table = table.copy()
    table.insert(0, "application_date", dates.strftime("%Y-%m-%d"))
    table.insert(0, "loan_id", ["L{:06d}".format(first_id + i) for i in range(n)])
    table["offer_sent"] = offer_sent
    table["approved"] = approved
    return table


def make_base(rng):
    table = _applicants(rng, N_BASE, [0.25, 0.25, 0.25, 0.25], income_scale=1.0)
    decision = _decide(rng, table, offset=0.0, credit_weight=0.012)
    return _finish(rng, table, decision, first_id=1, start="2023-01-01", days=365)


def make_comparison(rng):
    table = _applicants(rng, N_COMPARISON, [0.15, 0.15, 0.2, 0.5], income_scale=1.35)
    # Older applicants in the north only; no draw, so every other value stays as it was.
    north = table["region"] == "north"
    table.loc[north, "age"] = 45 + (table.loc[north, "age"] - 21) // 2
    income_weight = np.where(table["purpose"] == "home", -3.0, 1.5)
    decision = _decide(rng, table, offset=-1.3, credit_weight=0.0, income_weight=income_weight)
    table = _finish(rng, table, decision, first_id=N_BASE + 1, start="2024-01-01", days=182)
    table["loan_id"] = table["loan_id"].astype(object)
    table.loc[table.index[200], "loan_id"] = np.nan
    table.loc[table.index[[300, 900, 1500]], "purpose"] = "crypto"
    table.loc[table.index[1200], "age"] = 130
    duplicate = table[table["loan_id"] == "L{:06d}".format(N_BASE + 101)]
    return pd.concat([table, duplicate], ignore_index=True)


def write_samples(output_dir=OUTPUT_DIR):
    rng = np.random.default_rng(SEED)
    output_dir = Path(output_dir)
    output_dir.mkdir(parents=True, exist_ok=True)
    for name, table in (("loans.csv", make_base(rng)), ("loans_comparison.csv", make_comparison(rng))):
        table.to_csv(output_dir / name, index=False, lineterminator="\n", float_format="%.2f")


if __name__ == "__main__":
    write_samples()
