"""Fluent builder of datasets with a protected attribute."""
import copy
from typing import List, Optional, Tuple

import numpy as np
import pandas as pd

from kavo.biasparams import BiasParams, check_bias_params_given, check_bias_values, check_one_protected_column
from kavo.config import use_config_for_missing_args, use_config_section_for_missing_args
from kavo.datasets import BiasDataset
from kavo.datasets.cells import plain_cells
from kavo.datasets.pandas import BiasPandasDataset
from kavo.datasets.builders.simple_dataset_builder import (
    SPLIT_LABELS,
    DatasetError,
    SimpleDatasetBuilder,
    array_table,
    as_numbers_where_possible,
    check_column_labels,
    check_dataset_arguments,
    check_random_seed,
    check_roles_apart,
    check_target_not_protected,
    converted_column,
    heap_given_back,
    join_target,
    joined_parts,
    reference_table,
    role_name_lists,
    split_frames,
    target_label,
)
from kavo.utils import plain_value


def _synthetic_name(prng: np.random.RandomState, taken) -> str:
    # A user's column of the drawn name is never overwritten: draw again.
    while True:
        name = "protected_feature" + format(prng.randint(1, 1000), "04")
        if name not in taken:
            return name


def _checked_against(dataset, bias_params):
    # Group values or outcome labels absent from the data would make every fairness metric NaN or 0.
    if bias_params is not None and bias_params.protected is not None:
        parts = [np.asarray(part) for part in
                 (dataset.protected_training, dataset.protected_validation, dataset.protected_testing)]
        # splits of one dtype are joined in it, numbers unboxed; splits of several as objects, each value as it is
        if len({part.dtype for part in parts}) > 1:
            parts = [part.astype(object) for part in parts]
        protected = np.concatenate(parts)
        check_bias_values(bias_params, protected, dataset.target_name, dataset.target)
    return dataset


def _seeded_generator(random_seed) -> np.random.RandomState:
    check_random_seed(random_seed)
    # a RandomState handed in is drawn from as a copy, as the split draws from it: the caller's stays as handed
    if isinstance(random_seed, np.random.RandomState):
        return copy.deepcopy(random_seed)
    return np.random.RandomState(random_seed)


def _with_synthetic_protected(prng: np.random.RandomState, tables, reference, target_feature, where: str):
    """A random 0/1 protected column added to each table that is not None: the target settled from the user's
    columns of ``reference`` first (the synthetic column, appended last, must never become the default target),
    then the column's name and its values, one array per table."""
    if reference is not None and len(reference.columns) > 0:
        target_feature = target_label(target_feature, reference.columns, where)
    protected_feature = _synthetic_name(prng, set().union(*(table.columns for table in tables if table is not None)))
    values = []
    for table in tables:
        if table is None:
            values.append(_empty_protected())
        else:
            values.append(prng.choice([0, 1], len(table)))
            table[protected_feature] = values[-1]
    return target_feature, protected_feature, values


def _check_protected_role(protected_feature, id_features, date_features) -> None:
    if protected_feature is not None:
        check_roles_apart(("the protected column", [protected_feature]), ("an id column", id_features),
                          ("a date column", date_features))


def _empty_protected():
    return np.empty(0).astype("int64")


