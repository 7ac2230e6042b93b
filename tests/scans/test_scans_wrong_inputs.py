"""Wrong inputs to snapshots and their scans fail with a clear error before anything is recorded."""
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClusterMixin
from sklearn.cluster import KMeans
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from xgboost import XGBClassifier

from kavo.biasparams import BiasParams
from kavo.dataset_loader import dataset as load_dataset
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.db.events import Events
from kavo.model import DefaultLogisticRegression, DefaultRandomForestClassifier, Model
from kavo.projects import Project

from test_scans_ordinary_tables import Answers
from name_forms import NAME_FORMS

PARAMS = BiasParams("gender", "M", "F", 1, 0)
ACCURACY_NAMES = "Valid names: 'accuracy', 'true_pos_rate', 'true_neg_rate'."


def table(rows=200, seed=3, **changes):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "income": rng.normal(50, 10, rows),
        "years": rng.integers(0, 30, rows).astype(float),
        "gender": rng.choice(["F", "M"], rows),
    })
    frame["approved"] = (frame["income"] + rng.normal(0, 5, rows) > 50).astype(int)
    return frame.assign(**changes)


@pytest.fixture(scope="module")
def project():
    return Project("wrong inputs")


@pytest.fixture(scope="module")
def numeric():
    return BiasDatasetBuilder.dataset(table(), label="approved", bias_params=PARAMS)


def snapshot_of(project, dataset, model=None):
    # identity, not truth: an unfitted ensemble has no length to test
    model = DefaultRandomForestClassifier() if model is None else model
    return project.snapshots.create(name="s", dataset=dataset, model=model,
                                    bias_params=PARAMS)


def with_text(rows=200):
    regions = np.random.default_rng(1).choice(["north", "south"], rows)
    return BiasDatasetBuilder.dataset(table(rows, region=regions, purpose=regions), label="approved",
                                      bias_params=PARAMS)


def with_missing():
    income = table()["income"].where(lambda column: column > 35)
    return BiasDatasetBuilder.dataset(table(income=income), label="approved", bias_params=PARAMS)


def three_classes():
    frame = table()
    frame.loc[:5, "approved"] = 2
    return BiasDatasetBuilder.dataset(frame, label="approved", bias_params=PARAMS)


