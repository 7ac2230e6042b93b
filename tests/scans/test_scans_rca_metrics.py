import itertools
import logging

import numpy as np
import pandas as pd
import pytest

import kavo.model
import kavo.pipelines.identify_metric_issues_rca_pipeline as rca
import kavo.pipelines.scan_predictions as scan_predictions
from kavo import metrics
from kavo.biasparams import BiasParams
from kavo.config import clear_config
from kavo.datasets.backend import DataBackend
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.db.events import Events
from kavo.model import PrecalculatedModel
from kavo.pipeline import PipelineState
from kavo.pipelines.identify_metric_issues_rca_pipeline import (
    AccuracyMetricsSegmentsStep,
    BiasMetricsSegmentsStep,
    IdentifyAccuracyMetricIssuesRCA,
    IdentifyBiasMetricIssuesRCA,
)
from kavo.projects import Project
from kavo.store import Store
from kavo.utils import load_sample

from sample_tables import ID_AND_DATE, coded_sample

PARAMS = BiasParams("gender", "male", "female", 1, 0)
BUSINESS = "`purpose` == 0"  # purposes are coded alphabetically: business is 0


@pytest.fixture(scope="module")
def table():
    return coded_sample(drop=ID_AND_DATE)


@pytest.fixture(scope="module")
def loans(table):
    return BiasDatasetBuilder.dataset(table.drop(columns="offer_sent"), label="approved", bias_params=PARAMS)


@pytest.fixture(scope="module")
def offer_model(table):
    # The bank's offer is its decision before the label noise: right almost everywhere,
    # except where the labels of women asking for business loans were flipped.
    features = table.drop(columns=["approved", "offer_sent", "gender"])
    return PrecalculatedModel(pd.concat([features, table["offer_sent"]], axis=1), "offer_sent")


@pytest.fixture(scope="module")
def project():
    return Project("rca scans")


@pytest.fixture
def snapshot(project, loans, offer_model):
    return project.snapshots.create(name="loans", dataset=loans, model=offer_model, bias_params=PARAMS)


@pytest.fixture(autouse=True)
def no_config():
    clear_config()
    yield
    clear_config()
    metrics.reset_metric_lists()


def fired(events, event):
    return [args for raised, args in events if raised == event]


def _issue_rules(segments, issues):
    rules = segments.set_index("name")["business_rule"]
    return {rules[segment]: value for segment, value in zip(issues["segment"], issues["metric_value"])}


def _business_share(segments, rule, loans):
    mask = np.asarray(segments.set_index("business_rule").loc[rule, "mask"], dtype=bool)
    purpose = loans.features_validation[:, list(loans.feature_names).index("purpose")]
    return (purpose[mask] == 0).mean()


def test_accuracy_scan_finds_the_business_loans_and_returns_three_tables(events, snapshot, loans):
    segments, issues, aggregates = snapshot.scan_accuracy_metrics_rca({"accuracy": (0.8, 1.0)},
                                                                      metric_filter=["accuracy"])
    (started,) = fired(events, Events.SCAN_STARTED)
    (finished,) = fired(events, Events.SCAN_FINISHED)
    assert started[2] == "ACCURACY METRICS RCA"
    (pipeline,) = finished[2]
    assert isinstance(pipeline, IdentifyAccuracyMetricIssuesRCA) and pipeline.state == PipelineState.COMPLETE
    assert segments.loc[0, "business_rule"] == "all" and segments["name"].tolist() == list(range(len(segments)))
    found = _issue_rules(segments, issues)
    business = [rule for rule in found if BUSINESS in rule]
    assert business and all(found[rule] < 0.8 for rule in business)
    assert _business_share(segments, business[0], loans) == 1.0
    assert set(issues["name"]) == {"accuracy_RCA_below_threshold"}
    (aggregate,) = aggregates.to_dict("records")
    assert aggregate["issues_found"] == len(issues) and aggregate["total_issues_tested"] == len(segments)
    assert aggregate["threshold"] == (0.8, 1.0)


