"""The threshold metric scans of precalculated predictions and of a fitted pipeline, beside the plain predictions
and group-by.

Run by hand: ``python benchmarks/bench_metric_scans.py [rows]`` (default 1,000,000 rows of the session benchmark's
mixed table: floats, text, integers and flags with missing values; split 0.8/0.2).

Precalculated predictions (a table of a prediction for every row): ``scan_bias_metrics`` of the four group-rate
metrics and ``scan_accuracy_metrics``. Baseline: the model's ``predict_columns`` of the validation rows' typed
columns (the fastest lookup of the stored predictions) and the pandas group-by of the rates. Aim: each scan at
most 1.2x the baseline, raising the resident memory by at most 0.12 GB; beside them, the lookup from the object
feature matrix.

A fitted pipeline (ordinal codes of the text and flag columns, then a decision tree), whose predict pays a fixed
cost per call for the codes of every category it knows: ``scan_bias_metrics`` of the four group-rate metrics.
Baseline: the pipeline's predict of the dataset's validation rows and the pandas group-by of the rates. Aim: at
most 1.1x the baseline.

Every ratio printed is the baseline's time over the scan's: at least 0.83 meets an aim of 1.2x, 0.91 one of 1.1x.
"""
import os
import sys

import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OrdinalEncoder
from sklearn.tree import DecisionTreeClassifier

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_mixed_dataset import mixed_table  # noqa: E402
from bench_session import (  # noqa: E402  (also points the database elsewhere and quiets the logs)
    BIAS_METRIC_RATES,
    PARAMS,
    SPLITS,
    bias_prediction,
    line,
    memory_rise,
    protected_group,
    timed,
)
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder  # noqa: E402
from kavo.model import Model, PrecalculatedModel  # noqa: E402
from kavo.pipelines.scan_predictions import validation_columns  # noqa: E402
from kavo.projects import Project  # noqa: E402

GIGABYTE = 1e9


def validation_frame(dataset, predicted):
    return pd.DataFrame({"group": dataset.protected_validation, "actual": dataset.target_validation,
                         "predicted": predicted})


def plain_bias_metrics(frame):
    """|privileged - unprivileged| of the positive rate and of the true positive and true negative rates."""
    positive_rate = frame.groupby("group")["predicted"].mean()
    hit = (frame["predicted"] == frame["actual"]).groupby([frame["actual"], frame["group"]]).mean().unstack()
    return [abs(rates.get(1) - rates.get(0)) for rates in (positive_rate, hit.loc[1], hit.loc[0])]


def plain_accuracy_metrics(frame):
    """Accuracy and the true positive and true negative rates."""
    hit = frame["predicted"] == frame["actual"]
    by_class = hit.groupby(frame["actual"]).mean()
    return hit.mean(), by_class.get(1), by_class.get(0)


def precalculated(project, table, dataset):
    model = PrecalculatedModel(table.drop(columns=["target", "group"]).assign(prediction=bias_prediction(table)),
                               "prediction")
    snapshot = project.snapshots.create(name="precalculated", dataset=dataset, model=model, bias_params=PARAMS)

    def lookup():
        features, boxed = validation_columns(dataset)
        return model.predict_columns(features, boxed, features.to_numpy)

    lookup()  # once before it is measured, so that what the first call leaves behind is not counted
    lookup_rise, (lookup_ms, predicted) = memory_rise(lambda: timed(lookup))
    frame = validation_frame(dataset, predicted)
    cases = [
        ("bias metrics scan", lambda: snapshot.scan_bias_metrics({}, metric_filter=BIAS_METRIC_RATES),
         lambda: plain_bias_metrics(frame), "the three rates per group"),
        ("accuracy metrics scan", lambda: snapshot.scan_accuracy_metrics({}),
         lambda: plain_accuracy_metrics(frame), "accuracy and the rates per class"),
    ]
    for case, scan, group_by, rates in cases:
        scan_rise, (scan_ms, _) = memory_rise(lambda: timed(scan))
        again_ms, _ = timed(scan)
        group_ms, _ = timed(group_by)
        line(f"{case} of precalculated predictions", scan_ms, lookup_ms + group_ms,
             f"predict_columns of the validation rows and a pandas group-by of {rates}")
        print(f"  memory rise: the scan {scan_rise / GIGABYTE:+.2f} GB (aim: at most +0.12 GB), predict_columns "
              f"alone {lookup_rise / GIGABYTE:+.2f} GB; the lookup {lookup_ms:.0f} ms, the group-by {group_ms:.0f} ms; "
              f"the same scan again {again_ms:.0f} ms", flush=True)
    matrix_ms, _ = timed(lambda: model.predict(dataset.features_validation))
    print(f"  the lookup from the object feature matrix: {matrix_ms:.0f} ms", flush=True)


def fitted_pipeline(dataset):
    """Ordinal codes of the text and flag columns (given by position, as the scans give rows), then a tree."""
    coded = [position for position, name in enumerate(dataset.feature_names) if name[0] in "tb"]
    codes = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1, encoded_missing_value=-2)
    pipeline = make_pipeline(ColumnTransformer([("codes", codes, coded)], remainder="passthrough"),
                             DecisionTreeClassifier(max_depth=8, random_state=0))
    pipeline.fit(dataset.features_training, dataset.target_training)
    categories = sum(len(known) for known in pipeline[0].named_transformers_["codes"].categories_)
    return pipeline, categories


def fitted(project, dataset):
    pipeline, categories = fitted_pipeline(dataset)
    snapshot = project.snapshots.create(name="fitted", dataset=dataset, model=Model(model_fitted=pipeline),
                                        bias_params=PARAMS)
    predict_ms, prediction = timed(lambda: pipeline.predict(dataset.features_validation))
    few_ms, _ = timed(lambda: pipeline.predict(dataset.first_features("validation", 5)))
    frame = validation_frame(dataset, prediction)
    group_ms, _ = timed(lambda: plain_bias_metrics(frame))
    scan_ms, _ = timed(lambda: snapshot.scan_bias_metrics({}, metric_filter=BIAS_METRIC_RATES))
    again_ms, _ = timed(lambda: snapshot.scan_bias_metrics({}, metric_filter=BIAS_METRIC_RATES))
    line("bias metrics scan of a fitted pipeline", scan_ms, predict_ms + group_ms,
         "the pipeline's predict of the validation rows and a pandas group-by of the three rates per group")
    print(f"  {categories} categories coded; the predict {predict_ms:.0f} ms (of 5 rows: {few_ms:.0f} ms), the "
          f"group-by {group_ms:.0f} ms; the same scan again {again_ms:.0f} ms", flush=True)


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    table = protected_group(mixed_table(rows))
    dataset = BiasDatasetBuilder.dataset(table, label="target", bias_params=PARAMS, train_valid_test_splits=SPLITS)
    print(f"{rows} rows x {table.shape[1]} columns, {dataset.number_of_validation_samples} validation rows",
          flush=True)
    project = Project("bench metric scans")
    precalculated(project, table, dataset)
    fitted(project, dataset)
    print(f"load average: {' '.join(f'{value:.1f}' for value in os.getloadavg())}")


if __name__ == "__main__":
    main()
