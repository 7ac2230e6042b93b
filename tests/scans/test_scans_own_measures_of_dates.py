"""A correlation measure of one's own measures a date feature by its time, as the built-in measures do: it is
handed numbers, never pandas' Timestamps."""
import numpy as np
import pandas as pd
import pytest
from pandas.api.types import infer_dtype

import kavo.measures
from kavo.biasparams import BiasParams
from kavo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from kavo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from kavo.measures import correlation_measure, spearmans
from kavo.model import Model
from kavo.projects import Project

PARAMS = BiasParams("group", 1, 0, 1, 0)


@pytest.fixture(scope="module")
def project():
    return Project("own measures of dates")


@pytest.fixture
def handed(monkeypatch):
    """The columns handed to the measure "own_rank", which the scans choose by that name."""
    monkeypatch.setattr(kavo.measures, "CORRELATION_MEASURES", list(kavo.measures.CORRELATION_MEASURES))
    seen = []

    def own_rank(x, y):
        seen.append((np.asarray(x), np.asarray(y)))
        return spearmans(np.asarray(x, dtype=float), np.asarray(y, dtype=float)).value

    correlation_measure(own_rank)
    return seen


class OpenedLate:
    """A fitted rule on the date, the matrix's first column."""

    def predict(self, x):
        return (pd.to_datetime(pd.Series(np.asarray(x)[:, 0])) > pd.Timestamp("2021-07-01")).astype(int).to_numpy()


def _table(rows=240):
    rng = np.random.default_rng(2)
    opened = pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 400, rows), unit="D")
    table = pd.DataFrame({"opened": opened, "group": rng.integers(0, 2, rows)})
    table["y"] = (table["opened"] > pd.Timestamp("2021-07-01")).astype(int)
    return table


BUILDS = {
    "simple": lambda table: SimpleDatasetBuilder.dataset(table, label="y"),
    "bias": lambda table: BiasDatasetBuilder.dataset(table, label="y", bias_params=PARAMS,
                                                     remove_protected_from_features=False),
}
OWN = dict(continuous_continuous_measure="own_rank", categorical_continuous_measure="own_rank",
           binary_continuous_measure="own_rank")
SCANS = {
    "scan_target_leakage": lambda snapshot: snapshot.scan_target_leakage(**OWN),
    "scan_demographic_leakage": lambda snapshot: snapshot.scan_demographic_leakage(**OWN),
    "scan_bias_sources": lambda snapshot: snapshot.scan_bias_sources(nr_groups=3, **OWN),
}


@pytest.mark.parametrize("scan, build", [("scan_target_leakage", "simple"), ("scan_target_leakage", "bias"),
                                         ("scan_demographic_leakage", "bias"), ("scan_bias_sources", "bias")])
def test_a_measure_of_ones_own_is_handed_a_date_as_its_time(project, handed, scan, build):
    dataset = BUILDS[build](_table())
    snapshot = project.snapshots.create(name=scan, dataset=dataset, model=Model(model_fitted=OpenedLate()),
                                        bias_params=PARAMS if build == "bias" else None)
    SCANS[scan](snapshot)
    assert handed, "the measure was not asked"
    # numbers, in a numpy dtype of numbers or as the cells of a matrix of objects
    kinds = {infer_dtype(array, skipna=True) for pair in handed for array in pair}
    assert kinds <= {"floating", "integer", "mixed-integer-float", "boolean", "empty"}, kinds
    # the date's column among them, as its nanoseconds since 1970
    times = _table()["opened"].astype("datetime64[ns]").astype("int64").to_numpy(dtype=float)
    assert any(len(array) and np.isin(array.astype(float), times).all() for pair in handed for array in pair)
