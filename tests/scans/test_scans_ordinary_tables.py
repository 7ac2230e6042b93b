"""Bias-source and leakage scans on ordinary tables (missing values, text targets, many-valued groups),
and the wrong arguments every scan refuses before anything is recorded."""
import datetime
import decimal
import re

import numpy as np
import pandas as pd
import pyarrow
import pytest
from sklearn.cluster import KMeans
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.compose import ColumnTransformer
from sklearn.ensemble import RandomForestClassifier
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer, LabelEncoder, OneHotEncoder, StandardScaler
from sklearn.tree import DecisionTreeClassifier
from xgboost import XGBClassifier, XGBRegressor

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.datasets.cells import plain_cells, plain_column
from kavo.db.events import Events, add_global_handler, remove_global_handler
from kavo.db.models.scan import ScanStatus
from kavo.measures import cramersv, rankbiserial
from kavo.metrics import accuracy
from kavo.model import DefaultRandomForestClassifier, DefaultXGBoostClassifier, Model, PrecalculatedModel
from kavo.pipelines import (BiasEDAPipeline, DataPipeline, DebiasPipeline, EvaluateDebiasPipeline, IdentifyBiasSources,
                            IdentifyBiasSourcesAuto, RepairResamplePipeline)
from kavo.pipelines.steps import generate_cluster_labels
from kavo.projects import Project
from day_dates import dates_of_days
from planted_table import PLANTED_PARAMS, dated_planted_table

from test_scans_checked_inputs import (  # noqa: F401 - the autouse fixture applies here too
    no_config, recorded, without_ids)

PARAMS = BiasParams("gender", "M", "F", 1, 0)
LEAKAGE_SCANS = ["scan_leakage", "scan_target_leakage", "scan_demographic_leakage"]
METRIC_SCANS = ["scan_accuracy_metrics", "scan_bias_metrics", "scan_accuracy_metrics_rca", "scan_bias_metrics_rca"]
MODEL_SCANS = METRIC_SCANS + ["scan_bias_sources", "scan_leakage"]
THRESHOLD_FORM = ("leakage_threshold must be a number from 0 to 1 (an association's size, above which a feature "
                  "leaks) or None for the default 0.9, not ")


@pytest.fixture(scope="module")
def project():
    return Project("ordinary tables")


def table(rows=300, seed=3, **changes):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"income": rng.normal(50, 10, rows), "years": rng.integers(0, 30, rows).astype(float),
                          "gender": rng.choice(["F", "M"], rows)})
    frame["approved"] = (frame["income"] + rng.normal(0, 5, rows) > 50).astype(int)
    return frame.assign(**changes)


def with_missing():
    frame = table()
    return frame.assign(income=frame["income"].where(frame["income"] > 35))


def measured(events, scan, kind="target"):
    """{feature: value} the leakage pipeline of the newest finished scan measured against the target or the group."""
    pipelines = [args[2] for event, args in events if event == Events.SCAN_FINISHED][-1]
    leakage = pipelines[1] if scan == "scan_leakage" else pipelines[0]
    return {feature: value for _, feature, value, *_ in getattr(leakage.store, kind + "_leakage_data")}


def snapshot_of(project, frame, params=PARAMS, model=DefaultRandomForestClassifier, **build):
    dataset = BiasDatasetBuilder.dataset(frame, label="approved", bias_params=params, **build)
    return project.snapshots.create(name="s", dataset=dataset, model=model() if model else None, bias_params=params)


@pytest.fixture(scope="module")
def reference():
    """``reference(key, run)``: what ``run()`` gives and the scan events it raised, run once per key in the module,
    for a result that many parameters compare against."""
    results = {}

    def of(key, run):
        if key not in results:
            raised = []
            record = lambda event, *args: raised.append((event, args))  # noqa: E731
            add_global_handler(record)
            try:
                results[key] = run(), recorded(raised)
            finally:
                remove_global_handler(record)
        return results[key]
    return of


def sharing(name, values):
    """The values as parameters whose tests xdist's loadgroup runs on one worker, which runs their reference once."""
    return [pytest.param(value, marks=pytest.mark.xdist_group(f"{name}: {value}")) for value in values]


def test_one_cluster_is_every_row_as_k_means_makes_it():
    data = np.random.default_rng(0).normal(size=(50, 3))
    expected = KMeans(n_clusters=1, random_state=2).fit(data).labels_
    labels = generate_cluster_labels(data, nr_groups=1)
    assert labels.dtype == expected.dtype and labels.tolist() == expected.tolist() == [0] * 50
    data[3, 1] = np.nan
    assert generate_cluster_labels(data, nr_groups=1).tolist() == [0] * 50


@pytest.mark.parametrize("scan", LEAKAGE_SCANS)
def test_leakage_scans_measure_a_table_with_missing_values_in_one_segment(events, project, scan):
    kind = "demographic" if scan == "scan_demographic_leakage" else "target"
    values = []
    for frame in (with_missing(), table()):
        segments, _, _ = getattr(snapshot_of(project, frame), scan)()
        assert segments["business_rule"].tolist() == ["kmeans segment 0"]
        values.append(measured(events, scan, kind))
    # the complete feature measures as it does without the missing values beside it
    assert values[0]["years"] == values[1]["years"] and not np.isnan(values[0]["years"])


def test_bias_sources_refuse_k_means_over_missing_values_and_run_with_the_issue_trees(events, project):
    snapshot = snapshot_of(project, with_missing())
    dataset = snapshot.dataset
    missing = int(np.isnan(dataset.features_training[:, dataset.feature_names.index("income")].astype(float)).sum())
    with pytest.raises(ValueError) as caught:
        snapshot.scan_bias_sources(nr_groups=5)
    assert str(caught.value) == (
        "scan_bias_sources clusters the training rows by k-means, which takes numbers only: missing values in "
        f"'income' ({missing}). Fill or drop them (and encode text as numbers), or pass auto=True, which segments "
        "rows with missing values as well.")
    assert recorded(events) == []
    segments, _, _ = snapshot.scan_bias_sources(auto=True)
    assert len(segments) > 1


def test_a_text_target_leaks_as_its_positive_label_coded_one(events, project):
    frame = table()
    frame["offer"] = frame["approved"] + np.random.default_rng(5).normal(0, 0.2, len(frame))
    text = frame.assign(approved=np.where(frame["approved"] == 1, "Yes", "No"))
    snapshot_of(project, frame).scan_leakage()
    coded = measured(events, "scan_leakage")
    snapshot_of(project, text, BiasParams("gender", "M", "F", "Yes", "No")).scan_leakage()
    named = measured(events, "scan_leakage")
    assert named == pytest.approx(coded, abs=1e-12) and coded["offer"] > 0.8
    # with "No" the positive label the sign turns
    snapshot_of(project, text, BiasParams("gender", "M", "F", "No", "Yes")).scan_leakage()
    assert measured(events, "scan_leakage") == pytest.approx({name: -value for name, value in coded.items()})


def test_a_five_valued_text_group_is_measured_privileged_against_unprivileged(events, project):
    rng = np.random.default_rng(2)
    marital = rng.choice(["single", "married", "divorced", "widowed", "separated"], 300)
    frame = table().drop(columns="gender").assign(marital=marital)
    frame["tenure"] = np.where(marital == "married", 10.0, 0.0) + rng.normal(0, 1, 300)
    snapshot = snapshot_of(project, frame, BiasParams("marital", "married", ["single", "divorced"], 1, 0))
    snapshot.scan_leakage()
    dataset = snapshot.dataset
    groups = pd.Series(dataset.protected_training)
    kept = groups.isin(["married", "single", "divorced"]).to_numpy()
    expected = {}
    for position, name in enumerate(dataset.feature_names):
        column = dataset.features_training[kept, position].astype(float)
        expected[name] = np.corrcoef(column, (groups[kept] == "married").astype(float))[0][1]
    assert measured(events, "scan_leakage", "demographic") == pytest.approx(expected, abs=1e-12)
    assert expected["tenure"] > 0.9


def test_two_text_groups_and_numbers_measure_as_before(events, project):
    # "F" sorts first, so "F" is 0 and "M" is 1 whatever the bias parameters name privileged
    frame = table()
    frame["tenure"] = np.where(frame["gender"] == "M", 5.0, 0.0) + np.random.default_rng(1).normal(0, 1, len(frame))
    snapshot = snapshot_of(project, frame, BiasParams("gender", "F", "M", 1, 0))
    snapshot.scan_leakage()
    dataset = snapshot.dataset
    tenure = dataset.features_training[:, dataset.feature_names.index("tenure")].astype(float)
    expected = np.corrcoef(tenure, (np.asarray(dataset.protected_training) == "M").astype(float))[0][1]
    assert measured(events, "scan_leakage", "demographic")["tenure"] == pytest.approx(expected, abs=1e-12)
    assert expected > 0.9