@pytest.mark.parametrize(
    "scan, arguments, dataset, model, error, fragment",
    [
        ("accuracy", dict(thresholds={"acuracy": (0.7, 1.0)}), None, None, ValueError,
         "Unknown metric name(s) in thresholds: 'acuracy'. " + ACCURACY_NAMES),
        ("bias", dict(thresholds={"demografic_parity": (0.0, 0.1)}), None, None, ValueError,
         "Unknown metric name(s) in thresholds: 'demografic_parity'. Valid names: 'demographic_parity', "),
        # A bias metric is not a metric of the accuracy scan.
        ("accuracy", dict(thresholds={"demographic_parity": (0.0, 0.1)}), None, None, ValueError,
         "'demographic_parity'. " + ACCURACY_NAMES),
        ("accuracy", dict(thresholds={}, metric_filter=["nope", "accuracy"]), None, None, ValueError,
         "Unknown metric name(s) in metric_filter: 'nope'. " + ACCURACY_NAMES),
        ("accuracy", dict(thresholds={}, metric_filter="accuracy"), None, None, TypeError,
         "metric_filter must be a list of metric names, not str"),
        ("bias", dict(thresholds=0.1), None, None, TypeError, "thresholds must be a mapping of metric names to"),
        ("bias", dict(thresholds=[(0.0, 0.1)]), None, None, TypeError, "thresholds must be a mapping"),
        ("accuracy", dict(thresholds=None), None, None, TypeError, "thresholds must be a mapping"),
        ("bias", dict(thresholds={"demographic_parity": 0.1}), None, None, TypeError,
         "The threshold of 'demographic_parity' must be a (lower, upper) pair of numbers, not 0.1."),
        ("bias", dict(thresholds={"demographic_parity": (0.0, 0.1, 0.2)}), None, None, TypeError, "pair of numbers"),
        ("bias", dict(thresholds={"demographic_parity": ("0", "1")}), None, None, TypeError, "pair of numbers"),
        ("bias", dict(thresholds={"demographic_parity": None}), None, None, TypeError, "pair of numbers, not None"),
        ("accuracy", dict(thresholds={"accuracy": {0.9, 1.0}}), None, None, TypeError,
         "The threshold of 'accuracy' must be a (lower, upper) pair of numbers, not {0.9, 1.0}. A set keeps no order "
         "of its bounds: give it as {'accuracy': (0.9, 1.0)}."),
        ("bias", dict(thresholds={"demographic_parity": {0.1}}), None, None, TypeError, "A set keeps no order"),
        ("bias", dict(thresholds={"demographic_parity": (0.1, 0.0)}), None, None, ValueError,
         "The threshold of 'demographic_parity' is reversed: lower 0.1 is above upper 0.0."),
        ("bias", dict(thresholds={"demographic_parity": (0.0, np.nan)}), None, None, ValueError,
         "The threshold of 'demographic_parity' has a NaN bound, (0.0, nan): give both bounds as numbers (inf or -inf "
         "for no bound)."),
        ("accuracy", dict(thresholds={"accuracy": [float("nan"), 1.0]}), None, None, ValueError,
         "The threshold of 'accuracy' has a NaN bound, (nan, 1.0)"),
        ("accuracy", dict(thresholds={}, ignore_lower_threshold=True, ignore_upper_threshold=True), None, None,
         ValueError, "ignore_lower_threshold and ignore_upper_threshold are both set: the scan would test nothing."),
        ("bias", dict(thresholds={}, ignore_lower_threshold="yes"), None, None, TypeError,
         "ignore_lower_threshold must be True or False, not 'yes'."),
        # "no" is text, which would read as True
        ("accuracy", dict(thresholds={}, ignore_upper_threshold="no"), None, None, TypeError,
         "ignore_upper_threshold must be True or False, not 'no'."),
        ("accuracy", dict(thresholds={}, ignore_lower_threshold=2), None, None, TypeError,
         "ignore_lower_threshold must be True or False, not 2."),
        ("accuracy", dict(thresholds={}, issue_storage_limit="10"), None, None, ValueError,
         "issue_storage_limit must be a whole number of 0 or more, not '10'."),
        ("bias", dict(thresholds={}, issue_storage_limit=-1), None, None, ValueError,
         "issue_storage_limit must be a whole number of 0 or more, not -1."),
        ("bias", dict(thresholds={}), None, lambda: Model(model_fitted=RandomForestClassifier()), ValueError,
         "model_fitted must be a fitted estimator, but RandomForestClassifier has not been fitted: fit it first, or "
         "pass it as Model(model_architecture=estimator) for the scan to fit it."),
        ("accuracy", dict(thresholds={}), three_classes, None, ValueError,
         "scan_accuracy_metrics needs a target with two outcome classes; 'approved' has 3: 0, 1, 2."),
        ("bias", dict(thresholds={}), three_classes, None, ValueError,
         "scan_bias_metrics needs a target with two outcome classes; 'approved' has 3"),
        ("bias", dict(thresholds={}), with_text, None, ValueError,
         "DefaultRandomForestClassifier needs numeric features: 'region', 'purpose' are text"),
        ("accuracy", dict(thresholds={}), with_missing, DefaultLogisticRegression, ValueError,
         "DefaultLogisticRegression cannot take missing values: 'income' has missing values"),
    ],
)
def test_wrong_scan_inputs_fail_before_the_scan_is_recorded(events, project, numeric, scan, arguments, dataset,
                                                           model, error, fragment):
    snapshot = snapshot_of(project, dataset() if dataset else numeric, model() if model else None)
    method = snapshot.scan_accuracy_metrics if scan == "accuracy" else snapshot.scan_bias_metrics
    with pytest.raises(error) as caught:
        method(**arguments)
    assert fragment in str(caught.value)
    assert not [raised for raised, _ in events if raised in (Events.SCAN_STARTED, Events.SCAN_FINISHED)]


