"""The drift scans' inputs read from typed columns against the same inputs read from the feature matrix.

Datasets built from tables keep typed columns; datasets built from the table's ``to_numpy()`` matrix
are read the way every drift input was read before. Conditional probabilities and drift values must
come out identical, bit for bit.
"""
import logging

import numpy as np
import pandas as pd
import pytest

from kavo.datasets import calculate_conditional_probs
from kavo.datasets.builders import SimpleDatasetBuilder
from kavo.datasets.pandas import SimplePandasDataset
from kavo.datasets.utils import _class_codes, _conditional_matrix
from kavo.drift_measures import DRIFT_MEASURES, DriftMeasure
from kavo.pipelines.identify_concept_drift_pipeline import NATIVE_MEASURES, _column_values, _largest
from kavo.pipelines.identify_drift_pipeline import _Column, measure_drift

WORDS = np.array(["a", "b", 'say "hi"', "caf\u00e9", "\u65e5\u672c", "10"], dtype=object)
NUMERIC = ["f_real", "f_whole", "n_wide", "n_small", "b_plain", "b_missing"]


def drift_table(rows, seed, target):
    """Mixed columns with missing values; the comparison seeds (odd) shift values and add a category."""
    rng = np.random.default_rng(seed)
    shift = seed % 2
    missing = lambda: rng.random(rows) < 0.1  # noqa: E731
    real = rng.normal(loc=shift, size=rows)
    real[missing()] = np.nan
    whole = rng.integers(-3, 4, size=rows).astype(float)
    whole[rng.random(rows) < 0.05] = np.inf
    whole[rng.random(rows) < 0.05] = -0.0
    words = np.append(WORDS, "new") if shift else WORDS
    text = words[rng.integers(0, len(words), size=rows)]
    text[missing()] = None
    flags = (rng.random(rows) < 0.5).astype(object)
    flags[missing()] = None
    columns = {
        "f_real": real,
        "f_whole": whole,
        "t_words": text,
        "n_wide": rng.integers(-(2**40), 2**40, size=rows) // (2**38),
        "n_small": rng.integers(0, 5 + shift, size=rows).astype(np.int32),
        "b_plain": rng.random(rows) < 0.4,
        "b_missing": flags,
    }
    if target == "classes":
        columns["target"] = rng.integers(0, 3, size=rows)
    else:
        columns["target"] = rng.normal(size=rows)
    return pd.DataFrame(columns)


def typed_dataset(table, continuous):
    categorical = [name for name in table.columns if name not in continuous and name != "target"]
    return SimpleDatasetBuilder.dataset(table, label="target", cat_col=categorical, cont_col=continuous,
                                        train_valid_test_splits=(1.0, 0.0, 0.0))


def matrix_dataset(typed):
    """The dataset as it was built before typed columns: from the table's matrix (made without
    making the typed dataset's own)."""
    return SimplePandasDataset(x_train=typed._columns.matrix(), y_train=np.asarray(typed.target),
                               feature_names=list(typed.all_feature_names),
                               categorical_features=typed.categorical_features,
                               continuous_features=typed.continuous_features,
                               target_categorical=typed.target_categorical)


def reference_conditional_probs(base, comparison, number_of_bins):
    """Conditional probabilities computed from the matrix columns, feature after feature."""
    base_target, _, base_classes = _class_codes(base.target, comparison.target, base.is_target_categorical(),
                                                number_of_bins)
    _, comparison_target, comparison_classes = _class_codes(base.target, comparison.target,
                                                            comparison.is_target_categorical(), number_of_bins)
    result = {}
    for name in base.feature_names:
        first, second, classes = _class_codes(base.feature(name), comparison.feature(name),
                                              name in base.categorical_features, number_of_bins)
        result[name] = (_conditional_matrix(base_target, base_classes, first, classes),
                        _conditional_matrix(comparison_target, comparison_classes, second, classes))
    return result


