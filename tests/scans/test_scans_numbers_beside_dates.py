"""The segmentation trees read a categorical column of numbers beside a date (its dataset's matrix then holds
objects) as the numbers they are: every rule, its text included, is that of the same table without the date,
or with the date as day numbers."""
import re

import numpy as np
import pandas as pd
import pytest

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.model import PrecalculatedModel
from kavo.pipeline import Pipeline
from kavo.pipelines.eda_pipeline import BiasEDAPipeline
from kavo.pipelines.steps import GetTreeSegmentLabelStep
from kavo.projects import Project

ROWS = 4000  # enough rows for a column of three values to be guessed categorical
PARAMS = BiasParams("group", "m", "f", 1, 0)
DAY = np.timedelta64(1, "D")


def _table(seed, drifted):
    rng = np.random.default_rng(seed)
    b = rng.choice([0.0, 1.5, 3.0], ROWS)
    k = rng.choice([0, 1, 2], ROWS, p=[0.2, 0.3, 0.5] if drifted else [0.5, 0.3, 0.2])
    x = rng.normal(0, 1, ROWS) + 1.5 * drifted * (b == 3.0)
    group = np.where(rng.random(ROWS) < np.where(b == 1.5, 0.8, 0.4), "f", "m")
    rate = np.where((b == 0.0) & (group == "f"), 0.2, 0.6) - 0.3 * (k == 1) + 0.2 * drifted * (k == 2)
    label = (rng.random(ROWS) < rate).astype(int)
    days = np.datetime64("2021-03-01") + rng.integers(0, 400, ROWS) * DAY
    wrong = rng.random(ROWS) < np.where((b == 1.5) & (x > 0), 0.45, 0.05)
    return pd.DataFrame({"b": b, "k": k, "x": x, "d": days, "group": group, "label": label,
                         "prediction": np.where(wrong, 1 - label, label)})


# the dated table against its twin: a date of one day beside the table without it, dates beside day numbers
TWINS = {
    "without the date": (lambda table: table.assign(d=np.datetime64("2022-06-01")),
                         lambda table: table.drop(columns="d")),
    "day numbers": (lambda table: table,
                    lambda table: table.assign(d=(table["d"] - np.datetime64("1970-01-01")) / DAY)),
}
# how the dataset is built and where its categorical columns come from: (kept builder, cat_col)
ROADS = {"typed in cat_col": (False, ["b", "k"]), "guessed": (False, None), "kept builder": (True, ["b", "k"])}


def _dataset(table, road):
    kept, cat_col = road
    features = table.drop(columns=["prediction", "group"])
    if kept:
        return SimpleDatasetBuilder.from_dataframe(features, target_feature="label", cat_features=cat_col,
                                                   train_valid_test_splits=(0.8, 0.2, 0.0)).build()
    return SimpleDatasetBuilder.dataset(features, label="label", cat_col=cat_col)


def _bias_dataset(table, road):
    kept, cat_col = road
    features = table.drop(columns="prediction")
    if kept:
        builder = BiasDatasetBuilder.from_dataframe(features, target_feature="label", protected_feature="group",
                                                    cat_features=cat_col, train_valid_test_splits=(0.8, 0.2, 0.0))
        return builder.build()
    return BiasDatasetBuilder.dataset(features, label="label", cat_col=cat_col, bias_params=PARAMS)


def _model(table):
    return PrecalculatedModel(table.drop(columns=["label", "group"]), "prediction")


def _snapshot_rules(scan):
    def rules(base, comparison, road):
        snapshot = Project("numbers beside dates").snapshots.create(
            name="scan", dataset=_bias_dataset(base, road), comparison_dataset=_bias_dataset(comparison, road),
            model=_model(base), bias_params=PARAMS)
        segments, _, _ = scan(snapshot)
        return list(zip(segments["business_rule"], (tuple(np.flatnonzero(mask)) for mask in segments["mask"])))
    return rules


def _issue_tree_rules(base, _, road):
    step = GetTreeSegmentLabelStep(proxy_threshold=0.1, skew_threshold=0.1, correlation_threshold=0.05,
                                   group_threshold=200, max_tree_depth=3)
    pipeline = Pipeline(name="issue trees", steps=[step], record_to_db=False)
    pipeline.store.dataset, pipeline.store.bias_params, pipeline.store.encoder = (
        _bias_dataset(base, road), PARAMS, None)
    pipeline.run()
    store = pipeline.store
    return [(store.segment_business_rules[label], tuple(np.flatnonzero(store.segment_masks[label])))
            for label in sorted(store.segment_business_rules)]


