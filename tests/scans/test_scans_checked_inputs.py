"""Drift, data-issue and root-cause scans, and snapshots, refuse wrong input before anything is recorded."""
import datetime
import math
import re
import numpy as np
import pandas as pd
import pytest
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import LabelEncoder

from kavo.biasparams import BiasParams
from kavo.config import clear_config
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.db.events import Events
from kavo.model import DefaultRandomForestClassifier, Model
from kavo.projects import Project
from kavo.scan_checks import check_model_takes_features
from name_forms import NAME_FORMS

PARAMS = BiasParams("gender", "M", "F", 1, 0)
DRIFT_NAMES = "Valid names: 'psi', 'jensen_shannon', 'kolmogorov_smirnov'."


@pytest.fixture(scope="module")
def project():
    return Project("checked inputs")


@pytest.fixture(autouse=True)
def no_config():
    clear_config()
    yield
    clear_config()


def recorded(events):
    return [event for event, _ in events if event in (Events.SCAN_STARTED, Events.SCAN_FINISHED)]


@pytest.fixture
def drift_snapshot(project, drift_samples):
    return project.snapshots.create(name="drift", dataset=drift_samples[0], comparison_dataset=drift_samples[1],
                                    model=None)


ALL_DRIFT = ["scan_drift_metrics", "scan_drift_metrics_rca", "scan_target_drift_metrics",
             "scan_target_drift_metrics_rca"]


@pytest.mark.parametrize(
    "methods, arguments, error, message",
    [
        (ALL_DRIFT, dict(thresholds={"pis": (0, 0.5)}), ValueError,
         "Unknown drift measure name(s) in thresholds: 'pis'. " + DRIFT_NAMES),
        (ALL_DRIFT, dict(thresholds={}, drift_measures=["psi", "nope"]), ValueError,
         "Unknown drift measure name(s) in drift_measures: 'nope'. " + DRIFT_NAMES),
        (ALL_DRIFT, dict(thresholds={}, drift_measures="psi"), TypeError,
         "drift_measures must be a list of drift measure names, not str."),
        (ALL_DRIFT, dict(thresholds={"psi": 0.2}), TypeError,
         "The threshold of 'psi' must be a (lower, upper) pair of numbers, not 0.2."),
        (ALL_DRIFT, dict(thresholds={"psi": ("0", "1")}), TypeError, "pair of numbers"),
        # braces make a set, whose bounds come in no order
        (ALL_DRIFT, dict(thresholds={"psi": {0.0, 0.2}}), TypeError,
         "The threshold of 'psi' must be a (lower, upper) pair of numbers, not {0.0, 0.2}. A set keeps no order of "
         "its bounds: give it as {'psi': (0.0, 0.2)}."),
        (["scan_concept_drift_metrics", "scan_concept_drift_metrics_rca"],
         dict(thresholds={"kl_divergence": frozenset({0.0, 1.0})}), TypeError, "A set keeps no order of its bounds"),
        (ALL_DRIFT, dict(thresholds={"psi": iter((0.0, 0.2))}), TypeError, "Give it as {'psi': (0.7, 1.0)}."),
        (ALL_DRIFT, dict(thresholds={"psi": np.array([0.0, 0.1, 0.2])}), TypeError, "pair of numbers"),
        (ALL_DRIFT, dict(thresholds=[("psi", 0.2)]), TypeError,
         "thresholds must be a mapping of drift measure names to (lower, upper) pairs of numbers"),
        (ALL_DRIFT, dict(thresholds={"psi": (0.5, 0.1)}), ValueError,
         "The threshold of 'psi' is reversed: lower 0.5 is above upper 0.1."),
        (ALL_DRIFT, dict(thresholds={}, ignore_lower_threshold=True, ignore_upper_threshold=True), ValueError,
         "ignore_lower_threshold and ignore_upper_threshold are both set: the scan would test nothing."),
        (["scan_drift_metrics", "scan_drift_metrics_rca"], dict(features="income"), TypeError,
         "features must be a list of feature names, not str."),
        (["scan_drift_metrics", "scan_drift_metrics_rca"], dict(features=["income", "incme"]), ValueError,
         "Unknown feature name(s) in features: 'incme'."),
        (["scan_concept_drift_metrics", "scan_concept_drift_metrics_rca"],
         dict(thresholds={"kl_divergance": (0, 1)}), ValueError,
         "Unknown concept drift measure name(s) in thresholds: 'kl_divergance'. Valid names: 'earth_mover_distance'"),
        (["scan_concept_drift_metrics", "scan_concept_drift_metrics_rca"],
         dict(thresholds={}, concept_drift_measures=["psi"]), ValueError,
         "Unknown concept drift measure name(s) in concept_drift_measures: 'psi'."),
        (["scan_drift_metrics_rca", "scan_target_drift_metrics_rca", "scan_concept_drift_metrics_rca"],
         dict(thresholds={}, minimum_segment_size=0), ValueError,
         "minimum_segment_size must be a positive whole number of rows or a share of the rows between 0 and 1, "
         "not 0."),
        (["scan_drift_metrics_rca"], dict(minimum_segment_size=1.5), ValueError, "not 1.5."),
        (["scan_drift_metrics_rca"], dict(minimum_segment_size="10"), ValueError, "not '10'."),
        (ALL_DRIFT, dict(thresholds={"psi": (0.0, float("nan"))}), ValueError,
         "The threshold of 'psi' has a NaN bound, (0.0, nan): give both bounds as numbers (inf or -inf for no bound)."),
        (["scan_concept_drift_metrics", "scan_concept_drift_metrics_rca"],
         dict(thresholds={"kl_divergence": (np.nan, 1.0)}), ValueError, "The threshold of 'kl_divergence' has a NaN bound"),
        (ALL_DRIFT + ["scan_concept_drift_metrics", "scan_concept_drift_metrics_rca"],
         dict(thresholds={}, ignore_lower_threshold="no"), TypeError,
         "ignore_lower_threshold must be True or False, not 'no'."),
        (ALL_DRIFT + ["scan_concept_drift_metrics", "scan_concept_drift_metrics_rca"],
         dict(thresholds={}, issue_storage_limit=-1), ValueError,
         "issue_storage_limit must be a whole number of 0 or more, not -1."),
        (ALL_DRIFT, dict(thresholds={}, issue_storage_limit="10"), ValueError, "not '10'."),
        (["scan_drift_metrics_rca", "scan_target_drift_metrics_rca", "scan_concept_drift_metrics_rca"],
         dict(thresholds={}, find_most_granular=2), TypeError, "find_most_granular must be True or False, not 2."),
        (["scan_drift_metrics_rca", "scan_target_drift_metrics_rca", "scan_concept_drift_metrics_rca"],
         dict(thresholds={}, encoders={"regon": LabelEncoder()}), ValueError,
         "Unknown feature name(s) in encoders: 'regon'. Valid names: "),
    ],
)
def test_drift_scans_refuse_before_the_scan_is_recorded(events, drift_snapshot, methods, arguments, error, message):
    for method in methods:
        with pytest.raises(error) as caught:
            getattr(drift_snapshot, method)(**arguments)
        assert message in str(caught.value), method
    assert recorded(events) == []


