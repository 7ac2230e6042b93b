"""The snapshot's bias-source scan: checks, the three pipelines it runs, its tables and its record."""
import dataclasses
import json
import math

import numpy as np
import pandas as pd
import pytest
from sklearn.compose import ColumnTransformer
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import StratifiedKFold, cross_val_predict
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer, OrdinalEncoder

import kavo.pipelines.steps
from kavo.biasparams import BiasParams
from kavo.config import clear_config, load_config
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.db.events import Events, add_global_handler, remove_global_handler
from kavo.db.models import get_session
from kavo.db.models.scan import ScanStatus
from kavo.measures import spearmans
from kavo.model import DefaultLogisticRegression, DefaultRandomForestClassifier, Model
from kavo.pipeline import PipelineState
from kavo.pipeline_output import Issue, IssueAggregate, Segment
from kavo.pipelines import DataPipeline, DebiasPipeline, IdentifyBiasSources, IdentifyBiasSourcesAuto
from kavo.projects import Project
from kavo.utils import load_sample

from sample_tables import ID_DATE_AND_OFFER, TEXT_COLUMNS, coded_sample
from test_scans_snapshots import SparkView

LOAN_PARAMS = BiasParams("gender", "male", "female", 1, 0)
PARAMS = BiasParams("group", 1, 0, 1, 0)


@pytest.fixture(autouse=True)
def no_config():
    clear_config()
    yield
    clear_config()


@pytest.fixture(scope="module")
def project():
    return Project("bias sources")


def fired(events, event):
    return [args for raised, args in events if raised == event]


@dataclasses.dataclass
class LoanScan:
    auto: bool
    snapshot: object
    tables: tuple
    record: object
    pipelines: list


@pytest.fixture(scope="module", params=[False, True], ids=["clusters", "issue-trees"])
def loan_scan(request, project):
    """One scan of the sample loans per variant, with what its events carried."""
    dataset = BiasDatasetBuilder.dataset(coded_sample(drop=ID_DATE_AND_OFFER), label="approved", bias_params=LOAN_PARAMS)
    snapshot = project.snapshots.create(name="loans", dataset=dataset, model=DefaultRandomForestClassifier(),
                                        bias_params=LOAN_PARAMS)
    raised = []
    record = lambda event, *args: raised.append((event, args))  # noqa: E731
    add_global_handler(record)
    try:
        tables = snapshot.scan_bias_sources(auto=request.param)
    finally:
        remove_global_handler(record)
    ((_, scan_record, pipelines),) = fired(raised, Events.SCAN_FINISHED)
    return LoanScan(request.param, snapshot, tables, scan_record, pipelines)


def test_the_scan_runs_data_bias_source_and_debias_pipelines_and_returns_the_bias_source_tables(loan_scan):
    data, identify, debias = loan_scan.pipelines
    assert (type(data), type(debias)) == (DataPipeline, DebiasPipeline)
    assert type(identify) is (IdentifyBiasSourcesAuto if loan_scan.auto else IdentifyBiasSources)
    assert all(pipeline.state == PipelineState.COMPLETE for pipeline in loan_scan.pipelines)
    segments, issues, aggregates = loan_scan.tables
    for table, record in zip(loan_scan.tables, (Segment, Issue, IssueAggregate)):
        assert list(table.columns) == [item.name for item in dataclasses.fields(record)]
    assert list(segments["name"]) == [segment.name for segment in identify.get_segments()]
    assert len(issues) == len(identify.issues) > 0 and len(aggregates) == len(identify.aggregate_issues)
    # the bias-source pipeline worked in the debias pipeline's store, with the model under test
    assert identify.store is debias.store and identify.get_dataset() is loan_scan.snapshot.dataset
    assert identify.model is data.model is debias.model is loan_scan.snapshot.model
    get_session().refresh(loan_scan.record)
    assert loan_scan.record.status == ScanStatus.COMPLETED and loan_scan.record.type.name == "BIAS SOURCES"
    assert len(loan_scan.record.segments) == len(segments) and len(loan_scan.record.issues) == len(issues)


def test_the_scan_reports_the_planted_proxy_and_skew(loan_scan):
    _, identify, _ = loan_scan.pipelines
    summary = identify.get_issues()
    proxies = summary[summary["issue"] == "proxy_issue"]
    assert "occupation" in set(proxies["features"])
    # women are approved far less often: the unprivileged sample is skewed towards refusals
    assert "skewed_unpriv_sample" in set(summary["issue"])
    _, issues, _ = loan_scan.tables
    assert "occupation" in set(issues.loc[issues["name"] == "proxy_issue", "feature"])


def test_the_model_under_test_is_fitted_once_and_never_on_a_segment(project):
    dataset = BiasDatasetBuilder.dataset(coded_sample(drop=ID_DATE_AND_OFFER), label="approved", bias_params=LOAN_PARAMS)
    model = DefaultRandomForestClassifier()
    model.fit(dataset.features_training, dataset.target_training)
    fitted = model.model_fitted
    snapshot = project.snapshots.create(name="fitted", dataset=dataset, model=model, bias_params=LOAN_PARAMS)
    snapshot.scan_bias_sources(nr_groups=4)
    assert model.model_fitted is fitted