def _eda_rules(base, _, road):
    pipeline = BiasEDAPipeline(_dataset(base, road), sensitive_features=["b", "k"], min_samples=200)
    pipeline.run()
    summary = pipeline.get_EDA_summary()
    return list(zip(summary["segment"], (tuple(np.flatnonzero(mask)) for mask in summary["segment_mask"])))


SCANS = {
    "feature drift": _snapshot_rules(lambda snapshot: snapshot.scan_drift_metrics_rca(
        drift_measures=["psi"], features=["x", "k"], find_most_granular=True)),
    "target drift": _snapshot_rules(lambda snapshot: snapshot.scan_target_drift_metrics_rca(
        drift_measures=["psi"], find_most_granular=True)),
    "concept drift": _snapshot_rules(lambda snapshot: snapshot.scan_concept_drift_metrics_rca(
        concept_drift_measures=["kl_divergence"], features=["x"], find_most_granular=True)),
    "accuracy": _snapshot_rules(lambda snapshot: snapshot.scan_accuracy_metrics_rca(
        {"accuracy": (0.9, 1.0)}, metric_filter=["accuracy"], find_most_granular=True)),
    "bias": _snapshot_rules(lambda snapshot: snapshot.scan_bias_metrics_rca(
        {"demographic_parity": (0.05, 1.0)}, metric_filter=["demographic_parity"], ignore_upper_threshold=False,
        find_most_granular=True)),
    "issue trees": _issue_tree_rules,
    "eda": _eda_rules,
}


def _date_bounds_hidden(rules):
    """The rules with each bound of the date shown as #: a date against its day number."""
    hidden = []
    for rule, rows in rules:
        rule = re.sub(r"\S+ < (`?d`?) ", r"# < \1 ", rule)
        hidden.append((re.sub(r"(`?d`?) (<=|>|<) \S+", r"\1 \2 #", rule), rows))
    return hidden


@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
@pytest.mark.parametrize("twin", TWINS.values(), ids=TWINS.keys())
@pytest.mark.parametrize("scan", SCANS.values(), ids=SCANS.keys())
def test_rules_of_numbers_beside_a_date_are_those_of_the_table_without_it(scan, twin, road):
    dated, other = twin
    base, comparison = _table(0, drifted=False), _table(1, drifted=True)
    found = scan(dated(base), dated(comparison), road)
    expected = scan(other(base), other(comparison), road)
    # the categories split on show as numbers wherever the table without the date shows them so
    assert any(re.search(r"`?[bk]`? (==|!=|in|not)", rule) for rule, _ in expected)
    assert _date_bounds_hidden(found) == _date_bounds_hidden(expected)


# a column of objects beside the numbers: the dataset's matrix holds objects, as it does beside a date
OBJECTS = {
    "Python bools": lambda table: table.assign(flag=pd.Series([True] * len(table), dtype=object)),
    "text": lambda table: table.assign(flag="plain"),
}


@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
@pytest.mark.parametrize("objects", OBJECTS.values(), ids=OBJECTS.keys())
@pytest.mark.parametrize("scan", SCANS.values(), ids=SCANS.keys())
def test_rules_of_numbers_beside_a_column_of_objects_are_those_of_the_table_without_it(scan, objects, road):
    plain = [table.drop(columns="d") for table in (_table(0, drifted=False), _table(1, drifted=True))]
    kept, cat_col = road
    found = scan(*(objects(table) for table in plain), (kept, cat_col and cat_col + ["flag"]))
    expected = scan(*plain, road)
    assert found == expected
    if scan is not SCANS["eda"]:  # which quotes every category
        # read back with DataFrame.query on the user's table, a rule selects the segment's rows
        assert any(re.search(r"`?[bk]`? (==|!=|in|not)", rule) for rule, _ in expected)
        table = objects(plain[0])
        scanned_x = _scanned_x(_bias_dataset(table, (kept, cat_col and cat_col + ["flag"])), dict(found)["all"])
        # the rules of categories alone: bounds of x are shown rounded
        categories = [(rule, rows) for rule, rows in found if rule != "all" and "x" not in rule]
        assert categories
        for rule, rows in categories:
            selected = table.query(rule)["x"]
            assert sorted(selected[selected.isin(scanned_x)]) == sorted(scanned_x[list(rows)]), rule


def _scanned_x(dataset, rows):
    """The values of x (each row's own) of the rows of the dataset a scan reads: all, training or validation."""
    position = list(dataset.feature_names).index("x")
    splits = (dataset.features, dataset.features_training, dataset.features_validation)
    scanned = next(split for split in splits if len(split) == len(rows))
    return scanned[:, position].astype(float)
