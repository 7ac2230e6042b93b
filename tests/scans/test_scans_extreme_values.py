"""Every scan kind over a feature of extreme finite values, of -inf and of +inf either runs or is refused
before anything is recorded: no scan is stored FAILED with the engine's words."""
import numpy as np
import pandas as pd
import pytest

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.db.events import Events
from kavo.model import DefaultLogisticRegression
from kavo.projects import Project

PARAMS = BiasParams("gender", "M", "F", 1, 0)
THRESHOLDED = {"scan_accuracy_metrics", "scan_bias_metrics", "scan_target_drift_metrics",
               "scan_concept_drift_metrics"}
SCANS = ["scan_accuracy_metrics", "scan_bias_metrics", "scan_accuracy_metrics_rca", "scan_bias_metrics_rca",
         "scan_bias_sources", "scan_drift_metrics", "scan_drift_metrics_rca", "scan_target_drift_metrics",
         "scan_target_drift_metrics_rca", "scan_concept_drift_metrics", "scan_concept_drift_metrics_rca",
         "scan_data_issues", "scan_target_leakage", "scan_demographic_leakage", "scan_leakage"]


def extreme(kind: str, rows: int, rng) -> np.ndarray:
    values = rng.normal(0, 1, rows)
    share = rng.random(rows) < 0.01
    if kind == "near 1e300":
        return values * 1e300
    if kind == "-1e300":
        return np.abs(values) * -1e300
    if kind == "1 % of 1e308":
        return np.where(share, 1e308, values)
    if kind == "-1e308 to 1e308":
        return np.where(share, np.where(values < 0, -1e308, 1e308), values)
    return np.where(share, float(kind), values)


def table(kind: str, seed: int, shift: float = 0.0, rows: int = 400) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"income": rng.normal(50 + shift, 10, rows), "size": extreme(kind, rows, rng),
                          "gender": rng.choice(["F", "M"], rows)})
    frame["approved"] = (frame["income"] + rng.normal(0, 5, rows) > 50).astype(int)
    return frame


@pytest.fixture(scope="module")
def project():
    return Project("extreme values")


def recorded(events):
    return [event for event, _ in events if event in (Events.SCAN_STARTED, Events.SCAN_FINISHED)]


@pytest.mark.parametrize("kind", ["near 1e300", "-1e300", "1 % of 1e308", "-1e308 to 1e308", "-inf", "inf"])
@pytest.mark.parametrize("scan", SCANS)
def test_every_scan_runs_or_refuses_before_the_record(events, project, kind, scan):
    base, comparison = (BiasDatasetBuilder.dataset(table(kind, seed, shift), label="approved", bias_params=PARAMS)
                        for seed, shift in ((1, 0.0), (2, 5.0)))
    # the root-cause metric scans measure the snapshot's own model
    model = DefaultLogisticRegression() if scan in ("scan_accuracy_metrics_rca", "scan_bias_metrics_rca") else None
    snapshot = project.snapshots.create(name=kind, dataset=base, comparison_dataset=comparison, model=model,
                                        bias_params=PARAMS)
    arguments = {"thresholds": {}} if scan in THRESHOLDED else {}
    try:
        getattr(snapshot, scan)(**arguments)
    except (ValueError, TypeError) as refused:
        assert recorded(events) == [], f"{scan} failed after its record: {refused}"
    else:
        assert recorded(events)[-1] == Events.SCAN_FINISHED


def test_individual_fairness_of_huge_values_is_that_of_the_same_values_scaled_down():
    from kavo.metrics import individual_fairness

    rng = np.random.default_rng(5)
    data = rng.normal(0, 1, (300, 2))
    pred = (data[:, 0] + rng.normal(0, 0.5, 300) > 0).astype(int)
    expected = individual_fairness(data=data, pred=pred, positive_outcome_label=1)
    for huge in (data * 2.0 ** 1000, np.column_stack([data[:, 0] * 1e300, data[:, 1]])):
        assert individual_fairness(data=huge, pred=pred, positive_outcome_label=1) == expected