def assert_identical(new, old):
    assert list(new) == list(old)
    for name in old:
        for new_matrix, old_matrix in zip(new[name], old[name]):
            assert (new_matrix.dtype, new_matrix.shape) == (old_matrix.dtype, old_matrix.shape), name
            np.testing.assert_array_equal(new_matrix, old_matrix, err_msg=name)
            assert new_matrix.tobytes() == old_matrix.tobytes(), name


@pytest.fixture(scope="module", params=[(1, "classes"), (3, "classes"), (5, "values")])
def pairs(request):
    """For each assignment of feature kinds: typed (base, comparison) and their matrix twins."""
    seed, target = request.param
    tables = drift_table(400, seed, target), drift_table(300, seed + 1, target)
    result = []
    for continuous in ([], NUMERIC):
        typed = tuple(typed_dataset(table, continuous) for table in tables)
        result.append((typed, tuple(matrix_dataset(dataset) for dataset in typed)))
    return result


def test_pairs_cover_the_column_kinds(pairs):
    (base, _), (matrix_base, _) = pairs[0]
    dtypes = {column.dtype.kind for column in base._columns.columns}
    assert dtypes == {"f", "O", "i", "b"} and matrix_base.all_features.dtype == object


@pytest.mark.parametrize("number_of_bins", [10, 3, 0, 50])
def test_conditional_probs_match_the_matrix_path(pairs, number_of_bins):
    for typed, matrices in pairs:
        try:
            old = reference_conditional_probs(*matrices, number_of_bins)
        except ValueError as error:  # 50 quantiles of a column holding inf: a cut between two infinities is NaN
            for datasets in (typed, matrices):
                with pytest.raises(ValueError, match=str(error)):
                    calculate_conditional_probs(*datasets, number_of_bins=number_of_bins)
            continue
        assert_identical(calculate_conditional_probs(*typed, number_of_bins=number_of_bins), old)
        assert_identical(calculate_conditional_probs(*matrices, number_of_bins=number_of_bins), old)


def test_conditional_probs_of_many_bins():
    tables = [drift_table(300, seed, "classes").drop(columns="f_whole") for seed in (7, 8)]
    continuous = [name for name in NUMERIC if name != "f_whole"]
    typed = tuple(typed_dataset(table, continuous) for table in tables)
    matrices = tuple(matrix_dataset(dataset) for dataset in typed)
    old = reference_conditional_probs(*matrices, 50)
    assert old["f_real"][0].shape[1] > 33  # more bins than cuts counted one by one
    assert_identical(calculate_conditional_probs(*typed, number_of_bins=50), old)


def test_conditional_probs_where_only_one_side_has_a_categorical_target():
    base = typed_dataset(drift_table(200, 9, "values"), NUMERIC)
    typed = typed_dataset(drift_table(150, 10, "values"), NUMERIC)
    comparison = SimplePandasDataset(x_train=typed._columns.matrix(), y_train=np.asarray(typed.target),
                                     feature_names=list(typed.all_feature_names),
                                     categorical_features=typed.categorical_features,
                                     continuous_features=typed.continuous_features, target_categorical=True)
    assert (base.target_categorical, comparison.target_categorical) == (False, True)
    assert_identical(calculate_conditional_probs(base, comparison),
                     reference_conditional_probs(matrix_dataset(base), comparison, 10))


def test_conditional_probs_of_empty_and_missing_columns():
    base = drift_table(50, 1, "classes")
    comparison = drift_table(40, 2, "classes")
    for table in (base, comparison):
        table["f_real"] = np.nan
        table["t_words"] = None
    typed = typed_dataset(base, ["f_real"]), typed_dataset(comparison, ["f_real"])
    matrices = tuple(matrix_dataset(dataset) for dataset in typed)
    new = calculate_conditional_probs(*typed)
    assert_identical(new, reference_conditional_probs(*matrices, 10))
    assert new["f_real"][0].shape[1] == 1 and new["t_words"][0].shape[1] == 1


