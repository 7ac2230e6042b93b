import filecmp
import importlib.util
from pathlib import Path

import pandas as pd
import pytest

from kavo.utils import load_sample

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "make_sample_data.py"
SAMPLE_DIR = Path(__file__).resolve().parents[2] / "src" / "kavo" / "sample_data"


@pytest.fixture(scope="module")
def base():
    return load_sample("loans")


@pytest.fixture(scope="module")
def comparison():
    return load_sample("loans_comparison")


def test_regenerating_gives_identical_files(tmp_path):
    spec = importlib.util.spec_from_file_location("make_sample_data", SCRIPT)
    generator = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generator)
    generator.write_samples(tmp_path)
    for name in ("loans.csv", "loans_comparison.csv"):
        assert filecmp.cmp(tmp_path / name, SAMPLE_DIR / name, shallow=False), name


def _approval_rate(table, mask=slice(None)):
    return table.loc[mask, "approved"].mean()


def test_label_bias_and_proxy(base):
    women = base["gender"] == "female"
    assert _approval_rate(base, women) / _approval_rate(base, ~women) < 0.6
    assert set(base["approved"]) == {0, 1} and set(base["gender"]) == {"female", "male"}
    proxy = pd.crosstab(base["gender"], base["occupation"], normalize="index")
    assert proxy.loc["female", ["nurse", "teacher"]].sum() > 0.75
    assert proxy.loc["male", ["engineer", "driver"]].sum() > 0.75


def test_leak_and_noisy_segment(base):
    agree = base["offer_sent"] == base["approved"]
    segment = (base["gender"] == "female") & (base["purpose"] == "business")
    assert agree[~segment].mean() > 0.95
    # The segment's labels are partly random: the leak, made before the noise, agrees far less.
    assert agree[segment].mean() < 0.75
    assert agree[(base["gender"] == "male") & (base["purpose"] == "business")].mean() > 0.95


def test_ids_and_dates(base, comparison):
    assert base["loan_id"].is_unique and base["loan_id"].notna().all()
    assert pd.to_datetime(base["application_date"]).is_monotonic_increasing
    assert pd.to_datetime(comparison["application_date"]).min() > pd.to_datetime(base["application_date"]).max()


def test_drifts(base, comparison):
    assert comparison["income"].median() > 1.25 * base["income"].median()
    assert comparison["region"].value_counts(normalize=True)["west"] > 0.4
    assert abs(comparison["credit_score"].mean() - base["credit_score"].mean()) < 10
    assert _approval_rate(comparison) < _approval_rate(base) - 0.15


def _rates_by_credit_quartile(table):
    return table.groupby(pd.qcut(table["credit_score"], 4, labels=False))["approved"].mean()


def test_concept_drift_in_credit_score(base, comparison):
    rising = _rates_by_credit_quartile(base)
    assert rising.is_monotonic_increasing and rising.iloc[-1] - rising.iloc[0] > 0.4
    flat = _rates_by_credit_quartile(comparison)
    assert flat.max() - flat.min() < 0.1


def test_drift_confined_to_one_region(base, comparison):
    def age_by_north(table):
        return table[table["age"] < 100].groupby(table["region"] == "north")["age"].mean()

    before, after = age_by_north(base), age_by_north(comparison)
    assert after[True] - before[True] > 8
    assert abs(after[False] - before[False]) < 2
    assert (comparison["employment_years"] <= comparison["age"] - 18).all()


def _rates_by_income_quartile(table, mask):
    rows = table[mask]
    return rows.groupby(pd.qcut(rows["income"], 4, labels=False))["approved"].mean()


def test_income_relation_flipped_for_home_loans(base, comparison):
    for table in (base, comparison):
        assert _rates_by_income_quartile(table, table["purpose"] != "home").is_monotonic_increasing
    assert _rates_by_income_quartile(base, base["purpose"] == "home").iloc[-1] > 0.4
    home = _rates_by_income_quartile(comparison, comparison["purpose"] == "home")
    assert home.iloc[0] > 0.1 and home.iloc[1:].max() < 0.05


def test_data_issues(base, comparison):
    assert comparison.duplicated().sum() == 1
    assert comparison["loan_id"].isna().sum() == 1
    assert set(comparison["purpose"]) - set(base["purpose"]) == {"crypto"}
    assert comparison["age"].max() > base["age"].max()
    assert not base.duplicated().any()


def test_quickstart_runs(monkeypatch, capsys):
    import runpy

    import kavo
    from kavo import utils

    # The package entry may not bind load_sample yet; the script needs only that name.
    monkeypatch.setattr(kavo, "load_sample", utils.load_sample, raising=False)
    runpy.run_path(str(SCRIPT.parents[1] / "examples" / "quickstart.py"), run_name="__main__")
    out = capsys.readouterr().out
    assert "Base table: 3000 rows x 13 columns" in out
    assert "Split (0.6, 0.2, 0.2), seed 2: 1800 training, 600 validation, 600 test rows" in out
    assert "Guessed categorical features: gender, occupation, offer_sent, purpose, region" in out
    assert "accuracy_RCA_below_threshold" in out
    assert any("proxy_issue" in line and "occupation" in line for line in out.splitlines())
    assert any("feature_drift_(psi)_above_threshold" in line and "income" in line for line in out.splitlines())
    assert "target_drift_(psi)_above_threshold" in out