THRESHOLDS = {"scan_accuracy_metrics": {"accuracy": (0.9, 0.95)},
              "scan_bias_metrics": {"demographic_parity": (0.0, 0.01)},
              "scan_bias_metrics_rca": {"demographic_parity": (0.0, 0.01)}}


@pytest.mark.parametrize("scan, flags, same_as", [
    ("scan_accuracy_metrics", dict(ignore_lower_threshold=0, ignore_upper_threshold=1), {}),
    ("scan_accuracy_metrics", dict(ignore_lower_threshold=np.False_, ignore_upper_threshold=1.0), {}),
    ("scan_bias_metrics", dict(ignore_lower_threshold=1, ignore_upper_threshold=0), {}),
    ("scan_bias_metrics", dict(ignore_lower_threshold=0, ignore_upper_threshold=0),
     dict(ignore_lower_threshold=False, ignore_upper_threshold=False)),
    # None means False
    ("scan_accuracy_metrics", dict(ignore_lower_threshold=None, ignore_upper_threshold=None),
     dict(ignore_lower_threshold=False, ignore_upper_threshold=False)),
    ("scan_bias_metrics", dict(ignore_lower_threshold=None), dict(ignore_lower_threshold=False)),
    ("scan_accuracy_metrics_rca", dict(ignore_upper_threshold=None, find_most_granular=None),
     dict(ignore_upper_threshold=False, find_most_granular=False)),
    ("scan_bias_metrics_rca", dict(ignore_upper_threshold=None, find_most_granular=None), {}),
    ("scan_bias_sources", dict(auto=None), dict(auto=False)),
])
def test_flags_of_one_zero_and_none_scan_as_true_and_false(project, numeric, scan, flags, same_as):
    method = getattr(snapshot_of(project, numeric), scan)
    thresholds = {"thresholds": THRESHOLDS[scan]} if scan in THRESHOLDS else {}
    given, expected = (method(**thresholds, **arguments) for arguments in (flags, same_as))
    for table, expected_table in zip(given, expected):
        assert table.drop(columns="id", errors="ignore").equals(expected_table.drop(columns="id", errors="ignore"))
    assert not given[1].empty


def test_right_inputs_next_to_the_wrong_ones_still_scan(project, numeric):
    # The random forest takes missing values, and any pair of numbers is a threshold.
    snapshot = snapshot_of(project, with_missing())
    segments, issues, aggregates = snapshot.scan_accuracy_metrics(
        {"accuracy": [0.5, 1], "true_pos_rate": (np.float64(0.1), 1)}, metric_filter=("accuracy", "true_pos_rate")
    )
    assert set(aggregates["name"]) == {"accuracy_below_threshold", "true_pos_rate_below_threshold"}


@pytest.mark.parametrize("dataset, model, fragment", [
    (with_text, DefaultRandomForestClassifier, "'region', 'purpose' are text"),
    (None, lambda: Model(model_fitted=LogisticRegression()),
     "model_fitted must be a fitted estimator, but LogisticRegression has not been fitted"),
    (None, lambda: Model(model_fitted=Answers(lambda rows: np.where(rows[:, 0] > 50, "Yes", "No"))),
     "The model predicts values that are not values of the target 'approved': 'No', 'Yes' (the target's values: "
     "0, 1)."),
    (None, LinearRegression, "The model predicts values that are not values of the target 'approved': "
                             "LinearRegression is a regressor"),
    (with_text, RandomForestClassifier, "RandomForestClassifier takes numbers only, and the scan's matrix gives it "
                                        "text: 'region', 'purpose' are text."),
])
def test_significance_ranking_also_refuses_what_the_scans_refuse(events, project, numeric, dataset, model,
                                                                 fragment):
    with pytest.raises(ValueError) as caught:
        project.snapshots.create(name="s", dataset=dataset() if dataset else numeric, model=model(),
                                 enable_significance_calculation=True)
    assert fragment in str(caught.value)
    assert not [raised for raised, _ in events if raised == Events.SNAPSHOT_CREATED]