def test_accuracy_scan_with_gender_as_a_feature_narrows_to_women(project, table):
    coded = table.drop(columns="offer_sent").assign(gender=(table["gender"] == "female").astype(int))
    dataset = SimpleDatasetBuilder.dataset(coded, label="approved")
    features = coded.drop(columns="approved")
    model = PrecalculatedModel(pd.concat([features, table["offer_sent"]], axis=1), "offer_sent")
    snapshot = project.snapshots.create(name="simple", dataset=dataset, model=model)
    segments, issues, _ = snapshot.scan_accuracy_metrics_rca({"accuracy": (0.7, 1.0)}, metric_filter=["accuracy"],
                                                             find_most_granular=True)
    found = _issue_rules(segments, issues)
    women = [rule for rule in found if BUSINESS in rule and "`gender` == 1" in rule]
    assert women and min(found[rule] for rule in women) < 0.65


def test_bias_scan_finds_the_business_loans_by_the_accuracy_gap(events, snapshot, loans):
    metrics.BIAS_METRICS.append(metrics.accuracy)
    segments, issues, aggregates = snapshot.scan_bias_metrics_rca({"accuracy": (0.0, 0.2)},
                                                                  metric_filter=["accuracy"])
    (started,) = fired(events, Events.SCAN_STARTED)
    assert started[2] == "BIAS METRICS RCA"
    found = _issue_rules(segments, issues)
    business = [rule for rule in found if BUSINESS in rule]
    assert business and found[business[0]] > 0.3
    assert _business_share(segments, business[0], loans) == 1.0
    assert set(issues["name"]) == {"accuracy_RCA_above_threshold"}


@pytest.mark.parametrize("thresholds, warned", [
    (None, True),  # the default upper bound 1.0: a difference of two rates never exceeds it
    ({"equal_opportunity": (-1.0, 0.5)}, False),
])
def test_bias_scan_warns_once_of_an_upper_bound_no_difference_can_exceed(snapshot, caplog, thresholds, warned):
    with caplog.at_level(logging.WARNING):
        snapshot.scan_bias_metrics_rca(thresholds, metric_filter=["equal_opportunity"])
    warnings = [record.getMessage() for record in caplog.records if record.levelno == logging.WARNING]
    if warned:
        assert warnings == ['equal_opportunity: a difference of two rates never exceeds 1.0, so no segment can be '
                            'found above the threshold 1.0; set its upper bound with '
                            'thresholds={"equal_opportunity": (lower, upper)}']
    else:
        assert warnings == []


@pytest.mark.parametrize(
    "snapshot_params, labels, expected",
    [
        (None, {}, BiasParams(None, None, None, 1, 0)),
        (None, {"positive_outcome_class": 0, "negative_outcome_class": 1}, BiasParams(None, None, None, 0, 1)),
        (PARAMS, {"positive_outcome_class": 0}, PARAMS),  # the snapshot's own parameters win
    ],
)
def test_accuracy_scan_takes_its_classes_only_without_bias_params(events, project, loans, offer_model,
                                                                 snapshot_params, labels, expected):
    snapshot = project.snapshots.create(name="s", dataset=loans, model=offer_model, bias_params=snapshot_params)
    snapshot.scan_accuracy_metrics_rca(metric_filter=[], minimum_segment_size=10, **labels)
    (_, _, (pipeline,)) = fired(events, Events.SCAN_FINISHED)[0]
    assert pipeline.bias_params == expected and pipeline.store.bias_params == expected
    assert pipeline.min_segment_size == 10 and pipeline.steps[0].group_threshold == 10
    assert pipeline.store.tags == ["MetricsSegmentsStep - find metrics below or below a threshold"]