def planted_table(rows=2000, seed=7):
    """A proxy of the protected group and, where x is high, labels that hold the unprivileged back."""
    rng = np.random.default_rng(seed)
    group = rng.integers(0, 2, rows)
    table = pd.DataFrame({"x": rng.normal(size=rows), "noise": rng.normal(size=rows), "group": group})
    table["proxy"] = group + rng.normal(scale=0.3, size=rows)
    score = table["x"] + rng.normal(scale=0.5, size=rows) - 1.5 * ((table["x"] > 0.5) & (group == 0))
    table["y"] = (score > 0).astype(int)
    return table


@pytest.fixture(scope="module")
def planted():
    return BiasDatasetBuilder.dataset(planted_table(), label="y", bias_params=PARAMS)


@pytest.fixture
def snapshot(project, planted):
    # a quick model: these tests are about what reaches the pipelines
    return project.snapshots.create(name="planted", dataset=planted, model=DefaultLogisticRegression(),
                                    bias_params=PARAMS)


def finished_pipelines(events):
    ((_, _, pipelines),) = fired(events, Events.SCAN_FINISHED)
    return pipelines


@pytest.mark.parametrize("auto", [False, True], ids=["clusters", "issue-trees"])
@pytest.mark.parametrize("size, share", [(None, 0.02), (0.1, 0.1), (120, None)])
def test_segment_size_and_chosen_measures_reach_every_variant(events, snapshot, auto, size, share):
    snapshot.scan_bias_sources(auto=auto, nr_groups=5, minimum_segment_size=size,
                               continuous_continuous_measure="spearmans")
    _, identify, _ = finished_pipelines(events)
    rows = snapshot.dataset.number_of_training_samples
    # the default share is kept unrounded; a share given is a number of rows, as every scan reads it
    expected = {None: size, 0.02: rows * 0.02, 0.1: math.ceil(rows * 0.1)}[share]
    labelling, fitting, _, profiler, stats = identify.steps
    assert profiler.group_threshold == stats.group_threshold == expected
    assert stats.continuous_continuous_measure is spearmans is identify.continuous_continuous_measure
    if auto:
        assert labelling.group_threshold == expected and labelling.continuous_continuous_measure is spearmans
    else:
        assert (labelling.nr_groups, labelling.group_def) == (5, ["unsupervised"])
    assert fitting.fit_metrics is identify.fit_metrics and [m.__name__ for m in fitting.fit_metrics] == [
        "accuracy", "equal_opportunity"]


@pytest.mark.parametrize("auto", [False, True], ids=["clusters", "issue-trees"])
def test_every_variant_measures_the_segments_with_out_of_fold_predictions_of_the_users_model(events, project,
                                                                                          planted, auto):
    estimator = LogisticRegression(C=0.05, max_iter=200)  # far from the default forest in what it predicts
    snapshot = project.snapshots.create(name="user model", dataset=planted, model=Model(model_architecture=estimator),
                                        bias_params=PARAMS)
    snapshot.scan_bias_sources(auto=auto, nr_groups=5)
    _, identify, _ = finished_pipelines(events)
    assert identify.steps[1].model is snapshot.model
    x, y = planted.features_training, planted.target_training
    folds = StratifiedKFold(2, shuffle=True, random_state=4)
    out_of_fold = cross_val_predict(LogisticRegression(C=0.05, max_iter=200), x, y, cv=folds)
    store = identify.store
    assert list(store.segment_data) == list(store.segment_masks)
    for label, mask in store.segment_masks.items():
        _, valid_indx, pred = store.segment_data[label]
        np.testing.assert_array_equal(pred, out_of_fold[np.asarray(mask, dtype=bool)][list(valid_indx)])


def test_the_tree_search_finds_the_planted_proxy(snapshot):
    _, issues, _ = snapshot.scan_bias_sources(auto=True)
    assert "proxy" in set(issues.loc[issues["name"] == "proxy_issue", "feature"])


