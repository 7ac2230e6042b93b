"""A user's whole session on a mixed table read back from CSV, each phase beside the plain pandas of its answer.

Run by hand: python benchmarks/bench_session.py [rows] [wide]
         python benchmarks/bench_session.py --today DIR [rows]  (a user's bias session beside today's code)
The base and the drifted comparison tables are written to CSV and read back with the installed pandas (text
cells as pandas' reader gives them), 2 % of the base rows copying another row. Phases: build both datasets
(split 0.8/0.2), snapshot, drift scan, the single-dataset data-issue scan before and after a read of
``features_training``, the read itself, the two-dataset data-issue scan, a bias root-cause scan and a bias
metrics scan; then the peak memory of the session beside the memory of the two tables. The plain pandas answers
run in a process of their own that reads the same CSVs, one at a time beside each phase, so that each session's
peak is its own.
``wide``: the duplicate-row check at 100 rows x 10,000 and x 100,000 columns instead.
``--today DIR``: a user's bias session (``user_session``) run by the installed package and by the code in DIR (a
folder holding today's built kavo: a pip ``--target`` folder, or its src folder with the engine built in it), each in processes of its own, once holding the training matrix a user
reads to fit a model and once without it; printed: kavo's increment (its highest resident memory over its calls
less the memory before its first call, over the two tables' memory) and each phase's time, beside today's, and
whether every scan's tables and both checksums are the same. Each tree runs twice, alternating: the quickest time
and the highest memory of each phase are shown.
"""
import multiprocessing
import os
import sys
import tempfile
import threading
import time

DIRECTORY = tempfile.mkdtemp(prefix="kavo-bench-")
os.environ["KAVO_DSN"] = "sqlite:///" + os.path.join(DIRECTORY, "kavocore.db")

import logging  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from scipy.stats import ks_2samp  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from baselines import child_environment  # noqa: E402
from bench_mixed_dataset import drifted_pair  # noqa: E402
from kavo.biasparams import BiasParams  # noqa: E402
from kavo.datasets.builders import SimpleDatasetBuilder  # noqa: E402
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder  # noqa: E402
from kavo.datasets.pandas import SimplePandasDataset  # noqa: E402
from kavo.model import PrecalculatedModel  # noqa: E402
from kavo.pipelines import IdentifyDataIssuesPipeline, IdentifySoloDatasetIssuesPipeline  # noqa: E402
from kavo.projects import Project  # noqa: E402

logging.disable(logging.WARNING)
warnings.simplefilter("ignore")
SPLITS = (0.8, 0.2, 0.0)
PARAMS = BiasParams("group", 1, 0, 1, 0)
# the bias metrics of the group rates (the fifth, individual fairness, compares every row with its neighbours)
BIAS_METRIC_RATES = ["demographic_parity", "equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"]


class PeakMemory:
    """The highest resident memory of the process while it runs, sampled every few milliseconds."""

    def __init__(self):
        self.peak, self._done = 0, threading.Event()
        self._sampler = threading.Thread(target=self._sample, daemon=True)
        self._sampler.start()

    @staticmethod
    def resident():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    def _sample(self):
        while not self._done.is_set():
            self.peak = max(self.peak, self.resident())
            time.sleep(0.002)

    def stop(self):
        self._done.set()
        self._sampler.join()
        return max(self.peak, self.resident())


def memory_rise(function):
    """How far the resident memory rose above its level before ``function`` while it ran, and its result."""
    before = PeakMemory.resident()
    memory = PeakMemory()
    result = function()
    return memory.stop() - before, result


def timed(function):
    start = time.perf_counter()
    result = function()
    return (time.perf_counter() - start) * 1000, result


def line(case, engine_ms, baseline_ms, baseline):
    ratio = "-" if baseline_ms is None else "{:.2f}x".format(baseline_ms / engine_ms)
    shown = "-" if baseline_ms is None else "{:.0f} ms".format(baseline_ms)
    print(f"{case}: engine {engine_ms:.0f} ms, baseline {shown}, ratio {ratio} (baseline: {baseline})", flush=True)


