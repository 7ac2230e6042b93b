"""A bias-source scan, repair and KPIs over the coded loan sample, written as JSON to the path given.

Run in subprocesses under different string hash seeds, whose outputs must be equal."""
import json
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from kavo.biasparams import BiasParams  # noqa: E402
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder  # noqa: E402
from kavo.db.handlers import create_segment_record  # noqa: E402
from kavo.metrics import accuracy, equal_opportunity  # noqa: E402
from kavo.pipelines import DataPipeline, DebiasPipeline, RepairResamplePipeline  # noqa: E402
from kavo.pipelines.identify_pipeline import IdentifyBiasSources  # noqa: E402
from sample_tables import ID_DATE_AND_OFFER, coded_sample  # noqa: E402

PARAMS = BiasParams("gender", "male", "female", 1, 0)
METRICS = [accuracy, equal_opportunity]


def scan(dataset):
    baseline = DataPipeline(dataset=dataset, bias_params=PARAMS, metrics=METRICS)
    baseline.run()
    identify = IdentifyBiasSources(group_def=["feature_level"], train_model_segment=False, fit_metrics=METRICS,
                                   min_cluster_size=20)
    debias = DebiasPipeline(data_pipeline=baseline, metrics=METRICS, identify_pipeline=identify,
                            repair_pipeline=RepairResamplePipeline())
    debias.run()
    repaired = debias.get_repaired_dataset()
    return {
        "categorical": list(dataset.categorical_features),
        "continuous": list(dataset.continuous_features),
        "labels": [str(label) for label in debias.store.all_segment_labels],
        "rules": {str(label): rule for label, rule in debias.store.segment_business_rules.items()},
        "issues": debias.get_issues_summary().to_json(),
        "repaired": [repaired.features_training.tolist(), repaired.target_training.tolist()],
        "kpis": debias.get_kpis(),
        "thresholds": debias.get_thresholds()[["threshold", "value"]].to_json(),
        "segment_tags": [create_segment_record(segment).metric_tag for segment in identify.get_segments()],
    }


def main(path):
    table = coded_sample(drop=ID_DATE_AND_OFFER)
    guessed = BiasDatasetBuilder.dataset(table, label="approved", bias_params=PARAMS)
    given = BiasDatasetBuilder.dataset(table, label="approved", bias_params=PARAMS,
                                       cat_col=["region", "occupation", "purpose"])
    Path(path).write_text(json.dumps({"guessed": scan(guessed), "given": scan(given)}, default=np.asarray))


if __name__ == "__main__":
    main(sys.argv[1])
