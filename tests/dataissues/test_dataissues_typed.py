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


def _cells(values):
    column = np.empty(len(values), dtype=object)
    column[:] = values
    return column


# kinds pandas cannot hash or float64 cannot hold: the cells of keys (None where missing)
UNUSUAL = {
    "Python lists": lambda keys: _cells([None if key is None else [key, "a"] for key in keys]),
    "Python dicts": lambda keys: _cells([None if key is None else {"k": key, "v": [key]} for key in keys]),
    "uint64 past 2**63": lambda keys: np.uint64(2**63) + np.array(keys, dtype=np.uint64) * np.uint64(3),
}


def unusual_table(kind, comparison):
    """Column "c" of the kind, whose comparison drops key 2 and brings key 3; "same" equal on both sides (other
    objects of equal values); "near" one key apart in one row (a value both sides hold), which a float64 reading
    of unsigned integers past 2**63 misses."""
    make = UNUSUAL[kind]
    keys = [int(key) for key in np.arange(60) % 3]
    if kind != "uint64 past 2**63":
        keys[4] = None
    shifted = [3 if key == 2 else key for key in keys] if comparison else keys
    present = [int(key) for key in np.arange(60) % 3]  # a column with a missing value is never identical
    near = list(present)
    if comparison:
        near[7] += 1
    return pd.DataFrame({"c": make(shifted), "same": make(present), "near": make(near), "target": np.arange(60) % 2})


def _feature_issues(issues):
    return [(name, feature, value) for name, feature, _, value, _ in shown(issues) if feature != "target"]


@pytest.mark.parametrize("kind", list(UNUSUAL))
def test_tables_and_datasets_of_unusual_kinds_find_the_same_issues_compared_as_values(kind):
    base, comparison = unusual_table(kind, False), unusual_table(kind, True)
    make = UNUSUAL[kind]
    categorical = ["c", "same", "near"]
    expected = [("Missing Value", "c", repr(make([2])[0])), ("Unrecognized Value", "c", repr(make([3])[0])),
                ("Identical values", "same", "''")]
    found = _feature_issues(get_data_issues(base, comparison, categorical_features=categorical))
    assert found == expected  # "near" is no identical column
    datasets = [SimpleDatasetBuilder.dataset(table, label="target", cat_col=categorical,
                                             train_valid_test_splits=(1.0, 0.0, 0.0)) for table in (base, comparison)]
    assert _feature_issues(get_abstractdataset_issues(*datasets)) == found


def test_unsigned_integers_past_2_63_compare_exactly_in_the_range_and_identity_checks():
    base, comparison = unusual_table("uint64 past 2**63", False), unusual_table("uint64 past 2**63", True)
    base["income"] = comparison["income"] = np.linspace(0.0, 1.0, 60)  # a float column beside: a float64 matrix
    continuous = ["c", "same", "near", "income"]
    datasets = [SimpleDatasetBuilder.dataset(table, label="target", cont_col=continuous,
                                             train_valid_test_splits=(1.0, 0.0, 0.0)) for table in (base, comparison)]
    above = ("Max value above base", "c", repr(np.uint64(2**63 + 9)))
    expected = [above, ("Identical values", "same", "''"), ("Identical values", "income", "''")]
    assert _feature_issues(get_data_issues(base, comparison, continuous_features=continuous)) == expected
    assert _feature_issues(get_abstractdataset_issues(*datasets)) == expected
