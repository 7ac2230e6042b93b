"""Data-issue detection: a comparison dataset against a base dataset, or a table against a table.

Both detections run the same checks in the same order: features that only one side has, then,
feature by feature in the base's column order, missing and unrecognized categories, a minimum
below and a maximum above the base's, and identical values.
"""
from typing import Any, Callable, List, Optional, Protocol, Sequence

import pandas as pd

from kavo.argument_checks import check_name_list, names_read_once
from kavo.datasets import AbstractDataset
from kavo.datasets.encoding import prefetch_dataset_texts
from kavo.kavo_dataissues import utils
from kavo.kavo_dataissues.data_issues import DataIssue
from kavo.utils import settle_feature_kinds


def _admits(afilter: Optional[Sequence[str]], afeature: str) -> bool:
    return afilter is None or afeature in afilter


class _Findings:
    """The records of one detection, in the order they are found."""

    def __init__(self):
        self.issues: List[DataIssue] = []

    def add(self, name: str, feature: Optional[str], value: Any) -> None:
        self.issues.append(DataIssue(name=name, feature=feature, value=value, segment="all"))

    def add_names(self, name: str, names: List[Any]) -> None:
        for aname in names:
            self.add(name, None, aname)


class _Sides(Protocol):
    """What the per-feature checks ask of the two sides; the datasets and the tables each answer."""

    def missing_categories(self, afeature: str) -> list: ...

    def unrecognized_categories(self, afeature: str) -> list: ...

    def below_min(self, afeature: str) -> Any: ...

    def above_max(self, afeature: str) -> Any: ...

    def identical(self, afeature: str) -> bool: ...


def _check_feature(found: _Findings, sides: _Sides, afeature: str, categorical: bool,
                   continuous: Callable[[], bool], filters) -> None:
    identical_filter, range_filter, missing_category_filter, unknown_category_filter = filters
    if _admits(missing_category_filter, afeature) and categorical:
        for category in sides.missing_categories(afeature):
            found.add("Missing Value", afeature, category)
    if _admits(unknown_category_filter, afeature) and categorical:
        for category in sides.unrecognized_categories(afeature):
            found.add("Unrecognized Value", afeature, category)
    if _admits(range_filter, afeature) and continuous():
        below = sides.below_min(afeature)
        if below is not None:
            found.add("Min value below base", afeature, below)
        above = sides.above_max(afeature)
        if above is not None:
            found.add("Max value above base", afeature, above)
    if _admits(identical_filter, afeature) and sides.identical(afeature):
        found.add("Identical values", afeature, "")


class _DatasetSides:
    def __init__(self, base: AbstractDataset, comparison: AbstractDataset):
        self.base, self.comparison = base, comparison

    def missing_categories(self, afeature):
        base_categories = self.base.get_feature_categories(afeature)
        return utils.value_difference(base_categories, self.comparison.get_feature_categories(afeature))

    def unrecognized_categories(self, afeature):
        comparison_categories = self.comparison.get_feature_categories(afeature)
        return utils.value_difference(comparison_categories, self.base.get_feature_categories(afeature))

    def _beyond(self, extreme, afeature, below):
        base_value = extreme(self.base, afeature)
        comparison_value = extreme(self.comparison, afeature)
        return comparison_value if utils.exceeds(comparison_value, base_value, below) else None

    def below_min(self, afeature):
        return self._beyond(lambda dataset, name: dataset.feature_min(name), afeature, below=True)

    def above_max(self, afeature):
        return self._beyond(lambda dataset, name: dataset.feature_max(name), afeature, below=False)

    def identical(self, afeature):
        return self.base.compare_feature(self.comparison, afeature)