def text_feature():
    return table(region=np.random.default_rng(1).choice(["north", "south", "east"], 300))


def infinite():
    frame = table()
    return frame.assign(years=frame["years"].replace(0.0, np.inf))


def three_classes():
    frame = table()
    frame.loc[:5, "approved"] = 2
    return frame


def protected_only():
    return table()[["gender", "approved"]]


def fitted_by_column_names():
    frame = text_feature()
    encode = ColumnTransformer([("region", OneHotEncoder(), ["region"])], remainder="passthrough")
    model = make_pipeline(encode, LogisticRegression(max_iter=500))
    return Model(model_fitted=model.fit(frame[["income", "years", "region"]], frame["approved"]))


def no_model():
    return None


REGRESSOR_REFUSED = ("The model predicts values that are not values of the target 'approved': {} is a regressor (the "
                     "target's values: 0, 1). The scans compare each prediction with the target: pass a classifier, "
                     "which predicts its classes.")
BY_NAME_REFUSED = ("The model's ColumnTransformer selects columns by name, but the scan fits the model on a numpy matrix "
                   "without column names: the matrix holds dataset.feature_names ('income', 'years', 'region') in that "
                   "order, without the protected column 'gender'. Select the columns by position (2 for 'region').")


def by_name(classifier):
    return make_pipeline(ColumnTransformer([("region", OneHotEncoder(), ["region"])], remainder="passthrough"),
                         classifier)


def by_position(positions, classifier, encoder=OneHotEncoder):
    return make_pipeline(ColumnTransformer([("region", encoder(), positions)], remainder="passthrough"), classifier)


def with_intervals():
    frame = table()
    return frame.assign(band=pd.cut(frame["income"], 3))


def fitted_on_three():
    return Model(model_fitted=RandomForestClassifier(n_estimators=3).fit(np.zeros((4, 3)), [0, 1, 0, 1]))


def fitted_reordered():
    columns = pd.DataFrame({"years": [1.0, 2, 3, 4], "income": [1.0, 2, 3, 4]})
    return Model(model_fitted=RandomForestClassifier(n_estimators=3).fit(columns, [0, 1, 0, 1]))


class Answers(ClassifierMixin, BaseEstimator):
    """A fitted rule answering ``answer(rows)``, the rows as floats."""

    def __init__(self, answer=None):
        self.answer = answer

    def fit(self, x, y):
        return self

    def predict(self, x):
        return self.answer(np.asarray(x, dtype=float))


def yes_or_no():
    return Model(model_fitted=Answers(lambda rows: np.where(rows[:, 0] > 50, "Yes", "No")))


def probability_of_one():
    return Model(model_fitted=Answers(lambda rows: 1 / (1 + np.exp(50 - rows[:, 0]))))


def precalculated(columns=("income", "years"), kept=None, predicted=lambda approved: approved, frame=table):
    """Predictions of the rows of ``frame()``, of those ``kept`` (a mask of the table) where given."""
    frame = frame()
    stored = frame[list(columns)].assign(p=predicted(frame["approved"]))
    return PrecalculatedModel(stored if kept is None else stored[kept(frame)], "p")


# pandas 3 holds text as str and dates in seconds, pandas 2 text as objects and dates in nanoseconds
TEXT_DTYPE = pd.Series(["a"]).astype(str).dtype
DATE_DTYPE = plain_column(pd.Series([datetime.date(2024, 1, 1)], dtype=object)).dtype


def with_dates():
    # as pandas reads a date column of a parquet file: datetime.date objects
    return table(opened=[datetime.date(2024, 1, 1) + datetime.timedelta(days=day) for day in range(300)])


def with_missing_dates():
    frame = with_dates()
    return frame.assign(opened=frame["opened"].where(frame["years"] > 3))


def dates_as_text():
    return with_dates().assign(opened=lambda frame: frame["opened"].astype(str))


NO_TRAINING = dict(train_valid_test_splits=(0.0, 1.0, 0.0))
NO_VALIDATION = dict(train_valid_test_splits=(1.0, 0.0, 0.0))
# rows a precalculated table lacks; without training rows the validation rows are the table's, in its order
LATE_STARTERS = table()["years"] >= 25
FIRST_LATE_STARTER = table()[LATE_STARTERS].iloc[0]
LATE_STARTERS_NOT_FOUND = (
    f"Attempt to predict for non-precalculated value(s). {LATE_STARTERS.sum()} of the 300 validation rows are not "
    "found in the table (or have a missing prediction there); the first, at position "
    f"{np.flatnonzero(LATE_STARTERS)[0]} of the validation rows: {{'income': {float(FIRST_LATE_STARTER['income'])!r}, "
    f"'years': {float(FIRST_LATE_STARTER['years'])!r}}}.")