@pytest.mark.parametrize("kind", ["-inf", "inf"])
def test_concept_drift_bins_an_infinity_with_the_finite_values_nearest_it(kind):
    from kavo.datasets.utils import _class_codes

    values = np.arange(200.0)
    nearest = values[4] if kind == "-inf" else values[-1]
    values[:4] = float(kind)
    base, comparison, count = _class_codes(values[:100], values[100:], False, 10)
    classes = np.concatenate((base, comparison))
    assert count == 10 and set(classes[:4]) == {classes[values == nearest][0]}


@pytest.mark.parametrize("kind", ["1 % of 1e308", "-1e308 to 1e308"])
@pytest.mark.parametrize("rows", [400, 3000])
def test_bias_sources_over_values_near_the_largest_floats_clusters_them_as_the_metrics_scale_them(events, project,
                                                                                                 kind, rows):
    dataset = BiasDatasetBuilder.dataset(table(kind, 1, rows=rows), label="approved", bias_params=PARAMS)
    snapshot = project.snapshots.create(name=kind, dataset=dataset, model=DefaultLogisticRegression(),
                                        bias_params=PARAMS)
    segments, _, _ = snapshot.scan_bias_sources(nr_groups=4)
    assert recorded(events)[-1] == Events.SCAN_FINISHED and len(segments) == 4


@pytest.mark.parametrize("kind", ["1 % of 1e308", "-1e308 to 1e308", "near 1e300"])
def test_k_means_clusters_of_huge_values_are_those_of_the_same_values_scaled_down(kind):
    from kavo.pipelines.steps import generate_cluster_labels

    huge = table(kind, 3, rows=1000)[["income", "size"]]
    scaled = huge.assign(size=huge["size"] / 2.0 ** 1000)
    labels = generate_cluster_labels(huge, nr_groups=5)
    assert len(set(labels)) == 5
    np.testing.assert_array_equal(labels, generate_cluster_labels(scaled, nr_groups=5))


def _beyond_by_the_matrix(dataset):
    """The features whose training or validation cells hold a finite value no 32-bit float holds, read cell by cell."""
    cells = np.concatenate([dataset.features_training, dataset.features_validation]).astype(float)
    largest = float(np.finfo(np.float32).max)
    return [name for position, name in enumerate(dataset.feature_names)
            if any(np.isfinite(value) and abs(value) > largest for value in cells[:, position])]


BESIDE = {
    "numbers": lambda rows, rng: {},
    "Python bools": lambda rows, rng: {"flag": pd.Series(list(rng.random(rows) < 0.5), dtype=object)},
    "nullable integers": lambda rows, rng: {"count": pd.array(rng.integers(0, 9, rows), dtype="Int64")},
}


@pytest.mark.parametrize("beside", BESIDE, ids=list(BESIDE))
@pytest.mark.parametrize("build", ["guessed", "typed", "bias"])
@pytest.mark.parametrize("row", [0, 7, 99, 150, 399])
def test_the_default_forest_names_the_features_beyond_32_bit_floats_in_the_rows_it_fits_and_measures(build, beside,
                                                                                                    row):
    from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
    from kavo.model import DefaultRandomForestClassifier
    from kavo.scan_checks import check_model_takes_features

    rng = np.random.default_rng(row)
    frame = table("0.5", 4).assign(**BESIDE[beside](400, rng))
    frame["wide"] = np.where(np.arange(400) == row, -4e38, rng.normal(0, 1, 400))
    frame["gaps"] = np.where(np.arange(400) % 50 == 3, np.nan, np.where(np.arange(400) == 399 - row, 1e39, 1.0))
    frame["huge"] = rng.normal(0, 1, 400) * 1e300
    splits = dict(train_valid_test_splits=(0.6, 0.2, 0.2))
    if build == "bias":
        dataset = BiasDatasetBuilder.dataset(frame, label="approved", bias_params=PARAMS, **splits)
    else:
        dataset = SimpleDatasetBuilder.dataset(frame.drop(columns="gender"), label="approved", **splits,
                                               **({"cont_col": ["income", "size", "wide", "gaps", "huge"]}
                                                  if build == "typed" else {}))
    expected = _beyond_by_the_matrix(dataset)
    assert "huge" in expected
    with pytest.raises(ValueError) as caught:
        check_model_takes_features(DefaultRandomForestClassifier(), dataset)
    beyond = ", ".join(repr(name) for name in expected)
    assert f"which reach 3.403e+38: {beyond} {'holds' if len(expected) == 1 else 'hold'} larger values" in str(
        caught.value)