def test_every_drift_scan_needs_a_comparison_dataset(events, project, drift_samples):
    alone = project.snapshots.create(name="alone", dataset=drift_samples[0], model=None)
    for method in ALL_DRIFT + ["scan_concept_drift_metrics", "scan_concept_drift_metrics_rca"]:
        with pytest.raises(ValueError, match=f"^{method} compares two datasets: create the snapshot with a "
                                             "comparison_dataset.$"):
            getattr(alone, method)(thresholds={})
    assert recorded(events) == []


def test_right_drift_inputs_still_scan(drift_snapshot):
    _, issues, aggregates = drift_snapshot.scan_drift_metrics(
        thresholds={"psi": [0, 0.2]}, drift_measures=("psi",), features=["income", "region"])
    assert set(issues["feature"]) <= {"income", "region"} and len(aggregates) == 1
    for size in (0.1, 30, 30.0):
        _, _, aggregates = drift_snapshot.scan_drift_metrics_rca(drift_measures=["psi"], features=["income"],
                                                                 minimum_segment_size=size)
        assert len(aggregates) == 1


@pytest.mark.parametrize("pair", [[0.0, 0.1], np.array([0.0, 0.1]), np.array([0, 0.1], dtype=np.float32)])
@pytest.mark.parametrize("scan", ALL_DRIFT + ["scan_concept_drift_metrics"])
def test_a_pair_typed_as_a_list_or_array_tests_what_its_tuple_does(drift_snapshot, scan, pair):
    measure = "kl_divergence" if scan.startswith("scan_concept") else "psi"
    as_tuple, typed = (without_ids(getattr(drift_snapshot, scan)(thresholds={measure: given}))
                       for given in (tuple(pair), pair))
    for table, expected in zip(typed, as_tuple):
        assert table.drop(columns="threshold", errors="ignore").equals(
            expected.drop(columns="threshold", errors="ignore"))


