"""The data issues planted in the sample data (scripts/make_sample_data.py) are all found, in order."""
import pandas as pd
import pytest

from kavo.config import clear_config
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.kavo_dataissues import DataIssue, get_abstractdataset_issues, get_data_issues, utils
from kavo.projects import Project
from kavo.utils import load_sample

IDS, DATES, TARGET = ["loan_id"], ["application_date"], "approved"
NAME_KINDS = ["Missing feature", "Unrecognized feature"]
FEATURE_KINDS = ["Missing Value", "Unrecognized Value", "Min value below base", "Max value above base",
                 "Identical values"]


def loans_dataset(filename):
    table = load_sample(filename)
    features = [name for name in table.columns if name not in IDS + DATES + [TARGET]]
    text = [name for name in features if not pd.api.types.is_numeric_dtype(table[name])]
    return SimpleDatasetBuilder.dataset(table, label=TARGET, cat_col=text,
                                        cont_col=[name for name in features if name not in text],
                                        id_col=IDS, date_col=DATES)


@pytest.fixture(scope="module")
def base():
    return loans_dataset("loans.csv")


@pytest.fixture(scope="module")
def comparison():
    return loans_dataset("loans_comparison.csv")


@pytest.fixture(autouse=True)
def no_config():
    clear_config()


def scan(dataset, comparison_dataset=None):
    snapshot = Project("sample data issues").snapshots.create(name="loans", dataset=dataset, model=None,
                                                              comparison_dataset=comparison_dataset)
    return snapshot.scan_data_issues()


def assert_in_detection_order(found, columns):
    """Names first, then column by column in the base's order, each column's kinds in their order."""

    def key(issue: DataIssue):
        value = (1, "") if utils.is_missing(issue.value) else (0, issue.value)  # a missing category comes last
        if issue.name in NAME_KINDS:
            return (0, NAME_KINDS.index(issue.name), 0, value)
        return (1, columns.index(issue.feature), FEATURE_KINDS.index(issue.name), value)

    keys = [key(issue) for issue in found]
    assert keys == sorted(keys)


def test_comparison_scan_finds_the_unknown_purpose_and_the_age_beyond_the_base_range(base, comparison):
    _, issues, aggregates = scan(base, comparison)
    found = {(row.name, row.feature, row.value): row.threshold for row in issues.itertuples()}
    assert ("unrecognized_category", "purpose", "crypto") in found
    assert found[("feature_value_above_maximum", "age", 130)] == (base.feature_min("age"), base.feature_max("age"))
    assert not {"missing_feature", "unrecognized_feature"} & set(issues["name"])
    by_name = aggregates.set_index("name")
    assert "purpose" in by_name.loc["unrecognized_category", "features"]


def test_comparison_detection_order_on_the_sample(base, comparison):
    found = get_abstractdataset_issues(base, comparison)
    assert DataIssue("Unrecognized Value", "purpose", "crypto", "all") in found
    assert DataIssue("Max value above base", "age", 130, "all") in found
    assert_in_detection_order(found, list(base.all_feature_names) + [base.target_name])


def test_table_detection_finds_the_same_planted_issues_in_order():
    base_table, comparison_table = load_sample("loans.csv"), load_sample("loans_comparison.csv")
    found = get_data_issues(base_table, comparison_table)
    assert DataIssue("Unrecognized Value", "purpose", "crypto", "all") in found
    assert DataIssue("Max value above base", "age", 130, "all") in found
    assert_in_detection_order(found, list(base_table.columns))


def test_single_dataset_scan_finds_the_missing_id_and_the_duplicate_row(comparison):
    segments, issues, aggregates = scan(comparison)
    assert list(aggregates["name"]) == ["order_violation", "missing_id", "duplicate_record"]
    missing = issues[issues["name"] == "missing_id"]
    assert list(missing["feature"]) == ["loan_id"] and missing["value"].isna().all()
    duplicates = issues[issues["name"] == "duplicate_record"]
    assert list(duplicates["record"]) == ["loan_id=L003101"] * 2
    assert duplicates["value"].iloc[0] == duplicates["value"].iloc[1]
    assert list(issues["name"]) == sorted(issues["name"], key=["missing_id", "duplicate_record"].index)
    assert list(segments["number_of_samples"]) == [comparison.number_of_samples]


def test_the_base_table_has_no_missing_ids_and_no_duplicates(base):
    _, issues, aggregates = scan(base)
    assert issues.empty and list(aggregates["issues_found"]) == [0, 0, 0]