@pytest.mark.parametrize(
    "scans, arguments, frame, model, build, error, message",
    [
        (["scan_bias_sources"], dict(nr_groups=0), None, None, {}, ValueError,
         "nr_groups must be a whole number from 1 to 240 (k-means clusters of the 240 training rows), not 0."),
        (["scan_bias_sources"], dict(nr_groups="20"), None, None, {}, ValueError, "to 240 (k-means clusters of the "
                                                                                 "240 training rows), not '20'."),
        (["scan_bias_sources"], dict(nr_groups=241), None, None, {}, ValueError, "from 1 to 240"),
        (["scan_bias_sources"], dict(), with_missing, None, {}, ValueError,
         "k-means, which takes numbers only: missing values in 'income'"),
        (["scan_bias_sources"], dict(), with_missing_dates, lambda: Model(model_fitted=Rule()), {}, ValueError,
         "k-means, which takes numbers only: missing values in 'opened' ("),
        (LEAKAGE_SCANS, dict(leakage_threshold="0.5"), None, None, {}, ValueError, THRESHOLD_FORM + "'0.5'."),
        (LEAKAGE_SCANS, dict(leakage_threshold=-1), None, None, {}, ValueError, THRESHOLD_FORM + "-1."),
        (LEAKAGE_SCANS, dict(leakage_threshold=1.5), None, None, {}, ValueError, THRESHOLD_FORM + "1.5."),
        (["scan_target_leakage", "scan_demographic_leakage"], dict(minimum_segment_size="x"), None, None, {},
         ValueError, "minimum_segment_size must be a number of rows of 0 or more, or None for 2 % of the training "
                     "rows; not 'x'."),
        (LEAKAGE_SCANS + ["scan_bias_sources"], dict(issue_storage_limit="10"), None, None, {}, ValueError,
         "issue_storage_limit must be a whole number of 0 or more, not '10'."),
        (LEAKAGE_SCANS + ["scan_bias_sources"], dict(measures=["pearsons"]), None, None, {}, TypeError,
         "() got an unexpected keyword argument 'measures'; it takes '"),
        (["scan_leakage"], dict(measures=["pearsons"]), None, None, {}, TypeError,
         "Snapshot.scan_leakage() got an unexpected keyword argument 'measures'; it takes 'leakage_threshold', "
         "'issue_storage_limit'."),
        (["scan_leakage"], dict(), infinite, None, {}, ValueError,
         "DefaultRandomForestClassifier cannot take infinite values: 'years' holds inf or -inf."),
        (["scan_leakage"], dict(), text_feature, lambda: Model(model_fitted=Rule()), {},
         ValueError, "scan_leakage measures each feature by Pearson's correlation, which takes numbers only: "
                     "'region' is text. Encode text as numbers"),
        (["scan_bias_sources", "scan_leakage"], dict(), with_intervals, lambda: Model(model_fitted=Rule()), {},
         ValueError, "which takes numbers only: 'band' is an interval column (of pd.cut, kept as the text of its "
                     "intervals)."),
        # the issue trees take text, a measure that reads it as numbers does not
        (["scan_bias_sources"], dict(auto=True, categorical_categorical_measure="pearsons"), text_feature,
         lambda: Model(model_fitted=Rule()), {}, ValueError,
         "scan_bias_sources measures the feature 'region' against the protected column by pearsons "
         "(categorical_categorical_measure), which reads the feature as numbers, and it holds text. Choose a measure "
         "that takes text there, such as the default cramersv."),
        (["scan_bias_sources"], dict(auto=True, binary_continuous_measure="spearmans"), None, None, {}, ValueError,
         "scan_bias_sources measures the feature 'income' against the protected column by spearmans "
         "(binary_continuous_measure), which reads the protected column as numbers, and it holds text. Choose a "
         "measure that takes text there, such as the default pointbiserial."),
        (["scan_accuracy_metrics"], dict(), with_intervals, no_model, {}, ValueError,
         "DefaultRandomForestClassifier needs numeric features: 'band' is an interval column (of pd.cut, kept as the "
         "text of its intervals)."),
        (["scan_accuracy_metrics", "scan_bias_metrics", "scan_bias_sources", "scan_leakage"], dict(), None,
         fitted_on_three, {}, ValueError,
         "The model was fitted on 3 features, but the dataset has 2 features: 'income', 'years'."),
        (["scan_accuracy_metrics"], dict(), None, fitted_reordered, {}, ValueError,
         "The model was fitted on the features in the order 'years', 'income', but the dataset gives them in the "
         "order 'income', 'years'"),
        (["scan_accuracy_metrics", "scan_bias_metrics_rca", "scan_leakage"], dict(), None, None, NO_TRAINING,
         ValueError, "fits the model on the training rows and measures it on the validation rows; the dataset has "
                     "no training rows."),
        (["scan_accuracy_metrics_rca", "scan_bias_metrics", "scan_bias_sources", "scan_leakage"], dict(), None,
         None, NO_VALIDATION, ValueError, "the dataset has no validation rows."),
        (["scan_accuracy_metrics_rca", "scan_bias_metrics_rca"], dict(encoders="region"), None, None, {}, TypeError,
         "encoders must be a mapping of feature names to fitted LabelEncoders, e.g. {'region': encoder}, not str."),
        (["scan_accuracy_metrics_rca", "scan_bias_metrics_rca"], dict(encoders={"regon": LabelEncoder()}), None,
         None, {}, ValueError, "Unknown feature name(s) in encoders: 'regon'. Valid names: 'income', 'years'."),
        (["scan_accuracy_metrics_rca", "scan_bias_metrics_rca"], dict(find_most_granular="no"), None, None, {},
         TypeError, "find_most_granular must be True or False, not 'no'."),
        (["scan_accuracy_metrics_rca", "scan_bias_metrics_rca"], dict(ignore_lower_threshold=True,
                                                                      ignore_upper_threshold=True), None, None, {},
         ValueError, "ignore_lower_threshold and ignore_upper_threshold are both set"),
        (["scan_accuracy_metrics_rca", "scan_bias_metrics_rca"], dict(issue_storage_limit=-1), None, None, {},
         ValueError, "issue_storage_limit must be a whole number of 0 or more, not -1."),
        (["scan_accuracy_metrics_rca"], dict(thresholds={"accuracy": (0.9, 0.1)}), None, None, {}, ValueError,
         "The threshold of 'accuracy' is reversed: lower 0.9 is above upper 0.1."),
        (["scan_accuracy_metrics_rca"], dict(thresholds={"accuracy": {0.9, 1.0}}), None, None, {}, TypeError,
         "The threshold of 'accuracy' must be a (lower, upper) pair of numbers, not {0.9, 1.0}. A set keeps no order"),
        (["scan_bias_metrics_rca"], dict(thresholds={"demographic_parity": {0.0, 0.1}}), None, None, {}, TypeError,
         "A set keeps no order of its bounds: give it as {'demographic_parity': (0.0, 0.1)}."),
        (["scan_bias_sources"], dict(auto="yes"), None, None, {}, TypeError, "auto must be True or False, not 'yes'."),
        (["scan_leakage", "scan_bias_sources", "scan_accuracy_metrics"], dict(), three_classes, None, {}, ValueError,
         "needs a target with two outcome classes; 'approved' has 3: 0, 1, 2."),
        (["scan_accuracy_metrics", "scan_bias_metrics_rca", "scan_bias_sources", "scan_leakage"], dict(), None,
         lambda: Model(model_fitted=RandomForestClassifier()), {}, ValueError,
         "model_fitted must be a fitted estimator, but RandomForestClassifier has not been fitted"),
        # without a model the scans that fit the default one refuse what it cannot take
        (["scan_accuracy_metrics", "scan_bias_metrics", "scan_bias_sources", "scan_leakage"], dict(), text_feature,
         no_model, {}, ValueError, "DefaultRandomForestClassifier needs numeric features: 'region' is text."),
        # the root-cause scans fit no default model
        (["scan_accuracy_metrics_rca", "scan_bias_metrics_rca"], dict(), None, no_model, {}, ValueError,
         "No model or model predictions provided in the config."),
        (["scan_accuracy_metrics_rca", "scan_bias_metrics_rca"], dict(), text_feature, no_model, {}, ValueError,
         "No model or model predictions provided in the config."),
        (MODEL_SCANS, dict(), protected_only, None, {}, ValueError,
         "fits and measures a model on the dataset's features, and no feature is left for the model: 'gender' is "
         "kept out of them. Add features, or keep the protected column among them with "
         "remove_protected_from_features=False."),
        (MODEL_SCANS, dict(), text_feature, fitted_by_column_names, {}, ValueError,
         ". Scans give a model the features as a 2-D numpy array, one column per feature in the dataset's order "
         "('income', 'years', 'region'), without column names."),
        # a model the scans fit, told from the estimator alone, bare or wrapped
        (MODEL_SCANS, dict(), None, LinearRegression, {}, ValueError, REGRESSOR_REFUSED.format("LinearRegression")),
        (MODEL_SCANS, dict(), None, lambda: Model(model_architecture=make_pipeline(StandardScaler(), XGBRegressor())),
         {}, ValueError, REGRESSOR_REFUSED.format("Pipeline")),
        (MODEL_SCANS, dict(), None, lambda: LinearRegression().fit(table()[["income", "years"]].to_numpy(),
                                                                   table()["approved"]), {}, ValueError,
         "The model predicts values that are not values of the target 'approved': "),
        (MODEL_SCANS, dict(), text_feature, lambda: by_name(LogisticRegression(max_iter=500)), {}, ValueError,
         BY_NAME_REFUSED),
        (MODEL_SCANS, dict(), text_feature, lambda: Model(model_architecture=by_name(LogisticRegression())), {},
         ValueError, BY_NAME_REFUSED),
        (MODEL_SCANS, dict(), text_feature, lambda: Model(model_architecture=XGBClassifier(enable_categorical=True)),
         {}, ValueError, "XGBClassifier takes numbers only, and the scan's matrix gives it text: 'region' is text. "),
        (MODEL_SCANS, dict(), text_feature, RandomForestClassifier, {}, ValueError,
         "RandomForestClassifier takes numbers only, and the scan's matrix gives it text: 'region' is text. Encode "
         "them first, for example with a ColumnTransformer of a OneHotEncoder in a pipeline before it, selecting "
         "them by position in the matrix, which holds dataset.feature_names ('income', 'years', 'region') in that "
         "order, without the protected column 'gender'."),
        # positions counted over the table, the protected column among them, pass the text through
        (MODEL_SCANS, dict(), text_feature, lambda: by_position([3], LogisticRegression()), {}, ValueError,
         "LogisticRegression takes numbers only, and the scan's matrix gives it text: 'region' is text."),
        (MODEL_SCANS, dict(), None, yes_or_no, {}, ValueError,
         "The model predicts values that are not values of the target 'approved': 'No', 'Yes' (the target's values: "
         "0, 1). The scans compare each prediction with the target: predict its classes, coded as the target codes "
         "them (predict, not predict_proba)."),
        (MODEL_SCANS, dict(), None, probability_of_one, {}, ValueError, ", ... (the target's values: 0, 1)."),
        (MODEL_SCANS, dict(), None, lambda: Model(model_fitted=Answers(lambda rows: np.column_stack(
            [1 - approves(rows), approves(rows)]))), {}, ValueError,
         "The model Answers predicts an array of shape (60, 2) for the 60 validation rows: the scans need one "
         "prediction per row, a 1-D array of 60 values (predict, not predict_proba)."),
        (MODEL_SCANS, dict(), None, lambda: Model(model_fitted=Answers(lambda rows: np.zeros(len(rows) - 1, int))),
         {}, ValueError, "The model Answers predicts an array of shape (59,) for the 60 validation rows"),
        (MODEL_SCANS, dict(), None, lambda: precalculated(predicted=lambda approved: approved.astype(str)), {},
         ValueError, "The model predicts values that are not values of the target 'approved': '0', '1' (the target's "
                     "values: 0, 1)."),
        (METRIC_SCANS, dict(), None, lambda: precalculated(kept=lambda frame: ~LATE_STARTERS), NO_TRAINING,
         ValueError, LATE_STARTERS_NOT_FOUND),
        (MODEL_SCANS, dict(), None, lambda: precalculated(columns=("income",)), {}, ValueError,
         "The table of precalculated predictions lacks the feature column 'years': it must hold the dataset's "
         "features ('income', 'years') and the prediction column 'p'."),
        # the protected column is kept out of the features
        (MODEL_SCANS, dict(), None, lambda: precalculated(columns=("income", "years", "gender")), {}, ValueError,
         "The table of precalculated predictions holds 'gender', not a feature of the dataset: it must hold the "
         "dataset's features ('income', 'years') and the prediction column 'p'."),
        (MODEL_SCANS, dict(), with_dates, lambda: precalculated(columns=("opened", "income", "years"),
                                                                frame=dates_as_text), {}, ValueError,
         f"The column 'opened' of the table of precalculated predictions holds texts ({TEXT_DTYPE}), the dataset's "
         f"holds dates ({DATE_DTYPE}): the rows are looked up by equal values, and values of two kinds are never "
         "equal. Give the table's column the dataset's kind, e.g. table['opened'] = pd.to_datetime(table['opened'])."),
        (["scan_target_leakage", "scan_demographic_leakage"], dict(), infinite, no_model, {}, ValueError,
         "would measure features holding inf or -inf by Pearson's correlation, which infinite values leave "
         "undefined: 'years' (by pointbiserial). Replace them (for example with NaN or a bound), or measure by "
         "ranks with binary_continuous_measure='rankbiserial'."),
        (["scan_target_leakage", "scan_demographic_leakage", "scan_bias_sources"],
         dict(continuous_continuous_measure="pearson"), None, None, {}, ValueError,
         'Unable to find continuous/continuous correlation measure "pearson" (continuous_continuous_measure). '
         "Valid names: 'pearsons', 'spearmans', 'cramersv', 'pointbiserial', 'rankbiserial', 'epsilonSquare'."),
    ],
)
def test_bias_and_leakage_scans_refuse_before_the_scan_is_recorded(events, project, scans, arguments, frame, model,
                                                                   build, error, message):
    snapshot = snapshot_of(project, frame() if frame else table(), model=model or DefaultRandomForestClassifier,
                           **build)
    for scan in scans:
        given = {"thresholds": {}, **arguments} if "metrics" in scan else arguments
        with pytest.raises(error) as caught:
            getattr(snapshot, scan)(**given)
        assert message in str(caught.value), scan
    assert recorded(events) == []