class _TableSides:
    def __init__(self, base: pd.DataFrame, comparison: pd.DataFrame):
        self.base, self.comparison = base, comparison
        self._distinct, self._extremes = {}, {}

    def _fill(self, found, of_columns, features) -> None:
        """``found[feature]``: (base's, comparison's) result of ``of_columns``, one call for all new features."""
        features = [afeature for afeature in features if afeature not in found]
        if not features:
            return
        columns = [table[afeature] for afeature in features for table in (self.base, self.comparison)]
        results = of_columns(columns)
        for k, afeature in enumerate(features):
            found[afeature] = (results[2 * k], results[2 * k + 1])

    def prefetch(self, categorical, continuous) -> None:
        """Distinct values and extremes of both tables' features, each kind in one parallel pass."""
        self._fill(self._distinct, utils.distinct_values_of, categorical)
        self._fill(self._extremes, utils.column_extremes_of, continuous)

    def _beyond(self, afeature, below):
        self._fill(self._extremes, utils.column_extremes_of, [afeature])
        return utils.beyond_base(*self._extremes[afeature], below)

    def _distinct_values(self, afeature):
        self._fill(self._distinct, utils.distinct_values_of, [afeature])
        return self._distinct[afeature]

    def missing_categories(self, afeature):
        base_values, comparison_values = self._distinct_values(afeature)
        return utils.value_difference(base_values, comparison_values)

    def unrecognized_categories(self, afeature):
        base_values, comparison_values = self._distinct_values(afeature)
        return utils.value_difference(comparison_values, base_values)

    def below_min(self, afeature):
        return self._beyond(afeature, below=True)

    def above_max(self, afeature):
        return self._beyond(afeature, below=False)

    def identical(self, afeature):
        return utils.identical_values(self.base, self.comparison, afeature)


def _names_with_target(dataset: AbstractDataset) -> List[str]:
    return list(dataset.all_feature_names) + [dataset.target_name]


def _categorical_in(dataset: AbstractDataset, afeature: str) -> bool:
    return dataset.is_categorical_feature(afeature) or (
        afeature == dataset.target_name and dataset.target_categorical
    )


def _detect(sides: _Sides, missing_names: Callable[[], list], unknown_names: Callable[[], list],
            search_for_missing_features: bool, search_for_unknown_features: bool, shared_features,
            filters) -> List[DataIssue]:
    """The name records first, then the checks of each shared feature, given as
    (feature, categorical on both sides, whether continuous on both sides) in the base's order."""
    found = _Findings()
    if search_for_missing_features:
        found.add_names("Missing feature", missing_names())
    if search_for_unknown_features:
        found.add_names("Unrecognized feature", unknown_names())
    for afeature, categorical, continuous in shared_features:
        _check_feature(found, sides, afeature, categorical, continuous, filters)
    return found.issues


def _prefetch_categories(base_dataset, comparison_dataset, base_names, comparison_names, category_filters):
    """Encodes the text columns the category checks will read, of both datasets in one parallel pass."""
    names = [
        afeature for afeature in base_names
        if afeature in comparison_names
        and all(_categorical_in(dataset, afeature) for dataset in (base_dataset, comparison_dataset))
        and any(_admits(afilter, afeature) for afilter in category_filters)
    ]
    prefetch_dataset_texts((base_dataset, comparison_dataset), names)


def get_abstractdataset_issues(
    base_dataset: AbstractDataset,
    comparison_dataset: AbstractDataset,
    search_for_missing_features: bool = True,
    search_for_unknown_features: bool = True,
    identical_feature_filter: List[str] = None,
    range_feature_filter: List[str] = None,
    missing_category_feature_filter: List[str] = None,
    unknown_category_feature_filter: List[str] = None,
) -> List[DataIssue]:
    base_feature_names = _names_with_target(base_dataset)
    comparison_feature_names = _names_with_target(comparison_dataset)
    comparison_known = set(comparison_feature_names)
    filters = tuple(None if afilter is None else set(afilter) for afilter in (
        identical_feature_filter, range_feature_filter, missing_category_feature_filter,
        unknown_category_feature_filter))
    _prefetch_categories(base_dataset, comparison_dataset, base_feature_names, comparison_known, filters[2:])

    def shared_features():
        for afeature in base_feature_names:
            categorical = [_categorical_in(dataset, afeature) for dataset in (base_dataset, comparison_dataset)]
            if afeature in comparison_known:
                yield afeature, all(categorical), lambda afeature=afeature: (
                    base_dataset.is_continuous_feature(afeature) and comparison_dataset.is_continuous_feature(afeature)
                )

    return _detect(
        _DatasetSides(base_dataset, comparison_dataset),
        lambda: utils.value_difference(base_feature_names, comparison_feature_names),
        lambda: utils.value_difference(comparison_feature_names, base_feature_names),
        search_for_missing_features, search_for_unknown_features, shared_features(), filters,
    )