def without_ids(tables):
    """The result tables without their ids, which each scan numbers anew."""
    return [table.drop(columns="id", errors="ignore") for table in tables]


@pytest.mark.parametrize("scan, flags", [
    ("scan_drift_metrics", dict(ignore_lower_threshold=None, features=["income", "region"])),
    ("scan_drift_metrics_rca", dict(drift_measures=["psi"], features=["income"], find_most_granular=None)),
    ("scan_target_drift_metrics", dict(ignore_upper_threshold=None)),
    ("scan_target_drift_metrics_rca", dict(drift_measures=["psi"], ignore_lower_threshold=None,
                                           find_most_granular=None)),
    ("scan_concept_drift_metrics", dict(ignore_lower_threshold=None, ignore_upper_threshold=None)),
    ("scan_concept_drift_metrics_rca", dict(concept_drift_measures=["kl_divergence"], features=["income"],
                                            find_most_granular=None)),
])
def test_flags_of_none_scan_as_false(drift_snapshot, scan, flags):
    as_false = {name: False if value is None else value for name, value in flags.items()}
    given, expected = (without_ids(getattr(drift_snapshot, scan)(thresholds={}, **arguments))
                       for arguments in (flags, as_false))
    assert all(table.equals(expected_table) for table, expected_table in zip(given, expected))


@pytest.mark.parametrize("scan, arguments, encoders", [
    # the threshold method reads no encoder, so it takes any names
    ("scan_concept_drift_metrics", dict(concept_drift_measures=["kl_divergence"]), {"regon": LabelEncoder()}),
    ("scan_drift_metrics_rca", dict(drift_measures=["psi"], features=["income"]), {"approved": LabelEncoder()}),
    ("scan_target_drift_metrics_rca", dict(drift_measures=["psi"]), {"approved": LabelEncoder()}),
    ("scan_concept_drift_metrics_rca", dict(concept_drift_measures=["kl_divergence"], features=["income"]),
     {"approved": LabelEncoder()}),
])
def test_encoders_no_scan_reads_are_accepted_and_ignored(drift_snapshot, scan, arguments, encoders):
    with_encoders, without = (without_ids(getattr(drift_snapshot, scan)(thresholds={}, encoders=given, **arguments))
                              for given in (encoders, None))
    assert all(table.equals(expected) for table, expected in zip(with_encoders, without))


def test_search_flags_of_none_search_for_nothing(project):
    rows = np.arange(40.0)
    base = SimpleDatasetBuilder.dataset(pd.DataFrame({"a": rows, "gone": rows, "y": rows % 2}), label="y")
    other = SimpleDatasetBuilder.dataset(pd.DataFrame({"a": rows, "new": rows, "y": rows % 2}), label="y")
    snapshot = project.snapshots.create(name="data", dataset=base, comparison_dataset=other, model=None)
    found = {flag: without_ids(snapshot.scan_data_issues(search_for_missing_features=flag,
                                                         search_for_unknown_features=flag))[1]
             for flag in (None, False, True)}
    assert found[None].equals(found[False])
    assert {"missing_feature", "unrecognized_feature"} <= set(found[True]["name"]) - set(found[None]["name"])


def test_a_share_of_the_rows_sets_that_many_rows(drift_snapshot):
    rows = math.ceil(0.3 * drift_snapshot.dataset.number_of_samples)
    by_share, by_rows, unbounded = (
        list(drift_snapshot.scan_drift_metrics_rca(drift_measures=["psi"], features=["age"],
                                                   minimum_segment_size=size)[0]["business_rule"])
        for size in (0.3, rows, 1))
    assert by_share == by_rows and by_share != unbounded


