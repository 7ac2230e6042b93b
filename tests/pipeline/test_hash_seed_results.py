"""Results must not follow the string hash seed of the process that computes them."""
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from kavo.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

SCRIPT = Path(__file__).with_name("seeded_scan.py")


def test_a_scan_gives_the_same_results_under_two_hash_seeds(tmp_path):
    runs = {}
    for seed in ("1", "2"):
        output = tmp_path / "scan-{}.json".format(seed)
        process = subprocess.Popen([sys.executable, str(SCRIPT), str(output)], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, env={**os.environ, "PYTHONHASHSEED": seed})
        runs[seed] = (process, output)
    results = []
    for process, output in runs.values():
        _, errors = process.communicate(timeout=300)
        assert process.returncode == 0, errors.decode()[-2000:]
        results.append(json.loads(output.read_text()))
    first, second = results
    differing = [(kinds, key) for kinds in first for key in first[kinds] if first[kinds][key] != second[kinds][key]]
    assert differing == []
    assert first["given"]["categorical"] == ["region", "occupation", "purpose"]
    assert first["given"]["rules"]["0"] == "`region` == 0"


NAMES = ["k{}".format(k) for k in (7, 3, 9, 1, 5, 8, 2, 6, 4, 0)]


@pytest.mark.parametrize("kind", ["categorical_features", "continuous_features"])
def test_feature_kinds_keep_the_order_given_and_retyping_the_column_order(kind):
    other = "continuous_features" if kind == "categorical_features" else "categorical_features"
    given = NAMES[::-1][:6]
    rest = [aname for aname in NAMES if aname not in given]
    dataset = SimplePandasDataset(x_train=np.zeros((1, len(NAMES))), y_train=np.zeros(1), feature_names=NAMES,
                                  **{kind: given + given[:2], other: rest})
    assert list(getattr(dataset, kind)) == given and list(getattr(dataset, other)) == rest
    setattr(dataset, other, rest[::-1] + given[:1])
    assert list(getattr(dataset, other)) == rest[::-1] + given[:1]
    assert list(getattr(dataset, kind)) == [aname for aname in NAMES if aname in given[1:]]
