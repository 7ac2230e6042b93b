import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from kavo.model import (
    DefaultLogisticRegression,
    DefaultRandomForestClassifier,
    DefaultXGBoostClassifier,
    Model,
    PrecalculatedModel,
)


class Architecture:
    """An estimator scikit-learn does not know: fit returns a new object and counts the calls."""

    def __init__(self):
        self.calls = 0

    def fit(self, x, y):
        self.calls += 1
        return Fitted(np.asarray(y))


class Fitted:
    def __init__(self, answer):
        self.answer = answer

    def predict(self, x):
        return self.answer[: len(x)]


@pytest.fixture
def xy():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(200, 3))
    return x, (x[:, 0] + 0.3 * rng.normal(size=200) > 0).astype(int)


@pytest.mark.parametrize(
    "make",
    [
        DefaultRandomForestClassifier,
        DefaultLogisticRegression,
        DefaultXGBoostClassifier,
        lambda: Model(model_architecture=LogisticRegression(C=0.5), model_label="mine"),
    ],
)
def test_clone_is_an_unfitted_copy_whose_fit_leaves_the_original_alone(make, xy):
    x, y = xy
    original = make()
    # One thread: the fit does not depend on it, and beside other busy processes OpenMP spins for ages.
    if not isinstance(original.model_architecture, LogisticRegression):
        original.model_architecture.set_params(n_jobs=1)
    original.fit(x, y)
    fitted_estimator = original.model_fitted
    before = original.predict(x).copy()

    copy = original.clone()
    assert type(copy) is type(original) and copy.model_label == original.model_label
    assert copy.model_fitted is None and not copy.has_model_fit_run and copy.predict(x) is None
    assert copy.model_architecture is not original.model_architecture
    assert copy.model_architecture.get_params() == original.model_architecture.get_params()

    copy.fit(x[:50], 1 - y[:50])
    assert copy.has_model_fit_run
    assert original.model_fitted is fitted_estimator
    np.testing.assert_array_equal(original.predict(x), before)
    assert not np.array_equal(copy.predict(x), before)


def test_clone_of_an_unknown_estimator_is_a_deep_copy(xy):
    x, y = xy
    original = Model(model_architecture=Architecture())
    copy = original.clone()
    copy.fit(x, y)
    assert original.model_architecture.calls == 0 and copy.model_architecture.calls == 1
    assert original.model_fitted is None


def test_clone_of_a_fitted_only_wrapper_shares_the_estimator(xy):
    x, y = xy
    original = Model(model_fitted=Fitted(y))
    copy = original.clone()
    assert copy.model_fitted is original.model_fitted
    copy.fit(x, 1 - y)  # nothing to refit: the copy answers as the original does
    np.testing.assert_array_equal(copy.predict(x), y)


def test_clone_of_precalculated_predictions_shares_the_table_and_answers_itself():
    table = pd.DataFrame({"a": [1.0, 2.0, 3.0], "prediction": [0, 1, 1]})
    original = PrecalculatedModel(table, "prediction", model_label="pre")
    copy = original.clone()
    assert copy is not original and copy.features is original.features
    assert copy.model_fitted is copy and copy.isfitted
    np.testing.assert_array_equal(copy.predict(np.array([[3.0], [1.0]])), [1, 0])
