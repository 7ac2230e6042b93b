"""Inputs that contradict each other are refused before anything is recorded, or warned about once."""
import logging
import pickle

import numpy as np
import pandas as pd
import pytest

from kavo.biasparams import BiasParams
from kavo.config import load_config
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from kavo.db.events import Events
from kavo.pipelines import DataPipeline, DebiasPipeline, EvaluateDebiasPipeline, RepairResamplePipeline
from kavo.projects import Project

from test_scans_checked_inputs import no_config, recorded  # noqa: F401 - the autouse fixture applies here too

OVERLAP = "the two groups must not overlap."
SAME_LABEL = "are the same label: the two outcomes must differ."


@pytest.fixture(scope="module")
def project():
    return Project("contradictions")


@pytest.mark.parametrize(
    "arguments, message",
    [
        (("sex", "m", "m", 1, 0), "privileged 'm' and unprivileged 'm' of 'sex' share 'm': " + OVERLAP),
        (("sex", ["m", "x"], ["f", "x"], 1, 0), "privileged ['m', 'x'] and unprivileged ['f', 'x'] of 'sex' share 'x'"),
        (("age", 1, [1.0, 2], 1, 0), "share 1: " + OVERLAP),  # equal as the metrics compare them
        (("sex", "m", "f", "Yes", "Yes"),
         "positive_outcome_label 'Yes' and negative_outcome_label 'Yes' " + SAME_LABEL),
        (("sex", "m", "f", 1, 1.0), "positive_outcome_label 1 and negative_outcome_label 1.0 " + SAME_LABEL),
        (("sex", "m", "f", True, 1), SAME_LABEL),
    ],
)
def test_contradictory_bias_params_are_refused_when_built(arguments, message):
    names = BiasParams._fields
    for build in (lambda: BiasParams(*arguments), lambda: BiasParams(**dict(zip(names, arguments))),
                  lambda: BiasDatasetBuilder.bias_params(**dict(zip(names, arguments))),
                  lambda: BiasParams("sex", "m", "f", 1, 0)._replace(**dict(zip(names, arguments)))):
        with pytest.raises(ValueError) as caught:
            build()
        assert message in str(caught.value)


def test_contradictory_bias_params_from_a_configuration_are_refused(tmp_path):
    path = tmp_path / "config.json"
    path.write_text('{"dataset": {"bias_params": {"protected": "sex", "privileged": "m", "unprivileged": "m", '
                    '"positive_outcome_label": 1, "negative_outcome_label": 0}}}')
    load_config(str(path))
    table = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "sex": ["m", "f", "m", "f"], "y": [0, 1, 0, 1]})
    with pytest.raises(ValueError, match="share 'm': " + OVERLAP):
        BiasDatasetBuilder.dataset(table, label="y")


@pytest.mark.parametrize(
    "arguments",
    [
        ("sex", "m", "f", 1, 0),
        ("sex", ["m", "x"], ["f"], "Yes", "No"),
        ("age", 1, "1", 1, "1"),  # the number 1 and the text "1" are two values
        (None, None, None, 1, 0),  # the labels alone, as a scan without bias parameters makes them
        ("age", None, None, None, None),
    ],
)
def test_bias_params_that_agree_build_and_pickle_as_before(arguments):
    params = BiasParams(*arguments)
    assert tuple(params) == arguments and pickle.loads(pickle.dumps(params)) == params


@pytest.fixture(scope="module")
def people():
    """A table of 200 rows with two text protected attributes; five rows miss their sex."""
    rng = np.random.default_rng(3)
    table = pd.DataFrame({"income": rng.normal(size=200), "age": rng.integers(20, 70, 200).astype(float),
                          "sex": rng.choice(["m", "f", "x"], 200, p=[0.45, 0.45, 0.1]),
                          "race": rng.choice(["p", "q"], 200), "approved": rng.integers(0, 2, 200)})
    table.loc[:4, "sex"] = None
    return table