@pytest.fixture(scope="module")
def ordered():
    frame = pd.DataFrame({"opened": [1.0, 2.0, 5.0, 4.0], "closed": [2.0, 3.0, 4.0, 6.0],
                          "ref": ["a", "b", "c", "d"], "paid": [0, 1, 0, 1]})
    return SimpleDatasetBuilder.from_dataframe(frame, target_feature="paid", id_features=["ref"]).build()


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (dict(orderings=("opened", "closed")), TypeError,
         "orderings must be a list of (first, second) pairs of feature names, e.g. [('opened', 'closed')]: "
         "wrap the single pair in a list, [('opened', 'closed')]."),
        (dict(orderings="opened"), TypeError, "orderings must be a list of (first, second) pairs"),
        (dict(orderings=[("opened",)]), TypeError, "('opened',) is not a pair."),
        (dict(orderings=["opened", "closed", "ref"]), TypeError, "'opened' is not a pair."),
        (dict(orderings=[("opened", "shut")]), ValueError, "Unknown feature name(s) in orderings: 'shut'."),
        (dict(orderings=[("opened", "paid")]), ValueError, "orderings compare features; 'paid' is the target."),
        (dict(duplicate_features_subset="opened"), TypeError,
         "duplicate_features_subset must be a list of feature names, not str."),
        (dict(duplicate_features_subset=["opened", "x"]), ValueError,
         "Unknown feature name(s) in duplicate_features_subset: 'x'. Valid names: 'opened', 'closed', 'ref'."),
        (dict(filter_ids="ref"), TypeError, "filter_ids must be a list of feature names, not str."),
        (dict(range_feature_filter="opened"), TypeError, "range_feature_filter must be a list of feature names"),
        (dict(identical_feature_filter=["nope"]), ValueError, "in identical_feature_filter: 'nope'"),
        (dict(issue_storage_limit=-1), ValueError, "issue_storage_limit must be a whole number of 0 or more, not -1."),
        (dict(issue_storage_limit=2.5), ValueError, "not 2.5."),
        (dict(search_for_missing_features="no"), TypeError, "search_for_missing_features must be True or False, "
                                                            "not 'no'."),
    ],
)
def test_data_issue_scan_refuses_before_the_scan_is_recorded(events, project, ordered, arguments, error, message):
    snapshot = project.snapshots.create(name="data", dataset=ordered, model=None)
    with pytest.raises(error) as caught:
        snapshot.scan_data_issues(**arguments)
    assert message in str(caught.value)
    assert recorded(events) == []


def test_a_listed_ordering_is_tested(project, ordered):
    snapshot = project.snapshots.create(name="data", dataset=ordered, model=None)
    _, issues, _ = snapshot.scan_data_issues(orderings=[("opened", "closed")], issue_storage_limit=0)
    assert issues.empty
    _, issues, _ = snapshot.scan_data_issues(orderings=[["opened", "closed"]])
    assert issues[issues["name"] == "order_violation"]["value"].tolist() == [5.0]


def people(rows=200, seed=3, **changes):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"income": rng.normal(50, 10, rows), "gender": rng.choice(["F", "M"], rows)})
    frame["approved"] = np.where(frame["income"] + rng.normal(0, 5, rows) > 50, "Yes", "No")
    return frame.assign(**changes)


def coded(frame):
    return frame.assign(approved=(frame["approved"] == "Yes").astype(int))


def simple(frame):
    return SimpleDatasetBuilder.dataset(frame.drop(columns="gender"), label="approved")


@pytest.mark.parametrize(
    "make_snapshot, scan, arguments, error, message",
    [
        (lambda p: p.snapshots.create(name="s", dataset=simple(people()), model=DefaultRandomForestClassifier()),
         "scan_accuracy_metrics", dict(thresholds={}), ValueError,
         "1 is not a value of 'approved' (values: 'No', 'Yes')"),
        (lambda p: p.snapshots.create(name="s", dataset=simple(people()), model=DefaultRandomForestClassifier()),
         "scan_accuracy_metrics_rca", dict(positive_outcome_class="Yes"), ValueError,
         "0 is not a value of 'approved' (values: 'No', 'Yes')"),
        (lambda p: p.snapshots.create(name="s", dataset=BiasDatasetBuilder.dataset(
            coded(people()), label="approved", bias_params=PARAMS), model=DefaultRandomForestClassifier()),
         "scan_bias_metrics", dict(thresholds={}), ValueError,
         "scan_bias_metrics needs the snapshot's bias_params: create the snapshot with bias_params=BiasParams("),
        (lambda p: p.snapshots.create(name="s", dataset=BiasDatasetBuilder.dataset(
            coded(people()), label="approved", bias_params=PARAMS), model=DefaultRandomForestClassifier()),
         "scan_bias_metrics_rca", dict(), ValueError, "scan_bias_metrics_rca needs the snapshot's bias_params"),
        (lambda p: p.snapshots.create(name="s", dataset=simple(people(approved=[1.0, None] * 100)),
                                      model=DefaultRandomForestClassifier()),
         "scan_accuracy_metrics", dict(thresholds={}), ValueError,
         "scan_accuracy_metrics fits and measures a model on the target 'approved', which has 100 missing values. "
         "Drop or fill those rows first."),
        (lambda p: p.snapshots.create(name="s", dataset=simple(people(approved=[1, 0] * 100)),
                                      model=DefaultRandomForestClassifier()),
         "scan_accuracy_metrics_rca", dict(minimum_segment_size=-3), ValueError, "minimum_segment_size must be"),
        (lambda p: p.snapshots.create(name="s", dataset=BiasDatasetBuilder.dataset(
            people(approved=[1.0, None, 0.0, None] * 50), label="approved", bias_params=PARAMS),
            model=DefaultRandomForestClassifier(), bias_params=PARAMS),
         "scan_leakage", dict(), ValueError,
         "scan_leakage fits and measures a model on the target 'approved', which has 100 missing values. "
         "Drop or fill those rows first."),
    ],
)
def test_model_scans_refuse_before_the_scan_is_recorded(events, project, make_snapshot, scan, arguments, error,
                                                        message):
    snapshot = make_snapshot(project)
    with pytest.raises(error) as caught:
        getattr(snapshot, scan)(**arguments)
    assert message in str(caught.value)
    assert recorded(events) == []