def test_scan_errors(events, project, loans, offer_model, snapshot):
    with pytest.raises(ValueError, match="^ignore_lower_threshold and ignore_upper_threshold are both set: the scan "
                                         "would test nothing.$"):
        snapshot.scan_bias_metrics_rca(ignore_lower_threshold=True, ignore_upper_threshold=True)
    assert not fired(events, Events.SCAN_STARTED) and not fired(events, Events.SCAN_FINISHED)
    simple = SimpleDatasetBuilder.dataset(load_sample("loans")[["age", "income", "approved"]], label="approved")
    plain = project.snapshots.create(name="plain", dataset=simple, model=offer_model)
    with pytest.raises(ValueError, match=r"^The snapshot does not contain an appropriate dataset for this scan: "
                                         r"scan_bias_metrics_rca needs a dataset with a protected attribute, built "
                                         r"with BiasDatasetBuilder\.dataset\("):
        plain.scan_bias_metrics_rca()
    snapshot.dataset = type("Spark", (), {"data_backend": DataBackend.SPARK})()
    for method in ("scan_accuracy_metrics_rca", "scan_bias_metrics_rca"):
        with pytest.raises(NotImplementedError, match=f"^{method} not implemented for DataBackend.SPARK backend.$"):
            getattr(snapshot, method)()
    assert fired(events, Events.SCAN_STARTED) == []


# ---- pipelines and steps -----------------------------------------------------------------

@pytest.mark.parametrize("pipeline_class, step_class", [
    (IdentifyAccuracyMetricIssuesRCA, AccuracyMetricsSegmentsStep),
    (IdentifyBiasMetricIssuesRCA, BiasMetricsSegmentsStep),
])
def test_pipeline_construction(loans, offer_model, pipeline_class, step_class):
    pipeline = pipeline_class(model=offer_model, dataset=loans)
    (step,) = pipeline.steps
    assert type(step) is step_class
    assert pipeline.min_segment_size == np.ceil(loans.number_of_validation_samples * 0.02) == 12.0
    assert (step.max_tree_depth, step.threshold_interval, step.ignore_lower, step.ignore_upper) == (5, (0.5, 1.0),
                                                                                                     False, True)
    assert step.metrics_list is (metrics.ACCURACY_METRICS if step_class is AccuracyMetricsSegmentsStep
                                 else metrics.BIAS_METRICS)
    assert step.use_metric_diff is (step_class is BiasMetricsSegmentsStep)
    assert pipeline.store.dataset is loans and pipeline.store.model is offer_model
    given = Store()
    parent = pipeline_class(model=None, dataset=loans, store=given)
    assert parent.store is given and given.model is None
    child = pipeline_class(model=offer_model, dataset=loans, pipeline=parent, name="child")
    assert child.name == "child" and child.parent_id == parent.id and child.store is not given
    with pytest.raises(ValueError, match="^A " + step_class.__name__ + " object needs a Dataset object"):
        pipeline_class(model=offer_model, dataset=None, min_segment_size=5)
    untouched = Store()
    with pytest.raises(ValueError, match="^Both thresholds cannot be ignored.$"):
        pipeline_class(dataset=loans, store=untouched, ignore_lower_threshold=True, ignore_upper_threshold=True)
    assert not hasattr(untouched, "dataset")


def test_step_ignores_registry_and_scoring_keywords(loans, offer_model):
    step = AccuracyMetricsSegmentsStep(offer_model, loans, None, 5, metrics_list=[], use_metric_diff=True)
    assert step.metrics_list is metrics.ACCURACY_METRICS and step.use_metric_diff is False
    assert step.group_threshold == 5 and step.bias_params is None


def test_segments_keep_their_first_label_across_trees(loans, offer_model):
    pipeline = IdentifyAccuracyMetricIssuesRCA(model=offer_model, dataset=loans, metric_filter=["accuracy"],
                                               ignore_upper_threshold=False, threshold_lookup={"accuracy": (0.9, 0.95)})
    pipeline.run()
    names = [aggregate.name for aggregate in pipeline.get_aggregate_issues()]
    assert names == ["accuracy_RCA_below_threshold", "accuracy_RCA_above_threshold"]
    rules = [segment.business_rule for segment in pipeline.get_segments()]
    assert rules[0] == "all" and len(rules) == len(set(rules))
    # a rule the second tree finds again takes no new label: labels stay 0, 1, 2, ...
    assert [segment.name for segment in pipeline.get_segments()] == list(range(len(rules)))
    assert pipeline.get_segments()[0].tags == {"accuracy"}
    assert all(issue.threshold == (0.9, 0.95) for issue in pipeline.get_issues_output())