def user_typed(make_frame, column, values):
    """A table as the user may hold it: ``column`` given as ``values(frame[column])``."""
    def make():
        frame = make_frame()
        return frame.assign(**{column: values(frame[column])})
    return make


def arrow_decimals(column):
    cents = [decimal.Decimal(f"{value:.2f}") for value in column]
    return pd.array(cents, dtype=pd.ArrowDtype(pyarrow.decimal128(9, 2)))


def arrow_dates(column):
    return pd.array(column, dtype=pd.ArrowDtype(pyarrow.date32()))


def rounded():
    return table(income=table()["income"].round(2))


def timestamps(column):
    # pandas' own Timestamps as objects, as a list of a date column's values gives them
    return pd.Series(list(pd.to_datetime(column)), dtype=object, index=column.index)


@pytest.mark.parametrize("frame, columns", [
    (user_typed(rounded, "income", arrow_decimals), ("income", "years")),
    (with_dates, ("income", "years", "opened")),
    (user_typed(with_dates, "opened", arrow_dates), ("income", "years", "opened")),
    (table, ("years", "income")),
    (with_dates, ("opened", "years", "income")),
    (user_typed(with_dates, "opened", arrow_dates), ("opened", "years", "income")),
    (user_typed(with_dates, "opened", timestamps), ("income", "years", "opened")),
], ids=["arrow decimals", "date objects", "arrow dates", "another order",
        "date objects in another order", "arrow dates in another order", "timestamp objects"])
def test_a_precalculated_table_of_the_users_frame_scans_as_one_of_the_datasets_values(events, project, frame,
                                                                                       columns):
    """A table made from the frame the dataset is built of, its columns as the user holds them and in any order,
    finds the rows that a table of the dataset's own values in the dataset's order finds."""
    users = frame()
    predictions = np.random.default_rng(5).integers(0, 2, len(users))  # not the target, so each row counts
    dataset = BiasDatasetBuilder.dataset(users, label="approved", bias_params=PARAMS)
    own_values = users.copy()
    plain_cells(own_values)  # as the build converts its cells
    results = []
    for keys in (users[list(columns)], own_values[list(dataset.feature_names)]):
        stored = keys.assign(p=predictions)
        as_given = stored.copy()
        model = PrecalculatedModel(stored, "p", model_label="precalculated")
        snapshot = project.snapshots.create(name="s", dataset=dataset, model=model, bias_params=PARAMS)
        found = []
        for scan in MODEL_SCANS:
            for result in getattr(snapshot, scan)(**({"thresholds": {}} if "metrics" in scan else {})):
                found.append(result.drop(columns=["id", "scan_id", "created_at"], errors="ignore"))
        results.append(found)
        # the user's table is looked up as it is, never changed
        assert model.features is stored
        pd.testing.assert_frame_equal(stored, as_given)
    assert len(results[0]) == len(results[1])
    for found, expected in zip(*results):
        pd.testing.assert_frame_equal(found, expected)


# every scan kind, with the arguments it needs
EVERY_SCAN = [(scan, {"thresholds": {}}) for scan in METRIC_SCANS] + [
    ("scan_bias_sources", {}), ("scan_bias_sources", {"auto": True}), ("scan_leakage", {}),
    ("scan_target_leakage", {}), ("scan_demographic_leakage", {}), ("scan_data_issues", {}),
    ("scan_drift_metrics", {}), ("scan_drift_metrics_rca", {}), ("scan_target_drift_metrics", {"thresholds": {}}),
    ("scan_target_drift_metrics_rca", {"thresholds": {}}), ("scan_concept_drift_metrics", {"thresholds": {}}),
    ("scan_concept_drift_metrics_rca", {"thresholds": {}})]


def days_since_1970(dates) -> np.ndarray:
    return ((pd.to_datetime(pd.Series(dates)) - pd.Timestamp(0)) / pd.Timedelta(days=1)).to_numpy(dtype=float)


@pytest.mark.parametrize("frame, build", [
    (with_dates, {}),
    (user_typed(with_dates, "opened", arrow_dates), {}),
    (user_typed(with_dates, "opened", pd.to_datetime), {}),
    (user_typed(with_dates, "opened", timestamps), {}),
    (with_dates, {"date_col": ["opened"]}),
    (user_typed(with_dates, "opened", arrow_dates), {"date_col": ["opened"]}),
], ids=["date objects", "arrow dates", "datetime64", "timestamp objects", "date objects in date_col",
        "arrow dates in date_col"])
def test_a_date_feature_is_taken_by_its_time_in_every_scan(events, project, frame, build):
    """The scans that bin, cluster or correlate the features take a date as the number of its time: k-means
    finds the clusters it finds of the days as numbers, and Pearson's correlation is that of the days."""
    users = frame()
    # the days rise row by row, so the comparison half drifts in its dates
    halves = [BiasDatasetBuilder.dataset(part.reset_index(drop=True), label="approved", bias_params=PARAMS,
                                         train_valid_test_splits=(0.6, 0.4, 0.0), **build)
              for part in (users.iloc[:150], users.iloc[150:])]
    rule = Model(model_fitted=Rule())
    snapshot = project.snapshots.create(name="s", dataset=halves[0], comparison_dataset=halves[1], model=rule,
                                        bias_params=PARAMS)
    leakage, clusters = None, None
    for scan, arguments in EVERY_SCAN:
        result = getattr(snapshot, scan)(**arguments)
        if scan == "scan_leakage":
            leakage = measured(events, scan)
        if scan == "scan_bias_sources" and not arguments:
            clusters = result[0]
    assert recorded(events) == [Events.SCAN_STARTED, Events.SCAN_FINISHED] * len(EVERY_SCAN)
    dataset = halves[0]
    if "opened" not in dataset.feature_names:
        return
    opened = dataset.features_training[:, dataset.feature_names.index("opened")]
    expected = np.corrcoef(days_since_1970(opened), dataset.target_training.astype(float))[0][1]
    assert leakage["opened"] == pytest.approx(expected, abs=1e-9)
    as_days = users.iloc[:150].reset_index(drop=True).assign(opened=lambda part: days_since_1970(part["opened"]))
    numbers = BiasDatasetBuilder.dataset(as_days, label="approved", bias_params=PARAMS,
                                         train_valid_test_splits=(0.6, 0.4, 0.0))
    expected = project.snapshots.create(name="n", dataset=numbers, model=rule,
                                        bias_params=PARAMS).scan_bias_sources()[0]
    shown = ["name", "business_rule", "number_of_samples"]
    pd.testing.assert_frame_equal(clusters[shown], expected[shown])
    assert [list(mask) for mask in clusters["mask"]] == [list(mask) for mask in expected["mask"]]