def test_text_features_scan_under_the_issue_trees_as_their_sorted_codes_do(project):
    """The issue trees split text by its values: the loans with their text, and a model that codes it, give the
    tables the loans coded alphabetically give, the rules naming the values; clusters refuse the text and say so."""
    text, coded = load_sample("loans.csv").drop(columns=ID_DATE_AND_OFFER), coded_sample(drop=ID_DATE_AND_OFFER)
    datasets = [BiasDatasetBuilder.dataset(table, label="approved", bias_params=LOAN_PARAMS) for table in (text, coded)]
    names = list(datasets[0].feature_names)
    positions = [names.index(column) for column in TEXT_COLUMNS]
    # both models see the coded columns first, so that the forests are the same
    order = positions + [position for position in range(len(names)) if position not in positions]
    forest = dict(n_estimators=10, max_depth=5, random_state=0)
    models = [make_pipeline(ColumnTransformer([("text", OrdinalEncoder(), positions)], remainder="passthrough"),
                            RandomForestClassifier(**forest)),
              make_pipeline(FunctionTransformer(lambda rows: np.asarray(rows)[:, order]),
                            RandomForestClassifier(**forest))]
    snapshots = [project.snapshots.create(name="text", dataset=dataset, model=Model(model_architecture=model),
                                          bias_params=LOAN_PARAMS) for dataset, model in zip(datasets, models)]
    with pytest.raises(ValueError, match="'purpose', 'region', 'occupation' are text. .* or pass auto=True"):
        snapshots[0].scan_bias_sources()
    given, expected = (snapshot.scan_bias_sources(auto=True) for snapshot in snapshots)
    categories = {column: sorted(text[column].unique()) for column in TEXT_COLUMNS}
    rules = expected[0]["business_rule"].str.replace(
        r"`(\w+)` == (\d+)", lambda found: f'`{found[1]}` == "{categories[found[1]][int(found[2])]}"', regex=True)
    assert given[0]["business_rule"].tolist() == rules.tolist()
    assert any('`occupation` == "' in rule for rule in rules)
    for table, expected_table in zip(given, expected):
        pd.testing.assert_frame_equal(table.drop(columns=["id", "business_rule"], errors="ignore"),
                                      expected_table.drop(columns=["id", "business_rule"], errors="ignore"))


def test_configuration_selects_the_variant_and_the_issue_limit_holds_for_every_pipeline(tmp_path, events, snapshot):
    path = tmp_path / "kavo.json"
    path.write_text(json.dumps({"scan_bias_sources": {"auto": True, "issue_storage_limit": 1}}))
    load_config(str(path))
    _, issues, _ = snapshot.scan_bias_sources()
    pipelines = finished_pipelines(events)
    assert type(pipelines[1]) is IdentifyBiasSourcesAuto and len(issues) == 1
    assert [pipeline.issue_storage_limit for pipeline in pipelines] == [1, 1, 1]
    snapshot.scan_bias_sources(auto=False, nr_groups=3, issue_storage_limit=1)
    assert type(fired(events, Events.SCAN_FINISHED)[-1][2][1]) is IdentifyBiasSources


def three_classes():
    table = planted_table(300)
    table.loc[:50, "y"] = 2
    return BiasDatasetBuilder.dataset(table, label="y", bias_params=PARAMS)


def no_training_rows():
    table = planted_table(300)
    return BiasDatasetBuilder.from_split_dataframes(
        training=table.iloc[:0], validation=table, testing=table.iloc[:0], target_feature="y", protected_feature="group"
    ).build()


@pytest.mark.parametrize(
    "change, error, message",
    [
        (lambda s: setattr(s, "dataset", SparkView(s.dataset)), NotImplementedError,
         "scan_bias_sources not implemented for DataBackend.SPARK backend."),
        (lambda s: setattr(s, "dataset", SimpleDatasetBuilder.dataset(planted_table(300), label="y")), ValueError,
         "The snapshot does not contain an appropriate dataset for this scan: scan_bias_sources needs a dataset "
         "with a protected attribute, built with BiasDatasetBuilder.dataset(table, label=..., bias_params=...); "
         "the snapshot's is a SimplePandasDataset."),
        (lambda s: setattr(s, "dataset", no_training_rows()), ValueError,
         "The snapshot contains no training data to scan for bias sources."),
        (lambda s: setattr(s, "bias_params", None), ValueError, "scan_bias_sources needs the snapshot's bias_params"),
        (lambda s: setattr(s, "dataset", three_classes()), ValueError, "needs a target with two outcome classes"),
        ({"continuous_continuous_measure": "kendall"}, ValueError,
         'Unable to find continuous/continuous correlation measure "kendall"'),
        ({"minimum_segment_size": 0}, ValueError, "minimum_segment_size must be a positive whole number"),
        ({"issue_storage_limit": -1}, ValueError, "issue_storage_limit must be a whole number of 0 or more"),
    ],
    ids=["backend", "no-protected-attribute", "no-training-rows", "no-bias-params", "three-classes",
         "unknown-measure", "no-segment-size", "negative-issue-limit"],
)
def test_wrong_inputs_are_refused_before_the_scan_starts(events, snapshot, change, error, message):
    arguments = {}
    if isinstance(change, dict):
        arguments = change
    else:
        change(snapshot)
    with pytest.raises(error) as refused:
        snapshot.scan_bias_sources(**arguments)
    assert message in str(refused.value)
    assert fired(events, Events.SCAN_STARTED) == []


def test_a_failing_pipeline_fails_the_scan_with_its_own_error(monkeypatch, events, snapshot):
    def broken(self, log, pipeline, **kwargs):
        raise RuntimeError("protected statistics failed")

    monkeypatch.setattr(kavo.pipelines.steps.ProtectedStatsStep, "execute", broken)
    with pytest.raises(RuntimeError, match="protected statistics failed"):
        snapshot.scan_bias_sources(nr_groups=3)
    ((_, ref, _),) = fired(events, Events.SCAN_STARTED)
    record = ref["scan"]
    get_session().refresh(record)
    assert record.status == ScanStatus.FAILED and record.end_time is not None
    assert fired(events, Events.SCAN_FINISHED) == []