def _awkward_table(seed, text_dtype):
    """Ties, missing values, signed zeros, text with odd characters and flags of True/False/NaN."""
    rng = np.random.default_rng(seed)
    rows = 400
    floats = np.round(rng.normal(size=rows), 1)
    floats[rng.random(rows) < 0.1], floats[rng.random(rows) < 0.05] = np.nan, -0.0
    counts = rng.integers(0, 3, rows).astype(float)
    counts[rng.random(rows) < 0.1] = np.nan
    words = np.array(["a", "b b", 'q"uote', "\u65e5\u672c", "", "z"], dtype=object)
    text = words[rng.integers(0, len(words), rows)]
    text[rng.random(rows) < 0.1] = None
    flags = (rng.random(rows) < 0.4).astype(object)
    flags[rng.random(rows) < 0.1] = np.nan
    table = pd.DataFrame({"f": floats, "g": counts, "n": rng.integers(0, 4, rows),
                          "t": pd.Series(text, dtype=text_dtype), "b": flags, "grp": rng.integers(0, 2, rows)})
    table["target"] = ((np.nan_to_num(floats) > 0) ^ (rng.random(rows) < 0.2)).astype(int)
    return table


def _scan_tables(project, seed, text_dtype):
    table = _awkward_table(seed, text_dtype)
    params = BiasParams("grp", 1, 0, 1, 0)
    kinds = {"cat_col": ["t", "g", "b"], "cont_col": ["f", "n"]} if seed % 2 else {}
    dataset = BiasDatasetBuilder.dataset(table, label="target", bias_params=params,
                                         train_valid_test_splits=(0.6, 0.4, 0.0), **kinds)
    rng = np.random.default_rng(seed + 1)
    predictions = np.where(rng.random(len(table)) < 0.7, table["target"], 1 - table["target"])
    stored = table.drop(columns=["target", "grp"]).assign(p=predictions)
    # stored rows in another order, and later copies of some that answer otherwise
    stored = pd.concat([stored.iloc[::-1], stored.iloc[:40].assign(p=1 - predictions[:40])], ignore_index=True)
    snapshot = project.snapshots.create(name="awkward", dataset=dataset, model=PrecalculatedModel(stored, "p"),
                                        bias_params=params)
    found = []
    def every_value_fails(*names):
        return {"thresholds": {name: (2.0, 3.0) for name in names}}

    for scan, options in [("scan_bias_metrics_rca", {}),
                          ("scan_bias_metrics_rca", {"ignore_lower_threshold": False, "find_most_granular": True}),
                          ("scan_accuracy_metrics_rca", {"ignore_upper_threshold": False, "minimum_segment_size": 10}),
                          ("scan_bias_metrics", dict(every_value_fails("demographic_parity", "equal_opportunity"),
                                                     ignore_lower_threshold=False)),
                          ("scan_accuracy_metrics", every_value_fails("accuracy", "true_pos_rate", "true_neg_rate"))]:
        for result in getattr(snapshot, scan)(**options):
            result = result.drop(columns=[name for name in ("id", "scan_id", "created_at") if name in result])
            found.append(result.assign(mask=result["mask"].map(list)) if "mask" in result else result)
    return found


def _numbers_as_numbers(matrix):
    """The matrix with each column whose cells are all numbers held in their dtype (flags stay objects)."""
    for label in matrix.columns:
        column = matrix[label].infer_objects()
        if pd.api.types.is_numeric_dtype(column) and not pd.api.types.is_bool_dtype(column):
            matrix[label] = column
    return matrix


@pytest.mark.parametrize("text_dtype", [object, "str"])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_metric_scans_on_typed_columns_answer_as_on_the_feature_matrix(project, monkeypatch, seed, text_dtype):
    found = _scan_tables(project, seed, text_dtype)
    # the scans as they read the data before: the validation matrix, and the model's rows matched by a join;
    # its columns of numbers held as numbers, so that rules write their categories as numbers alone would
    for module in (rca, scan_predictions):
        monkeypatch.setattr(module, "validation_columns", lambda dataset: (
            _numbers_as_numbers(pd.DataFrame(dataset.features_validation, columns=dataset.feature_names)), False))
    monkeypatch.setattr(kavo.model, "_last_equal_rows", lambda *args: None, raising=False)
    expected = _scan_tables(project, seed, text_dtype)
    assert len(found) == len(expected) == 15 and len(found[0]) > 10
    assert len(found[10]) == 5 and len(found[13]) == 3  # the threshold scans' issues: every metric fails
    for result, reference in zip(found, expected):
        pd.testing.assert_frame_equal(result, reference)


