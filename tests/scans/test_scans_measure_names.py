import pytest

import kavo.measures
from kavo.measures import correlation_measure, cramersv, pearsons, pointbiserial, rankbiserial, spearmans
from kavo.scan_checks import resolve_correlation_measures

DEFAULT_NAMES = dict(
    continuous_continuous_measure="pearsons",
    categorical_categorical_measure="cramersv",
    categorical_continuous_measure="rankbiserial",
    binary_continuous_measure="pointbiserial",
)
VALID_NAMES = "Valid names: 'pearsons', 'spearmans', 'cramersv', 'pointbiserial', 'rankbiserial', 'epsilonSquare'."


@pytest.fixture
def registry(monkeypatch):
    """A copy of the registry, so measures registered by a test do not outlive it."""
    monkeypatch.setattr(kavo.measures, "CORRELATION_MEASURES", list(kavo.measures.CORRELATION_MEASURES))
    return kavo.measures.CORRELATION_MEASURES


def test_default_names_resolve_to_the_built_in_measures_keyed_by_parameter():
    resolved = resolve_correlation_measures(**DEFAULT_NAMES)
    assert list(resolved) == list(DEFAULT_NAMES)
    assert list(resolved.values()) == [pearsons, cramersv, rankbiserial, pointbiserial]


def test_any_registered_name_fits_any_kind():
    resolved = resolve_correlation_measures(**dict(DEFAULT_NAMES, continuous_continuous_measure="spearmans"))
    assert resolved["continuous_continuous_measure"] is spearmans


@pytest.mark.parametrize(
    "parameter, value, message",
    [
        ("continuous_continuous_measure", "kendall",
         'Unable to find continuous/continuous correlation measure "kendall" (continuous_continuous_measure). '
         + VALID_NAMES),
        ("continuous_continuous_measure", "Pearsons",
         'Unable to find continuous/continuous correlation measure "Pearsons" (continuous_continuous_measure). '
         + VALID_NAMES),
        ("categorical_categorical_measure", "theil",
         'Unable to find categorical/categorical correlation measure "theil" (categorical_categorical_measure). '
         + VALID_NAMES),
        ("categorical_continuous_measure", "",
         'Unable to find categorical/continuous correlation measure "" (categorical_continuous_measure). '
         + VALID_NAMES),
        ("binary_continuous_measure", None,
         'Unable to find binary/continuous correlation measure "None" (binary_continuous_measure). ' + VALID_NAMES),
        ("binary_continuous_measure", pointbiserial,
         f'Unable to find binary/continuous correlation measure "{pointbiserial}" (binary_continuous_measure). '
         + VALID_NAMES),
        # a list is no name, and no measure's
        ("continuous_continuous_measure", ["pearsons"],
         "Unable to find continuous/continuous correlation measure \"['pearsons']\" (continuous_continuous_measure). "
         + VALID_NAMES),
    ],
    ids=["unknown", "letter-case", "categorical", "empty", "none", "function-not-name", "list"],
)
def test_an_unknown_name_is_refused_with_its_kind(parameter, value, message):
    with pytest.raises(ValueError) as refused:
        resolve_correlation_measures(**dict(DEFAULT_NAMES, **{parameter: value}))
    assert str(refused.value) == message


def test_the_first_unknown_kind_is_the_one_reported():
    names = dict(DEFAULT_NAMES, continuous_continuous_measure="a", binary_continuous_measure="b")
    with pytest.raises(ValueError, match='^Unable to find continuous/continuous correlation measure "a" '
                                         r'\(continuous_continuous_measure\)\. Valid names: '):
        resolve_correlation_measures(**names)


def new_gap_measure():
    def gap(x, y):
        return 0.0

    return correlation_measure(gap)


def test_user_measures_count_and_the_first_of_a_shared_name_wins(registry):
    first = new_gap_measure()
    new_gap_measure()
    assert [measure.__name__ for measure in registry].count("gap") == 2
    resolved = resolve_correlation_measures(**dict(DEFAULT_NAMES, categorical_continuous_measure="gap"))
    assert resolved["categorical_continuous_measure"] is first
