"""One run of the protected-statistics step: six issue families per segment and their tables."""
from collections import Counter
from types import SimpleNamespace
from typing import Callable, Dict, List

import numpy as np
import pandas as pd

from kavo import _engine
from kavo.column_labels import label_text
from kavo.measure_batch import EngineColumns, MeasureBatch, segment_rows
from kavo.measures import (
    cramersv, engine_measure_kind, epsilonSquare, pearsons, pointbiserial, rankbiserial, spearmans)
from kavo.metrics import _membership_codes, equal_opportunity
from kavo.pipeline_output import IssueAggregate, IssueBuilder, SegmentBuilder
from kavo.times import matrix_with_times
from kavo.utils import numeric_columns, plain_value

RECORDED_THRESHOLDS = (
    "group_threshold", "low_priv_sample_threshold", "low_unpriv_sample_threshold", "priv_skew_threshold",
    "unpriv_skew_threshold", "correlation_threshold", "limited_features_threshold", "proxy_threshold",
)
# Issues with one aggregate per measure; every other issue name has one aggregate of its own.
_PER_MEASURE = ("proxy_issue", "correlation_issue")
# Written only when the text is not empty, so cleared first: a reader never sees an earlier run's text.
JSON_KEYS = ("sampling_json", "proxy_json", "corr_json", "issues_json")

SAMPLING_COLUMNS = ["segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg", "sample_issue1",
                    "sample_issue2", "sample_issue3", "group_volume"]
PROXY_COLUMNS = ["segment", "feature_name", "correlation", "proxy_issue", "group_volume"]
CORR_COLUMNS = ["segment", "feature_name", "corr_privileged", "corr_unprivileged", "correlation_difference",
                "correlation_issue", "group_volume"]
NO_ISSUE = "no_issue"
# Cell classes of a row: group code (1 privileged, 2 unprivileged, 3 both) times 4 plus outcome bits
# (1 positive, 2 negative).
_CELLS = 16


def threshold_dict(step) -> Dict[str, tuple]:
    return {
        "missing_sample": (0.0, 0.0),
        "low_unpriv_sample": (0.0, step.low_unpriv_sample_threshold),
        "low_priv_sample": (0.0, step.low_priv_sample_threshold),
        "skewed_priv_sample": (0.0, step.priv_skew_threshold),
        "skewed_unpriv_sample": (0.0, step.unpriv_skew_threshold),
        "proxy_issue": (0.0, step.proxy_threshold),
        "correlation_issue": (0.0, step.correlation_threshold),
        "low_volume_group": (step.group_threshold, np.inf),
        "limited_features_issue": (0.0, step.limited_features_threshold),
    }


def measure_choosers(step, store):
    """The proxy and correlation measure of a feature, as the step's settings and the store choose them."""
    distinct = {}

    def distinct_count(name: str, values: Callable) -> int:
        if name not in distinct:
            values = values()
            distinct[name] = len(Counter(values.tolist() if isinstance(values, np.ndarray) else values))
        return distinct[name]

    def get_proxy_measure(afeature):
        if hasattr(store, "measure_dict") and afeature in store.measure_dict["proxy"]:
            return store.measure_dict["proxy"][afeature]
        dataset = store.dataset
        if afeature in dataset.continuous_features:
            # The protected attribute is always categorical: two groups or fewer, or many.
            if distinct_count("protected", lambda: dataset.protected_training) < 3:
                return step.binary_continuous_measure
            return step.categorical_continuous_measure
        return step.categorical_categorical_measure

    def get_correlation_measure(afeature):
        if hasattr(store, "measure_dict") and afeature in store.measure_dict["correlation"]:
            return store.measure_dict["correlation"][afeature]
        dataset = store.dataset
        if afeature in dataset.continuous_features and not dataset.target_categorical:
            return step.continuous_continuous_measure
        if afeature in dataset.categorical_features and dataset.target_categorical:
            return step.categorical_categorical_measure
        if dataset.target_categorical and distinct_count("target", lambda: dataset.target) == 2:
            return step.binary_continuous_measure
        return step.categorical_continuous_measure

    return get_proxy_measure, get_correlation_measure


