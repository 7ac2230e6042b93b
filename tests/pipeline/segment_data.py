"""Small bias datasets and one-step pipelines for the segment step tests."""
import numpy as np

from kavo.biasparams import BiasParams
from kavo.datasets.pandas import BiasPandasDataset
from kavo.pipeline import Pipeline

BIAS_PARAMS = BiasParams("group", 1, 0, 1, 0)


def bias_dataset(train, valid=None, test=None, names=None, categorical=(), id_features=(), **kwargs):
    """A bias dataset from (features, target, protected) triples; a missing split is empty.

    Columns are continuous unless named in ``categorical`` or ``id_features``.
    """
    x_train = np.asarray(train[0], dtype=float)
    width = x_train.shape[1]
    names = list(names) if names is not None else ["f{}".format(i) for i in range(width)]
    empty = (np.empty((0, width)), np.empty(0, dtype=np.asarray(train[1]).dtype),
             np.empty(0, dtype=np.asarray(train[2]).dtype))
    splits = [[np.asarray(part) for part in (split if split is not None else empty)] for split in (train, valid, test)]
    for split in splits:
        split[0] = split[0].astype(float).reshape(-1, width)
    col = {"features_col": names, "cat_col": list(categorical),
           "cont_col": [n for n in names if n not in categorical and n not in id_features]}
    return BiasPandasDataset(
        x_train=splits[0][0], y_train=splits[0][1], protected_train=splits[0][2],
        x_valid=splits[1][0], y_valid=splits[1][1], protected_valid=splits[1][2],
        x_test=splits[2][0], y_test=splits[2][1], protected_test=splits[2][2],
        col=col, id_features=list(id_features), **kwargs)


def run_steps(*steps, random_seed=4, store=None, **entries):
    """Runs the steps in a pipeline whose store holds ``entries``; returns the pipeline."""
    pipeline = Pipeline(name="segments", steps=list(steps), store=store, record_to_db=False)
    pipeline.random_seed = random_seed
    for key, value in entries.items():
        setattr(pipeline.store, key, value)
    pipeline.run()
    return pipeline


class ScoreAboveZero:
    """A fitted model that predicts 1 exactly where the feature ``score`` (column 1) is positive."""

    def predict(self, x):
        return (np.asarray(x)[:, 1] > 0).astype(int)


def planted_dataset(rows=6000, seed=11):
    """Three regions coded 0, 10 and 20 (k-means on the standardised features finds region 20 nearly whole); in
    region 20 the unprivileged rows hold extra positives that the score misses, so there alone the model's true
    positive rate favours the privileged rows and the positive rates of the groups are skewed.

    Columns: region (categorical), score, noise. Returns the dataset and the training mask of region 20.
    """
    rng = np.random.default_rng(seed)
    region = rng.integers(0, 3, rows) * 10
    score = rng.normal(size=rows)
    group = rng.integers(0, 2, rows)
    target = (score > 0).astype(int)
    target[(region == 20) & (group == 0) & (score <= 0) & (rng.random(rows) < 0.6)] = 1
    x = np.column_stack([region, score, rng.normal(size=rows)])
    train, valid = slice(0, rows * 5 // 6), slice(rows * 5 // 6, rows)
    dataset = bias_dataset((x[train], target[train], group[train]), (x[valid], target[valid], group[valid]),
                           names=["region", "score", "noise"], categorical=["region"])
    return dataset, region[train] == 20