def dated(kind, rows=200):
    """``coded(people())`` with a date feature: datetime64 with or without NaT, with a time zone, or as the
    ``datetime.date`` objects ``pd.read_parquet`` gives for a DATE column."""
    rng = np.random.default_rng(5)
    when = pd.Series(pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 90, rows), unit="D"))
    if kind == "with NaT":
        when[::7] = pd.NaT
    elif kind == "tz-aware":
        when = when.dt.tz_localize("Europe/Paris")
    elif kind == "date objects":
        when = pd.Series(when.dt.date, dtype=object)
    return coded(people(rows)).assign(when=when)


MODEL_SCANS = [
    ("scan_accuracy_metrics", dict(thresholds={})),
    ("scan_bias_metrics", dict(thresholds={})),
    ("scan_accuracy_metrics_rca", dict()),
    ("scan_bias_metrics_rca", dict()),
    ("scan_bias_sources", dict()),
    ("scan_bias_sources", dict(auto=True)),
    ("scan_leakage", dict()),
]


@pytest.mark.parametrize("kind", ["plain", "with NaT", "tz-aware", "date objects"])
@pytest.mark.parametrize("scan, arguments", MODEL_SCANS)
def test_default_models_refuse_date_features_before_the_scan_is_recorded(events, project, kind, scan, arguments):
    table = dated(kind)
    snapshot = project.snapshots.create(name="s", dataset=BiasDatasetBuilder.dataset(
        table, label="approved", bias_params=PARAMS), model=DefaultRandomForestClassifier(), bias_params=PARAMS)
    with pytest.raises(ValueError) as caught:
        getattr(snapshot, scan)(**arguments)
    assert str(caught.value).startswith(
        "DefaultRandomForestClassifier needs numeric features: 'when' holds dates. Drop them, convert them to "
        "numbers (for example days since a fixed date), or name them in date_col, where date features stay out "
        "of the model's input.")
    assert recorded(events) == []
    # as a date feature it stays out of the model's input, and the scan runs
    snapshot = project.snapshots.create(name="s", dataset=BiasDatasetBuilder.dataset(
        table, label="approved", bias_params=PARAMS, date_col=["when"]),
        model=DefaultRandomForestClassifier(), bias_params=PARAMS)
    getattr(snapshot, scan)(**arguments)
    assert recorded(events) == [Events.SCAN_STARTED, Events.SCAN_FINISHED]


def test_accuracy_labels_that_are_classes_still_scan(project):
    snapshot = project.snapshots.create(name="s", dataset=simple(people()), model=DefaultRandomForestClassifier())
    _, _, aggregates = snapshot.scan_accuracy_metrics({}, positive_outcome_label="Yes", negative_outcome_label="No")
    assert not aggregates["total_issues_tested"].isna().any() and len(aggregates) == 3


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(dataset=people()), "dataset must be a kavo dataset, not DataFrame: build one with "
                                 "SimpleDatasetBuilder.dataset(table, label=...) or BiasDatasetBuilder.dataset(...)."),
        (dict(dataset=np.zeros((3, 2))), "dataset must be a kavo dataset, not ndarray"),
        (dict(comparison_dataset=people()), "comparison_dataset must be a kavo dataset, not DataFrame"),
        (dict(model="random forest"), "model must be a kavo model, such as DefaultRandomForestClassifier() or "
                                      "Model(model_architecture=estimator), an estimator with fit, or None; not str."),
        (dict(generate_data_profiles="no"), "generate_data_profiles must be True or False, not 'no'."),
        (dict(enable_significance_calculation=2), "enable_significance_calculation must be True or False, not 2."),
    ],
)
def test_snapshots_hold_kavo_datasets_and_models(events, project, arguments, message):
    given = {"name": "s", "dataset": simple(people()), "model": None, **arguments}
    with pytest.raises(TypeError) as caught:
        project.snapshots.create(**given)
    assert message in str(caught.value)
    assert [event for event, _ in events if event == Events.SNAPSHOT_CREATED] == []


