"""Wrong inputs to snapshots and their scans fail with a clear error before anything is recorded."""
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LinearRegression, LogisticRegression
from xgboost import XGBClassifier

from kavo.biasparams import BiasParams
from kavo.dataset_loader import dataset as load_dataset
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.db.events import Events
from kavo.model import DefaultLogisticRegression, DefaultRandomForestClassifier, Model
from kavo.projects import Project

from test_scans_ordinary_tables import Answers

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