def test_a_precalculated_table_in_another_order_gives_a_pipeline_run_outside_a_scan_its_own_predictions():
    """A pipeline run by itself predicts the dataset's matrix too, which a table in another order reads by name."""
    users = table()
    dataset = BiasDatasetBuilder.dataset(users, label="approved", bias_params=PARAMS)
    names = list(dataset.feature_names)
    predictions = np.random.default_rng(5).integers(0, 2, len(users))
    kpis = []
    for keys in (names, names[::-1]):
        model = PrecalculatedModel(users[keys].assign(p=predictions), "p")
        pipeline = DataPipeline(dataset=dataset, bias_params=PARAMS, model=model)
        pipeline.run()
        kpis.append(pipeline.store.kpis)
    assert kpis[0] == kpis[1]


def test_a_model_that_cannot_take_the_array_is_refused_with_its_own_error(events, project):
    snapshot = snapshot_of(project, text_feature(), model=fitted_by_column_names)
    with pytest.raises(ValueError) as caught:
        snapshot.scan_accuracy_metrics({})
    model_error = caught.value.__cause__
    assert isinstance(model_error, ValueError) and str(model_error).rstrip(".") in str(caught.value)
    assert str(caught.value).startswith("The fitted model cannot predict the dataset's rows: ")
    assert recorded(events) == []


class Rule(ClassifierMixin, BaseEstimator):
    """A fitted rule: it learns nothing, so it has no attribute scikit-learn could judge fitted by."""

    def fit(self, x, y):
        return self

    def predict(self, x):
        # the first column alone, so that the rule takes whatever the others hold (dates, say)
        return (np.asarray(x)[:, 0].astype(float) > 50).astype(int)


class Recorded:
    """A fitted estimator that keeps the shape of every input it predicts."""

    def __init__(self, estimator):
        self.estimator, self.shapes = estimator, []

    def predict(self, x):
        self.shapes.append(np.shape(x))
        return self.estimator.predict(x)


class StandardisedBatch(Rule):
    """A fitted rule that standardises the batch of rows it is given, so it needs twenty of them at least."""

    def predict(self, x):
        rows = np.asarray(x, dtype=float)
        if len(rows) < 20:
            raise ValueError(f"A batch of {len(rows)} rows is too small to standardise.")
        return (rows[:, 0] > rows[:, 0].mean()).astype(int)


@pytest.mark.parametrize("estimator", [
    Rule, StandardisedBatch, lambda: Answers(lambda rows: np.ones(len(rows), dtype=int)),
], ids=["no-learned-state", "whole-batches", "one-class"])
@pytest.mark.parametrize("scan", MODEL_SCANS)
def test_a_fitted_rule_scans_whatever_it_learned_the_batch_it_needs_and_the_classes_it_predicts(events, project,
                                                                                                 scan, estimator):
    snapshot = snapshot_of(project, table(), model=lambda: Model(model_fitted=estimator()))
    getattr(snapshot, scan)(**({"thresholds": {}} if "metrics" in scan else {}))
    assert recorded(events) == [Events.SCAN_STARTED, Events.SCAN_FINISHED]


class Scores(ClassifierMixin, BaseEstimator):
    """A classifier of its own kind that, once fitted, answers a score rather than a class."""

    def fit(self, x, y):
        self.fitted_ = True
        return self

    def predict(self, x):
        return np.asarray(x, dtype=float)[:, 0] / 100


POSITIONS_NOTE = ("The model selects columns by position, and the scan's feature matrix holds dataset.feature_names "
                  "('income', 'years', 'region') in that order, without the protected column 'gender': count the "
                  "positions in that order.")


@pytest.mark.parametrize("scan", ["scan_accuracy_metrics", "scan_bias_metrics_rca", "scan_bias_sources"])
@pytest.mark.parametrize("frame, model, message", [
    (table, Scores, "The model predicts values that are not values of the target 'approved': 0."),
    (table, lambda: Model(model_architecture=Scores()), "The model predicts values that are not values of the "
                                                        "target 'approved': 0."),
    # positions counted over the table's features, the protected column among them
    (text_feature, lambda: Model(model_architecture=make_pipeline(ColumnTransformer(
        [("scaled", StandardScaler(), [0, 1]), ("region", OneHotEncoder(), [3])]), LogisticRegression())),
     POSITIONS_NOTE),
    (text_feature, lambda: Model(model_architecture=make_pipeline(ColumnTransformer(
        [("scaled", StandardScaler(), [0, 1, 2])]), LogisticRegression())), POSITIONS_NOTE),
], ids=["bare", "wrapped", "past the last", "text scaled"])
def test_a_model_the_scan_fits_fails_the_scan_after_its_fit_with_a_message_that_says_why(project, frame, model,
                                                                                        message, scan):
    snapshot = snapshot_of(project, frame(), model=model)
    with pytest.raises(ValueError) as caught:
        getattr(snapshot, scan)(**({"thresholds": {}} if "metrics" in scan else {"auto": True}))
    assert message in str(caught.value)
    (record,) = project.snapshots.get_by_id(snapshot.id).scans
    assert record.status == ScanStatus.FAILED and message in record.log


def test_a_pipeline_ending_in_a_rule_is_refused_only_where_its_own_predict_finds_it_unfitted(events, project):
    frame = table()
    pipeline = make_pipeline(FunctionTransformer(), Rule()).fit(frame[["income", "years"]].to_numpy(),
                                                                frame["approved"])
    try:
        pipeline.predict(np.zeros((1, 2)))
        unfitted = False
    except NotFittedError:  # scikit-learn's pipelines judge themselves by their last step
        unfitted = True
    snapshot = snapshot_of(project, frame, model=lambda: Model(model_fitted=pipeline))
    if unfitted:
        with pytest.raises(ValueError, match="^model_fitted must be a fitted estimator, but Pipeline has not been "
                                             "fitted: fit it first"):
            snapshot.scan_accuracy_metrics({})
        assert recorded(events) == []
    else:
        snapshot.scan_accuracy_metrics({})
        assert recorded(events) == [Events.SCAN_STARTED, Events.SCAN_FINISHED]


def test_a_fitted_model_and_a_wrapper_with_its_own_predict_are_given_the_validation_rows_once(project):
    frame = table()
    fitted = RandomForestClassifier(n_estimators=5, random_state=0).fit(frame[["income", "years"]].to_numpy(),
                                                                        frame["approved"])
    plain = Recorded(fitted)
    snapshot_of(project, frame, model=lambda: Model(model_fitted=plain)).scan_accuracy_metrics({})
    validation_rows = plain.shapes[-1][0]
    assert plain.shapes == [(validation_rows, 2)]

    class OwnPredict(Model):
        def predict(self, x):
            return super().predict(x)

    own = Recorded(fitted)
    snapshot_of(project, frame, model=lambda: OwnPredict(model_fitted=own)).scan_accuracy_metrics({})
    assert own.shapes == [(validation_rows, 2)]


@pytest.mark.parametrize("scan", ["scan_accuracy_metrics_rca", "scan_bias_metrics_rca"])
def test_encoders_of_the_target_protected_and_id_columns_are_accepted_and_ignored(project, scan):
    snapshot = snapshot_of(project, table(ref=np.arange(300)), id_col=["ref"])
    encoders = {name: LabelEncoder().fit(values) for name, values in table(ref=np.arange(300))[
        ["approved", "gender", "ref"]].items()}
    with_encoders, without = (without_ids(getattr(snapshot, scan)(encoders=given)) for given in (encoders, None))
    assert all(one.equals(other) for one, other in zip(with_encoders, without))
    assert not with_encoders[0].empty


def fitted_on_income_and_years():
    frame = table(seed=8)
    estimator = RandomForestClassifier(n_estimators=5, random_state=0)
    return Model(model_fitted=estimator.fit(frame[["income", "years"]].to_numpy(), frame["approved"]))


@pytest.mark.parametrize("scan", ["scan_accuracy_metrics", "scan_bias_metrics", "scan_accuracy_metrics_rca",
                                  "scan_bias_metrics_rca"])
def test_a_fitted_model_scans_a_dataset_without_training_rows(events, project, scan):
    snapshot = snapshot_of(project, table(), model=fitted_on_income_and_years, **NO_TRAINING)
    assert snapshot.dataset.number_of_training_samples == 0
    _, _, aggregates = getattr(snapshot, scan)(thresholds={})
    assert len(aggregates) > 0 and not aggregates["total_issues_tested"].isna().any()
    assert [event for event, _ in events if event == Events.SCAN_FINISHED] == [Events.SCAN_FINISHED]