def test_snapshot_flags_of_none_are_false(project):
    snapshot = project.snapshots.create(name="s", dataset=simple(people()), model=None, generate_data_profiles=None,
                                        enable_significance_calculation=None)
    assert (snapshot.generate_data_profiles, snapshot.enable_significance_calculation) == (False, False)


# column kinds beside a number, by what the check of a classifier that takes numbers only says of them (None: it
# takes the column)
_N = 60
FEATURE_KINDS = {
    "floats": (np.arange(_N) * 0.5, None),
    "numbers as text": ([str(i) for i in range(_N)], None),
    "numbers as text, some missing": (["1", np.nan] * (_N // 2), None),
    "booleans": ([True, False] * (_N // 2), None),
    "nullable integers": (pd.array([1, None] * (_N // 2), dtype="Int64"), None),
    "a category of numbers": (pd.Categorical([1, 2] * (_N // 2)), None),
    "dates": (pd.date_range("2020-01-01", periods=_N), "'t' holds dates"),
    "date objects": ([datetime.date(2020, 1, 1 + i % 28) for i in range(_N)], "'t' holds dates"),
    "text": (["x", "y", "z"] * (_N // 3), "'t' is text"),
    "pandas strings": (pd.array(["x", "y"] * (_N // 2), dtype="string"), "'t' is text"),
    "a category of text": (pd.Categorical(["x", "y"] * (_N // 2)), "'t' is text"),
    "text beside numbers": (["x", 1.0] * (_N // 2), "'t' is text"),
    "intervals of pd.cut": (pd.cut(np.arange(_N), 3), "'t' is an interval column (of pd.cut, kept as the text of "
                                                      "its intervals)"),
    "Python lists": ([[i % 3, 1] for i in range(_N)], "'t' holds Python lists"),
    "Python dicts": ([{"k": i % 2} for i in range(_N)], "'t' holds Python dicts"),
}
# what the refusal says the matrix gives the classifier, and what to do, by what the feature holds
GIVEN = {True: "dates: {}. Drop them, convert them to numbers", False: "text: {}. Encode them first"}
# how the model is handed, and the step of it that is given the text
NUMBERS_ONLY = {
    "bare classifier": (lambda: LogisticRegression(), "LogisticRegression"),
    "in Model(model_architecture=...)": (lambda: Model(model_architecture=LogisticRegression()),
                                         "LogisticRegression"),
    "bare pipeline passing the columns through": (lambda: make_pipeline(
        ColumnTransformer([("kept", "passthrough", [0, 1])]), LogisticRegression()), "LogisticRegression"),
}


def _kinds_dataset(values, build, typed):
    table = pd.DataFrame({"a": np.arange(_N) * 1.0, "t": values, "gender": ["F", "M"] * (_N // 2),
                          "approved": [0, 1, 1, 0] * (_N // 4)})
    kept = dict(cat_col=["t"]) if typed else {}
    if build == "simple":
        return SimpleDatasetBuilder.dataset(table.drop(columns="gender"), label="approved", **kept)
    return BiasDatasetBuilder.dataset(table, label="approved", bias_params=PARAMS, **kept)


@pytest.mark.parametrize("typed", [False, True], ids=["guessed", "in cat_col"])
@pytest.mark.parametrize("build", ["simple", "bias"])
@pytest.mark.parametrize("model", NUMBERS_ONLY, ids=list(NUMBERS_ONLY))
@pytest.mark.parametrize("kind", FEATURE_KINDS, ids=list(FEATURE_KINDS))
def test_a_classifier_taking_numbers_only_is_refused_what_the_feature_holds(events, project, kind, model, build,
                                                                           typed):
    values, described = FEATURE_KINDS[kind]
    make, reader = NUMBERS_ONLY[model]
    dataset = _kinds_dataset(values, build, typed)
    if described is None:
        # told from the kinds the dataset holds, or from the column's values: taken either way
        handed = make()
        check_model_takes_features(handed if isinstance(handed, Model) else Model(model_architecture=handed), dataset)
        return
    snapshot = project.snapshots.create(name="kinds", dataset=dataset, model=make(),
                                        bias_params=PARAMS if build == "bias" else None)
    with pytest.raises(ValueError) as caught:
        snapshot.scan_accuracy_metrics({})
    given = GIVEN[described.endswith("holds dates")].format(described)
    assert str(caught.value).startswith(f"{reader} takes numbers only, and the scan's matrix gives it {given}")
    assert recorded(events) == []


@pytest.mark.parametrize("build", ["simple", "bias"])
def test_the_check_of_a_classifier_reads_no_row_of_a_table_of_numbers(monkeypatch, build):
    dataset = _kinds_dataset(np.arange(_N) * 2.0, build, typed=False)

    def unread(self):
        raise AssertionError("the rows were read")

    for split in ("training", "validation"):
        monkeypatch.setattr(type(dataset), "features_" + split, property(unread))
    check_model_takes_features(Model(model_architecture=LogisticRegression()), dataset)


@pytest.mark.parametrize("build", ["simple", "bias"])
@pytest.mark.parametrize("kind", ["text", "pandas strings", "the text of pd.cut's intervals"])
def test_the_check_of_a_classifier_tells_text_held_as_codes_without_reading_its_rows(monkeypatch, build, kind):
    values, described = FEATURE_KINDS.get(kind) or (pd.cut(np.arange(_N), 3).astype(str),
                                                     FEATURE_KINDS["intervals of pd.cut"][1])
    dataset = _kinds_dataset(values, build, typed=False)

    def unread(*arguments):
        raise AssertionError("the rows were read")

    for split in ("training", "validation"):
        monkeypatch.setattr(type(dataset), "features_" + split, property(unread))
        monkeypatch.setattr(type(dataset), "feature_" + split, unread)
    with pytest.raises(ValueError, match=re.escape(f"gives it text: {described}. Encode them first")):
        check_model_takes_features(Model(model_architecture=LogisticRegression()), dataset)


@pytest.mark.parametrize("build", ["simple", "bias"])
@pytest.mark.parametrize("kind", ["Python lists", "Python dicts", "intervals of pd.cut", "text"])
def test_a_default_model_names_what_a_feature_that_is_no_number_holds(events, project, kind, build):
    values, described = FEATURE_KINDS[kind]
    snapshot = project.snapshots.create(name="kinds", dataset=_kinds_dataset(values, build, typed=False),
                                        model=DefaultRandomForestClassifier(),
                                        bias_params=PARAMS if build == "bias" else None)
    with pytest.raises(ValueError) as caught:
        snapshot.scan_accuracy_metrics({})
    assert str(caught.value).startswith(f"DefaultRandomForestClassifier needs numeric features: {described}. ")
    assert recorded(events) == []


DRIFT_NAME_ARGUMENTS = {
    "scan_drift_metrics": dict(drift_measures=["psi", "jensen_shannon"], features=["income", "region"]),
    "scan_drift_metrics_rca": dict(drift_measures=["psi"], features=["income", "age"]),
    "scan_target_drift_metrics": dict(drift_measures=["psi", "kolmogorov_smirnov"]),
    "scan_target_drift_metrics_rca": dict(drift_measures=["psi"]),
    "scan_concept_drift_metrics": dict(concept_drift_measures=["kl_divergence", "earth_mover_distance"]),
    "scan_concept_drift_metrics_rca": dict(concept_drift_measures=["kl_divergence"], features=["income", "age"]),
}


@pytest.mark.parametrize("form", NAME_FORMS.values(), ids=NAME_FORMS)
@pytest.mark.parametrize("scan", DRIFT_NAME_ARGUMENTS)
def test_drift_names_of_any_iterable_scan_as_their_list(drift_snapshot, scan, form):
    listed = DRIFT_NAME_ARGUMENTS[scan]
    # thresholds every measure fails, so that each measure and feature tested shows
    thresholds = {name: (0.0, 0.0) for names in listed.values() for name in names
                  if name not in ("income", "region", "age")}
    expected, typed = (without_ids(getattr(drift_snapshot, scan)(
        thresholds=thresholds, **{parameter: make(names) for parameter, names in listed.items()}))
        for make in (list, form))
    assert not expected[2].empty
    for table, expected_table in zip(typed, expected):
        pd.testing.assert_frame_equal(table, expected_table)


@pytest.mark.parametrize("scan", DRIFT_NAME_ARGUMENTS)
def test_drift_names_as_a_set_scan_as_their_list_where_no_order_is_taken(events, drift_snapshot, scan):
    listed = DRIFT_NAME_ARGUMENTS[scan]
    as_sets = {parameter: set(names) for parameter, names in listed.items()}
    if scan.endswith("_rca") and "features" in listed:
        # the root-cause trees take the features in their order, which a set of several does not keep
        with pytest.raises(TypeError) as caught:
            getattr(drift_snapshot, scan)(thresholds={}, **as_sets)
        assert str(caught.value) == ("features is taken in its order, and a set keeps none: give the names as a "
                                     "list, e.g. ['age', 'income'].")
        assert recorded(events) == []
        # one feature has one order
        listed = dict(listed, features=["income"])
        as_sets = dict(as_sets, features={"income"})
    expected, typed = (without_ids(getattr(drift_snapshot, scan)(thresholds={}, **arguments))
                       for arguments in (listed, as_sets))
    for table, expected_table in zip(typed, expected):
        pd.testing.assert_frame_equal(table, expected_table)


@pytest.mark.parametrize("form", [
    lambda low, high: pd.Series({"low": low, "high": high}),
    lambda low, high: pd.Series({"high": high, "low": low}),
    lambda low, high: [low, high],
    lambda low, high: np.array([low, high]),
], ids=["Series low high", "Series high low", "list", "array"])
@pytest.mark.parametrize("scan", ALL_DRIFT + ["scan_concept_drift_metrics", "scan_concept_drift_metrics_rca"])
def test_a_drift_pair_of_any_kind_tests_and_stores_its_tuple(project, drift_samples, scan, form):
    measure = "kl_divergence" if scan.startswith("scan_concept") else "psi"
    keyword = "concept_drift_measures" if scan.startswith("scan_concept") else "drift_measures"
    pair = (0.0, 0.001)
    tables = []
    for given in (pair, form(*pair)):
        snapshot = project.snapshots.create(name="drift", dataset=drift_samples[0],
                                            comparison_dataset=drift_samples[1], model=None)
        tables.append(without_ids(getattr(snapshot, scan)(thresholds={measure: given}, **{keyword: [measure]})))
        stored = project.snapshots.get_by_id(snapshot.id).scans[-1].issuesaggregate
        assert [(row.lower_threshold, row.upper_threshold) for row in stored] == [pair]
    expected, typed = tables
    for table, expected_table in zip(typed, expected):
        pd.testing.assert_frame_equal(table, expected_table)
    assert typed[2]["threshold"].tolist() == [pair]


@pytest.mark.parametrize("scan", ALL_DRIFT + ["scan_concept_drift_metrics", "scan_concept_drift_metrics_rca"])
def test_the_advice_for_a_drift_set_shows_its_own_values_in_order(events, drift_snapshot, scan):
    measure = "kl_divergence" if scan.startswith("scan_concept") else "psi"
    with pytest.raises(TypeError) as caught:
        getattr(drift_snapshot, scan)(thresholds={measure: {0.25, 0.0}})
    assert str(caught.value).endswith(f"A set keeps no order of its bounds: give it as {{{measure!r}: (0.0, 0.25)}}.")
    assert recorded(events) == []


@pytest.mark.parametrize("form", NAME_FORMS.values(), ids=NAME_FORMS)
def test_data_issue_names_of_any_iterable_scan_as_their_list(project, ordered, form):
    snapshot = project.snapshots.create(name="data", dataset=ordered, model=None)
    arguments = dict(filter_ids=["ref"], duplicate_features_subset=["opened", "closed"])
    expected, typed = (without_ids(snapshot.scan_data_issues(**{name: make(names)
                                                                for name, names in arguments.items()}))
                       for make in (list, form))
    for table, expected_table in zip(typed, expected):
        pd.testing.assert_frame_equal(table, expected_table)


@pytest.mark.parametrize("form", NAME_FORMS.values(), ids=NAME_FORMS)
def test_data_issue_filters_of_any_iterable_scan_as_their_list(project, drift_samples, form):
    snapshot = project.snapshots.create(name="data", dataset=drift_samples[0], comparison_dataset=drift_samples[1],
                                        model=None)
    filters = dict(range_feature_filter=["income", "age"], identical_feature_filter=["income"],
                   missing_category_feature_filter=["region"], unknown_category_feature_filter=["region"])
    expected, typed = (without_ids(snapshot.scan_data_issues(**{name: make(names) for name, names in filters.items()}))
                       for make in (list, form))
    assert not expected[1].empty
    for table, expected_table in zip(typed, expected):
        pd.testing.assert_frame_equal(table, expected_table)


def test_orderings_as_a_generator_are_tested(project, ordered):
    snapshot = project.snapshots.create(name="data", dataset=ordered, model=None)
    _, issues, _ = snapshot.scan_data_issues(orderings=(pair for pair in [("opened", "closed")]))
    assert issues[issues["name"] == "order_violation"]["value"].tolist() == [5.0]
