"""The check a scan makes of an unfitted model before its record, against another checkout of kavo doing the same.

Run by hand: KAVO_NUM_THREADS=2 python benchmarks/bench_scan_checks.py BASELINE [rounds]
BASELINE: a folder holding the built kavo to compare with (a pip --target folder, or a checkout's src with its engine
built in it); the engine measured is the installed package. 5 rounds by default. Each round runs both in fresh
processes, alternated; a process builds the table once and times the check's best of 5 calls.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from baselines import child_environment  # noqa: E402

# (rows, floats, text columns, model, what is timed: the whole check, or its test for values beyond 32-bit floats)
CASES = {
    "200k x 20 floats": (200_000, 20, 0, "logistic", "check"),
    "200k x 20 floats and 2 text": (200_000, 20, 2, "logistic", "check"),
    "default forest, 200k x 20 floats, 32-bit test": (200_000, 20, 0, "forest", "single precision"),
    "default forest, 200k x 20 floats and 2 text, 32-bit test": (200_000, 20, 2, "forest", "single precision"),
}

_CHILD = r"""
import sys, time, tempfile, os
os.environ.setdefault("KAVO_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(), "bench.db"))
import numpy as np, pandas as pd
from sklearn.linear_model import LogisticRegression
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.model import DefaultRandomForestClassifier, Model
from kavo import scan_checks

rows, floats, texts = map(int, sys.argv[1:4])
kind, timed = sys.argv[4:6]
rng = np.random.default_rng(3)
table = pd.DataFrame(rng.normal(size=(rows, floats)), columns=[f"f{i}" for i in range(floats)])
words = np.array([f"word{k}" for k in range(50)], dtype=object)
for i in range(texts):
    table[f"t{i}"] = words[rng.integers(0, len(words), rows)]
table["y"] = rng.integers(0, 2, rows)
dataset = SimpleDatasetBuilder.dataset(table, label="y")
model = Model(model_architecture=LogisticRegression()) if kind == "logistic" else DefaultRandomForestClassifier()
if timed == "check":
    def check():
        scan_checks.check_model_takes_features(model, dataset)
else:
    def check():
        scan_checks._beyond_single_precision(dataset)
best = float("inf")
for _ in range(5):
    start = time.perf_counter()
    try:
        check()
    except ValueError:  # text reaching a classifier that takes numbers only: refused, as it should be
        pass
    best = min(best, time.perf_counter() - start)
print(best * 1000)
"""


def _timed(baseline, case) -> float:
    run = subprocess.run([sys.executable, "-c", _CHILD, *map(str, case)], env=child_environment(baseline),
                         capture_output=True, text=True, check=True)
    return float(run.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("baseline", help="folder holding the built kavo to compare with")
    parser.add_argument("rounds", type=int, nargs="?", default=5)
    arguments = parser.parse_args()
    for name, case in CASES.items():
        for _ in range(arguments.rounds):
            ours, theirs = _timed(None, case), _timed(arguments.baseline, case)
            ratio = ours / theirs if theirs else float("inf")
            print(f"{name}: engine {ours:.2f} ms, baseline {theirs:.2f} ms, ratio {ratio:.2f}", flush=True)


if __name__ == "__main__":
    main()