@pytest.mark.parametrize("bias_params, message", [
    (("gender", "M", "F", 1, 0), "not tuple: pass BiasParams(*bias_params)."),
    (dict(protected="gender"), "not dict: pass BiasParams(**bias_params)."),
])
def test_bias_params_other_than_bias_params_are_refused(events, project, bias_params, message):
    dataset = BiasDatasetBuilder.dataset(table(), label="approved", bias_params=PARAMS)
    snapshot = project.snapshots.create(name="s", dataset=dataset, model=DefaultRandomForestClassifier(),
                                        bias_params=bias_params)
    for scan in ("scan_bias_sources", "scan_leakage", "scan_accuracy_metrics", "scan_bias_metrics_rca"):
        with pytest.raises(TypeError) as caught:
            getattr(snapshot, scan)(**({"thresholds": {}} if "metrics" in scan else {}))
        assert str(caught.value).startswith("bias_params must be BiasParams(protected, privileged, unprivileged, "
                                            "positive_outcome_label, negative_outcome_label), not ")
        assert message in str(caught.value)
    assert recorded(events) == []


def test_scan_leakage_needs_bias_params(events, project):
    dataset = BiasDatasetBuilder.dataset(table(), label="approved", bias_params=PARAMS)
    snapshot = project.snapshots.create(name="s", dataset=dataset, model=DefaultRandomForestClassifier())
    with pytest.raises(ValueError, match="^scan_leakage needs the snapshot's bias_params"):
        snapshot.scan_leakage()
    assert recorded(events) == []


@pytest.mark.parametrize("model, name", [
    (DefaultRandomForestClassifier, "DefaultRandomForestClassifier"),
    (RandomForestClassifier, "RandomForestClassifier"),
    (Model(model_architecture=RandomForestClassifier), "RandomForestClassifier"),
])
def test_a_model_class_is_refused_when_the_snapshot_is_made(events, project, model, name):
    dataset = BiasDatasetBuilder.dataset(table(), label="approved", bias_params=PARAMS)
    with pytest.raises(TypeError) as caught:
        project.snapshots.create(name="s", dataset=dataset, model=model, bias_params=PARAMS)
    assert str(caught.value) == f"model must be a model instance, not the class {name}: pass {name}() instead."
    assert [event for event, _ in events if event == Events.SNAPSHOT_CREATED] == []


@pytest.fixture
def drift_pair(project):
    frame = table().drop(columns="gender")
    base = SimpleDatasetBuilder.dataset(frame, label="approved")
    other = SimpleDatasetBuilder.dataset(frame.rename(columns={"income": "pay", "years": "tenure"}), label="approved")
    return project.snapshots.create(name="d", dataset=base, comparison_dataset=base, model=None), \
        project.snapshots.create(name="o", dataset=base, comparison_dataset=other, model=None)


@pytest.mark.parametrize(
    "scans, arguments, disjoint, error, message",
    [
        (["scan_drift_metrics"], dict(measures=["psi"]), False, TypeError,
         "scan_drift_metrics got unexpected keyword argument(s) 'measures'; besides its own parameters it takes "
         "'number_of_bins', 'name', 'inherit_store', 'record_to_db', 'pipeline', 'store'."),
        (["scan_drift_metrics_rca", "scan_target_drift_metrics_rca", "scan_concept_drift_metrics",
          "scan_concept_drift_metrics_rca"], dict(encoders="region"), False, TypeError,
         "encoders must be a mapping of feature names to fitted LabelEncoders"),
        (["scan_concept_drift_metrics"], dict(number_of_bins="10"), False, ValueError,
         "number_of_bins must be a whole number of 1 or more, not '10'."),
        (["scan_drift_metrics", "scan_drift_metrics_rca", "scan_concept_drift_metrics",
          "scan_concept_drift_metrics_rca"], dict(), True, ValueError,
         "compares the features the two datasets share, and they share none: the dataset has 'income', 'years', "
         "the comparison dataset 'pay', 'tenure'."),
    ],
)
def test_drift_scans_refuse_before_the_scan_is_recorded(events, drift_pair, scans, arguments, disjoint, error,
                                                        message):
    snapshot = drift_pair[1] if disjoint else drift_pair[0]
    for scan in scans:
        with pytest.raises(error) as caught:
            getattr(snapshot, scan)(thresholds={}, **arguments)
        assert message in str(caught.value), scan
    assert recorded(events) == []


@pytest.fixture(scope="module")
def eda_dataset():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"Gender": rng.choice(["F", "M"], 200), "age": rng.integers(20, 60, 200),
                          "y": rng.integers(0, 2, 200)})
    return frame, SimpleDatasetBuilder.dataset(frame, label="y")


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (dict(dataset="frame"), TypeError, "dataset must be a kavo dataset, not DataFrame: build one with "
                                           "SimpleDatasetBuilder.dataset(table, label=...)"),
        (dict(sensitive_features="Gender"), TypeError, "sensitive_features must be a list of feature names, not str."),
        (dict(sensitive_features=["Gendr"]), ValueError,
         "Unknown feature name(s) in sensitive_features: 'Gendr'. Valid names: 'Gender', 'age'."),
        (dict(distance_metric="hellinger"), TypeError,
         "distance_metric must be a function of two samples returning (distance, p-value)"),
        (dict(significance_threshold="0.05"), ValueError,
         "significance_threshold must be a p-value above 0 and at most 1, not '0.05'."),
        (dict(significance_threshold=0), ValueError, "at most 1, not 0."),
        (dict(significance_threshold=1.5), ValueError, "at most 1, not 1.5."),
        (dict(min_samples=-1), ValueError, "min_samples must be a number of rows of 0 or more; not -1."),
    ],
)
def test_the_eda_pipeline_refuses_wrong_arguments_when_made(eda_dataset, arguments, error, message):
    frame, dataset = eda_dataset
    given = {"dataset": dataset, **arguments}
    if given["dataset"] == "frame":
        given["dataset"] = frame
    with pytest.raises(error) as caught:
        BiasEDAPipeline(**given)
    assert message in str(caught.value)


@pytest.fixture(scope="module")
def bias_dataset():
    return BiasDatasetBuilder.dataset(table(), label="approved", bias_params=PARAMS)


def run_data_pipeline(dataset):
    pipeline = DataPipeline(dataset=dataset, bias_params=PARAMS, metrics=[accuracy])
    pipeline.run()
    return pipeline


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda d: DataPipeline(dataset=d, bias_params=PARAMS, model="random forest"), TypeError,
         "model must be a kavo model, such as DefaultRandomForestClassifier() or Model(model_architecture=estimator), "
         "or None; not str."),
        (lambda d: DataPipeline(dataset=d, bias_params=PARAMS, metrics=["accuracy"]), TypeError,
         "metrics must be a list of metric functions, such as [accuracy, equal_opportunity] from kavo.metrics; "
         "'accuracy' is a str."),
        (lambda d: DebiasPipeline(data_pipeline=run_data_pipeline(d), metrics="accuracy",
                                  identify_pipeline=IdentifyBiasSources(nr_groups=3)), TypeError,
         "metrics must be a list of metric functions, such as [accuracy, equal_opportunity] from kavo.metrics; "
         "not str."),
        (lambda d: DebiasPipeline(data_pipeline=DataPipeline(dataset=d, bias_params=PARAMS),
                                  identify_pipeline=IdentifyBiasSources(nr_groups=3)).run(), ValueError,
         "DebiasPipeline compares with its data_pipeline's results, and that pipeline has not completed a run "
         "(state IDLE): call data_pipeline.run() first."),
        (lambda d: DebiasPipeline(data_pipeline="data", identify_pipeline=IdentifyBiasSources(nr_groups=3)),
         TypeError, "data_pipeline must be a DataPipeline, not str."),
        (lambda d: IdentifyBiasSources(identify_model="random forest"), TypeError,
         "identify_model must be a kavo model"),
        (lambda d: IdentifyBiasSources(fit_metrics=["accuracy"]), TypeError,
         "fit_metrics must be a list of metric functions"),
        # the bias-source scan refuses the same table before it is recorded
        (lambda d: DebiasPipeline(data_pipeline=run_data_pipeline(BiasDatasetBuilder.dataset(
            with_missing(), label="approved", bias_params=PARAMS)), identify_pipeline=IdentifyBiasSources(nr_groups=3)
        ).run(), ValueError, "IdentifyBiasSources clusters the rows by k-means, which takes numbers only: missing values "
                             "in 'income' ("),
    ],
)
def test_the_debias_pipelines_refuse_wrong_arguments(bias_dataset, make, error, message):
    with pytest.raises(error) as caught:
        make(bias_dataset)
    assert message in str(caught.value)


