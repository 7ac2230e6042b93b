"""The threshold bias-metric scan of precalculated predictions, beside the plain lookup and group-by.

Run by hand: ``python benchmarks/bench_metric_scans.py [rows]`` (default 1,000,000 rows of the session benchmark's
mixed table: floats, text, integers and flags with missing values; split 0.8/0.2). The model is a table of
precalculated predictions of every row.

Engine: ``scan_bias_metrics`` of the four group-rate metrics. Baseline: the model's ``predict_columns`` of the
validation rows' typed columns (the fastest lookup of the stored predictions) and the pandas group-by of the
positive, true positive and true negative rates per group. Aim: at most 1.2x the baseline. Beside them, the
lookup from the object feature matrix that the scan made before.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_mixed_dataset import mixed_table  # noqa: E402
from bench_session import (  # noqa: E402  (also points the database elsewhere and quiets the logs)
    BIAS_METRIC_RATES,
    PARAMS,
    SPLITS,
    bias_prediction,
    line,
    plain_bias_metrics,
    protected_group,
    timed,
)
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder  # noqa: E402
from kavo.model import PrecalculatedModel  # noqa: E402
from kavo.pipelines.scan_predictions import validation_columns  # noqa: E402
from kavo.projects import Project  # noqa: E402


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    table = protected_group(mixed_table(rows))
    prediction = bias_prediction(table)
    dataset = BiasDatasetBuilder.dataset(table, label="target", bias_params=PARAMS, train_valid_test_splits=SPLITS)
    model = PrecalculatedModel(table.drop(columns=["target", "group"]).assign(prediction=prediction), "prediction")
    snapshot = Project("bench metric scans").snapshots.create(name="bias", dataset=dataset, model=model,
                                                             bias_params=PARAMS)
    print(f"{rows} rows x {table.shape[1]} columns, {dataset.number_of_validation_samples} validation rows",
          flush=True)
    scan_ms, _ = timed(lambda: snapshot.scan_bias_metrics({}, metric_filter=BIAS_METRIC_RATES))
    again_ms, _ = timed(lambda: snapshot.scan_bias_metrics({}, metric_filter=BIAS_METRIC_RATES))

    def lookup():
        features, boxed = validation_columns(dataset)
        return model.predict_columns(features, boxed, features.to_numpy)

    lookup_ms, _ = timed(lookup)
    # the session benchmark's group-by, over a validation fifth of the same size
    group_ms, _ = timed(lambda: plain_bias_metrics(table, prediction))
    line("bias metrics scan", scan_ms, lookup_ms + group_ms, "predict_columns of the validation rows and a pandas "
         "group-by of the three rates per group")
    # the ratio above is the baseline's time over the scan's, as in the session benchmark
    print(f"  aim: a ratio of at least {1 / 1.2:.2f} (the scan at most 1.2x the baseline); the lookup "
          f"{lookup_ms:.0f} ms, the group-by {group_ms:.0f} ms; the same scan again {again_ms:.0f} ms", flush=True)
    matrix_ms, _ = timed(lambda: model.predict(dataset.features_validation))
    print(f"  the lookup from the object feature matrix, as the scan made it before: {matrix_ms:.0f} ms", flush=True)
    print(f"load average: {' '.join(f'{value:.1f}' for value in os.getloadavg())}")


if __name__ == "__main__":
    main()