def test_conditional_probs_of_unorderable_categories():
    base = pd.DataFrame({"mixed": np.array([1, "a", (1, 2), None] * 5, dtype=object), "target": [0, 1] * 10})
    comparison = pd.DataFrame({"mixed": np.array(["a", (1, 2), 2, 1.5] * 5, dtype=object), "target": [1, 0] * 10})
    typed = tuple(SimplePandasDataset(x_train=table[["mixed"]].to_numpy(), y_train=table["target"].to_numpy(),
                                      feature_names=["mixed"], categorical_features=["mixed"])
                  for table in (base, comparison))
    assert_identical(calculate_conditional_probs(*typed), reference_conditional_probs(*typed, 10))


class _Messages(logging.Handler):
    def __init__(self):
        super().__init__()
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


def drift_values(base, comparison, read):
    """Every built-in drift value of every feature, and the messages logged on the way."""
    log = logging.getLogger("drift-values")
    handler = _Messages()
    log.addHandler(handler)
    try:
        columns = [read(base, comparison, name, name in base.categorical_features) for name in base.feature_names]
        return repr(measure_drift(log, columns, DRIFT_MEASURES, {})), handler.messages
    finally:
        log.removeHandler(handler)


def test_drift_values_match_the_matrix_path(pairs):
    def from_matrix(base, comparison, name, categorical):
        return _Column(name, base.feature(name), comparison.feature(name), categorical)

    (base, comparison), _ = pairs[0]
    coded = {name for name in base.feature_names if _Column.of_feature(base, comparison, name, True).codes is not None}
    assert coded == {"t_words", "n_wide", "n_small"}  # the rest are floats
    for typed, matrices in pairs:
        old = drift_values(*matrices, from_matrix)
        assert "could not convert" in " ".join(old[1])  # the text column has no KS p-value
        assert drift_values(*typed, _Column.of_feature) == old
        assert drift_values(*matrices, _Column.of_feature) == old


def test_measures_of_their_own_get_numbers_as_numbers_and_the_cells_values(pairs):
    def samples_given(base, comparison):
        given = []

        def recording(expected, new, **options):
            given.append((expected, new))
            return DriftMeasure("recording", 0.0)

        columns = [_Column.of_feature(base, comparison, name, name in base.categorical_features)
                   for name in base.feature_names]
        measure_drift(logging.getLogger("drift-samples"), columns, [recording], {})
        return dict(zip(base.feature_names, given))

    numbers = {"f_real": np.float64, "f_whole": np.float64, "n_wide": np.int64, "n_small": np.int32, "b_plain": bool,
               "b_missing": np.float64}
    for typed, matrices in pairs:
        for datasets, kinds in ((typed, numbers), (matrices, {})):
            for name, samples in samples_given(*datasets).items():
                for sample, dataset in zip(samples, datasets):
                    # no box per number; text and the objects of a mixed column as the matrix holds them
                    assert sample.dtype == kinds.get(name, object), name
                    assert repr(sample.tolist()) == repr(dataset.feature(name).tolist()), name


def test_native_concept_measures_match_the_measures_column_by_column(pairs):
    (typed, _), _ = pairs
    conditional = calculate_conditional_probs(*typed)
    probs = list(conditional.values()) + [(np.array([[0.0, np.nan], [1.0, np.nan]]), np.array([[0.5, 0.2], [0.5, 0.8]]))]
    for measure in NATIVE_MEASURES:
        for base_probs, comparison_probs in probs:
            per_column = [measure(base_probs[:, i], comparison_probs[:, i]).value for i in range(base_probs.shape[1])]
            values, name = _column_values(measure, base_probs, comparison_probs)
            assert (repr(values.tolist()), name) == (repr(per_column), measure.__name__)
            assert repr(_largest(values)) == repr(_largest(per_column))
    for values in ([-0.0, 0.0, np.nan], [0.0, -0.0], [np.nan], [], [0.3, np.nan, 0.7, 0.7]):
        assert repr(_largest(np.array(values, dtype=float))) == repr(_largest(values))