SEX = BiasParams("sex", "m", "f", 1, 0)
RACE = BiasParams("race", "p", "q", 1, 0)
OTHER_COLUMN = ("bias_params name the protected column 'race', but the dataset's protected column is 'sex': "
                "'sex' would be measured under the name 'race'. Build the dataset with 'race' as its protected "
                "column, or pass bias_params that name 'sex'.")


@pytest.fixture(scope="module")
def by_sex(people):
    return BiasDatasetBuilder.dataset(people.drop(columns=["race"]), label="approved", bias_params=SEX)


def test_a_snapshot_of_bias_params_for_another_column_is_refused(events, project, by_sex):
    with pytest.raises(ValueError) as caught:
        project.snapshots.create(name="other column", dataset=by_sex, model=None, bias_params=RACE)
    assert str(caught.value) == OTHER_COLUMN
    assert [event for event, _ in events if event == Events.SNAPSHOT_CREATED] == []


def test_bias_params_naming_two_protected_columns_advise_what_builds(events, project, people, by_sex):
    with pytest.raises(ValueError) as caught:
        project.snapshots.create(name="two columns", dataset=by_sex, model=None,
                                 bias_params=BiasParams(["sex", "race"], "m", "f", 1, 0))
    assert str(caught.value) == (
        "bias_params name the protected columns 'sex', 'race', but a dataset has one protected column, here 'sex'. "
        "Pass bias_params that name 'sex', or measure each column on its own: build a dataset with each as its "
        "protected column (bias_params of that one name) and scan each.")
    # what it advises builds
    for params in (SEX, RACE):
        dataset = BiasDatasetBuilder.dataset(people, label="approved", bias_params=params)
        assert project.snapshots.create(name=params.protected, dataset=dataset, model=None, bias_params=params)


def test_the_debias_pipelines_refuse_bias_params_for_another_column(by_sex):
    with pytest.raises(ValueError) as caught:
        DebiasPipeline(DataPipeline(dataset=by_sex, bias_params=RACE), repair_pipeline=RepairResamplePipeline())
    assert str(caught.value) == OTHER_COLUMN
    debias = DebiasPipeline(DataPipeline(dataset=by_sex, bias_params=SEX), repair_pipeline=RepairResamplePipeline())
    with pytest.raises(ValueError) as caught:
        EvaluateDebiasPipeline(data_pipeline=DataPipeline(dataset=by_sex, bias_params=RACE), debias_pipeline=debias)
    assert str(caught.value) == OTHER_COLUMN


def test_a_dataset_that_names_no_protected_column_takes_any_bias_params(events, project):
    """Built without a protected name it reports "protected", which says nothing of the column."""
    rows, target, protected = np.arange(8, dtype=float).reshape(4, 2), np.array([0, 1, 0, 1]), np.array(list("mfmf"))
    unnamed = BiasPandasDataset(x_train=rows, y_train=target, protected_train=protected, x_valid=rows, y_valid=target,
                                protected_valid=protected, x_test=rows, y_test=target, protected_test=protected,
                                col={"features_col": ["a", "b"], "cat_col": [], "cont_col": ["a", "b"]})
    assert unnamed.protected_name == "protected"
    snapshot = project.snapshots.create(name="unnamed", dataset=unnamed, model=None, bias_params=SEX)
    assert snapshot.bias_params is SEX and DebiasPipeline(DataPipeline(dataset=unnamed, bias_params=SEX), steps=[])


NEITHER = ("The protected column 'sex' has 5 missing values: {} of its 200 rows fall in neither the privileged nor "
           "the unprivileged group and count in neither when the groups are compared.")


def test_missing_protected_values_are_warned_about_once(caplog, project, people, by_sex):
    others = int((people["sex"] == "x").sum())
    with caplog.at_level(logging.WARNING):
        snapshot = project.snapshots.create(name="missing sex", dataset=by_sex, model=None, bias_params=SEX)
        snapshot.scan_bias_metrics({"demographic_parity": (0.0, 0.1)}, metric_filter=["demographic_parity"])
    warned = [record.getMessage() for record in caplog.records if "missing value" in record.getMessage()]
    assert warned == [NEITHER.format(5 + others)]
    complete = BiasDatasetBuilder.dataset(people.dropna(), label="approved", bias_params=SEX)
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        project.snapshots.create(name="complete sex", dataset=complete, model=None, bias_params=SEX)
    assert not [record for record in caplog.records if "missing value" in record.getMessage()]


