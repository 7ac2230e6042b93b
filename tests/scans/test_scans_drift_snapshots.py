import numpy as np
import pandas as pd
import pytest

from kavo.config import clear_config
from kavo.datasets.builders import SimpleDatasetBuilder
from kavo.datasets.backend import DataBackend
from kavo.db.events import Events
from kavo.drift_measures import drift_measure, DRIFT_MEASURES
from kavo.pipelines import identify_drift_pipeline
from kavo.projects import Project




@pytest.fixture(scope="module")
def project():
    return Project("drift scans")


@pytest.fixture
def datasets(drift_samples):
    return drift_samples


@pytest.fixture
def snapshot(project, datasets):
    return project.snapshots.create(name="loans", dataset=datasets[0], comparison_dataset=datasets[1], model=None)


@pytest.fixture(autouse=True)
def no_config():
    clear_config()
    yield
    clear_config()


def scan_types(events):
    return [args[2] for event, args in events if event == Events.SCAN_STARTED]


def test_drift_scans_return_three_tables_and_flag_what_was_planted(events, snapshot):
    segments, issues, aggregates = snapshot.scan_drift_metrics()
    assert list(segments["name"]) == ["all"] and list(segments["number_of_samples"]) == [3000]
    flagged = set(zip(issues["feature"], issues["measure"].map(lambda m: m.__name__)))
    assert {("income", "psi"), ("region", "psi"), ("income", "kolmogorov_smirnov")} <= flagged
    assert not {feature for feature, _ in flagged} & {"credit_score", "purpose", "occupation", "gender"}
    assert list(aggregates["name"]) == ["feature_drift_(psi)_above_threshold",
                                        "feature_drift_(jensen_shannon)_above_threshold",
                                        "feature_drift_(kolmogorov_smirnov)_below_threshold"]
    _, target_issues, _ = snapshot.scan_target_drift_metrics(thresholds=None)
    assert list(target_issues["name"]) == ["target_drift_(psi)_above_threshold",
                                           "target_drift_(kolmogorov_smirnov)_below_threshold"]
    _, concept_issues, concept_aggregates = snapshot.scan_concept_drift_metrics(
        thresholds={"kl_divergence": (0.0, 0.7)}, concept_drift_measures=["kl_divergence"])
    assert list(concept_issues["feature"]) == ["credit_score"]
    assert list(concept_aggregates["issues_found"]) == [1]
    assert scan_types(events) == ["DRIFT METRICS", "DRIFT METRICS", "CONCEPT DRIFT METRICS"]
    finished = [args for event, args in events if event == Events.SCAN_FINISHED]
    assert [len(args[2]) for args in finished] == [1, 1, 1]


@pytest.mark.parametrize(
    "requested, selected",
    [
        (None, ["psi", "jensen_shannon", "kolmogorov_smirnov"]),
        ([], ["psi", "jensen_shannon", "kolmogorov_smirnov"]),
        (["kolmogorov_smirnov", "psi", "psi"], ["psi", "kolmogorov_smirnov"]),
    ],
)
def test_measures_are_selected_by_name_in_registry_order(snapshot, requested, selected):
    _, _, aggregates = snapshot.scan_target_drift_metrics(thresholds={}, drift_measures=requested)
    assert [measure.__name__ for measure in aggregates["measure"]] == selected


def test_a_registered_measure_takes_part_and_the_interval_is_fixed(snapshot):
    @drift_measure
    def always_high(expected_dist, new_dist):
        return 0.5

    try:
        _, issues, aggregates = snapshot.scan_drift_metrics(drift_measures=["always_high"], features=["age", "income"],
                                                            thresholds={"psi": (0.0, 1.0)})
    finally:
        DRIFT_MEASURES.remove(always_high)
    assert list(issues["feature"]) == ["age", "income"] and set(issues["threshold"]) == {(0.0, 0.2)}
    with pytest.raises(TypeError):
        snapshot.scan_drift_metrics(threshold_upper=0.5)


def test_feature_list_defaults_to_the_significant_features(monkeypatch, snapshot):
    seen = []
    original = identify_drift_pipeline.IdentifyFeatureDriftPipeline.__init__

    def recording_init(self, **arguments):
        seen.append(arguments["features"])
        original(self, **arguments)

    monkeypatch.setattr(identify_drift_pipeline.IdentifyFeatureDriftPipeline, "__init__", recording_init)
    snapshot.scan_drift_metrics()
    snapshot.significant_features = ["income", "age"]
    snapshot.scan_drift_metrics()
    snapshot.scan_drift_metrics(features=["region"])
    assert seen == [None, ["income", "age"], ["region"]]
    assert seen[1] is snapshot.significant_features


def test_issue_limit_caps_every_drift_scan(snapshot):
    for scan, arguments in ((snapshot.scan_drift_metrics, {}), (snapshot.scan_target_drift_metrics, {"thresholds": {}}),
                            (snapshot.scan_concept_drift_metrics, {"thresholds": None})):
        _, issues, aggregates = scan(issue_storage_limit=1, **arguments)
        assert len(issues) == 1 and aggregates["issues_found"].sum() > 1


def test_backend_guard_only_where_the_frame_asks_for_it(monkeypatch, events, snapshot):
    monkeypatch.setattr(type(snapshot.dataset), "data_backend", property(lambda dataset: DataBackend.SPARK))
    with pytest.raises(NotImplementedError, match="^scan_concept_drift_metrics not implemented for "
                                                  "DataBackend.SPARK backend.$"):
        snapshot.scan_concept_drift_metrics(thresholds=None)
    assert scan_types(events) == []
    snapshot.scan_drift_metrics()
    snapshot.scan_target_drift_metrics(thresholds=None)
    assert scan_types(events) == ["DRIFT METRICS", "DRIFT METRICS"]


