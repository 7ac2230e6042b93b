"""Evaluate-debias on a large table: where the time goes.

Runs a data pipeline, a debias pipeline (bias-source scan and resampling repair) and then the evaluate-debias
pipeline, and prints the share of the evaluation's time spent in each step and in model fits and predictions.
There is no plain-numpy counterpart of the whole evaluation, so the lines give shares, not ratios.

Run by hand: python benchmarks/bench_evaluate_debias.py [n_rows]
"""
import cProfile
import logging
import pstats
import sys
import time

import numpy as np
import pandas as pd

from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.model import DefaultRandomForestClassifier
from kavo.pipeline import Pipeline, Step
from kavo.pipelines import (
    DataPipeline,
    DebiasPipeline,
    EvaluateDebiasPipeline,
    FitSegmentStep,
    GetGroupLabelStep,
    ProfilerStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
    RepairResamplePipeline,
)

PARAMS = BiasParams("gender", 1, 0, 1, 0)


def make_table(n_rows, seed=0):
    rng = np.random.default_rng(seed)
    gender = (rng.random(n_rows) < 0.55).astype(int)
    purpose = rng.integers(0, 5, n_rows)
    region = rng.integers(0, 4, n_rows)
    income = rng.lognormal(10.8, 0.4, n_rows)
    score = rng.normal(650, 70, n_rows)
    logit = 0.012 * (score - 650) + np.log(income / 50000) + 1.4 * gender - 0.8 + rng.normal(0, 0.5, n_rows)
    return pd.DataFrame({"gender": gender, "purpose": purpose, "region": region, "income": income,
                         "credit_score": score, "approved": (logit > 0).astype(int)})


def identify_pipeline():
    """The bias-source steps over the levels of the categorical features."""
    return Pipeline(name="bias-sources", steps=[
        GetGroupLabelStep(group_def=["feature_level"]),
        FitSegmentStep(DefaultRandomForestClassifier()),
        RankBiasedSegmentsStep(),
        ProfilerStep(group_threshold=500),
        ProtectedStatsStep(group_threshold=500),
    ])


def _subclasses(cls):
    for sub in cls.__subclasses__():
        yield sub
        yield from _subclasses(sub)


def step_names():
    """(file, first line) of every step's execute -> the step's class name."""
    names = {}
    for cls in _subclasses(Step):
        code = cls.execute.__code__
        names.setdefault((code.co_filename, code.co_firstlineno), cls.__name__)
    return names


def main(n_rows):
    # named: with 1,000 rows a level or fewer the guess takes them for continuous, and there are no segments
    dataset = BiasDatasetBuilder.dataset(make_table(n_rows), label="approved", bias_params=PARAMS,
                                         cat_col=["purpose", "region"], cont_col=["income", "credit_score"])
    data = DataPipeline(dataset=dataset, bias_params=PARAMS)
    data.run()
    debias = DebiasPipeline(data_pipeline=data, identify_pipeline=identify_pipeline(),
                            repair_pipeline=RepairResamplePipeline())
    debias.run()
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
    profile = cProfile.Profile()
    start = time.perf_counter()
    profile.runcall(evaluation.run)
    total = time.perf_counter() - start
    names = step_names()
    steps, models = {}, {}
    for (filename, line, function), (_, _, _, cumulative, _) in pstats.Stats(profile).stats.items():
        if function == "execute" and (filename, line) in names:
            steps[names[(filename, line)]] = steps.get(names[(filename, line)], 0.0) + cumulative
        if function in ("fit", "predict") and filename.endswith("kavo/model.py"):
            models[f"model {function} (BaseModel.{function})"] = cumulative
    print(f"evaluate-debias: total {total * 1000:.1f} ms, {n_rows} rows; each step's time includes the model "
          f"fits and predictions it makes")
    for name, seconds in sorted(steps.items(), key=lambda item: -item[1]):
        print(f"  {name}: {seconds * 1000:.1f} ms, {seconds / total:.3f} of the total")
    for name, seconds in models.items():
        print(f"  {name}: {seconds * 1000:.1f} ms, {seconds / total:.3f} of the total")
    rest = total - sum(models.values())
    print(f"  everything but model fits and predictions: {rest * 1000:.1f} ms, {rest / total:.3f} of the total")


if __name__ == "__main__":
    logging.disable(logging.WARNING)  # the pipelines' progress lines
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 100_000)