def _dated_table(rows=300, seed=4):
    """Dates of two units (one with missing days, one in a time zone) beside numbers, flags and text with None."""
    rng = np.random.default_rng(seed)
    day = np.timedelta64(1, "D")
    signup = pd.Series(np.datetime64("2020-01-01", "s") + rng.integers(0, 90, rows) * day)
    table = pd.DataFrame({
        "x": np.round(rng.normal(size=rows), 1),
        "n": rng.integers(0, 4, rows),
        "flag": rng.random(rows) < 0.5,
        "word": pd.Series(np.array(["a", "b", None], dtype=object)[rng.integers(0, 3, rows)], dtype=object),
        "signup": signup.where((rng.random(rows) > 0.1) | (np.arange(rows) < 40)),
        "visit": pd.Series(pd.Timestamp("2021-05-01") + pd.to_timedelta(rng.integers(0, 500, rows), unit="h")),
        "zoned": pd.Series(pd.Timestamp("2022-01-01") + rng.integers(0, 40, rows) * day).dt.tz_localize("Europe/Paris"),
    })
    table["target"] = ((table["x"] > 0) ^ (rng.random(rows) < 0.2)).astype(int)
    return table


class _MatrixReader:
    """A fitted model of the first column that keeps every matrix it is handed."""

    def __init__(self):
        self.classes_ = np.array([0, 1])
        self.handed = []

    def fit(self, x, y):
        return self

    def predict(self, x):
        self.handed.append(x)
        return (np.asarray(x[:, 0], dtype=float) > 0.3).astype(int)


def _cells(matrix):
    """Each cell as what a model can tell of it: its type, value, and a date's unit and time zone."""
    def cell(value):
        if isinstance(value, pd.Timestamp):
            return type(value), value.value if value is not pd.NaT else None, value.unit, str(value.tz)
        return type(value), None if value is None or value != value else value
    return matrix.dtype, matrix.shape, [[cell(value) for value in row] for row in matrix]


@pytest.mark.parametrize("road", ["bare", "wrapped fitted", "unfitted"])
@pytest.mark.parametrize("kinds", [{}, {"cat_col": ["n", "signup", "word", "flag"]}],
                         ids=["guessed", "typed"])
def test_a_model_is_handed_the_matrix_of_the_typed_validation_table(project, road, kinds):
    table = _dated_table()
    dataset = SimpleDatasetBuilder.dataset(table, label="target", **kinds)
    reader = _MatrixReader()
    model = {"bare": reader, "wrapped fitted": kavo.model.Model(model_fitted=reader),
             "unfitted": kavo.model.Model(model_architecture=reader)}[road]
    snapshot = project.snapshots.create(name="matrix reader", dataset=dataset, model=model)
    segments, _, _ = snapshot.scan_accuracy_metrics_rca({"accuracy": (0.9, 1.0)}, minimum_segment_size=10)
    assert len(segments) > 1
    expected = _cells(rca.validation_columns(dataset)[0].to_numpy())
    handed = [matrix for matrix in reader.handed if len(matrix) == dataset.number_of_validation_samples]
    assert handed and all(_cells(matrix) == expected for matrix in handed)


def _dated_stored_rows(table, order):
    """The model's rows: the table's own, in reverse, with later copies of some that answer otherwise, with the
    rows told apart by their dates alone swapped; and in nanoseconds, a unit finer than the dataset keeps."""
    rng = np.random.default_rng(7)
    stored = table.drop(columns="target").assign(p=np.where(rng.random(len(table)) < 0.8, table["target"],
                                                             1 - table["target"]))
    if order == "swapped by date":
        positions = np.arange(len(table))
        positions[DATE_TWINS], positions[-len(DATE_TWINS):] = positions[-len(DATE_TWINS):], DATE_TWINS
        stored = stored.iloc[positions]
    elif order == "reversed":
        stored = stored.iloc[::-1]
    elif order == "with later copies":
        stored = pd.concat([stored, stored.iloc[:50].assign(p=1 - stored["p"].iloc[:50])])
    elif order == "in nanoseconds":
        stored = stored.assign(signup=stored["signup"].astype("M8[ns]"))
    return stored.reset_index(drop=True)