# The step's measure of each kind of column pair, unless a scan names another.
DEFAULT_MEASURES = {"continuous_continuous_measure": "pearsons", "categorical_categorical_measure": "cramersv",
                    "categorical_continuous_measure": "rankbiserial", "binary_continuous_measure": "pointbiserial"}
# Which arguments of a built-in measure it reads as numbers: (first, second).
_NUMBER_ARGUMENTS = {pearsons: (True, True), spearmans: (True, True), pointbiserial: (False, True),
                     rankbiserial: (False, True), epsilonSquare: (False, True), cramersv: (False, False)}


def check_measures_take_columns(dataset, measures: Dict[str, Callable], scan: str) -> None:
    """The step measures each feature against the protected column (proxies) and the target (correlations), the
    feature first where it is categorical, by the measure ``measure_choosers`` picks of ``measures`` (the step's
    four, by their parameter names): a built-in measure is refused where an argument it reads as numbers is text.

    Called before a scan is recorded; a measure of the user's own is left to its own checks, and the defaults,
    which take text wherever the step gives it them, are not looked at."""
    if all(measure.__name__ == DEFAULT_MEASURES.get(parameter) for parameter, measure in measures.items()):
        return
    names = list(dataset.feature_names)
    frame = pd.DataFrame(np.asarray(dataset.features_training), columns=names)
    frame["protected"], frame["target"] = np.asarray(dataset.protected_training), np.asarray(dataset.target_training)
    _, text = numeric_columns(frame)
    if not text:
        return
    # chosen as the step chooses its measures, by the parameter that names each
    parameters = SimpleNamespace(**{parameter: parameter for parameter in measures})
    choose_proxy, choose_correlation = measure_choosers(parameters, SimpleNamespace(dataset=dataset))
    categorical = set(dataset.categorical_features)
    for name in names:
        for choose, other, what in ((choose_proxy, "protected", "the protected column"),
                                    (choose_correlation, "target", "the target")):
            parameter = choose(name)
            measure = measures[parameter]
            first, second = (name, other) if name in categorical else (other, name)
            for argument, needs_numbers in zip((first, second), _NUMBER_ARGUMENTS.get(measure, ())):
                if needs_numbers and argument in text:
                    shown = "the feature" if argument == name else what
                    raise ValueError(
                        f"{scan} measures the feature {plain_value(name)!r} against {what} by {measure.__name__} "
                        f"({parameter}), which reads {shown} as numbers, and it holds text. Choose a measure that "
                        f"takes text there, such as the default {DEFAULT_MEASURES[parameter]}."
                    )


def _measure_value(measure) -> Callable:
    return lambda first, second: measure(first, second).value


def _listed(table: pd.DataFrame, keys: List[str], column: str, name: str) -> pd.DataFrame:
    """One row per key present, the column's values of its rows as a list; a table without rows keeps its columns."""
    if table.empty:
        return pd.DataFrame(columns=keys + [name])
    return table.groupby(keys)[column].apply(list).reset_index(name=name)