class BiasDatasetBuilder(SimpleDatasetBuilder):
    def reset(self):
        super().reset()
        self.protected_data = None
        self.protected_training_data = None
        self.protected_validation_data = None
        self.protected_testing_data = None
        self.protected_name = None
        self.retain_protected_feature = False
        return self

    def _explicit_parts(self) -> dict:
        return {
            **super()._explicit_parts(),
            "protected_train": self.protected_training_data,
            "protected_valid": self.protected_validation_data,
            "protected_test": self.protected_testing_data,
        }

    def _ratio_parts(self, positions) -> dict:
        parts = super()._ratio_parts(positions)
        for key, rows in zip(("protected_train", "protected_valid", "protected_test"), positions):
            parts[key] = self._take(self.protected_data, rows, "protected")
        return parts

    def _new_dataset(self):
        parts = self._parts()
        with self._dates_among_other_values_named(parts):
            return BiasPandasDataset(
                **parts,
                col={
                    "features_col": self.feature_names,
                    "cat_col": self.categorical_features,
                    "cont_col": self.continuous_features,
                },
                protected_name=self.protected_name,
                **self._dataset_options(),
            )

    # The protected values are copied: the caller may go on changing its arrays.
    def add_protected_data(self, protected_data: np.ndarray):
        """Sets the protected values of every row, cut by the same ratios as the features."""
        self.protected_data = protected_data.copy()
        return self

    def add_protected_training_data(self, protected_training_data: np.ndarray):
        """Sets the protected values of the training rows."""
        self.protected_training_data = protected_training_data.copy()
        return self

    def add_protected_validation_data(self, protected_validation_data: np.ndarray):
        """Sets the protected values of the validation rows, one for each.

        The fairness metrics are measured on these rows.
        """
        self.protected_validation_data = protected_validation_data.copy()
        return self

    def add_protected_testing_data(self, protected_testing_data: np.ndarray):
        """Sets the protected values of the test rows."""
        self.protected_testing_data = protected_testing_data.copy()
        return self

    def add_protected_name(self, protected_name: str):
        """Names the protected attribute."""
        self.protected_name = protected_name
        return self

    def set_retain_protected_feature(self, retain_protected_feature: bool) -> "BiasDatasetBuilder":
        self.retain_protected_feature = retain_protected_feature
        return self

    @classmethod
    def from_dataframe(cls, x: pd.DataFrame, train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2),
                       target_feature: str = None, cat_features: List[str] = None, cont_features: List[str] = None,
                       id_features: List[str] = None, date_features: List[str] = None, dataset_name: str = None,
                       protected_feature: str = None, retain_protected_feature: bool = False,
                       convert_date_cols=False, datetime_format: str = "", random_seed: int = 2):
        return cls._from_table(x, train_valid_test_splits, target_feature, cat_features, cont_features, id_features,
                               date_features, dataset_name, protected_feature, retain_protected_feature,
                               convert_date_cols, datetime_format, random_seed, copy_features=True)

    @classmethod
    def _from_table(cls, x, train_valid_test_splits, target_feature, cat_features, cont_features, id_features,
                    date_features, dataset_name, protected_feature, retain_protected_feature, convert_date_cols,
                    datetime_format, random_seed, copy_features):
        """``from_dataframe``; without ``copy_features`` the builder reads the table's own arrays until it builds,
        for a caller that builds at once."""
        check_one_protected_column(protected_feature, x.columns)
        prng = _seeded_generator(random_seed)
        # Checked before the protected column is dropped, which would hide a repeat.
        check_column_labels(x)
        if protected_feature is not None and protected_feature not in x.columns:
            raise DatasetError(f"Protected feature {plain_value(protected_feature)!r} not present in dataframe.")
        check_target_not_protected(target_feature, protected_feature)
        cat_features, cont_features, id_features, date_features = role_name_lists(
            x.columns, cat_features, cont_features, id_features, date_features)
        _check_protected_role(protected_feature, id_features, date_features)
        df = x.copy(deep=False)  # columns are replaced, never written to
        plain_cells(df)
        if copy_features:
            cls.smart_convert_dataframe(df, date_features=None)
        elif protected_feature is not None:
            # the features are converted once, by the simple build, which holds text as codes
            df[protected_feature] = converted_column(df[protected_feature])
        cat_features_mod = None if cat_features is None else list(cat_features)

        if protected_feature is None:
            target_feature, protected_feature, (protected_vals,) = _with_synthetic_protected(
                prng, [df], df, target_feature, "dataframe")
        else:
            protected_vals = df[protected_feature]

        feature_data = df
        if not retain_protected_feature:
            df.pop(protected_feature)  # unlike drop under pandas 2, keeps the other columns' arrays as they are
            if cat_features_mod is not None and protected_feature in cat_features_mod:
                cat_features_mod.remove(protected_feature)

        builder = super(BiasDatasetBuilder, cls)._from_table(
            feature_data, train_valid_test_splits, target_feature, cat_features_mod, cont_features, id_features,
            date_features, dataset_name, convert_date_cols, datetime_format, random_seed, copy_features,
        )
        builder.add_protected_data(np.asarray(protected_vals))
        builder.add_protected_name(protected_feature)
        return builder

    @classmethod
    def from_split_dataframes(cls, training: pd.DataFrame = None, validation: pd.DataFrame = None,
                              testing: pd.DataFrame = None, target_feature: str = None, protected_feature: str = None,
                              cat_features: List[str] = None, cont_features: List[str] = None,
                              id_features: List[str] = None, date_features: List[str] = None,
                              dataset_name: str = None, retain_protected_feature: bool = False,
                              convert_date_cols=False, datetime_format: str = "", random_seed: int = 2):
        check_one_protected_column(protected_feature, [label for table in (training, validation, testing)
                                                       if table is not None for label in table.columns])
        tables = [None if table is None else table.copy() for table in (training, validation, testing)]
        reference = reference_table(*tables)
        if reference is not None:
            cat_features, cont_features, id_features, date_features = role_name_lists(
                reference.columns, cat_features, cont_features, id_features, date_features)
        cat_features_mod = None if cat_features is None else list(cat_features)
        prng = _seeded_generator(random_seed)

        check_target_not_protected(target_feature, protected_feature)
        _check_protected_role(protected_feature, id_features, date_features)
        if protected_feature is None:
            target_feature, protected_feature, protected_vals = _with_synthetic_protected(
                prng, tables, reference_table(*tables), target_feature, "dataframes")
        else:
            for label, table in zip(SPLIT_LABELS, tables):
                if table is not None and protected_feature not in table.columns:
                    raise DatasetError(
                        f"Protected feature {plain_value(protected_feature)!r} not present in {label} dataframe."
                    )
            for label, table in zip(SPLIT_LABELS, tables):
                # Checked before the protected column is dropped, which would hide a repeat.
                if table is not None:
                    check_column_labels(table, label + " dataframe")
            protected_vals = [
                _empty_protected() if table is None else table[protected_feature]
                for table in tables
            ]

        if not retain_protected_feature:
            for table in tables:
                if table is not None:
                    table.pop(protected_feature)  # the tables are this build's own copies
            if cat_features_mod is not None and protected_feature in cat_features_mod:
                cat_features_mod.remove(protected_feature)

        builder = super(BiasDatasetBuilder, cls).from_split_dataframes(
            *tables, target_feature=target_feature, cat_features=cat_features_mod, cont_features=cont_features,
            id_features=id_features, date_features=date_features, convert_date_cols=convert_date_cols,
            datetime_format=datetime_format, dataset_name=dataset_name,
        )
        train_vals, valid_vals, test_vals = (
            np.asarray(as_numbers_where_possible(values)) for values in protected_vals
        )
        builder = (
            builder.add_protected_training_data(train_vals)
            .add_protected_validation_data(valid_vals)
            .add_protected_testing_data(test_vals)
        )
        builder.add_protected_name(protected_name=protected_feature)
        return builder

    @classmethod
    def from_nparray(cls, x: np.ndarray, feature_names: List[str], target_feature: str = None,
                     cat_features: List[str] = None, cont_features: List[str] = None, id_features: List[str] = None,
                     date_features: List[str] = None, dataset_name: str = None, protected_feature: str = None,
                     retain_protected_feature: bool = False, convert_date_cols: bool = False,
                     datetime_format: str = "", train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2),
                     random_seed: int = 2):
        return cls.from_dataframe(
            x=array_table(x, feature_names), train_valid_test_splits=train_valid_test_splits,
            target_feature=target_feature, cat_features=cat_features, cont_features=cont_features,
            id_features=id_features, date_features=date_features, dataset_name=dataset_name,
            protected_feature=protected_feature, retain_protected_feature=retain_protected_feature,
            convert_date_cols=convert_date_cols, datetime_format=datetime_format, random_seed=random_seed,
        )

    @classmethod
    def from_split_nparrays(cls, training: np.ndarray, validation: np.ndarray, testing: np.ndarray,
                            feature_names: List[str], target_feature: str = None, protected_feature: str = None,
                            cat_features: List[str] = None, cont_features: List[str] = None,
                            id_features: List[str] = None, date_features: List[str] = None,
                            convert_date_cols: bool = False, datetime_format: str = "", dataset_name: str = None):
        training, validation, testing = split_frames((training, validation, testing), feature_names)
        return cls.from_split_dataframes(
            training=training, validation=validation, testing=testing, target_feature=target_feature,
            protected_feature=protected_feature, cat_features=cat_features, cont_features=cont_features,
            id_features=id_features, date_features=date_features, convert_date_cols=convert_date_cols,
            datetime_format=datetime_format, dataset_name=dataset_name,
        )

    @classmethod
    @use_config_for_missing_args
    def dataset(cls, features: pd.DataFrame, target: Optional[pd.DataFrame] = None, label: Optional[str] = None,
                cat_col: Optional[List[str]] = None, cont_col: Optional[List[str]] = None,
                train_valid_test_splits=(0.8, 0.2, 0.0), id_col: Optional[List[str]] = None,
                date_col: Optional[List[str]] = None, bias_params: Optional[BiasParams] = None,
                convert_date_cols: bool = False, datetime_format: str = "",
                remove_protected_from_features: bool = True, random_seed=2, name=None) -> BiasDataset:
        """A dataset with a protected attribute from one table, split at random into three parts.

        Args:
            features, target, label, cat_col, cont_col, id_col, date_col: as in
                ``SimpleDatasetBuilder.dataset``; the target must have two classes for the metric scans.
            train_valid_test_splits: shares of the rows; default (0.8, 0.2, 0.0). Metrics are measured on
                the validation rows.
            bias_params: ``BiasParams(protected, privileged, unprivileged, positive_outcome_label,
                negative_outcome_label)``; the group values must occur in the protected column and the
                outcome labels in the target, else ValueError. Default None: a random 0/1 protected column.
            convert_date_cols, datetime_format: parse ``date_col`` with this format; default False, "".
            remove_protected_from_features: keep the protected column out of the model's features;
                default True.
            random_seed: seed of the split; default 2.
            name: the dataset's name in the results database; default None.

        Arguments left out are taken from the configuration section "dataset" (``kavo.load_config``).

        Example:
            >>> params = BiasParams("gender", "male", "female", 1, 0)
            >>> loans = kavo.BiasDatasetBuilder.dataset(table, label="approved", bias_params=params)
        """
        check_dataset_arguments(features, label)
        check_bias_params_given(bias_params)
        protected_feature = None if bias_params is None else bias_params.protected
        # Always this class's factory, also when called through a subclass; built at once, so the table's
        # arrays need no copy of their own beside the split's
        return heap_given_back(lambda: _checked_against(BiasDatasetBuilder._from_table(
            join_target(features, target), train_valid_test_splits, label, cat_col, cont_col, id_col, date_col,
            name, protected_feature, not remove_protected_from_features, convert_date_cols, datetime_format,
            random_seed, copy_features=False,
        )._new_dataset(), bias_params))

    @classmethod
    @use_config_section_for_missing_args(section_name="dataset")
    def datasets(cls, training_features: Optional[pd.DataFrame] = None, training_target: Optional[pd.DataFrame] = None,
                 validation_features: Optional[pd.DataFrame] = None, validation_target: Optional[pd.DataFrame] = None,
                 testing_features: Optional[pd.DataFrame] = None, testing_target: Optional[pd.DataFrame] = None,
                 label: Optional[str] = None, cat_col: Optional[List[str]] = None,
                 cont_col: Optional[List[str]] = None, bias_params: Optional[BiasParams] = None,
                 remove_protected_from_features: bool = True, id_col: Optional[List[str]] = None,
                 date_col: Optional[List[str]] = None, convert_date_cols=False, datetime_format: str = "",
                 name: Optional[str] = None) -> BiasDataset:
        check_bias_params_given(bias_params)
        protected_feature = None if bias_params is None else bias_params.protected
        dataset = BiasDatasetBuilder.from_split_dataframes(
            *joined_parts(training_features, training_target, validation_features, validation_target,
                          testing_features, testing_target),
            target_feature=label, protected_feature=protected_feature, cat_features=cat_col, cont_features=cont_col,
            id_features=id_col, date_features=date_col, retain_protected_feature=not remove_protected_from_features,
            convert_date_cols=convert_date_cols, datetime_format=datetime_format, dataset_name=name,
        ).build()
        return _checked_against(dataset, bias_params)

    @classmethod
    @use_config_section_for_missing_args(section_name="dataset")
    def bias_params(
        cls,
        bias_params: BiasParams = None,
        protected=None,
        privileged=None,
        unprivileged=None,
        positive_outcome_label=None,
        negative_outcome_label=None,
    ):
        if bias_params is not None:
            return bias_params
        return BiasParams(
            protected=protected,
            privileged=privileged,
            unprivileged=unprivileged,
            positive_outcome_label=positive_outcome_label,
            negative_outcome_label=negative_outcome_label,
        )