def _rca_tables(project, table, stored, kinds):
    # the validation rows in the table's order, which a precalculated table of those rows may share
    dataset = SimpleDatasetBuilder.from_split_dataframes(
        training=table.iloc[:5], validation=table, target_feature="target", cat_features=kinds.get("cat_col"),
    ).build()
    snapshot = project.snapshots.create(name="dated precalculated", dataset=dataset,
                                        model=PrecalculatedModel(stored, "p"))
    found = snapshot.scan_accuracy_metrics_rca({"accuracy": (0.85, 1.0)}, minimum_segment_size=10)
    return [result.drop(columns=[name for name in ("id", "scan_id", "created_at") if name in result])
            .assign(**({"mask": result["mask"].map(list)} if "mask" in result else {})) for result in found]


# rows of the dated table that come again at its end a day later, equal to them but for the date
DATE_TWINS = np.arange(2, 40)


@pytest.mark.parametrize("order", ["own rows", "reversed", "with later copies", "swapped by date", "in nanoseconds"])
@pytest.mark.parametrize("kinds", [{}, {"cat_col": ["n", "signup"]}], ids=["guessed", "typed"])
def test_precalculated_predictions_on_dates_are_those_of_the_join(project, monkeypatch, order, kinds):
    # a date in a time zone, flags and text take other roads to their predictions
    table = _dated_table().drop(columns=["zoned", "flag", "word"])
    twins = table.iloc[DATE_TWINS]
    table = pd.concat([table, twins.assign(signup=twins["signup"] + pd.Timedelta(days=1))], ignore_index=True)
    stored = _dated_stored_rows(table, order)
    found = _rca_tables(project, table, stored, kinds)
    assert len(found[0]) > 1
    for shortcut in ("_last_equal_rows", "_own_rows_predictions"):
        monkeypatch.setattr(PrecalculatedModel if shortcut.startswith("_own") else kavo.model, shortcut,
                            lambda *args: None)
    for result, reference in zip(found, _rca_tables(project, table, stored, kinds)):
        pd.testing.assert_frame_equal(result, reference)


def _timestamps(rows, **kinds):
    """An object column of Timestamps of each kind in turn: {name: (unit, time zone)}."""
    made = [pd.Timestamp("2021-01-01", tz=zone).as_unit(unit) + pd.Timedelta(days=row % 30)
            for row, (unit, zone) in zip(range(rows), itertools.cycle(kinds.values()))]
    return pd.Series(made, dtype=object)


@pytest.mark.parametrize("column", [
    lambda rows: _timestamps(rows, seconds=("s", None), nanoseconds=("ns", None)),
    lambda rows: _timestamps(rows, paris=("s", "Europe/Paris"), utc=("s", "UTC")),
    lambda rows: pd.Series(pd.date_range("2020-01-01", periods=rows, freq="h")).where(np.arange(rows) % 7 > 0),
    lambda rows: pd.Series([pd.Timestamp("2020-03-01").date()] * rows, dtype=object),
], ids=["two units", "two time zones", "missing first", "date objects"])
def test_the_validation_table_holds_dates_as_pandas_reads_every_cell(column):
    table = _dated_table().assign(other=column(300))
    dataset = SimpleDatasetBuilder.dataset(table, label="target")
    storage, start = dataset.storage, dataset.number_of_training_samples
    rows = slice(start, start + dataset.number_of_validation_samples)
    read_cell_by_cell = pd.DataFrame({name: storage.typed_feature(name, rows)[0] for name in dataset.feature_names})
    typed, boxed = rca.validation_columns(dataset)
    pd.testing.assert_frame_equal(typed, read_cell_by_cell)
    assert boxed