def _check_column_names(base_dataset, comparison_dataset, lists) -> None:
    """Each list names columns of the two tables: a misspelt name would leave its column untested."""
    names = list(base_dataset.columns)
    known = set(names)
    names += [name for name in comparison_dataset.columns if name not in known]
    for parameter, value in lists.items():
        check_name_list(value, names, parameter, "column name")


def get_data_issues(
    base_dataset: pd.DataFrame,
    comparison_dataset: pd.DataFrame,
    categorical_features: List[str] = None,
    continuous_features: List[str] = None,
    search_for_missing_features: bool = True,
    search_for_unknown_features: bool = True,
    identical_feature_filter: List[str] = None,
    range_feature_filter: List[str] = None,
    missing_category_feature_filter: List[str] = None,
    unknown_category_feature_filter: List[str] = None,
) -> List[DataIssue]:
    """The data issues of the table ``comparison_dataset`` measured against the table ``base_dataset``.

    Args:
        base_dataset, comparison_dataset: pandas DataFrames; columns are matched by label.
        categorical_features, continuous_features: the kinds of the base table's columns; one given,
            the other columns are of the other kind; neither given, the kinds are guessed.
        search_for_missing_features, search_for_unknown_features: report columns only one table has;
            default True.
        identical_feature_filter, range_feature_filter, missing_category_feature_filter,
        unknown_category_feature_filter: the columns each test is limited to; default None: all.

    Returns:
        A list of ``DataIssue(name, feature, value, segment)``, such as "Unrecognized Value" (a category
        the base lacks), "Missing Value", "Max value above base", "Min value below base",
        "Identical values", "Missing feature" and "Unrecognized feature".

    Example:
        >>> base = pd.DataFrame({"region": ["north", "south"] * 50, "income": range(100)})
        >>> new = pd.DataFrame({"region": ["north", "west"] * 50, "income": range(50, 150)})
        >>> kavo.get_data_issues(base, new, categorical_features=["region"])  # doctest: +SKIP
        [DataIssue(name='Missing Value', feature='region', value='south', segment='all'), ...]
    """
    for parameter, table in (("base_dataset", base_dataset), ("comparison_dataset", comparison_dataset)):
        if not isinstance(table, pd.DataFrame):
            raise TypeError(
                f"get_data_issues compares two pandas DataFrames; {parameter} is {type(table).__name__}. "
                "Datasets of kavo are compared by get_abstractdataset_issues."
            )
    features = base_dataset.columns
    (categorical_features, continuous_features, identical_feature_filter, range_feature_filter,
     missing_category_feature_filter, unknown_category_feature_filter) = map(names_read_once, (
        categorical_features, continuous_features, identical_feature_filter, range_feature_filter,
        missing_category_feature_filter, unknown_category_feature_filter))
    _check_column_names(base_dataset, comparison_dataset, {
        "categorical_features": categorical_features, "continuous_features": continuous_features,
        "identical_feature_filter": identical_feature_filter, "range_feature_filter": range_feature_filter,
        "missing_category_feature_filter": missing_category_feature_filter,
        "unknown_category_feature_filter": unknown_category_feature_filter,
    })
    if categorical_features is None and continuous_features is None:
        # Guessed kinds come back under the table's own labels, which need not be text.
        continuous_features, categorical_features = settle_feature_kinds(base_dataset, [], [])
    elif categorical_features is None:
        categorical_features = [afeature for afeature in features if afeature not in continuous_features]
    elif continuous_features is None:
        continuous_features = [afeature for afeature in features if afeature not in categorical_features]
    shared_features = [
        (afeature, afeature in categorical_features, lambda afeature=afeature: afeature in continuous_features)
        for afeature in features
        if afeature in comparison_dataset.columns
    ]
    sides = _TableSides(base_dataset, comparison_dataset)
    sides.prefetch(
        [afeature for afeature, categorical, _ in shared_features
         if categorical and (_admits(missing_category_feature_filter, afeature)
                             or _admits(unknown_category_feature_filter, afeature))],
        [afeature for afeature, _, continuous in shared_features
         if _admits(range_feature_filter, afeature) and continuous()],
    )
    return _detect(
        sides,
        lambda: utils.missing_features(base_dataset, comparison_dataset),
        lambda: utils.unknown_features(base_dataset, comparison_dataset),
        search_for_missing_features, search_for_unknown_features, shared_features,
        (identical_feature_filter, range_feature_filter, missing_category_feature_filter,
         unknown_category_feature_filter),
    )