def test_an_ordering_of_text_against_numbers_is_refused_and_text_against_text_runs(events, project):
    frame = pd.DataFrame({"opened": ["2023-01-02", "2023-01-05", "2023-02-01"], "closed": ["2023-01-03", "2023-01-04",
                                                                                          "2023-02-02"],
                          "amount": [1.0, 2.0, 3.0], "paid": [0, 1, 0]})
    snapshot = project.snapshots.create(name="o", dataset=SimpleDatasetBuilder.dataset(frame, label="paid"), model=None)
    with pytest.raises(TypeError) as caught:
        snapshot.scan_data_issues(orderings=[("amount", "opened")])
    assert str(caught.value) == ("orderings compare two numeric or two text features; in ('amount', 'opened') "
                                 "'opened' is text and 'amount' holds numbers.")
    assert recorded(events) == []
    _, issues, _ = snapshot.scan_data_issues(orderings=[("opened", "closed")])
    assert issues[issues["name"] == "order_violation"]["value"].tolist() == ["2023-01-05"]


@pytest.mark.parametrize("scan, kind", [("scan_target_leakage", "target"), ("scan_demographic_leakage", "demographic")])
def test_custom_measure_scans_measure_uncoded_text_and_infinite_values(events, project, scan, kind):
    frame = infinite().assign(region=np.random.default_rng(1).choice(["north", "south", "east"], 300))
    snapshot = snapshot_of(project, frame, model=None)
    # ranks take the infinite values that Pearson's correlation, the default here, is refused for
    segments, _, aggregates = getattr(snapshot, scan)(binary_continuous_measure="rankbiserial")
    assert segments["business_rule"].tolist() == ["kmeans segment 0"]
    dataset = snapshot.dataset
    reference = dataset.target_training if kind == "target" else dataset.protected_training
    region = dataset.features_training[:, dataset.feature_names.index("region")]
    values = measured(events, scan, kind)
    assert values["region"] == pytest.approx(cramersv(region, reference).value, abs=1e-12)
    years = dataset.features_training[:, dataset.feature_names.index("years")].astype(float)
    assert np.isinf(years).any()
    assert values["years"] == pytest.approx(rankbiserial(reference, years).value, abs=1e-12)
    assert np.isfinite(values["years"])


def scanned(snapshot, scan):
    return without_ids(getattr(snapshot, scan)(**({"thresholds": {}} if "metrics" in scan else {})))


def yes_no(frame):
    return frame.assign(approved=np.where(frame["approved"] == 1, "Yes", "No"))


YES_NO = BiasParams("gender", "M", "F", "Yes", "No")


def approves(rows):
    return (rows[:, 0] > 50).astype(int)


def approves_unless_young(rows):
    # missing where years < 3
    return np.where(rows[:, 1] < 3, np.nan, approves(rows))


# (the model's predictions of the rows, the numpy array of the same values, the target's coding)
CONTAINERS = {
    "list": (lambda rows: approves(rows).tolist(), approves, table),
    "tuple": (lambda rows: tuple(approves(rows).tolist()), approves, table),
    "one-column": (lambda rows: approves(rows).reshape(-1, 1), approves, table),
    "one-column matrix": (lambda rows: np.asmatrix(approves(rows).reshape(-1, 1)), approves, table),
    "one-column table": (lambda rows: pd.DataFrame({"p": approves(rows)}), approves, table),
    "Int64": (lambda rows: pd.array(approves(rows), dtype="Int64"), approves, table),
    "boolean": (lambda rows: pd.array(approves(rows) == 1, dtype="boolean"), lambda rows: approves(rows) == 1,
                lambda: table().assign(approved=lambda frame: frame["approved"] == 1)),
    "Categorical": (lambda rows: pd.Categorical(approves(rows)), approves, table),
    "text Categorical": (lambda rows: pd.Categorical(np.where(approves(rows) == 1, "Yes", "No")),
                         lambda rows: np.where(approves(rows) == 1, "Yes", "No").astype(object),
                         lambda: yes_no(table())),
    "string": (lambda rows: pd.array(np.where(approves(rows) == 1, "Yes", "No"), dtype="string"),
               lambda rows: np.where(approves(rows) == 1, "Yes", "No").astype(object), lambda: yes_no(table())),
    "missing": (approves_unless_young, approves_unless_young, table),
    "Series missing": (lambda rows: pd.Series(approves_unless_young(rows)), approves_unless_young, table),
    "Int64 missing": (lambda rows: pd.array(approves_unless_young(rows), dtype="Int64"), approves_unless_young, table),
}
OUTCOMES = {"boolean": BiasParams("gender", "M", "F", True, False), "string": YES_NO, "text Categorical": YES_NO}


def scanned_with_warnings(caplog, snapshot, scan):
    """The scan's tables and the warnings of its predictions."""
    caplog.clear()
    with caplog.at_level("WARNING", logger="kavo.pipelines.scan_predictions"):
        tables = scanned(snapshot, scan)
    return tables, [record.getMessage() for record in caplog.records
                    if record.name == "kavo.pipelines.scan_predictions"]


@pytest.mark.parametrize("scan", sharing("containers", MODEL_SCANS))
@pytest.mark.parametrize("container", CONTAINERS)
@pytest.mark.parametrize("given_as", ["model_fitted", "model_architecture"], ids=["fitted", "fitted-by-the-scan"])
@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
def test_predictions_in_any_container_scan_as_the_numpy_array_of_their_values(caplog, events, project, reference,
                                                                             container, scan, given_as):
    predicted, as_array, frame = CONTAINERS[container]
    params = OUTCOMES.get(container, PARAMS)

    def scan_of(answer):
        return scanned_with_warnings(caplog, snapshot_of(project, frame(), params, lambda: Model(
            **{given_as: Answers(answer)})), scan)

    own = scan_of(predicted)
    own_events = recorded(events)
    # containers of the same array share its scan
    of_array, array_events = reference((as_array, frame, params, given_as, scan), lambda: scan_of(as_array))
    results, warned = zip(own, of_array)
    for given, expected in zip(*results):
        pd.testing.assert_frame_equal(given, expected)
    assert own_events + array_events == [Events.SCAN_STARTED, Events.SCAN_FINISHED] * 2
    assert warned[0] == warned[1]
    # how the metrics count a missing prediction is said once: the scan predicts the rows once
    if "missing" in container:
        dataset = snapshot_of(project, frame()).dataset
        missing = int((dataset.features_validation[:, dataset.feature_names.index("years")].astype(float) < 3).sum())
        assert missing and warned[0] == [
            f"{missing} of the {dataset.number_of_validation_samples} predictions of the validation rows are missing: "
            "accuracy, true_pos_rate, true_neg_rate, equal_opportunity, equal_odds_tpr and equal_odds_tnr count each as "
            "a wrong answer, and demographic_parity and individual_fairness as a prediction of an outcome other than "
            "the positive one."]
    else:
        assert warned[0] == []


@pytest.mark.parametrize("scan", sharing("xgboost", MODEL_SCANS))
@pytest.mark.parametrize("coded, params", [
    (yes_no, YES_NO),
    (lambda frame: frame.assign(approved=frame["approved"] + 1), BiasParams("gender", "M", "F", 2, 1)),
], ids=["Yes/No", "1/2"])
@pytest.mark.parametrize("plain", [False, True], ids=["default", "plain-estimator"])
def test_xgboost_scans_any_two_valued_target_as_its_zero_one_coding(events, project, reference, scan, coded, params,
                                                                    plain):
    def xgboost():
        # one thread: on a loaded machine OpenMP spins for ages
        model = DefaultXGBoostClassifier()
        model.model_architecture.set_params(n_jobs=1)
        # the snapshot wraps a plain estimator itself
        return model.model_architecture if plain else model

    given = scanned(snapshot_of(project, coded(table()), params, xgboost), scan)
    own_events = recorded(events)
    # both codings are compared with the same scan of the zero-one target
    zero_one, zero_one_events = reference(("xgboost zero-one", plain, scan),
                                          lambda: scanned(snapshot_of(project, table(), PARAMS, xgboost), scan))
    for table_given, expected in zip(given, zero_one):
        pd.testing.assert_frame_equal(table_given, expected)
    assert own_events + zero_one_events == [Events.SCAN_STARTED, Events.SCAN_FINISHED] * 2