class ProtectedStatsRun:
    """The state of one run of `ProtectedStatsStep.execute`, phase by phase."""

    def __init__(self, step, pipeline):
        self.step = step
        self.pipeline = pipeline
        self.store = pipeline.store
        self.get_proxy_measure, self.get_correlation_measure = measure_choosers(step, self.store)
        self.threshold_dict = threshold_dict(step)
        self.issue_aggregate = {name: IssueAggregate(name=name) for name in self.threshold_dict
                                if name not in _PER_MEASURE}
        self.proxy_issue_aggregates: Dict[str, IssueAggregate] = {}
        self.correlation_issue_aggregates: Dict[str, IssueAggregate] = {}

    def execute(self) -> None:
        store, pipeline = self.store, self.pipeline
        for key in JSON_KEYS:
            if key in object.__getattribute__(store, "_db"):
                delattr(store, key)
        store.set_default("thresholds", [])
        store.thresholds.extend([("ProtectedStatsStep", name, getattr(self.step, name))
                                 for name in RECORDED_THRESHOLDS])
        for name, aggregate in self.issue_aggregate.items():
            pipeline.add_aggregate_issue(aggregate)
            aggregate.threshold = self.threshold_dict[name]
        self.sb, self.ib = SegmentBuilder(), IssueBuilder()
        self.adataset = store.dataset
        if self.adataset.number_of_training_samples > 0:
            data = self.adataset.features_training, self.adataset.target_training, self.adataset.protected_training
        else:
            data = (self.adataset.features_validation, self.adataset.target_validation,
                    self.adataset.protected_validation)
        self.segment_data, self.segment_target, self.segment_protected = data
        # One column object per feature, so both passes share the engine's conversion of it; a date
        # is measured by its time.
        matrix = matrix_with_times(self.segment_data)
        self.feature_columns = [matrix[:, i] for i in range(np.shape(matrix)[1])]
        self.engine_columns = EngineColumns()
        self.labels = list(store.segment_masks)
        self.rows = self._segment_pass()
        sampling_dataframe = self._sample_pass()
        proxy_dataframe = self._proxy_pass()
        corr_dataframe = self._correlation_pass()
        bias_metrics_dataframe = self._limited_features()
        self._tables(sampling_dataframe, proxy_dataframe, corr_dataframe, bias_metrics_dataframe)

    def _record(self, name: str, label, aggregate: IssueAggregate, feature=None, measure=None, metric=None,
                pipeline_first: bool = False, between: IssueAggregate = None) -> None:
        ib = self.ib.reset().add_issue_name(name).add_threshold(self.threshold_dict[name])
        if feature is not None:
            ib.add_feature_name(feature)
        ib.add_segment(label)
        if measure is not None:
            ib.add_measure(*measure)
        if metric is not None:
            ib.add_metric(*metric)
        aissue = ib.build()
        if pipeline_first:
            self.pipeline.add_issue(aissue)
            aggregate.add_issue_found(aissue)
            return
        aggregate.add_issue_found(aissue)
        if between is not None:
            between.add_issue_tested()
        self.pipeline.add_issue(aissue)

    def _segment_pass(self) -> List[np.ndarray]:
        store, length = self.store, len(self.segment_data)
        aggregate = self.issue_aggregate["low_volume_group"]
        rows = []
        for label in self.labels:
            segment = (self.sb.reset().add_name(label).add_business_rule(store.segment_business_rules[label])
                       .add_mask(store.segment_masks[label]).build())
            self.pipeline.add_segment(segment)
            rows.append(segment_rows(store.segment_masks[label], length, label))
            if len(rows[-1]) < self.step.group_threshold:
                self._record("low_volume_group", label, aggregate)
            else:
                aggregate.add_issue_tested()
            store.segment_bias_metrics  # noqa: B018 - the limited-features test needs it
        return rows

    def _cell_counts(self) -> np.ndarray:
        """Per segment, the rows of each cell class (segments x 16)."""
        params = self.store.bias_params
        groups = _membership_codes(self.segment_protected, params.privileged, params.unprivileged).astype(np.int64)
        target = np.asarray(self.segment_target)
        outcome = (np.broadcast_to(target == params.positive_outcome_label, target.shape).astype(np.int64)
                   | np.broadcast_to(target == params.negative_outcome_label, target.shape).astype(np.int64) << 1)
        cells = groups * 4 + outcome
        segments = np.repeat(np.arange(len(self.rows), dtype=np.int64), [len(r) for r in self.rows])
        rows = np.concatenate(self.rows) if self.rows else np.empty(0, dtype=np.int64)
        return _engine.joint_counts(segments, np.ascontiguousarray(cells[rows]), len(self.rows), _CELLS)

    def _sample_pass(self) -> pd.DataFrame:
        step, aggregates = self.step, self.issue_aggregate
        counts = self._cell_counts()
        cell = counts.reshape(-1, 4, 4)  # segment, group code, outcome bits
        in_group = cell[:, [1, 3], :].sum(axis=1), cell[:, [2, 3], :].sum(axis=1)  # privileged, unprivileged
        sampling_data = []
        for s, label in enumerate(self.labels):
            priv, unpriv = in_group[0][s], in_group[1][s]
            priv_pos, priv_neg = int(priv[1] + priv[3]), int(priv[2] + priv[3])
            unpriv_pos, unpriv_neg = int(unpriv[1] + unpriv[3]), int(unpriv[2] + unpriv[3])
            volume_priv, volume_unpriv = priv_pos + priv_neg, unpriv_pos + unpriv_neg
            markers = ["missing_sample"] * 3
            if min(priv_pos, priv_neg, unpriv_pos, unpriv_neg) == 0:
                self._record("missing_sample", label, aggregates["missing_sample"])
            else:
                aggregates["missing_sample"].add_issue_tested()
                markers[0] = NO_ISSUE
                total = volume_unpriv + volume_priv
                if volume_priv / total > step.low_unpriv_sample_threshold:
                    self._record("low_unpriv_sample", label, aggregates["low_unpriv_sample"],
                                 between=aggregates["low_priv_sample"])
                    markers[1] = "low_unpriv_sample"
                elif volume_unpriv / total > step.low_priv_sample_threshold:
                    self._record("low_priv_sample", label, aggregates["low_priv_sample"],
                                 between=aggregates["low_unpriv_sample"])
                    markers[1] = "low_priv_sample"
                else:
                    aggregates["low_priv_sample"].add_issue_tested()
                    aggregates["low_unpriv_sample"].add_issue_tested()
                    markers[1] = NO_ISSUE
                priv_rate, unpriv_rate = float(priv_pos) / volume_priv, float(unpriv_pos) / volume_unpriv
                if unpriv_rate - priv_rate > step.priv_skew_threshold:
                    self._record("skewed_priv_sample", label, aggregates["skewed_priv_sample"])
                    markers[2] = "skewed_priv_sample"
                elif priv_rate - unpriv_rate > step.unpriv_skew_threshold:
                    self._record("skewed_unpriv_sample", label, aggregates["skewed_unpriv_sample"])
                    markers[2] = "skewed_unpriv_sample"
                else:
                    aggregates["skewed_priv_sample"].add_issue_tested()
                    aggregates["skewed_unpriv_sample"].add_issue_tested()
                    markers[2] = NO_ISSUE
            sampling_data.append((label, priv_pos, priv_neg, unpriv_pos, unpriv_neg, *markers, len(self.rows[s])))
        sampling_dataframe = pd.DataFrame(sampling_data, columns=list(SAMPLING_COLUMNS))
        self.sampling_dataframe_clean = sampling_dataframe.loc[
            sampling_dataframe["group_volume"] >= step.group_threshold]
        self.sampling_json = self.sampling_dataframe_clean.to_json(orient="split")
        return sampling_dataframe

    def _feature_pairs(self, batch: MeasureBatch, choose: Callable, aggregates: Dict[str, IssueAggregate],
                       issue_name: str, other) -> list:
        """Per feature: its name, measure, aggregate and pair in the batch; aggregates registered on first use."""
        categorical = self.adataset.categorical_features
        features = []
        if not self.labels:
            return features
        for i, name in enumerate(self.store.dataset.feature_names):
            measure = choose(name)
            if measure.__name__ not in aggregates:
                aggregates[measure.__name__] = IssueAggregate(name=issue_name, measure=measure)
                self.pipeline.add_aggregate_issue(aggregates[measure.__name__])
            column = self.feature_columns[i]
            first, second = (column, other) if name in categorical else (other, column)
            pair = batch.add_pair(first, second, _measure_value(measure), engine_measure_kind(measure))
            # the name as the issues and the tables show it, which rank features by it
            features.append((label_text(name), measure, aggregates[measure.__name__], pair))
        return features

    def _proxy_pass(self) -> pd.DataFrame:
        batch = MeasureBatch(self.rows, self.engine_columns)
        features = self._feature_pairs(batch, self.get_proxy_measure, self.proxy_issue_aggregates, "proxy_issue",
                                       np.asarray(self.segment_protected))
        for s in range(len(self.labels)):
            for *_, pair in features:
                batch.request(pair, s)
        batch.run()
        proxy_data = []
        for s, label in enumerate(self.labels):
            volume = len(self.rows[s])
            for name, measure, aggregate, pair in features:
                corr = batch.value(pair, s)
                result = NO_ISSUE
                if np.absolute(corr) > self.step.proxy_threshold:
                    result = "proxy_issue"
                    self._record("proxy_issue", label, aggregate, feature=name, measure=(measure, corr))
                else:
                    aggregate.add_issue_tested()
                proxy_data.append((label, name, corr, result, volume))
        proxy_dataframe, self.proxy_dataframe_clean, self.proxy_json = self._ranked_table(
            proxy_data, PROXY_COLUMNS, "correlation", "rank_proxy", ascending=True)
        return proxy_dataframe

    def _correlation_pass(self) -> pd.DataFrame:
        params = self.store.bias_params
        privileged = np.isin(self.segment_protected, params.privileged)
        unprivileged = np.isin(self.segment_protected, params.unprivileged)
        # Row sets 2s and 2s + 1: the privileged and the unprivileged rows of segment s.
        group_rows = [part for rows in self.rows for part in (rows[privileged[rows]], rows[unprivileged[rows]])]
        batch = MeasureBatch(group_rows, self.engine_columns)
        features = self._feature_pairs(batch, self.get_correlation_measure, self.correlation_issue_aggregates,
                                       "correlation_issue", np.asarray(self.segment_target))
        for s in range(len(self.labels)):
            for *_, pair in features:
                batch.request(pair, 2 * s)
                batch.request(pair, 2 * s + 1)
        batch.run()
        correlation_data = []
        for s, label in enumerate(self.labels):
            volume = len(self.rows[s])
            for name, measure, aggregate, pair in features:
                corr_priv = batch.value(pair, 2 * s)
                corr_unpriv = batch.value(pair, 2 * s + 1)
                difference = np.absolute(corr_unpriv - corr_priv)
                result = NO_ISSUE
                # A NaN difference is no issue, as a NaN proxy measure is none.
                if difference >= self.step.correlation_threshold:
                    result = "correlation_issue"
                    self._record("correlation_issue", label, aggregate, feature=name,
                                 measure=(measure, difference))
                else:
                    aggregate.add_issue_tested()
                correlation_data.append((label, name, corr_priv, corr_unpriv, difference, result, volume))
        # sorted descending: segments from the largest label, each from its smallest difference
        corr_dataframe, self.corr_dataframe_clean, self.corr_json = self._ranked_table(
            correlation_data, CORR_COLUMNS, "correlation_difference", "rank_corr_diff", ascending=False)
        return corr_dataframe

    def _ranked_table(self, rows, columns, value: str, rank: str, ascending: bool):
        """The family table with the rank of its value within each segment (largest first), sorted by
        segment and rank; its rows of segments of at least `group_threshold` rows and their JSON text."""
        table = pd.DataFrame(rows, columns=list(columns))
        table[rank] = table.groupby(["segment"])[value].rank(ascending=False)
        table = table.sort_values(["segment", rank], ascending=ascending)
        clean = table.loc[table["group_volume"] >= self.step.group_threshold]
        return table, clean, clean.to_json(orient="split")

    def _limited_features(self) -> pd.DataFrame:
        segment_bias_metrics = self.store.segment_bias_metrics
        if segment_bias_metrics:
            bias_metrics_dataframe = pd.DataFrame.from_dict(segment_bias_metrics, orient="index")
        else:
            bias_metrics_dataframe = pd.DataFrame(columns=[0], dtype=float)
        bias_metrics_dataframe["segment"] = bias_metrics_dataframe.index
        bias_metrics_dataframe = bias_metrics_dataframe.rename(columns={0: "equal_opp_diff"})
        aggregate = self.issue_aggregate["limited_features_issue"]
        for label, difference in zip(bias_metrics_dataframe["segment"], bias_metrics_dataframe["equal_opp_diff"]):
            if difference > self.step.limited_features_threshold:
                self._record("limited_features_issue", label, aggregate, metric=(equal_opportunity, difference),
                             pipeline_first=True)
            else:
                aggregate.metric = equal_opportunity
                aggregate.add_issue_tested()
        bias_metrics_dataframe["limited_features_issue"] = np.where(
            bias_metrics_dataframe["equal_opp_diff"] > self.step.limited_features_threshold,
            "limited_features_issue", NO_ISSUE)
        return bias_metrics_dataframe

    def _tables(self, sampling_dataframe, proxy_dataframe, corr_dataframe, bias_metrics_dataframe) -> None:
        sampling_dataframe["group_volume_issue"] = np.where(
            sampling_dataframe["group_volume"] >= self.step.group_threshold, "no_volume_issue", "low_volume_group")
        corr_dataframe_issues = _listed(corr_dataframe, ["segment", "correlation_issue"], "feature_name", "Features")
        corr_dataframe_issues = corr_dataframe_issues.loc[corr_dataframe_issues["correlation_issue"] != NO_ISSUE]
        proxy_dataframe_issues = _listed(proxy_dataframe, ["segment", "proxy_issue"], "feature_name", "Features")
        proxy_dataframe_issues = proxy_dataframe_issues.loc[proxy_dataframe_issues["proxy_issue"] != NO_ISSUE]

        def family(source, column, kept, renamed=None):
            table = source[["segment", column] + (["Features"] if renamed else [])].rename(
                columns={column: "issue", **({"Features": renamed} if renamed else {})})
            return table.loc[kept(table["issue"])]

        lists = [
            (family(sampling_dataframe, "sample_issue2", lambda issue: issue != NO_ISSUE), ["segment"]),
            (family(sampling_dataframe, "sample_issue3", lambda issue: issue == "skewed_unpriv_sample"), None),
            (family(sampling_dataframe, "group_volume_issue", lambda issue: issue != NO_ISSUE), None),
            (family(bias_metrics_dataframe, "limited_features_issue", lambda issue: issue != NO_ISSUE), None),
            (family(corr_dataframe_issues, "correlation_issue", lambda issue: issue != NO_ISSUE,
                    "Features_correlation"), None),
            (family(proxy_dataframe_issues, "proxy_issue", lambda issue: issue != NO_ISSUE, "Features_proxy"), None),
        ]
        issues_dataframe = sampling_dataframe[["segment"]]
        for table, keys in lists:
            keys = keys or ["segment", "issue"]
            issues_dataframe = issues_dataframe.merge(table, how="outer", left_on=keys, right_on=keys)
        issues_dataframe["features"] = np.where(issues_dataframe["Features_proxy"].isnull(),
                                                issues_dataframe["Features_correlation"],
                                                issues_dataframe["Features_proxy"])
        issues_dataframe_final = issues_dataframe[["segment", "issue", "features"]].sort_values(
            ["segment", "issue"], ascending=True)
        issues_json = issues_dataframe_final.to_json(orient="split")

        issues_summary_init = issues_dataframe_final.merge(
            sampling_dataframe[["group_volume_issue", "segment", "sample_issue1"]], how="outer", on=["segment"])
        issues_summary_clean = issues_summary_init.loc[
            (issues_summary_init["sample_issue1"] != "missing_sample")
            & (issues_summary_init["group_volume_issue"] != "low_volume_group")]
        issues_summary_clean2 = issues_summary_clean.explode("features")
        issues_summary_clean2["features"] = np.where(issues_summary_clean2["features"].isnull(), "N/A",
                                                     issues_summary_clean2["features"])
        issues_summary_clean3 = _listed(issues_summary_clean2[["segment", "issue", "features"]].dropna(
            subset=["issue"]), ["issue", "features"], "segment", "segments")
        issues_summary_missing = issues_dataframe_final.loc[
            (issues_dataframe_final["issue"] == "missing_sample")
            | (issues_dataframe_final["issue"] == "low_volume_group")]
        issues_summary_missing2 = _listed(issues_summary_missing, ["issue"], "segment", "segments")
        issues_summary_clean4 = pd.concat([issues_summary_clean3, issues_summary_missing2])
        issues_summary = issues_summary_clean4.loc[issues_summary_clean4["issue"] != "no_volume_issue"]
        issues_summary_json = issues_summary.to_json(orient="records")

        store = self.store
        store.nr_issues_tested = 6
        store.sampling_dataframe_clean = self.sampling_dataframe_clean
        if self.sampling_json:
            store.sampling_json = self.sampling_json
        store.proxy_dataframe_clean = self.proxy_dataframe_clean
        if self.proxy_json:
            store.proxy_json = self.proxy_json
        store.corr_dataframe_clean = self.corr_dataframe_clean
        if self.corr_json:
            store.corr_json = self.corr_json
        store.issues_dataframe_final = issues_dataframe_final
        if issues_json:
            store.issues_json = issues_json
        store.issues_summary = issues_summary
        store.issues__summary_json = issues_summary_json