def users_rows():
    """Rows the user fitted a model on, in the dataset's feature order: some of the dataset's own."""
    frame = table()
    return frame[["income", "years"]].to_numpy()[:120], frame["approved"].to_numpy()[:120]


def forest():
    return RandomForestClassifier(n_estimators=5, max_depth=3, random_state=0)


def boosted():
    return XGBClassifier(n_estimators=5, max_depth=2, random_state=0)


# A bare estimator, and the Model it is measured as.
BARE = {
    "fitted forest": (lambda: forest().fit(*users_rows()), lambda estimator: Model(model_fitted=estimator)),
    "fitted xgboost": (lambda: boosted().fit(*users_rows()), lambda estimator: Model(model_fitted=estimator)),
    "unfitted forest": (forest, lambda estimator: Model(model_architecture=estimator)),
    "unfitted xgboost": (boosted, lambda estimator: Model(model_architecture=estimator)),
}
BARE_SCANS = {"scan_accuracy_metrics": {"thresholds": {"accuracy": (0.9, 1.0)}},
              "scan_bias_metrics_rca": {"thresholds": {"demographic_parity": (0.0, 0.01)}},
              "scan_bias_sources": {"nr_groups": 3}, "scan_leakage": {}}


@pytest.mark.parametrize("scan", BARE_SCANS)
@pytest.mark.parametrize("make, measured_as", BARE.values(), ids=BARE)
def test_a_bare_estimator_is_measured_as_handed_and_left_unchanged(project, numeric, make, measured_as, scan):
    estimator = make()
    handed = pickle.dumps(estimator)
    bare = snapshot_of(project, numeric, estimator)
    given = getattr(bare, scan)(**BARE_SCANS[scan])
    expected = getattr(snapshot_of(project, numeric, measured_as(make())), scan)(**BARE_SCANS[scan])
    for table_given, table_expected in zip(given, expected):
        pd.testing.assert_frame_equal(table_given.drop(columns="id", errors="ignore"),
                                      table_expected.drop(columns="id", errors="ignore"))
    assert pickle.dumps(estimator) == handed


@pytest.mark.parametrize("fitted", [False, True])
def test_a_bare_estimator_ranked_for_significance_is_left_unchanged(project, numeric, fitted):
    estimator = forest().fit(*users_rows()) if fitted else forest()
    handed = pickle.dumps(estimator)
    snapshot = project.snapshots.create(name="s", dataset=numeric, model=estimator, bias_params=PARAMS,
                                        enable_significance_calculation=True)
    assert sorted(snapshot.significant_features) == ["income", "years"]
    assert pickle.dumps(estimator) == handed


def test_a_loader_is_refused(events, project):
    loader = load_dataset(table(), label="approved", bias_params=PARAMS)
    created = len(events)
    with pytest.raises(TypeError, match="not a DatasetLoader: pass the loader's get_initial_dataset()"):
        snapshot_of(project, loader)
    assert len(events) == created


def test_text_features_make_only_individual_fairness_nan_and_it_fails(caplog, project):
    from sklearn.compose import ColumnTransformer
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder

    dataset = with_text()
    text_positions = [dataset.feature_names.index(name) for name in ("region", "purpose")]
    encode = ColumnTransformer([("text", OneHotEncoder(), text_positions)], remainder="passthrough")
    model = Model(model_architecture=make_pipeline(encode, LogisticRegression(max_iter=500)))
    snapshot = snapshot_of(project, dataset, model)
    with caplog.at_level("WARNING", logger="kavo.metrics"):
        segments, issues, aggregates = snapshot.scan_bias_metrics({"individual_fairness": (0.0, 0.2)})
    warned = [record.getMessage() for record in caplog.records if record.name == "kavo.metrics"]
    # The step hands the metrics the validation rows as an array; the warning names their columns.
    assert warned == ["individual_fairness is NaN: the neighbour search needs numeric features: "
                      "'region', 'purpose' hold text"]
    assert issues["name"].tolist() == ["individual_fairness_above_threshold"]
    assert np.isnan(issues["metric_value"][0])
    assert aggregates["total_issues_tested"].tolist() == [1] * 5
    (scan,) = project.snapshots.get_by_id(snapshot.id).scans
    stored = {metric.name: metric.value for metric in scan.metrics}
    assert pd.isna(stored.pop("individual_fairness"))
    assert len(stored) == 4 and not pd.isna(list(stored.values())).any()