# the same days as the user may hold them; zoned, the same instants in a zone of their own
DATE_FORMS = {
    "datetime64": lambda days: dates_of_days(days).astype("datetime64[ns]"),
    "date objects": lambda days: pd.Series([None if pd.isna(d) else d.date() for d in dates_of_days(days)],
                                           dtype=object),
    "arrow date32": lambda days: pd.Series(pd.array([None if pd.isna(d) else d.date() for d in dates_of_days(days)],
                                                    dtype=pd.ArrowDtype(pyarrow.date32()))),
    "zoned": lambda days: dates_of_days(days).dt.tz_localize("UTC").dt.tz_convert("Europe/Amsterdam"),
}
_NANOSECONDS = re.compile(r"(?<![.\d])\d{12,}|e\+1\d")  # a time since 1970 shown as a number
_ISO_TIME = re.compile(r"\d{4}-\d\d-\d\d(?:T\d\d:\d\d:\d\d(?:[+-]\d\d:\d\d)?)?")
# a number, quoted or not: a category of a table holding dates is a cell of an object matrix, shown as text
_NUMBER = re.compile(r'"?(?<![\w.])-?\d+(?:\.\d+)?(?:e[+-]?\d+)?(?![\w.])"?')


def _days(stamp: pd.Timestamp) -> float:
    return (stamp.tz_convert(None) if stamp.tz else stamp).value / 864e11


def _as_day_numbers(text: str) -> str:
    """A text with each date in it as its number of days, and each number, to two decimals."""
    text = _ISO_TIME.sub(lambda m: "{:.2f}".format(_days(pd.Timestamp(m.group()))), text)
    return _NUMBER.sub(lambda m: "{:.2f}".format(float(m.group().strip('"'))), text)


# a bound of the day numbers in a rule: a rule of whole days shows the day at or below it, which holds the same rows
_DAY_BOUND = re.compile(r"(?<=`opened` <= )-?[\d.]+|(?<=`opened` > )-?[\d.]+|-?[\d.]+(?= < `opened`)")


def _as_whole_days(cell):
    if not isinstance(cell, str):
        return cell
    return _DAY_BOUND.sub(lambda m: "{:.2f}".format(np.floor(float(m.group()))), cell)


def _as_whole_day_tables(tables):
    """A scan's tables of the day numbers as a date of whole days gives them: its rules show the days at or below
    their bounds, and segments whose rules then read alike are one, named by its first (as a scan keeps them)."""
    if not tables or "business_rule" not in tables[0].columns:
        return tables
    segments = tables[0].assign(business_rule=tables[0]["business_rule"].map(_as_whole_days))
    if not segments["business_rule"].duplicated().any():
        return tables
    first = segments.groupby("business_rule", sort=False)["name"].transform("first")
    renamed = dict(zip(segments["name"], first.rank(method="dense").astype(int) - 1))
    tags = segments.groupby("business_rule", sort=False)["tags"].agg(lambda sets: set().union(*sets))
    merged = segments.drop_duplicates("business_rule").assign(name=lambda table: table["name"].map(renamed))
    merged = merged.assign(tags=merged["business_rule"].map(tags)).reset_index(drop=True)
    rest = []
    for table in tables[1:]:
        if "segment" in table.columns:
            table = table.assign(segment=table["segment"].map(lambda name: renamed.get(name, name)))
        if "segments" in table.columns:
            table = table.assign(segments=table["segments"].map(lambda names: {renamed.get(n, n) for n in names}))
        rest.append(table)
    return [merged] + rest


def _comparable(cell):
    if isinstance(cell, pd.Timestamp):
        return round(_days(cell), 6)
    if isinstance(cell, pd.Timedelta):
        return round(cell.value / 864e11, 6)
    if isinstance(cell, str):
        return _as_day_numbers(cell)
    if isinstance(cell, (set, frozenset, list, tuple)):
        return sorted(map(str, map(_comparable, cell)))
    if isinstance(cell, np.ndarray):
        return cell.tolist()
    if isinstance(cell, float):
        return "nan" if np.isnan(cell) else round(cell, 9)
    return cell


def _shown_dates(tables) -> list:
    """Every text of the tables naming a date."""
    return [cell for table in tables for cell in table.to_numpy().ravel()
            if isinstance(cell, str) and "opened" in cell and _ISO_TIME.search(cell)]


def _results(frame, build, model, scans):
    middle = len(frame) // 2
    halves = [BiasDatasetBuilder.dataset(part.reset_index(drop=True), label="approved", bias_params=PLANTED_PARAMS,
                                         **build) for part in (frame.iloc[:middle], frame.iloc[middle:])]
    snapshot = Project("dates").snapshots.create(name="s", dataset=halves[0], comparison_dataset=halves[1],
                                                 model=Model(model_architecture=model), bias_params=PLANTED_PARAMS)
    found = {}
    for scan, arguments in scans:
        key = scan + str(arguments)
        try:
            tables = getattr(snapshot, scan)(**arguments)
        except (TypeError, ValueError) as error:
            found[key] = str(error)
            continue
        found[key] = [table.drop(columns=["id", "scan_id", "created_at"], errors="ignore") for table in tables]
    # k-means takes the rows whose day is known, the issue trees every row
    complete = BiasDatasetBuilder.dataset(frame.dropna().reset_index(drop=True), label="approved",
                                          bias_params=PLANTED_PARAMS, **build)
    for identify, dataset in ((IdentifyBiasSources(nr_groups=4, group_def=["unsupervised"]), complete),
                              (IdentifyBiasSourcesAuto(), halves[0])):
        data = DataPipeline(dataset=dataset, bias_params=PLANTED_PARAMS, model=Model(model_architecture=model))
        data.run()
        debias = DebiasPipeline(data, identify_pipeline=identify, repair_pipeline=RepairResamplePipeline())
        debias.run()
        evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
        evaluation.run()
        found[type(identify).__name__] = [debias.get_issues_summary(), evaluation.get_issues_summary_after_repair(),
                                          evaluation.get_profiler_after_repair(),
                                          pd.DataFrame(data.store.binned_dataset.features_training)]
    return found


def day_numbers(x):
    """The features with each date as its day since 1970, as the user's own pipeline makes them."""
    frame = pd.DataFrame(x)
    for label in frame.columns:
        column = frame[label]
        present = column.dropna()
        if len(present) and isinstance(present.iloc[0], datetime.date):
            times = pd.to_datetime(column, utc=True)
            frame[label] = (times - pd.Timestamp(0, tz="UTC")) / pd.Timedelta(days=1)
    return frame.to_numpy(dtype=float)


DATE_MODEL = make_pipeline(FunctionTransformer(day_numbers), DecisionTreeClassifier(max_depth=3, random_state=0))
DATE_BUILDS = {"typed": {"cat_col": ["region"]}, "guessed": {}}


@pytest.fixture(scope="module")
def dated_table():
    frame = dated_planted_table(600)
    frame["opened"] = frame["opened"].astype(float).where(frame.index % 97 != 5)  # a few days not known
    return frame


@pytest.mark.parametrize("form", list(DATE_FORMS))
@pytest.mark.parametrize("build", sharing("day numbers", DATE_BUILDS))
def test_a_date_gives_the_segments_issues_and_aggregates_of_its_day_numbers(dated_table, reference, form, build):
    """Every scan and the debias pipelines find, on each form of a date, what they find on the same days as
    numbers: the rows, issues and aggregates are the twin's, and only their texts show dates, never numbers."""
    twin, _ = reference(("day numbers", build),
                        lambda: _results(dated_table, DATE_BUILDS[build], DATE_MODEL, EVERY_SCAN))
    dated = _results(dated_table.assign(opened=DATE_FORMS[form](dated_table["opened"]).to_numpy()),
                     DATE_BUILDS[build], DATE_MODEL, EVERY_SCAN)
    assert dated.keys() == twin.keys()
    # zoned, the days fall inside a day of the zone; every other form holds whole days
    twin_text = _comparable if form == "zoned" else lambda cell: _comparable(_as_whole_days(cell))
    for key, expected in twin.items():
        found = dated[key]
        if isinstance(expected, str):
            assert found == expected, key  # both refused alike (k-means over missing values)
            continue
        assert isinstance(found, list), (key, found)
        if form != "zoned":
            expected = _as_whole_day_tables(expected)
        for table, twin_table in zip(found, expected):
            assert list(table.columns) == list(twin_table.columns), key
            assert table.map(_comparable).to_dict("list") == twin_table.map(twin_text).to_dict("list"), key
            assert [cell for cell in table.to_numpy().ravel()
                    if isinstance(cell, str) and _NANOSECONDS.search(cell)] == [], key
    rules = [cell for tables in twin.values() if isinstance(tables, list) for cell in _shown_dates(tables)]
    assert rules == []  # the twin shows day numbers
    assert any(_shown_dates(tables) for tables in dated.values() if isinstance(tables, list))