def write_tables(rows, paths):
    base, comparison = drifted_pair(rows)
    rng = np.random.default_rng(11)
    copies = rng.choice(rows, size=rows // 50, replace=False)
    base.iloc[copies[: len(copies) // 2]] = base.iloc[copies[len(copies) // 2:]].to_numpy()
    for table, path in zip((base, comparison), paths):
        table.to_csv(path, index=False)


def protected_group(table):
    """The protected column of the bias scan, added once the other phases are done: dropping a column the
    other phases must not see would copy the whole table under pandas 2."""
    table["group"] = (table["n1"] > 0).astype(int)
    return table


def plain_duplicates(table):
    features = table.drop(columns="target")
    return features.duplicated(keep=False) & features.notna().all(axis=1)


def plain_comparison(base, comparison):
    """Categories only one table has, values beyond the base's range and identical columns, with pandas."""
    found = []
    for name in base.columns:
        first, second = base[name], comparison[name]
        if pd.api.types.is_numeric_dtype(first) and first.dtype != bool:
            found.append((second.min() < first.min(), second.max() > first.max()))
        else:
            known, new = set(first.dropna().unique()), set(second.dropna().unique())
            found.append((sorted(map(str, known - new)), sorted(map(str, new - known))))
        found.append(first.equals(second))
    return found


def plain_drift(base, comparison):
    """Two-sample KS p-values of the numeric columns, chi-square-style share gaps of the others."""
    found = {}
    for name in base.columns:
        first, second = base[name], comparison[name]
        if pd.api.types.is_numeric_dtype(first) and first.dtype != bool:
            found[name] = ks_2samp(first.dropna(), second.dropna()).pvalue
        else:
            shares = pd.concat([first.value_counts(normalize=True), second.value_counts(normalize=True)], axis=1)
            found[name] = shares.fillna(0.0).diff(axis=1).abs().sum().sum()
    return found


def plain_bias_segments(table, prediction):
    """Positive-rate gap between the protected groups per category or decile of every feature."""
    gaps = {}
    favoured = pd.Series(prediction, index=table.index)
    for name in table.columns.drop(["target", "group"]):
        column = table[name]
        keys = pd.qcut(column, 10, duplicates="drop") if pd.api.types.is_float_dtype(column) else column
        rates = favoured.groupby([keys, table["group"]], observed=True).mean().unstack()
        gaps[name] = (rates.get(1) - rates.get(0)).abs().max() if 1 in rates and 0 in rates else 0.0
    return gaps


def plain_bias_metrics(table, prediction):
    """|privileged - unprivileged| of the positive rate and of the true positive and true negative rates, on the
    validation fifth of the rows."""
    rows = slice(len(table) * 4 // 5, None)
    frame = pd.DataFrame({"group": table["group"].to_numpy()[rows], "actual": table["target"].to_numpy()[rows],
                          "predicted": prediction[rows]})
    positive_rate = frame.groupby("group")["predicted"].mean()
    hit = (frame["predicted"] == frame["actual"]).groupby([frame["actual"], frame["group"]]).mean().unstack()
    return [abs(rates.get(1) - rates.get(0)) for rates in (positive_rate, hit.loc[1], hit.loc[0])]


def bias_prediction(table):
    rng = np.random.default_rng(12)
    return np.where(rng.random(len(table)) < 0.85, table["target"], 1 - table["target"])


PLAIN_CASES = {
    "build": lambda tables: pd.util.hash_pandas_object(tables[0], index=False),
    "snapshot": lambda tables: [{name: column.value_counts() for name, column in table.items()} for table in tables],
    "drift": lambda tables: plain_drift(*tables),
    "duplicates": lambda tables: int(plain_duplicates(tables[0]).sum()),
    "to_numpy": lambda tables: tables[0].drop(columns="target").to_numpy(),
    "comparison": lambda tables: plain_comparison(*tables),
    "bias": lambda tables: plain_bias_segments(tables[0], bias_prediction(tables[0])),
    "bias metrics": lambda tables: plain_bias_metrics(tables[0], bias_prediction(tables[0])),
}
_PLAIN = {}


def _plain_start(paths):
    _PLAIN["tables"] = [pd.read_csv(path) for path in paths]
    _PLAIN["memory"] = PeakMemory()


def _plain_case(name):
    """Milliseconds of one plain pandas case, and its answer where it is a count."""
    if name == "bias":
        protected_group(_PLAIN["tables"][0])
    elapsed, answer = timed(lambda: PLAIN_CASES[name](_PLAIN["tables"]))
    return elapsed, answer if isinstance(answer, int) else None


def _plain_peak():
    return _PLAIN["memory"].stop()


class PlainSession:
    """The plain pandas user's session on the same CSVs, in a process of its own, so that neither session's
    memory counts in the other's peak."""

    def __init__(self, paths):
        self._pool = multiprocessing.get_context("spawn").Pool(1, initializer=_plain_start, initargs=(paths,))
        self.peak = None

    def case(self, name):
        return self._pool.apply(_plain_case, (name,))

    def close(self):
        self.peak = self._pool.apply(_plain_peak)
        self._pool.close()
        self._pool.join()


def session(rows):
    paths = [os.path.join(DIRECTORY, name + ".csv") for name in ("base", "comparison")]
    with multiprocessing.get_context("spawn").Pool(1) as pool:  # the making of the tables counts in neither
        pool.apply(write_tables, (rows, paths))
    plain = PlainSession(paths)
    reading = PeakMemory()
    base_table, comparison_table = (pd.read_csv(path) for path in paths)
    read_peak = reading.stop()
    plain.case("build")  # both sessions hold their tables before the first phase is timed
    memory = PeakMemory()
    table_bytes = sum(int(table.memory_usage(deep=True).sum()) for table in (base_table, comparison_table))
    print("pandas {}, numpy {}; {} rows x {} columns a table, {:.0f} MB both".format(
        pd.__version__, np.__version__, rows, base_table.shape[1], table_bytes / 2**20), flush=True)

    build_ms, base = timed(lambda: SimpleDatasetBuilder.dataset(base_table, label="target", train_valid_test_splits=SPLITS))
    line("build", build_ms, plain.case("build")[0], "pandas hash_pandas_object of the table")
    comparison = SimpleDatasetBuilder.dataset(comparison_table, label="target", train_valid_test_splits=SPLITS)

    project = Project("bench session")
    snapshot_ms, snapshot = timed(lambda: project.snapshots.create(name="session", dataset=base,
                                                                   comparison_dataset=comparison, model=None))
    line("snapshot", snapshot_ms, plain.case("snapshot")[0], "pandas value_counts of every column of both tables")
    drift_ms, _ = timed(snapshot.scan_drift_metrics)
    line("drift scan", drift_ms, plain.case("drift")[0], "scipy ks_2samp / pandas value_counts shares per column")

    solo = IdentifySoloDatasetIssuesPipeline(base)
    solo_ms, _ = timed(solo.run)
    duplicated_ms, expected = plain.case("duplicates")
    line("single-dataset data-issue scan", solo_ms, duplicated_ms, "pandas duplicated(keep=False)")
    found = {aggregate.name: aggregate.issues_found for aggregate in solo.get_aggregate_issues()}
    assert found["duplicate_record"] == expected, (found, expected)
    del solo
    read_ms, _ = timed(lambda: base.features_training)  # the read a user makes to fit a model
    line("read of features_training", read_ms, plain.case("to_numpy")[0], "pandas to_numpy of the table's features")
    after_ms, _ = timed(IdentifySoloDatasetIssuesPipeline(base).run)
    line("  the data-issue scan after that read", after_ms, duplicated_ms, "pandas duplicated(keep=False)")

    pair_ms, _ = timed(IdentifyDataIssuesPipeline(datasets=[base, comparison]).run)
    line("two-dataset data-issue scan", pair_ms, plain.case("comparison")[0],
         "pandas unique / set difference / min / max / equals")
    del base, comparison, snapshot

    protected_group(base_table)
    prediction = bias_prediction(base_table)
    bias = BiasDatasetBuilder.dataset(base_table, label="target", bias_params=PARAMS, train_valid_test_splits=SPLITS)
    model = PrecalculatedModel(base_table.drop(columns=["target", "group"]).assign(prediction=prediction), "prediction")
    bias_snapshot = project.snapshots.create(name="bias", dataset=bias, model=model, bias_params=PARAMS)
    rca_ms, _ = timed(lambda: bias_snapshot.scan_bias_metrics_rca(metric_filter=["demographic_parity"]))
    line("bias root-cause scan", rca_ms, plain.case("bias")[0], "pandas groupby of the positive rate per group and segment")
    scan_rise, (metrics_ms, _) = memory_rise(lambda: timed(
        lambda: bias_snapshot.scan_bias_metrics({}, metric_filter=BIAS_METRIC_RATES)))
    line("bias metrics scan", metrics_ms, plain.case("bias metrics")[0],
         "pandas groupby of the positive, true positive and true negative rates per group")
    # after the scan, so that the scan is the one paying for fresh pages
    predict_rise, _ = memory_rise(lambda: model.predict(bias.features_validation))
    print("  the scan raised the resident memory by {:.0f} MB, a user's own predict of the validation rows by "
          "{:.0f} MB".format(scan_rise / 2**20, predict_rise / 2**20), flush=True)

    peak = memory.stop()
    plain.close()
    for path in paths:
        os.remove(path)
    print("peak memory after reading the tables: kavo's session {:.0f} MB ({:.2f}x the two tables' {:.0f} MB),"
          " the plain pandas session {:.0f} MB ({:.2f}x); reading the CSVs peaked at {:.0f} MB".format(
              peak / 2**20, peak / table_bytes, table_bytes / 2**20, plain.peak / 2**20, plain.peak / table_bytes,
              read_peak / 2**20), flush=True)


def wide(columns_list=(10_000, 100_000), rows=100):
    """The duplicate-row check of a wide table: linear in columns, beside pandas' duplicated."""
    times = []
    for columns in columns_list:
        rng = np.random.default_rng(3)
        x = rng.integers(0, 3, size=(rows, columns)).astype(float)
        x[rows // 2:] = x[: rows // 2]
        names = [f"c{k}" for k in range(columns)]
        dataset = SimplePandasDataset(x_train=x, y_train=np.zeros(rows), feature_names=names, continuous_features=names)
        engine_ms, _ = timed(IdentifySoloDatasetIssuesPipeline(dataset).run)
        baseline_ms, _ = timed(lambda: pd.DataFrame(x, columns=names).duplicated(keep=False))
        line(f"duplicate-row scan {rows} x {columns}", engine_ms, baseline_ms, "pandas duplicated(keep=False)")
        times.append(engine_ms)
    print("{} columns take {:.1f}x the time of {}".format(columns_list[-1], times[-1] / times[0], columns_list[0]))


# A user's bias session, beside today's code: 25 float, 5 integer and 15 text columns, a protected column and a 0/1
# target, read back from CSV; the model is the user's own pipeline, fitted apart on the same table.
ALL_BIAS_METRICS = BIAS_METRIC_RATES + ["individual_fairness"]


def write_user_tables(rows, paths):
    base, comparison = drifted_pair(rows)
    for table, path in zip((base, comparison), paths):
        table = table.drop(columns=[name for name in table.columns if name.startswith("b")])
        table.insert(len(table.columns) - 1, "group", (table["n1"] > 0).astype(int))
        table.to_csv(path, index=False)


def fit_user_model(csv_path, model_path):
    """The user's pipeline: text columns numbered, the rest passed on, gradient-boosted trees; fitted on the
    table's matrix as kavo's datasets hand it."""
    import pickle

    from sklearn.compose import ColumnTransformer
    from sklearn.ensemble import HistGradientBoostingClassifier
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import OrdinalEncoder

    table = pd.read_csv(csv_path)
    features = table.drop(columns=["target", "group"])
    texts = [position for position, name in enumerate(features.columns) if name.startswith("t")]
    numbered = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1, encoded_missing_value=-1)
    pipeline = Pipeline([("columns", ColumnTransformer([("texts", numbered, texts)], remainder="passthrough")),
                         ("trees", HistGradientBoostingClassifier(max_iter=10, random_state=0))])
    pipeline.fit(features.to_numpy(), table["target"].to_numpy())
    with open(model_path, "wb") as file:
        pickle.dump(pipeline, file)


def _digest(tables):
    """The tables' text, less the addresses of the functions it names (the sets in it are in the order of the
    hash seed, fixed for the sessions)."""
    import hashlib
    import re

    text = re.sub(" at 0x[0-9a-f]+", "", "".join(table.to_csv() for table in tables))
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def user_session(base_path, comparison_path, model_path, with_matrix):
    """Runs the session and prints its figures as JSON: the highest resident memory of each kavo call less the
    memory before the first, each call's milliseconds, the digests of the scans' tables and both checksums."""
    import json
    import pickle

    from kavo.model import Model

    base_table, comparison_table = pd.read_csv(base_path), pd.read_csv(comparison_path)
    with open(model_path, "rb") as file:
        model = Model(model_fitted=pickle.load(file))
    table_bytes = sum(int(table.memory_usage(deep=True).sum()) for table in (base_table, comparison_table))
    figures = {"tables": table_bytes, "ms": {}, "rise": {}, "digests": {}}
    before = PeakMemory.resident()

    def call(name, function):
        memory = PeakMemory()
        elapsed, result = timed(function)
        figures["rise"][name] = memory.stop() - before
        figures["ms"][name] = elapsed
        return result

    def dataset(table):
        return BiasDatasetBuilder.dataset(table, label="target", bias_params=PARAMS, train_valid_test_splits=SPLITS)

    base = call("build base", lambda: dataset(base_table))
    comparison = call("build comparison", lambda: dataset(comparison_table))
    if with_matrix:
        matrix = call("features_training", lambda: (base.features_training, base.target_training))
        del matrix  # the user's pipeline was fitted on it
    project = Project("user session")
    pair = call("snapshot", lambda: project.snapshots.create(
        name="pair", dataset=base, comparison_dataset=comparison, model=model, bias_params=PARAMS))
    scans = [("drift scan", pair.scan_drift_metrics), ("data-issue scan of the pair", pair.scan_data_issues)]
    alone = call("snapshot alone", lambda: project.snapshots.create(
        name="alone", dataset=base, model=model, bias_params=PARAMS))
    scans += [("data-issue scan of the base", alone.scan_data_issues),
              ("bias metrics scan, 4", lambda: pair.scan_bias_metrics({}, metric_filter=BIAS_METRIC_RATES)),
              ("bias metrics scan, 5", lambda: pair.scan_bias_metrics({}, metric_filter=ALL_BIAS_METRICS))]
    for name, scan in scans:
        figures["digests"][name] = _digest(call(name, scan))
    figures["digests"]["checksums"] = [base.overall_checksum, comparison.overall_checksum,
                                       base.checksum, comparison.checksum]
    print(json.dumps(figures), flush=True)


def _run_user_session(tree, paths, model_path, with_matrix):
    import json
    import subprocess

    here = os.path.dirname(os.path.abspath(__file__))
    environment = child_environment(tree)
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [environment.get("PYTHONPATH"), here]))
    environment["PYTHONHASHSEED"] = "0"
    out = subprocess.run([sys.executable, __file__, "--user-session", *paths, model_path, str(int(with_matrix))],
                         env=environment, check=True, text=True, stdout=subprocess.PIPE).stdout
    return json.loads(out.strip().splitlines()[-1])


def _joined(runs):
    """The runs of one tree as one: each phase's quickest time and highest memory; digests that all runs agree on
    (else None)."""
    first = runs[0]
    return {"tables": first["tables"],
            "ms": {phase: min(run["ms"][phase] for run in runs) for phase in first["ms"]},
            "rise": {phase: max(run["rise"][phase] for run in runs) for phase in first["rise"]},
            "digests": {name: digest if all(run["digests"][name] == digest for run in runs) else None
                        for name, digest in first["digests"].items()}}


def beside_today(rows, today, trees=("today", "this"), rounds=2):
    """The user's session in each tree, with and without the training matrix; figures side by side."""
    sources = {"today": today, "this": None}  # this: the installed package
    paths = [os.path.join(DIRECTORY, name + ".csv") for name in ("user_base", "user_comparison")]
    model_path = os.path.join(DIRECTORY, "user_model.pickle")
    with multiprocessing.get_context("spawn").Pool(1) as pool:  # the making of the tables counts in no session
        pool.apply(write_user_tables, (rows, paths))
        pool.apply(fit_user_model, (paths[0], model_path))
    for with_matrix in (False, True):
        runs = {name: [] for name in trees}
        for order in (trees, tuple(reversed(trees)))[:rounds]:  # alternating, against the machine's noise
            for name in order:
                runs[name].append(_run_user_session(sources[name], paths, model_path, with_matrix))
        figures = {name: _joined(runs[name]) for name in trees}
        tables = figures[trees[-1]]["tables"]
        print("{} rows, {} the training matrix; the two tables {:.0f} MB".format(
            rows, "with" if with_matrix else "without", tables / 2**20), flush=True)
        for name in trees:
            rises = figures[name]["rise"]
            phase = max(rises, key=rises.get)
            print("  {}: kavo's increment {:.2f}x the tables ({:.0f} MB, in {})".format(
                name, rises[phase] / tables, rises[phase] / 2**20, phase), flush=True)
        if len(trees) == 1:
            print("  memory at each phase's peak: " + ", ".join(
                "{} {:.2f}x".format(phase, rise / tables) for phase, rise in figures[trees[0]]["rise"].items()))
        else:
            today_figures, this_figures = figures["today"], figures["this"]
            for phase, ms in this_figures["ms"].items():
                print("  {}: this {:.0f} ms, today {:.0f} ms, ratio {:.2f}; memory at its peak this {:.2f}x, today "
                      "{:.2f}x".format(phase, ms, today_figures["ms"][phase], ms / today_figures["ms"][phase],
                                       this_figures["rise"][phase] / tables, today_figures["rise"][phase] / tables),
                      flush=True)
            same = [name for name in this_figures["digests"]
                    if this_figures["digests"][name] == today_figures["digests"][name]]
            print("  the same as today's: {} of {} ({})".format(
                len(same), len(this_figures["digests"]),
                ", ".join(name for name in this_figures["digests"] if name not in same) or "all"), flush=True)
    for path in paths + [model_path]:
        os.remove(path)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--user-session"]:
        user_session(*sys.argv[2:5], with_matrix=sys.argv[5] == "1")
    elif sys.argv[1:2] == ["--today"]:
        beside_today(int(sys.argv[3]) if len(sys.argv) > 3 else 1_000_000, sys.argv[2])
    elif sys.argv[1:2] == ["--this"]:  # the session of this checkout alone, e.g. at a size today's code is not run
        beside_today(int(sys.argv[2]), None, trees=("this",), rounds=1)
    elif "wide" in sys.argv[1:]:
        wide()
    else:
        session(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000)