@pytest.mark.parametrize("make, warned", [
    # the first scan fits it, and the next measure that fit
    (DefaultRandomForestClassifier, False),
    (lambda: Model(model_architecture=forest()), False),
    (forest, False),
    (lambda: forest().fit(*users_rows()), True),
    (lambda: Model(model_fitted=forest().fit(*users_rows())), True),
], ids=["default", "Model of an unfitted one", "bare unfitted", "bare fitted", "Model of a fitted one"])
def test_the_data_leak_warning_is_given_for_a_model_handed_fitted_only(caplog, project, numeric, make, warned):
    snapshot = snapshot_of(project, numeric, make())
    scans = ["scan_accuracy_metrics", "scan_accuracy_metrics", "scan_bias_metrics", "scan_leakage"]
    warnings_per_scan = []
    for scan in scans:
        caplog.clear()
        with caplog.at_level("WARNING"):
            getattr(snapshot, scan)(**BARE_SCANS.get(scan, {"thresholds": {}}))
        warnings_per_scan.append(any(record.getMessage().startswith("Warning: potential data leak. You are evaluating "
                                                                    "a fitted model.") for record in caplog.records))
    assert warnings_per_scan == [warned] * len(scans)


@pytest.mark.parametrize("scan, metric", [("scan_accuracy_metrics", "accuracy"), ("scan_bias_metrics", "demographic_parity"),
                                          ("scan_accuracy_metrics_rca", "accuracy"),
                                          ("scan_bias_metrics_rca", "demographic_parity")])
def test_a_metric_pair_typed_as_a_list_or_array_tests_what_its_tuple_does(project, numeric, scan, metric):
    snapshot = snapshot_of(project, numeric)
    tables = [getattr(snapshot, scan)(thresholds={metric: pair})
              for pair in ((0.0, 0.9), [0.0, 0.9], np.array([0.0, 0.9]))]
    for typed in tables[1:]:
        for table_typed, expected in zip(typed, tables[0]):
            assert table_typed.drop(columns=["id", "threshold"], errors="ignore").equals(
                expected.drop(columns=["id", "threshold"], errors="ignore"))


METRIC_SCANS = {"scan_accuracy_metrics": ("accuracy", "true_pos_rate"),
                "scan_bias_metrics": ("demographic_parity", "equal_opportunity"),
                "scan_accuracy_metrics_rca": ("accuracy", "true_pos_rate"),
                "scan_bias_metrics_rca": ("demographic_parity", "equal_opportunity")}
# a set of names, too: these scans take their names in no order
NAME_FORMS = dict(NAME_FORMS, set=set)


def without_ids(tables):
    return [table.drop(columns="id", errors="ignore") for table in tables]


@pytest.mark.parametrize("form", NAME_FORMS.values(), ids=NAME_FORMS)
@pytest.mark.parametrize("scan", METRIC_SCANS)
def test_a_metric_filter_of_any_iterable_scans_its_names(project, numeric, scan, form):
    names = METRIC_SCANS[scan]
    # thresholds that fail, so that a metric left out would show as an issue fewer
    thresholds = {name: (0.99, 1.0) if scan.startswith("scan_accuracy") else (0.0, 0.001) for name in names}
    snapshot = snapshot_of(project, numeric)
    listed, typed = (without_ids(getattr(snapshot, scan)(thresholds, metric_filter=given))
                     for given in (list(names), form(names)))
    # every metric named, and only those, is tested
    aggregated = listed[2]["name"].tolist()
    assert len(aggregated) == len(names) and all(any(name.startswith(metric) for name in aggregated)
                                                 for metric in names)
    for table, expected in zip(typed, listed):
        pd.testing.assert_frame_equal(table, expected)


