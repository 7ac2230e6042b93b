"""Data issues of datasets that keep typed columns against the same datasets built from object matrices.

The matrix path reads every column as the Python objects of the table's ``to_numpy()``; the typed path
reads floats, integers and booleans in their own dtype. Both must find the same issues, values and
their types included.
"""
import numpy as np
import pandas as pd
import pytest

from kavo.datasets.builders import SimpleDatasetBuilder
from kavo.datasets.pandas import SimplePandasDataset
from kavo.kavo_dataissues import get_abstractdataset_issues, get_data_issues
from kavo.kavo_dataissues import utils
from kavo.kavo_dataissues.utils import distinct_values_of
from kavo.pipelines import IdentifyDataIssuesPipeline, IdentifySoloDatasetIssuesPipeline

WORDS = np.array(["a", "b", 'say "hi"', "caf\u00e9", "\u65e5\u672c", "10"], dtype=object)
CATEGORICAL = ["t_words", "t_few", "t_same", "b_missing"]


def issue_table(rows, seed, comparison):
    """Floats with NaN and both zeros, text with None and NaN, ints, bools, a bool with None, columns equal
    on both sides, 10 % repeated rows; the comparison drops a category, brings a new one and widens ranges."""
    rng = np.random.default_rng(seed)
    missing = lambda: rng.random(rows) < 0.1  # noqa: E731
    real = np.round(rng.normal(size=rows), 1)
    real[missing()] = np.nan
    zeros = np.where(rng.random(rows) < 0.5, 0.0, -0.0)
    zeros[:2] = (-0.0, 0.0)
    words = WORDS[rng.integers(0, len(WORDS), size=rows)]
    words[missing()] = None
    words[missing()] = np.nan
    few = np.array(["x", "y", "z"], dtype=object)[rng.integers(0, 2 if comparison else 3, size=rows)]
    with_none = (rng.random(rows) < 0.5).astype(object)
    with_none[missing()] = None
    whole = rng.integers(-5, 5, size=rows)
    if comparison:
        real[rows // 2] = 50.0
        whole[rows // 3] = -100
        words[rows // 4] = "new"
    table = pd.DataFrame({
        "f_real": real, "f_zero": zeros, "f_same": np.linspace(0.0, 1.0, rows), "t_words": words, "t_few": few,
        "t_same": WORDS[np.arange(rows) % len(WORDS)], "n_whole": whole, "n_same": np.arange(rows),
        "b_plain": rng.random(rows) < 0.3, "b_missing": with_none, "target": rng.integers(0, 2, size=rows),
    })
    repeated = table.iloc[: rows // 10]
    return pd.concat([table.iloc[: rows - len(repeated)], repeated], ignore_index=True)


def typed_dataset(table):
    return SimpleDatasetBuilder.dataset(table, label="target", cat_col=CATEGORICAL,
                                        train_valid_test_splits=(1.0, 0.0, 0.0))


def matrix_dataset(table, like):
    frame = table.copy()
    SimpleDatasetBuilder.smart_convert_dataframe(frame, date_features=None)
    features = frame.drop(columns=["target"])
    return SimplePandasDataset(x_train=features.to_numpy(), y_train=frame["target"].to_numpy(),
                               feature_names=list(features.columns), categorical_features=like.categorical_features,
                               continuous_features=like.continuous_features, target_name="target")


def shown(issues):
    return [(issue.name, issue.feature, type(issue.value), repr(issue.value), issue.segment) for issue in issues]


def pipeline_output(pipeline):
    """Issues and aggregates as text: the reprs carry the values' types (np.float64(1.0), 1.0, True)."""
    return repr(pipeline.get_issues_output()), repr(pipeline.get_aggregate_issues())


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_typed_and_matrix_datasets_find_the_same_issues(seed):
    base_table, comparison_table = issue_table(300, seed, False), issue_table(300, seed + 10, True)
    comparison_table[["f_same", "t_same", "n_same"]] = base_table[["f_same", "t_same", "n_same"]]
    typed = typed_dataset(base_table), typed_dataset(comparison_table)
    matrix = matrix_dataset(base_table, typed[0]), matrix_dataset(comparison_table, typed[1])
    assert typed[0]._columns.dtype == object and [c.dtype.kind for c in typed[0]._columns.columns][:3] == ["f"] * 3
    expected = shown(get_abstractdataset_issues(*matrix))
    assert shown(get_abstractdataset_issues(*typed)) == expected
    assert shown(get_abstractdataset_issues(typed[0], matrix[1])) == expected  # one side typed, one not
    names = {name for name, *_ in expected}
    assert {"Missing Value", "Unrecognized Value", "Min value below base", "Max value above base",
            "Identical values"} <= names
    identical = {feature for name, feature, *_ in expected if name == "Identical values"}
    # zeros of either sign are equal; a column with a missing value is never identical
    assert {"f_same", "t_same", "n_same", "f_zero"} <= identical and "f_real" not in identical

    outputs = []
    for pair in (typed, matrix):
        pipeline = IdentifyDataIssuesPipeline(datasets=list(pair))
        pipeline.run()
        outputs.append((pipeline_output(pipeline), shown(pipeline.get_dataissues_output())))
    assert outputs[0] == outputs[1]


@pytest.mark.parametrize("seed", [4, 5])
def test_typed_and_matrix_datasets_find_the_same_rows(seed):
    table = issue_table(400, seed, False)
    typed = typed_dataset(table)
    matrix = matrix_dataset(table, typed)
    outputs = []
    for dataset in (typed, matrix):
        pipeline = IdentifySoloDatasetIssuesPipeline(dataset, orderings=[("f_real", "f_same"), ("n_whole", "f_zero"),
                                                                         ("b_plain", "n_whole")])
        pipeline.run()
        counts = {aggregate.name: aggregate.issues_found for aggregate in pipeline.get_aggregate_issues()}
        outputs.append((counts, pipeline_output(pipeline)))
    assert outputs[0] == outputs[1]
    # repeated rows holding a missing value are no duplicates
    assert 0 < outputs[0][0]["duplicate_record"] < 2 * (400 // 10) and outputs[0][0]["order_violation"] > 0


@pytest.mark.parametrize("seed", [6, 7])
def test_table_issues_agree_with_pandas_unique(seed):
    base, comparison = issue_table(300, seed, False), issue_table(300, seed + 1, True)
    base["t_text"] = base["t_words"].astype("str")  # text dtype: NaN for missing
    comparison["t_text"] = comparison["t_words"].astype("str")
    comparison["t_mixed"] = base["t_mixed"] = pd.Series(["a", 1, None] * 100, dtype=object)
    columns = [table[name] for name in base.columns for table in (base, comparison)]

    def present_and_first_missing(values):  # all that the category checks read of them
        missing = [pd.api.types.is_scalar(v) and pd.isna(v) for v in values]
        return (sorted(repr(v) for v, absent in zip(values, missing) if not absent),
                [repr(v) for v, absent in zip(values, missing) if absent][:1])

    for found, column in zip(distinct_values_of(columns), columns):
        assert present_and_first_missing(found) == present_and_first_missing(list(pd.unique(column)))
    issues = shown(get_data_issues(base, comparison, categorical_features=CATEGORICAL + ["t_text", "t_mixed"]))
    assert ("Unrecognized Value", "t_text", str, "'new'", "all") in issues
    assert ("Max value above base", "f_real", np.float64, repr(np.float64(50.0)), "all") in issues  # numpy's own repr


def test_table_extremes_are_what_pandas_gives():
    columns = [pd.Series(values) for values in (
        [0.0, -0.0, 1.0], [-0.0, 0.0, -1.0], [-0.0, 0.0], [np.nan, np.nan], [np.nan, 2.5, -np.inf], [3, -4],
        np.array([1.5, np.nan], dtype=np.float32), [True, False], np.empty(0), ["b", "a"], [0.0, np.nan, 0.0],
    )]
    found = utils.column_extremes_of(columns)
    assert [repr(extremes) for extremes in found] == [repr((column.min(), column.max())) for column in columns]