def numbered_groups(dtype, missing):
    """The people table with a protected column of numbers 0, 1, 2 in the dtype, `missing` of them missing."""
    rng = np.random.default_rng(4)
    groups = pd.Series(rng.integers(0, 3, 200), dtype=dtype)
    if missing:
        groups = groups.astype("Int64" if dtype == "Int64" else "object" if dtype == object else float)
        groups[:missing] = None
    return pd.DataFrame({"income": rng.normal(size=200), "group": groups, "approved": rng.integers(0, 2, 200)})


@pytest.mark.parametrize("dtype, missing", [(float, 4), ("Int64", 3), (object, 2), (np.int64, 0), (np.int8, 0)])
def test_missing_numbers_of_the_protected_column_are_warned_about(caplog, project, dtype, missing):
    table = numbered_groups(dtype, missing)
    groups = BiasParams("group", 0, [1.0], 1, 0)
    dataset = BiasDatasetBuilder.dataset(table, label="approved", bias_params=groups)
    neither = int((~table["group"].isin([0, 1])).sum())
    with caplog.at_level(logging.WARNING):
        project.snapshots.create(name="numbered", dataset=dataset, model=None, bias_params=groups)
    warned = [record.getMessage() for record in caplog.records if "missing value" in record.getMessage()]
    assert warned == ([f"The protected column 'group' has {missing} missing values: {neither} of its 200 rows fall in "
                       f"neither the privileged nor the unprivileged group and count in neither when the groups are "
                       f"compared."] if missing else [])


@pytest.fixture(scope="module")
def drift_pair():
    """A base table of three features and a comparison that lacks b, drifting in a; and both without b."""
    rng = np.random.default_rng(5)
    base = pd.DataFrame({"a": rng.normal(size=400), "b": rng.normal(size=400), "c": rng.integers(0, 3, 400),
                         "y": rng.integers(0, 2, 400)})
    comparison = base.drop(columns=["b"]).assign(a=lambda table: table["a"] + 1.0)
    datasets = [SimpleDatasetBuilder.dataset(table, label="y", cat_col=["c"]) for table in
                (base, comparison, base.drop(columns=["b"]))]
    return datasets


DRIFT_SCANS = [
    ("scan_drift_metrics", {}),
    ("scan_drift_metrics", {"features": ["a", "b"]}),
    ("scan_drift_metrics_rca", {"drift_measures": ["psi"]}),
    ("scan_target_drift_metrics_rca", {"drift_measures": ["psi"]}),
    ("scan_concept_drift_metrics", {"thresholds": None}),
    ("scan_concept_drift_metrics_rca", {"concept_drift_measures": ["kl_divergence"]}),
]


@pytest.mark.parametrize("scan, arguments", DRIFT_SCANS)
def test_a_comparison_lacking_a_base_feature_tests_the_rest_with_one_warning(caplog, project, drift_pair, scan,
                                                                             arguments):
    base, comparison, base_without_b = drift_pair
    lacking = project.snapshots.create(name="lacking", dataset=base, comparison_dataset=comparison, model=None)
    alike = project.snapshots.create(name="alike", dataset=base_without_b, comparison_dataset=comparison, model=None)
    with caplog.at_level(logging.WARNING):
        tables = getattr(lacking, scan)(**arguments)
    warned = [record.getMessage() for record in caplog.records if "lacks" in record.getMessage()]
    assert warned == ["The comparison dataset lacks 'b': it is left out of the drift scan."]
    # the same results as a base dataset without b gives
    if arguments.get("features"):
        arguments = dict(arguments, features=["a"])
    expected = getattr(alike, scan)(**arguments)
    for table, same in zip(tables, expected):
        assert table.drop(columns=["mask"], errors="ignore").equals(same.drop(columns=["mask"], errors="ignore"))
    assert [list(mask) for mask in tables[0]["mask"]] == [list(mask) for mask in expected[0]["mask"]]