PAIR_FORMS = {
    "list": lambda low, high: [low, high],
    "array": lambda low, high: np.array([low, high]),
    "Series low high": lambda low, high: pd.Series({"low": low, "high": high}),
    "Series high low": lambda low, high: pd.Series({"high": high, "low": low}),
    "Series by position": lambda low, high: pd.Series([low, high]),
    "float32 array": lambda low, high: np.array([low, high], dtype=np.float32),
}


@pytest.mark.parametrize("form", PAIR_FORMS.values(), ids=PAIR_FORMS)
@pytest.mark.parametrize("scan", METRIC_SCANS)
def test_a_metric_pair_of_any_kind_tests_and_stores_its_tuple(project, numeric, scan, form):
    metric = METRIC_SCANS[scan][0]
    # bounds a 32-bit float holds exactly, which fail the metric
    pair = (0.9375, 1.0) if scan.startswith("scan_accuracy") else (0.0, 0.0078125)
    snapshot = snapshot_of(project, numeric)
    expected, typed = (without_ids(getattr(snapshot, scan)({metric: given}, metric_filter=[metric]))
                       for given in (pair, form(*pair)))
    for table, expected_table in zip(typed, expected):
        pd.testing.assert_frame_equal(table, expected_table)
    assert typed[2]["threshold"].tolist() == [pair] and all(type(bound) is float for bound in typed[2]["threshold"][0])
    stored = project.snapshots.get_by_id(snapshot.id).scans[-1].issuesaggregate
    assert [(row.lower_threshold, row.upper_threshold) for row in stored] == [pair]


@pytest.mark.parametrize("scan", METRIC_SCANS)
@pytest.mark.parametrize("given, advice", [
    ({0.1, 0.0}, "(0.0, 0.1)"),
    (frozenset({0.2, 0.05}), "(0.05, 0.2)"),
    ({1, 0}, "(0, 1)"),
    ({np.float64(0.3), 0.1}, "(0.1, 0.3)"),
    # a set of one value is no pair: the form of one is shown
    ({0.1}, "(0.7, 1.0)"),
])
def test_the_advice_for_a_set_shows_its_own_values_in_order(events, project, numeric, scan, given, advice):
    metric = METRIC_SCANS[scan][0]
    with pytest.raises(TypeError) as caught:
        getattr(snapshot_of(project, numeric), scan)({metric: given})
    assert str(caught.value) == (f"The threshold of {metric!r} must be a (lower, upper) pair of numbers, not "
                                 f"{given!r}. A set keeps no order of its bounds: give it as {{{metric!r}: {advice}}}.")
    assert not [raised for raised, _ in events if raised in (Events.SCAN_STARTED, Events.SCAN_FINISHED)]


GROUP_FORMS = {
    "set": set,
    "frozenset": frozenset,
    "array": np.array,
    "Index": pd.Index,
    "Series": pd.Series,
    "generator": lambda values: (value for value in values),
}


@pytest.mark.parametrize("form", GROUP_FORMS.values(), ids=GROUP_FORMS)
def test_groups_of_any_iterable_are_read_as_their_members(project, form):
    frame = table(region=np.random.default_rng(5).choice(["north", "south", "east"], 200)).drop(columns="gender")
    listed = BiasParams("region", ["north"], ["east", "south"], 1, 0)
    typed = BiasParams("region", form(["north"]), form(["south", "east"]), 1, 0)
    # a set's members in ascending order, so that they read and are stored alike in every run
    assert typed.privileged == ["north"] and sorted(typed.unprivileged) == ["east", "south"]
    results = []
    for params in (listed, typed):
        dataset = BiasDatasetBuilder.dataset(frame, label="approved", bias_params=params)
        snapshot = project.snapshots.create(name="s", dataset=dataset, model=DefaultRandomForestClassifier(),
                                            bias_params=params)
        results.append(without_ids(snapshot.scan_bias_metrics({"demographic_parity": (0.0, 0.01)})))
        stored = {metric.name: metric.value for metric in project.snapshots.get_by_id(snapshot.id).scans[-1].metrics}
        assert not pd.isna(stored["demographic_parity"])
    for table_typed, expected in zip(*results[::-1]):
        pd.testing.assert_frame_equal(table_typed, expected)


