"""Tables as pandas reads them (nullable, Arrow, category and date columns) against their numpy twins.

Each case's column holds the values of a numpy column (float64 with NaN for numbers, object with NaN for
text, object for booleans with a missing value); both tables must build into the same datasets and give
the same scan results, or the column must be refused by name before anything is recorded.
"""
import io
from collections import Counter

import numpy as np
import pandas as pd
import pytest
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OrdinalEncoder
from sklearn.tree import DecisionTreeClassifier

from kavo.biasparams import BiasParams
from kavo.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from kavo.db.events import Events
from kavo.kavo_dataissues import get_abstractdataset_issues
from kavo.model import DefaultRandomForestClassifier, Model
from kavo.projects import Project

PARAMS = BiasParams("gender", "M", "F", 1, 0)
ROWS = 240  # each half a dataset: the base and the comparison
WORDS = np.array(["red", "green", "blue", "caf\u00e9", "say \"hi\""], dtype=object)


@pytest.fixture(scope="module")
def project():
    return Project("pandas dtypes")


def arrow(dtype):
    """The dtype, for a case that needs pyarrow."""
    def make(twin):
        pytest.importorskip("pyarrow")
        return twin.astype(dtype)
    return make


def pa_type(name):
    return getattr(pytest.importorskip("pyarrow"), name)()


def with_na(twin):
    return pd.Series(np.where(twin.isna(), pd.NA, twin.to_numpy()), dtype=object)