@pytest.fixture(scope="module")
def target_pair():
    rng = np.random.default_rng(6)
    base = pd.DataFrame({"a": rng.normal(size=300), "y": rng.choice(["Yes", "No"], 300)})
    tables = [base, base.assign(y=rng.integers(0, 2, 300)), base.assign(y=rng.choice([1, 2], 300)),
              base.assign(y=rng.choice(["Yes", "Maybe"], 300))]
    return [SimpleDatasetBuilder.dataset(table, label="y") for table in tables]


@pytest.mark.parametrize("scan, measures", [
    ("scan_target_drift_metrics", {"drift_measures": ["psi"]}),
    ("scan_target_drift_metrics_rca", {"drift_measures": ["psi"]}),
    ("scan_concept_drift_metrics", {"concept_drift_measures": ["kl_divergence"]}),
    ("scan_concept_drift_metrics_rca", {"concept_drift_measures": ["kl_divergence"]}),
])
def test_target_and_concept_drift_between_targets_of_no_shared_class_is_refused(events, project, target_pair, scan,
                                                                                 measures):
    yes_no, zero_one, one_two, yes_maybe = target_pair
    refused = project.snapshots.create(name="coded apart", dataset=yes_no, comparison_dataset=zero_one, model=None)
    events.clear()
    with pytest.raises(ValueError) as caught:
        getattr(refused, scan)(thresholds=None)
    assert str(caught.value) == (
        f"{scan} compares the classes of the two targets, but they share none: the base target 'y' has 'No', "
        "'Yes', the comparison target 'y' has 0, 1. Code both targets alike.")
    assert recorded(events) == []
    for base, comparison in ((zero_one, one_two), (yes_no, yes_maybe)):
        shared = project.snapshots.create(name="one shared", dataset=base, comparison_dataset=comparison, model=None)
        assert len(getattr(shared, scan)(thresholds=None, **measures)[2]) > 0


@pytest.mark.parametrize("number_of_bins", [0, -1, 2.5, True])
@pytest.mark.parametrize("scan", ["scan_concept_drift_metrics", "scan_concept_drift_metrics_rca"])
def test_concept_drift_refuses_fewer_than_one_bin(events, project, drift_pair, scan, number_of_bins):
    base, _, _ = drift_pair
    snapshot = project.snapshots.create(name="bins", dataset=base, comparison_dataset=base, model=None)
    events.clear()
    with pytest.raises(ValueError) as caught:
        getattr(snapshot, scan)(thresholds=None, number_of_bins=number_of_bins)
    assert str(caught.value) == f"number_of_bins must be a whole number of 1 or more, not {number_of_bins!r}."
    assert recorded(events) == []


@pytest.mark.parametrize("scan", ["scan_concept_drift_metrics", "scan_concept_drift_metrics_rca"])
def test_concept_drift_takes_any_whole_number_of_bins(project, drift_pair, scan):
    base, comparison, _ = drift_pair
    snapshot = project.snapshots.create(name="bins", dataset=base, comparison_dataset=comparison, model=None)
    # every measure above 0 is an issue, so the issues show what was measured
    every = {name: (0.0, 0.0) for name in ("earth_mover_distance", "jensen_shannon_distance", "kl_divergence")}
    measured = {}
    for number_of_bins in (1, 4, 4.0, 10):
        segments, issues, aggregates = getattr(snapshot, scan)(thresholds=every, number_of_bins=number_of_bins)
        assert len(aggregates) > 0
        measured[number_of_bins] = (issues.drop(columns=["id"], errors="ignore"), list(segments["business_rule"]))
    # 4.0, as a configuration file may write it, bins as 4 does; the number of bins changes what is measured
    assert not measured[4][0].empty and measured[4.0][0].equals(measured[4][0]) and measured[4.0][1] == measured[4][1]
    assert not measured[4][0]["measure_value"].equals(measured[10][0]["measure_value"])