def test_thresholds_are_required_by_the_target_and_concept_scans(events, snapshot):
    for method in (snapshot.scan_target_drift_metrics, snapshot.scan_concept_drift_metrics):
        with pytest.raises(TypeError):
            method()
    assert scan_types(events) == []


def test_a_snapshot_without_comparison_dataset_is_refused_clearly(project, datasets):
    snapshot = project.snapshots.create(name="alone", dataset=datasets[0], model=None)
    with pytest.raises(ValueError, match="^scan_drift_metrics compares two datasets: create the snapshot with a"):
        snapshot.scan_drift_metrics()


def test_minus_inf_in_a_few_comparison_rows_is_binned_and_every_measure_reported(caplog, project):
    rng = np.random.default_rng(3)
    base = pd.DataFrame({"x": rng.normal(size=500), "y": rng.integers(0, 2, 500)})
    comparison = pd.DataFrame({"x": rng.normal(0.3, 1, 500), "y": rng.integers(0, 2, 500)})
    comparison.loc[::50, "x"] = -np.inf  # 2 % of the rows
    snapshot = project.snapshots.create(name="inf", dataset=SimpleDatasetBuilder.dataset(base, label="y"),
                                        comparison_dataset=SimpleDatasetBuilder.dataset(comparison, label="y"),
                                        model=None)
    # bounds every value crosses, so each measured value is reported as an issue
    crossed = {"psi": (-1.0, -1.0), "jensen_shannon": (-1.0, -1.0), "kolmogorov_smirnov": (2.0, 2.0)}
    with caplog.at_level("WARNING"):
        _, issues, _ = snapshot.scan_drift_metrics(thresholds=crossed)
    assert not [record for record in caplog.records if "not computed" in record.getMessage()]
    values = {measure.__name__: value for measure, value in zip(issues["measure"], issues["measure_value"])}
    assert set(values) == {"psi", "jensen_shannon", "kolmogorov_smirnov"}
    assert np.isfinite(list(values.values())).all() and values["psi"] > 0


def _halves_of_totals(dtype, rows=3000):
    """Totals in cents, nearly every one of its own, and a category of five values, as two halves of one table."""
    rng = np.random.default_rng(8)
    table = pd.DataFrame({"total": rng.integers(100, 1_000_000, rows).astype(dtype),
                          "plan": rng.integers(0, 5, rows).astype(dtype), "y": rng.integers(0, 2, rows)})
    return table.iloc[:rows // 2].reset_index(drop=True), table.iloc[rows // 2:].reset_index(drop=True)


def _one_sided_warnings(caplog):
    return [record.getMessage() for record in caplog.records
            if record.levelname == "WARNING" and "is undefined as measured" in record.getMessage()]


@pytest.mark.parametrize("dtype, typed", [("uint32", None), ("uint64", None), ("int64", ["total", "plan"]),
                                          ("float64", ["total", "plan"])],
                         ids=["uint32 guessed", "uint64 guessed", "int64 in cat_col", "float64 in cat_col"])
def test_numbers_taken_as_categories_one_side_never_holds_keep_their_issue_and_are_warned(caplog, project, dtype,
                                                                                         typed):
    base, comparison = (SimpleDatasetBuilder.dataset(half, label="y", cat_col=typed)
                        for half in _halves_of_totals(dtype))
    assert "total" in base.categorical_features
    snapshot = project.snapshots.create(name=dtype, dataset=base, comparison_dataset=comparison, model=None)
    with caplog.at_level("WARNING"):
        _, issues, _ = snapshot.scan_drift_metrics()
    flagged = set(zip(issues["feature"], issues["name"]))
    assert {("total", "feature_drift_(psi)_above_threshold"),
            ("total", "feature_drift_(jensen_shannon)_above_threshold")} <= flagged
    [warning] = _one_sided_warnings(caplog)
    distinct = [len(np.unique(half["total"])) for half in _halves_of_totals(dtype)]
    assert warning.startswith("Drift of total is undefined as measured: it is taken as categorical, and ")
    assert f"of the comparison's {distinct[1]} distinct values are values the base never holds" in warning
    assert f"of the base's {distinct[0]} the comparison never holds" in warning
    assert warning.endswith("type it as continuous: cont_col=['total'].")


def test_numbers_typed_continuous_drift_as_numbers_without_the_warning(caplog, project):
    base, comparison = (SimpleDatasetBuilder.dataset(half, label="y", cont_col=["total"])
                        for half in _halves_of_totals("uint32"))
    snapshot = project.snapshots.create(name="continuous", dataset=base, comparison_dataset=comparison, model=None)
    with caplog.at_level("WARNING"):
        _, issues, _ = snapshot.scan_drift_metrics()
    assert "total" not in set(issues["feature"]) and _one_sided_warnings(caplog) == []


def test_text_categories_one_side_never_holds_are_not_told_to_be_typed_continuous(caplog, project):
    halves = [half.assign(total="order " + half["total"].astype(str)) for half in _halves_of_totals("int64")]
    base, comparison = (SimpleDatasetBuilder.dataset(half, label="y", cat_col=["total", "plan"]) for half in halves)
    snapshot = project.snapshots.create(name="text", dataset=base, comparison_dataset=comparison, model=None)
    with caplog.at_level("WARNING"):
        snapshot.scan_drift_metrics()
    assert _one_sided_warnings(caplog) == []