def numbers(rng, missing):
    values = np.round(rng.normal(0, 10, ROWS), 2) + np.repeat([0.0, 6.0], ROWS // 2)  # the comparison drifts
    values[rng.random(ROWS) < missing] = np.nan
    return pd.Series(values)


def whole(rng, missing, dtype=np.int64):
    values = rng.integers(0, 60, ROWS) + np.repeat([0, 30], ROWS // 2)
    if not missing:
        return pd.Series(values.astype(dtype))
    values = values.astype(np.float64)
    values[rng.random(ROWS) < missing] = np.nan
    return pd.Series(values)


def texts(rng, missing):
    values = WORDS[rng.integers(0, len(WORDS) - 1, ROWS)]
    values[ROWS // 2:][rng.random(ROWS // 2) < 0.2] = WORDS[-1]  # a category only the comparison has
    values[rng.random(ROWS) < missing] = np.nan
    return pd.Series(values, dtype=object)


def flags(rng, missing):
    values = rng.random(ROWS) < np.repeat([0.2, 0.7], ROWS // 2)
    if not missing:
        return pd.Series(values)
    values = values.astype(object)
    values[rng.random(ROWS) < missing] = np.nan
    return pd.Series(values, dtype=object)


def dates(rng, missing, tz=None):
    values = pd.Series(pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 200, ROWS), unit="D"))
    values[rng.random(ROWS) < missing] = pd.NaT
    return values.dt.tz_localize(tz) if tz else values


FAR = (pd.Timestamp("0001-01-01"), pd.Timestamp("9999-12-31"))  # past what nanoseconds hold


def far_dates(rng, missing):
    """Days of 2024 in the base; in the comparison, later days and the years 1 and 9999 beyond the base's range."""
    values = pd.Series(pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 200, ROWS), unit="D")
                       + np.repeat([pd.Timedelta(0), pd.Timedelta(days=100)], ROWS // 2)).astype("datetime64[s]")
    values[rng.random(ROWS) < missing] = pd.NaT
    values[[ROWS - 7, ROWS - 3]] = FAR
    return values


def date_objects(twin):
    return pd.Series([None if pd.isna(day) else day.date() for day in twin], dtype=object)


def datetime_objects(twin):
    return pd.Series([None if pd.isna(day) else day.to_pydatetime() for day in twin], dtype=object)


def two_zones(rng, missing):
    """Midnights in Paris and in New York, as pandas' Timestamps."""
    days = dates(rng, missing)
    zones = rng.choice(["Europe/Paris", "America/New_York"], ROWS)
    return pd.Series([None if pd.isna(day) else day.tz_localize(zone) for day, zone in zip(days, zones)],
                     dtype=object)


def all_missing_dates(rng, missing):
    return pd.Series(pd.NaT, index=range(ROWS), dtype="datetime64[s]")


# case: (numpy twin of the column, the column as the case holds it, whether a default model refuses it)
CASES = {
    "numpy float64": (lambda rng: numbers(rng, 0.1), lambda twin: twin, False),
    "string": (lambda rng: texts(rng, 0.1), lambda twin: twin.astype("string[python]"), False),
    "Python-backed text with NaN": (lambda rng: texts(rng, 0.1),
                                    lambda twin: twin.astype(pd.StringDtype("python", na_value=np.nan)), False),
    "object with pd.NA": (lambda rng: texts(rng, 0.1), with_na, False),
    "numbers as object with pd.NA": (lambda rng: numbers(rng, 0.1), with_na, False),
    "Int64": (lambda rng: whole(rng, 0.0), lambda twin: twin.astype("Int64"), False),
    "Int64 with NA": (lambda rng: whole(rng, 0.1), lambda twin: twin.astype("Int64"), False),
    "Int8": (lambda rng: whole(rng, 0.0, np.int8), lambda twin: twin.astype("Int8"), False),
    "UInt32": (lambda rng: whole(rng, 0.0, np.uint32), lambda twin: twin.astype("UInt32"), False),
    "Float64": (lambda rng: numbers(rng, 0.0), lambda twin: twin.astype("Float64"), False),
    "Float64 with NA": (lambda rng: numbers(rng, 0.1), lambda twin: twin.astype("Float64"), False),
    "boolean": (lambda rng: flags(rng, 0.0), lambda twin: twin.astype("boolean"), False),
    "boolean with NA": (lambda rng: flags(rng, 0.1), lambda twin: twin.astype("boolean"), False),
    "string[pyarrow] with NA": (lambda rng: texts(rng, 0.1), arrow("string[pyarrow]"), False),
    "Arrow-backed text with NaN": (lambda rng: texts(rng, 0.1), arrow(pd.StringDtype("pyarrow", na_value=np.nan)),
                                   False),
    "int64[pyarrow] with NA": (lambda rng: whole(rng, 0.1), arrow("int64[pyarrow]"), False),
    "double[pyarrow] with NA": (lambda rng: numbers(rng, 0.1), arrow("double[pyarrow]"), False),
    "bool[pyarrow] with NA": (lambda rng: flags(rng, 0.1), arrow("bool[pyarrow]"), False),
    "category with NaN": (lambda rng: texts(rng, 0.1), lambda twin: twin.astype("category"), False),
    "datetime with NaT": (lambda rng: dates(rng, 0.1), lambda twin: twin, True),
    "tz-aware datetime": (lambda rng: dates(rng, 0.0, "America/New_York"), lambda twin: twin, True),
    # dates past the nanoseconds, of several zones, all missing, and categories of dates
    "far dates, datetime64[s]": (lambda rng: far_dates(rng, 0.1), lambda twin: twin, True),
    "far dates, datetime64[ms]": (lambda rng: far_dates(rng, 0.1), lambda twin: twin.astype("datetime64[ms]"), True),
    "far dates, datetime64[us]": (lambda rng: far_dates(rng, 0.1), lambda twin: twin.astype("datetime64[us]"), True),
    "far dates, date objects": (lambda rng: far_dates(rng, 0.1), date_objects, True),
    "far dates, datetime objects": (lambda rng: far_dates(rng, 0.1), datetime_objects, True),
    "far dates, Arrow date32": (lambda rng: far_dates(rng, 0.1),
                                lambda twin: arrow(pd.ArrowDtype(pa_type("date32")))(date_objects(twin)), True),
    "Timestamps of two zones": (lambda rng: two_zones(rng, 0.1), lambda twin: twin, True),
    "datetime objects of two zones": (lambda rng: two_zones(rng, 0.1), datetime_objects, True),
    "datetime64, all NaT": (lambda rng: all_missing_dates(rng, 0.0), lambda twin: twin, True),
    "Arrow date32, all missing": (lambda rng: all_missing_dates(rng, 0.0),
                                  lambda twin: arrow(pd.ArrowDtype(pa_type("date32")))(date_objects(twin)), True),
    "category of date objects": (lambda rng: dates(rng, 0.1).astype("category"),
                                 lambda twin: date_objects(twin).astype("category"), False),
}
DATE_CASES = list(CASES)[list(CASES).index("far dates, datetime64[s]"):]


def tables(case):
    """The case's table and its numpy twin: the case column "c" beside numpy columns."""
    make_twin, as_case, _ = CASES[case]
    rng = np.random.default_rng(7)
    income = rng.normal(50, 10, ROWS)
    frame = pd.DataFrame({"income": income, "gender": pd.Series(rng.choice(["F", "M"], ROWS), dtype=object)})
    frame["approved"] = (income + rng.normal(0, 5, ROWS) > 50).astype(int)
    twin = make_twin(rng)
    return frame.assign(c=as_case(twin)), frame.assign(c=twin)


def own_model():
    """A model of the user's own that reads text, missing values and numbers alike."""
    encoder = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1, encoded_missing_value=-1)
    return Model(model_architecture=make_pipeline(encoder, DecisionTreeClassifier(random_state=0)))


def kinds(dataset):
    return list(dataset.categorical_features), list(dataset.continuous_features)


def found(scanned):
    """What a scan found: its issues' names, features and values, and its counts; not the measure objects."""
    _, issues, aggregates = scanned
    issues = issues[["name", "feature", "segment", "measure_value", "metric_value", "threshold", "value"]]
    return (repr(issues.to_dict("records")),
            repr(aggregates[["name", "features", "total_issues_tested", "issues_found"]].to_dict("records")))


def built(table):
    """Both builders' datasets of the table, and the bias datasets of its two halves."""
    simple = SimpleDatasetBuilder.dataset(table, label="approved")
    bias = BiasDatasetBuilder.dataset(table, label="approved", bias_params=PARAMS)
    halves = [BiasDatasetBuilder.dataset(part.reset_index(drop=True), label="approved", bias_params=PARAMS,
                                         train_valid_test_splits=(0.6, 0.4, 0.0))
              for part in (table.iloc[:ROWS // 2], table.iloc[ROWS // 2:])]
    return simple, bias, halves


def scans(project, halves, model, events):
    snapshot = project.snapshots.create(name="s", dataset=halves[0], comparison_dataset=halves[1], model=model,
                                        bias_params=PARAMS, generate_data_profiles=True)
    results = {"data issues": found(snapshot.scan_data_issues()),
               "drift": found(snapshot.scan_drift_metrics(drift_measures=["psi"]))}
    try:
        results["accuracy"] = found(snapshot.scan_accuracy_metrics({}))
    except ValueError as error:
        results["accuracy"] = str(error)
    return results


@pytest.mark.parametrize("case", list(CASES))
def test_a_table_as_pandas_reads_it_builds_and_scans_as_its_numpy_twin(events, project, case):
    table, twin = tables(case)
    *datasets, halves = built(table)
    *twin_datasets, twin_halves = built(twin)
    for dataset, expected in zip(datasets + halves, twin_datasets + twin_halves):
        assert kinds(dataset) == kinds(expected)
        assert dataset.checksum == expected.checksum and dataset.overall_checksum == expected.overall_checksum
        assert repr(dataset.histogram("c", 10)) == repr(expected.histogram("c", 10))
    refused = CASES[case][2]
    model = DefaultRandomForestClassifier if refused else own_model
    results = scans(project, halves, model(), events)
    assert results == scans(project, twin_halves, model(), events)
    started = [event for event, _ in events if event == Events.SCAN_STARTED]
    if refused:
        assert results["accuracy"].startswith("DefaultRandomForestClassifier needs numeric features: 'c' holds dates")
        assert len(started) == 4  # the data-issue and drift scans of both tables measured the dates
    else:
        assert "c" in results["drift"][0] or "c" in results["drift"][1]


ROADS = {"left to the guess": {}, "in cat_col": {"cat_col": ["c"]}, "in date_col": {"date_col": ["c"]}}
KEPT_BUILDER_NAMES = {"cat_col": "cat_features", "date_col": "date_features"}


def halves_built(table, build, typed):
    """The base and comparison halves of the table as datasets of one family, built at once or through a kept
    builder, with the case column typed as ``typed`` says."""
    family, road = build.split(", ")
    given = {KEPT_BUILDER_NAMES[name]: names for name, names in typed.items()}
    splits = (0.6, 0.4, 0.0)

    def make(part):
        if family == "bias" and road == "at once":
            return BiasDatasetBuilder.dataset(part, label="approved", bias_params=PARAMS,
                                              train_valid_test_splits=splits, **typed)
        if family == "bias":
            return BiasDatasetBuilder.from_dataframe(part, splits, target_feature="approved",
                                                     protected_feature="gender", **given).build()
        if road == "at once":
            return SimpleDatasetBuilder.dataset(part, label="approved", train_valid_test_splits=splits, **typed)
        return SimpleDatasetBuilder.from_dataframe(part, splits, target_feature="approved", **given).build()

    return [make(part.reset_index(drop=True)) for part in (table.iloc[:ROWS // 2], table.iloc[ROWS // 2:])]


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("case", DATE_CASES)
def test_a_date_of_every_kind_builds_profiles_and_scans_on_every_road(events, project, case, road):
    table, _ = tables(case)
    outcomes = {}
    for build in ("simple, at once", "simple, kept builder", "bias, at once", "bias, kept builder"):
        halves = halves_built(table, build, ROADS[road])
        snapshot = project.snapshots.create(name="s", dataset=halves[0], comparison_dataset=halves[1],
                                            model=DefaultRandomForestClassifier(), generate_data_profiles=True,
                                            bias_params=PARAMS if build.startswith("bias") else None)
        outcomes[build] = (kinds(halves[0]), [half.generate_data_profile().feature_profiles for half in halves],
                           found(snapshot.scan_data_issues()),
                           found(snapshot.scan_drift_metrics(drift_measures=["psi"])))
    for family in ("simple", "bias"):
        assert repr(outcomes[family + ", at once"]) == repr(outcomes[family + ", kept builder"])
    (categorical, continuous), profiles, issues, drift = outcomes["bias, at once"]
    typed_as = "categorical" if road == "in cat_col" or case.startswith("category") else "continuous"
    empty = "all" in case or "missing" in case  # no value to measure the drift of
    unmeasured = road == "in date_col" or (empty and road == "left to the guess")
    measured = "'total_issues_tested': {}".format(1 if unmeasured else 2)  # income and the date
    if road == "in date_col":
        assert "c" not in categorical + continuous and measured in drift[1]
    else:
        assert "c" in {"categorical": categorical, "continuous": continuous}[typed_as] and measured in drift[1]
    profile = next(entry for entry in profiles[1] if entry.feature == "c")
    if case.startswith("far dates") and road != "in cat_col":
        # the comparison reaches the years 1 and 9999, beyond the base's days of 2024
        if road == "left to the guess":
            assert (profile.minimum, profile.maximum) == FAR
            for far in ("0001-01-01", "9999-12-31"):
                assert f"'feature': 'c', 'segment': 'all', 'measure_value': nan, 'metric_value': nan, 'threshold': " \
                    f"(Timestamp('2024-01-01 00:00:00'), Timestamp('2024-07-11 00:00:00')), " \
                    f"'value': {pd.Timestamp(far)!r}" in issues[0]  # pandas 2 shows the year 1 unpadded
        else:  # a date feature's range in nanoseconds since 1970
            assert (profile.minimum, profile.maximum) == (-62135596800 * 10**9, 253402214400 * 10**9)
    if empty:
        assert np.isnan(profile.minimum) and np.isnan(profile.maximum) and profile.missing_values == ROWS // 2
    finished = [event for event, _ in events if event == Events.SCAN_FINISHED]
    assert len(finished) == 8  # every data-issue and drift scan ran to its end


def cells(values):
    column = np.empty(len(values), dtype=object)
    column[:] = values
    return pd.Series(column)


def lists(rng):
    values = [[int(key), "a"] for key in rng.integers(0, 3, ROWS)]
    values[2] = values[ROWS // 2 + 2] = None
    values[ROWS // 2 + 1] = [7, "new"]
    return cells(values), [7, "new"]


def dicts(rng):
    values = [{"k": int(key), "tags": [int(key)]} for key in rng.integers(0, 3, ROWS)]
    values[2] = values[ROWS // 2 + 2] = None
    values[ROWS // 2 + 1] = {"k": 7, "tags": []}
    return cells(values), {"k": 7, "tags": []}


def huge_unsigned(rng):
    # three apart, past 2**63: float64 reads neighbours as one value
    values = np.uint64(2**63) + rng.integers(0, 4, ROWS).astype(np.uint64) * np.uint64(3)
    values[ROWS // 2 + 1] = np.uint64(2**64 - 1)
    return pd.Series(values), np.uint64(2**64 - 1)


# kinds pandas cannot hash or float64 cannot hold, with no numpy twin: the column "c" of both halves and the
# value only the comparison's half holds
KINDS = {"Python lists": lists, "Python dicts": dicts, "uint64 past 2**63": huge_unsigned}
KIND_ROADS = [(kind, road) for kind in KINDS for road in ("guessed", "cat_col")] + [("uint64 past 2**63", "cont_col")]
KIND_OPTIONS = {"guessed": {}, "cat_col": {"cat_col": ["c", "gender"]}, "cont_col": {"cont_col": ["income", "c"]}}


def kind_halves(kind, road, family, kept):
    """The case's table in two halves, each built into a dataset on the road."""
    rng = np.random.default_rng(11)
    income = rng.normal(50, 10, ROWS)
    column, planted = KINDS[kind](rng)
    table = pd.DataFrame({"income": income, "gender": pd.Series(rng.choice(["F", "M"], ROWS), dtype=object),
                          "c": column, "approved": (income > 50).astype(int)})
    options = dict(KIND_OPTIONS[road], train_valid_test_splits=(0.6, 0.4, 0.0))
    if kept:
        options = {"cat_features" if name == "cat_col" else "cont_features" if name == "cont_col" else name: value
                   for name, value in options.items()}
        build = {"simple": lambda part: SimpleDatasetBuilder.from_dataframe(part, target_feature="approved", **options),
                 "bias": lambda part: BiasDatasetBuilder.from_dataframe(part, target_feature="approved",
                                                                        protected_feature="gender", **options)}[family]
        make = lambda part: build(part).build()  # noqa: E731
    else:
        make = {"simple": lambda part: SimpleDatasetBuilder.dataset(part, label="approved", **options),
                "bias": lambda part: BiasDatasetBuilder.dataset(part, label="approved", bias_params=PARAMS,
                                                                **options)}[family]
    parts = [part.reset_index(drop=True) for part in (table.iloc[:ROWS // 2], table.iloc[ROWS // 2:])]
    return [make(part) for part in parts], planted, parts[1]["c"]


def _same_value(found, expected):
    """Equal, and not read as a float on the way."""
    return not isinstance(found, (float, np.floating)) and bool(found == expected)


@pytest.mark.parametrize("kept", [False, True], ids=["at once", "kept builder"])
@pytest.mark.parametrize("family", ["simple", "bias"])
@pytest.mark.parametrize("kind, road", KIND_ROADS)
def test_a_column_of_a_kind_without_a_numpy_twin_snapshots_profiles_and_scans(events, project, kind, road, family,
                                                                               kept):
    halves, planted, comparison_column = kind_halves(kind, road, family, kept)
    categorical = road != "cont_col"
    assert ("c" in halves[0].categorical_features) == categorical
    snapshot = project.snapshots.create(name="kind", dataset=halves[0], comparison_dataset=halves[1], model=None,
                                        bias_params=PARAMS, generate_data_profiles=True)
    _, issues, aggregates = snapshot.scan_data_issues()
    found = issues[issues["feature"] == "c"]
    name = "unrecognized_category" if categorical else "feature_value_above_maximum"
    assert found["name"].tolist() == [name] and found["value"].iloc[0] == planted  # a frame of numbers is float64
    exact = [issue.value for issue in get_abstractdataset_issues(*halves) if issue.feature == "c"]
    assert len(exact) == 1 and _same_value(exact[0], planted)
    # the profile counts the values as they are, each one apart
    profile = {entry.feature: entry for entry in halves[1].generate_data_profile().feature_profiles}["c"]
    expected_distinct = len({repr(value) for value in comparison_column.tolist() if value is not None})
    if categorical:
        assert profile.distinct_values == expected_distinct
    else:
        assert _same_value(profile.maximum, planted) and profile.missing_values == 0
    _, _, drift_aggregates = snapshot.scan_drift_metrics(drift_measures=["psi"])
    assert drift_aggregates["total_issues_tested"].tolist() == [len(halves[0].all_feature_names)]  # "c" measured
    # within one dataset: ordering, missing ids and duplicate rows
    alone = project.snapshots.create(name="kind alone", dataset=halves[0], model=None, bias_params=PARAMS)
    orderings = [] if kind == "Python dicts" else [("c", "c")]
    _, _, aggregates = alone.scan_data_issues(orderings=orderings)
    assert aggregates["name"].tolist() == ["order_violation", "missing_id", "duplicate_record"]
    started = [event for event, _ in events if event == Events.SCAN_STARTED]
    finished = [event for event, _ in events if event == Events.SCAN_FINISHED]
    assert len(started) == len(finished) == 3


def test_an_ordering_of_a_column_of_dicts_is_refused_before_the_scan_starts(events, project):
    halves, _, _ = kind_halves("Python dicts", "guessed", "bias", kept=False)
    alone = project.snapshots.create(name="dicts alone", dataset=halves[0], model=None, bias_params=PARAMS)
    with pytest.raises(ValueError, match=r"^The ordering \('c', 'c'\) cannot be tested: 'c' holds Python "
                                         r"dicts, which have no order\.$"):
        alone.scan_data_issues(orderings=[("c", "c")])
    assert [event for event, _ in events if event == Events.SCAN_STARTED] == []


# A table with missing cells in every kind of column, as a CSV file holds it.
CSV = """id,income,children,city,member,joined,gender,approved
{rows}"""


def csv_text():
    rng = np.random.default_rng(11)
    lines = []
    for row in range(300):
        cells = [str(row), f"{rng.normal(50, 10):.2f}", str(rng.integers(0, 6)), str(rng.choice(["Oslo", "Lima", "Pune"])),
                 str(bool(rng.random() < 0.5)), f"2024-{rng.integers(1, 13):02d}-{rng.integers(1, 29):02d}",
                 str(rng.choice(["F", "M"])), str(int(rng.random() < 0.5))]
        for column in (1, 2, 3, 4, 5):
            if rng.random() < 0.1:
                cells[column] = ""
        lines.append(",".join(cells))
    return CSV.format(rows="\n".join(lines))


@pytest.mark.parametrize("backend", ["numpy_nullable", "pyarrow"])
def test_a_csv_file_read_with_each_backend_gives_the_default_read_s_datasets_and_scans(events, project, backend):
    if backend == "pyarrow":
        pytest.importorskip("pyarrow")
    text = csv_text()
    read = pd.read_csv(io.StringIO(text), dtype_backend=backend)
    default = pd.read_csv(io.StringIO(text))
    assert not all(isinstance(dtype, np.dtype) for dtype in read.dtypes)
    outcomes = []
    for table in (read, default):
        halves = [BiasDatasetBuilder.dataset(part.reset_index(drop=True), label="approved", bias_params=PARAMS,
                                             id_col=["id"], train_valid_test_splits=(0.6, 0.4, 0.0))
                  for part in (table.iloc[:150], table.iloc[150:])]
        outcomes.append(([kinds(half) for half in halves], [half.checksum for half in halves],
                         scans(project, halves, own_model(), events)))
    assert outcomes[0] == outcomes[1]
    _, continuous = outcomes[0][0][0]
    assert "income" in continuous and "children" in continuous  # numbers with missing cells stay numbers


def every_kind(rng, rows, with_category):
    """A column of each kind a table read by pandas holds, missing cells where the kind has them."""
    import datetime
    import decimal

    pyarrow = pytest.importorskip("pyarrow")
    missing = lambda: rng.random(rows) < 0.1  # noqa: E731
    words = pd.Series(WORDS[rng.integers(0, len(WORDS), rows)], dtype=object).mask(missing())
    columns = {
        "real": pd.Series(rng.normal(0, 10, rows)).mask(missing()),
        "count": rng.integers(0, 40, rows),
        "nullable count": pd.Series(rng.integers(0, 40, rows)).mask(missing()).astype("Int64"),
        "flag": pd.Series(rng.random(rows) < 0.4).mask(missing()).astype("boolean"),
        "arrow text": words.astype(pd.StringDtype("pyarrow", na_value=np.nan)),
        "python text": words.astype("string[python]"),
        "object text": words,
        "many words": pd.Series(["w{}".format(k) for k in rng.integers(0, 1000, rows)]).astype("str"),  # > 127
        "when": pd.Series(pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 90, rows), unit="D")),
        "day": pd.Series([datetime.date(2024, 1, 1 + int(k)) for k in rng.integers(0, 28, rows)], dtype=object),
        "cents": pd.array([decimal.Decimal(f"{value:.2f}") for value in rng.normal(0, 10, rows)],
                          dtype=pd.ArrowDtype(pyarrow.decimal128(9, 2))),
    }
    if with_category:
        columns["category"] = words.astype("category")
    table = pd.DataFrame(columns)
    table["gender"] = rng.choice(["F", "M"], rows)
    table["approved"] = (rng.random(rows) < 0.5).astype(int)
    return table


def scan_tables(scanned):
    """Every table a scan returns, as text; the measure functions by name."""
    return [repr(table.map(lambda cell: getattr(cell, "__name__", cell)).to_dict("records")) for table in scanned]


def scanned_in_order(project, base, comparison, order):
    pair = project.snapshots.create(name="pair", dataset=base, comparison_dataset=comparison, model=own_model(),
                                    bias_params=PARAMS)
    alone = project.snapshots.create(name="alone", dataset=base, model=own_model(), bias_params=PARAMS)
    scans = {"drift": pair.scan_drift_metrics, "data issues": pair.scan_data_issues,
             "data issues alone": alone.scan_data_issues, "bias metrics": lambda: pair.scan_bias_metrics({})}
    outcomes = []
    for name in order:
        try:
            outcomes.append((name, scan_tables(scans[name]())))
        except ValueError as error:  # the bias scans need training and validation rows
            outcomes.append((name, str(error)))
    return outcomes


@pytest.mark.parametrize("with_category, seed, splits", [
    (False, 3, (0.8, 0.2, 0.0)), (False, 4, (1.0, 0.0, 0.0)), (True, 5, (0.6, 0.2, 0.2)), (False, 6, (0.5, 0.5, 0.0)),
])
def test_a_bias_dataset_built_at_once_checksums_and_scans_as_a_kept_builder_s(project, with_category, seed, splits):
    # the kept builder copies the table's columns before its build; built at once, they are read in place
    rng = np.random.default_rng(seed)
    tables = [every_kind(rng, ROWS, with_category) for _ in range(2)]
    options = dict(train_valid_test_splits=splits, random_seed=seed)

    def at_once():
        return [BiasDatasetBuilder.dataset(table, label="approved", bias_params=PARAMS, **options) for table in tables]

    def kept():
        return [BiasDatasetBuilder.from_dataframe(table, target_feature="approved", protected_feature="gender",
                                                  **options).build() for table in tables]

    copies = [table.copy(deep=True) for table in tables]
    reference = at_once(), kept()
    for table, copy in zip(tables, copies):
        pd.testing.assert_frame_equal(table, copy)
    for new, old in zip(*reference):
        assert (new.checksum, new.overall_checksum) == (old.checksum, old.overall_checksum)
    scans = ["drift", "data issues", "data issues alone", "bias metrics"]
    expected = dict(scanned_in_order(project, *kept(), scans))
    assert expected["drift"][1] != "[]" and isinstance(expected["bias metrics"], list) == (0 < splits[0] < 1)
    # each scan first, after the drift scan and twice in a row
    orders = [list(reversed(scans)), ["drift", "drift"], ["drift", "data issues", "data issues"],
              ["drift", "data issues alone", "data issues alone"], ["drift", "bias metrics", "bias metrics"]]
    for order in orders:
        for name, found_tables in scanned_in_order(project, *at_once(), order):
            assert found_tables == expected[name], (order, name)


def _large_blocks(snapshot, least):
    return Counter((trace.size, trace.traceback) for trace in snapshot.traces if trace.size >= least)


@pytest.mark.parametrize("scan", ["drift", "data issues", "data issues alone", "bias metrics"])
def test_a_scan_run_ten_times_leaves_the_process_holding_no_more_than_its_texts_codes(project, scan):
    import gc
    import logging
    import tracemalloc

    rng = np.random.default_rng(9)

    def pair(rows):
        tables = []
        for _ in range(2):
            table = pd.DataFrame({name: pd.Series(WORDS[rng.integers(0, len(WORDS), rows)]).astype("str")
                                  for name in ("t1", "t2", "t3")})
            table["income"] = rng.normal(50, 10, rows)
            table["gender"] = rng.choice(["F", "M"], rows)
            table["approved"] = (rng.random(rows) < 0.5).astype(int)
            tables.append(table)
        return [BiasDatasetBuilder.dataset(table, label="approved", bias_params=PARAMS) for table in tables]

    rows = 30_000
    datasets = pair(rows)
    logging.disable(logging.WARNING)  # the log the test run keeps would grow with every scan
    try:
        scanned_in_order(project, *pair(200), [scan])  # what the first scan of a process sets up once
        gc.collect()
        tracemalloc.start()
        before = tracemalloc.take_snapshot()
        for run in range(10):
            scanned_in_order(project, *datasets, [scan])
            gc.collect()
            if run == 0:
                first = tracemalloc.take_snapshot()
        after = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
        logging.disable(logging.NOTSET)
    # the second to tenth scans leave nothing more behind that grows with the rows (the bookkeeping beside it,
    # a few kB a scan, varies with what else the process runs)
    assert not _large_blocks(after, rows) - _large_blocks(first, rows)
    # what the scans leave that grows with the rows, a block of a byte a row or more, is the codes the
    # datasets keep, and nothing else: beside them, only a scan's bookkeeping (loggers, the database's caches)
    codes = [encoded.codes for dataset in datasets for encoded in dataset._encodings._columns.values()]
    left = _large_blocks(after, rows) - _large_blocks(before, rows)
    assert {size for size, _ in left} <= {kept.nbytes for kept in codes}, left
    assert sum(size * count for (size, _), count in left.items()) <= sum(kept.nbytes for kept in codes)
