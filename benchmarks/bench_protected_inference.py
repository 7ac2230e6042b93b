"""The protected-attribute inference step against a plain pandas merge and numpy computation of the same posterior.

Run by hand: python benchmarks/bench_protected_inference.py

Each row links to one of 1,000 postcodes with a likelihood under each class; with a key column the rows of one
household (about 4 rows each) are decided together. The step's time includes swapping the new protected values
into the dataset and refreshing its checksums; the baseline's classes are checked equal to the step's.
"""
import time

import numpy as np
import pandas as pd

from kavo.biasparams import BiasParams
from kavo.datasets.pandas import BiasPandasDataset
from kavo.pipeline import Pipeline
from kavo.pipelines.infer_protected_pipeline import ProtectedInferenceStep

POSTCODES = 1000
PARAMS = BiasParams("group", 1, 0, 1, 0)


def make_case(rows, seed=3):
    rng = np.random.default_rng(seed)
    postcode = rng.integers(0, POSTCODES, rows).astype(float)
    household = rng.integers(0, rows // 4, rows).astype(float)
    x = np.column_stack([household, postcode, rng.normal(size=rows)])
    likelihoods = rng.uniform(0.01, 1.0, size=(POSTCODES, 2))
    lookup = {float(code): tuple(pair) for code, pair in enumerate(likelihoods)}
    cut = rows * 4 // 5
    dataset = BiasPandasDataset(
        x_train=x[:cut], y_train=np.zeros(cut, int), protected_train=np.zeros(cut, int),
        x_valid=x[cut:], y_valid=np.zeros(rows - cut, int), protected_valid=np.zeros(rows - cut, int),
        x_test=x[:0], y_test=np.zeros(0, int), protected_test=np.zeros(0, int),
        col={"features_col": ["household", "postcode", "score"], "cat_col": ["household", "postcode"],
             "cont_col": ["score"]})
    return dataset, lookup


def baseline(dataset, lookup, key):
    """Per-row log likelihoods by a merge with the lookup table, summed per key, compared."""
    table = pd.DataFrame([(value, np.log(a), np.log(b)) for value, (a, b) in lookup.items()],
                         columns=["postcode", "log0", "log1"])
    rows = pd.DataFrame({"postcode": dataset.feature("postcode")})
    scores = rows.merge(table, on="postcode", how="left")
    if key:
        scores["key"] = dataset.feature(key)
        scores = scores.groupby("key")[["log0", "log1"]].transform("sum")
    return ((np.log(0.5) + scores["log1"].to_numpy()) > (np.log(0.5) + scores["log0"].to_numpy())).astype(int)


def timed_refresh(dataset):
    """Times the dataset's refresh (checksums of every split) inside the step."""
    clock = {"seconds": 0.0}
    refresh = dataset._refresh

    def timed():
        start = time.perf_counter()
        refresh()
        clock["seconds"] += time.perf_counter() - start

    dataset._refresh = timed
    return clock


def seconds(function):
    start = time.perf_counter()
    result = function()
    return result, time.perf_counter() - start


def main():
    print("baseline: DataFrame.merge with the likelihood table, groupby(key).transform('sum'), numpy comparison")
    for rows in (100_000, 1_000_000):
        dataset, lookup = make_case(rows)
        for key in (None, "household"):
            pipeline = Pipeline(name="bench", steps=[], record_to_db=False)
            pipeline.store.dataset, pipeline.store.encoder, pipeline.store.bias_params = dataset, None, PARAMS
            step = ProtectedInferenceStep("inferred", "postcode", lookup, key)
            pipeline.log.disabled = True
            refresh = timed_refresh(dataset)
            _, engine = seconds(lambda: step.execute(pipeline.log, pipeline))
            want, base = seconds(lambda: baseline(dataset, lookup, key))
            assert np.array_equal(dataset.protected, want), "classes differ"
            size = "({} rows, {} postcodes{})".format(rows, POSTCODES, ", {} households".format(rows // 4) if key else "")
            case = "inference {} key".format("with" if key else "without")
            print("{}: engine {:.1f} ms, baseline {:.1f} ms, ratio {:.2f}x  {}".format(
                case, engine * 1000, base * 1000, base / engine, size))
            inferring = engine - refresh["seconds"]
            print("{}, without the dataset refresh ({:.1f} ms): engine {:.1f} ms, baseline {:.1f} ms, ratio {:.2f}x  {}"
                  .format(case, refresh["seconds"] * 1000, inferring * 1000, base * 1000, base / inferring, size))


if __name__ == "__main__":
    main()