def test_groups_as_arrays_are_checked_as_their_values():
    with pytest.raises(ValueError, match="share 'M': the two groups must not overlap"):
        BiasParams("gender", np.array(["M", "X"]), np.array(["M"]), 1, 0)


class Groups(ClusterMixin, BaseEstimator):
    """A clusterer of the user's own: two groups by the first feature."""

    def fit(self, x, y=None):
        self.middle_ = float(np.median(np.asarray(x)[:, 0]))
        return self

    def predict(self, x):
        return (np.asarray(x)[:, 0] > self.middle_).astype(int)


def kmeans():
    return KMeans(n_clusters=2, n_init=1, random_state=0)


CLUSTERERS = {
    "bare unfitted": (kmeans, "KMeans"),
    "bare fitted": (lambda: kmeans().fit(users_rows()[0]), "KMeans"),
    "Model unfitted": (lambda: Model(model_architecture=kmeans()), "KMeans"),
    "Model fitted": (lambda: Model(model_fitted=kmeans().fit(users_rows()[0])), "KMeans"),
    "pipeline unfitted": (lambda: make_pipeline(StandardScaler(), kmeans()), "KMeans"),
    "pipeline fitted": (lambda: make_pipeline(StandardScaler(), kmeans()).fit(users_rows()[0]), "KMeans"),
    "own clusterer": (Groups, "Groups"),
    "own clusterer fitted": (lambda: Groups().fit(users_rows()[0]), "Groups"),
}
MODEL_SCANS = {"scan_accuracy_metrics": {"thresholds": {}}, "scan_bias_metrics": {"thresholds": {}},
               "scan_accuracy_metrics_rca": {}, "scan_bias_metrics_rca": {}, "scan_bias_sources": {"nr_groups": 3},
               "scan_leakage": {}}


@pytest.mark.parametrize("scan", MODEL_SCANS)
@pytest.mark.parametrize("make, name", CLUSTERERS.values(), ids=CLUSTERERS)
def test_a_clusterer_is_refused_by_name(events, project, numeric, make, name, scan):
    snapshot = snapshot_of(project, numeric, make())
    with pytest.raises(ValueError) as caught:
        getattr(snapshot, scan)(**MODEL_SCANS[scan])
    assert str(caught.value) == (
        f"The model predicts values that are not values of the target 'approved': {name} is a clusterer, whose "
        "predict numbers the clusters it finds (the target's values: 0, 1). The scans compare each prediction with "
        "the target: pass a classifier, which predicts its classes.")
    assert not [raised for raised, _ in events if raised in (Events.SCAN_STARTED, Events.SCAN_FINISHED)]


@pytest.mark.parametrize("make, name", CLUSTERERS.values(), ids=CLUSTERERS)
def test_a_clusterer_is_refused_for_the_significance_ranking(events, project, numeric, make, name):
    with pytest.raises(ValueError, match=f"{name} is a clusterer"):
        project.snapshots.create(name="s", dataset=numeric, model=make(), enable_significance_calculation=True)
    assert not [raised for raised, _ in events if raised == Events.SNAPSHOT_CREATED]


class GroupsWithProbabilities(Groups):
    def predict_proba(self, x):
        chance = self.predict(x).astype(float)
        return np.column_stack([1 - chance, chance])


class GroupsWithClasses(Groups):
    def fit(self, x, y=None):
        self.classes_ = np.array([0, 1])
        return super().fit(x, y)


@pytest.mark.parametrize("kind", [GroupsWithProbabilities, GroupsWithClasses])
def test_a_clusterer_with_probabilities_or_classes_is_measured_as_a_classifier(project, numeric, kind):
    _, _, aggregates = snapshot_of(project, numeric, kind().fit(users_rows()[0])).scan_accuracy_metrics({})
    assert len(aggregates) == 3
