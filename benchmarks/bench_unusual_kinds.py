"""The data-issue checks on the column kinds pandas cannot hash, beside the starting main and plain pandas.

Run by hand: KAVO_NUM_THREADS=2 python benchmarks/bench_unusual_kinds.py [--baseline DIR] [--runs N]
A column of Python lists is timed in the installed package against the plain pandas a user would write (its cells
as tuples, then sets). With --baseline, the cases that ran before (category differences of many texts, an ordering
of two text columns) are timed too, in the installed package and in the kavo of DIR (a folder holding a built
package: a pip --target folder, or a checkout's src with its engine built in it), run by run in turn, each in its
own process.
"""
import argparse
import json
import os
import subprocess
import sys
import time

ROWS = 1_000_000
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from baselines import child_environment  # noqa: E402


def _case(name):
    """Runs one case in this process and prints its milliseconds (the best of two runs)."""
    import tempfile
    os.environ["KAVO_DSN"] = "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="kavo-bench-"), "kavocore.db")
    import numpy as np
    import pandas as pd
    from kavo.datasets.builders import SimpleDatasetBuilder
    from kavo.kavo_dataissues import get_data_issues
    from kavo.pipelines import IdentifyDataIssuesPipeline, IdentifySoloDatasetIssuesPipeline

    rng = np.random.default_rng(5)
    words = np.array(["c{:06d}".format(k) for k in range(101_000)], dtype=object)
    if name == "many categories":
        base = pd.DataFrame({"cat": words[rng.integers(0, 100_000, ROWS)]})
        comparison = pd.DataFrame({"cat": words[1_000 + rng.integers(0, 100_000, ROWS)]})
        run = lambda: get_data_issues(base, comparison, categorical_features=["cat"])  # noqa: E731
    elif name == "text ordering":
        table = pd.DataFrame({"a": words[rng.integers(0, 1000, ROWS)], "b": words[rng.integers(0, 1000, ROWS)],
                              "target": rng.integers(0, 2, ROWS)})
        dataset = SimpleDatasetBuilder.dataset(table, label="target", train_valid_test_splits=(1.0, 0.0, 0.0))

        def run():
            IdentifySoloDatasetIssuesPipeline(dataset, orderings=[("a", "b")]).run()
    elif name in ("lists", "lists, plain pandas"):
        def lists(first):
            cells = np.empty(ROWS, dtype=object)
            cells[:] = [[int(key), 1] for key in first + rng.integers(0, 1000, ROWS)]
            return cells
        base, comparison = lists(0), lists(10)
        if name == "lists":
            tables = [pd.DataFrame({"c": cells, "target": rng.integers(0, 2, ROWS)}) for cells in (base, comparison)]

            def fresh():  # the categories are kept per dataset: each run finds them anew
                return [SimpleDatasetBuilder.dataset(table, label="target", cat_col=["c"],
                                                     train_valid_test_splits=(1.0, 0.0, 0.0)) for table in tables]
            print(json.dumps({"ms": _best(lambda datasets: IdentifyDataIssuesPipeline(datasets=datasets).run(),
                                          fresh)}))
            return
        else:
            def run():
                first, second = (set(pd.Series(cells).map(tuple)) for cells in (base, comparison))
                return sorted(first - second), sorted(second - first)
    print(json.dumps({"ms": _best(run)}))


def _best(run, setup=None):
    """The best of two runs, in milliseconds; ``setup()``, untimed, makes what each run is handed."""
    times = []
    for _ in range(2):
        handed = () if setup is None else (setup(),)
        start = time.perf_counter()
        run(*handed)
        times.append((time.perf_counter() - start) * 1000.0)
    return min(times)


def _timed(name, baseline):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--case", name], env=child_environment(baseline),
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])["ms"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case")
    parser.add_argument("--baseline", help="folder holding the built kavo to compare the cases that ran before with")
    parser.add_argument("--runs", type=int, default=3)
    arguments = parser.parse_args()
    if arguments.case:
        _case(arguments.case)
        return
    pairs = [("lists", "lists, plain pandas", None)]
    if arguments.baseline is not None:
        pairs = [(case, case, arguments.baseline) for case in ("many categories", "text ordering")] + pairs
    for case, baseline_case, baseline in pairs:
        found = []
        for run in range(arguments.runs):  # in turn, so that both see the same load
            order = [(case, None), (baseline_case, baseline)]
            timed = {key: _timed(*key) for key in (order if run % 2 == 0 else order[::-1])}
            found.append((timed[order[0]], timed[order[1]]))
        for engine_ms, baseline_ms in found:
            print("{}: engine {:.0f} ms, baseline {:.0f} ms, ratio {:.2f}x".format(case, engine_ms, baseline_ms,
                                                                                 baseline_ms / engine_ms))


if __name__ == "__main__":
    main()
