"""A column named in two roles that exclude each other is refused on every road to a dataset, naming the
column and both roles; the overlaps the builders settle themselves still build."""
import numpy as np
import pandas as pd
import pytest

from kavo.biasparams import BiasParams
from kavo.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from kavo.datasets.errors import DatasetError
from name_forms import NAME_FORMS


def loans():
    rows = 24
    return pd.DataFrame({
        "gender": np.tile(["m", "f"], rows // 2),
        "age": np.arange(rows) % 50 + 20.0,
        "city": np.tile(["a", "b", "c"], rows // 3),
        "ref": np.arange(rows),
        "day": pd.date_range("2021-01-01", periods=rows),
        "approved": np.tile([0, 1, 1], rows // 3),
    })


def _params(protected):
    return None if protected is None else BiasParams(protected, "m", "f", 1, 0)


# Each road takes the roles as one dict: target, protected (bias roads only), cat, cont, ids, dates.
def simple_dataset(roles):
    return SimpleDatasetBuilder.dataset(loans(), label=roles.get("target"), cat_col=roles.get("cat"),
                                        cont_col=roles.get("cont"), id_col=roles.get("ids"),
                                        date_col=roles.get("dates"))


def simple_datasets(roles):
    table = loans()
    return SimpleDatasetBuilder.datasets(table[:12], None, table[12:], None, label=roles.get("target"),
                                         cat_col=roles.get("cat"), cont_col=roles.get("cont"),
                                         id_col=roles.get("ids"), date_col=roles.get("dates"))


def simple_from_dataframe(roles):
    return SimpleDatasetBuilder.from_dataframe(
        loans(), target_feature=roles.get("target"), cat_features=roles.get("cat"),
        cont_features=roles.get("cont"), id_features=roles.get("ids"), date_features=roles.get("dates")).build()


def simple_from_split_dataframes(roles):
    table = loans()
    return SimpleDatasetBuilder.from_split_dataframes(
        table[:12], table[12:18], table[18:], target_feature=roles.get("target"), cat_features=roles.get("cat"),
        cont_features=roles.get("cont"), id_features=roles.get("ids"), date_features=roles.get("dates")).build()


def bias_dataset(roles):
    return BiasDatasetBuilder.dataset(loans(), label=roles.get("target"), cat_col=roles.get("cat"),
                                      cont_col=roles.get("cont"), id_col=roles.get("ids"),
                                      date_col=roles.get("dates"), bias_params=_params(roles.get("protected")))


def bias_datasets(roles):
    table = loans()
    return BiasDatasetBuilder.datasets(table[:12], None, table[12:], None, label=roles.get("target"),
                                       cat_col=roles.get("cat"), cont_col=roles.get("cont"),
                                       id_col=roles.get("ids"), date_col=roles.get("dates"),
                                       bias_params=_params(roles.get("protected")))


def bias_from_dataframe(roles):
    return BiasDatasetBuilder.from_dataframe(
        loans(), target_feature=roles.get("target"), protected_feature=roles.get("protected"),
        cat_features=roles.get("cat"), cont_features=roles.get("cont"), id_features=roles.get("ids"),
        date_features=roles.get("dates")).build()


def bias_from_split_dataframes(roles):
    table = loans()
    return BiasDatasetBuilder.from_split_dataframes(
        table[:12], table[12:18], table[18:], target_feature=roles.get("target"),
        protected_feature=roles.get("protected"), cat_features=roles.get("cat"), cont_features=roles.get("cont"),
        id_features=roles.get("ids"), date_features=roles.get("dates")).build()


SIMPLE_ROADS = [simple_dataset, simple_datasets, simple_from_dataframe, simple_from_split_dataframes]
BIAS_ROADS = [bias_dataset, bias_datasets, bias_from_dataframe, bias_from_split_dataframes]

CONTRADICTIONS = [
    ({"target": "approved", "ids": ["ref", "approved"]}, "'approved' cannot be both the target and an id column"),
    ({"target": "approved", "dates": ["approved"]}, "'approved' cannot be both the target and a date column"),
    ({"target": None, "dates": ["day", "approved"]}, "'approved' cannot be both the target and a date column"),
    ({"target": "approved", "cat": ["city", "age"], "cont": ["age"]},
     "'age' cannot be both categorical and continuous"),
    ({"target": "approved", "cat": ["city", "age", "ref"], "cont": ["ref", "age"]},
     "columns 'age', 'ref' cannot be both categorical and continuous"),
]
PROTECTED_CONTRADICTIONS = [
    ({"target": "approved", "protected": "gender", "ids": ["gender"]},
     "'gender' cannot be both the protected column and an id column"),
    ({"target": "approved", "protected": "gender", "dates": ["day", "gender"]},
     "'gender' cannot be both the protected column and a date column"),
]


@pytest.mark.parametrize("road", SIMPLE_ROADS + BIAS_ROADS)
@pytest.mark.parametrize("roles, message", CONTRADICTIONS)
def test_contradicting_roles_are_refused(road, roles, message):
    if road in BIAS_ROADS:
        roles = dict(roles, protected="gender")
    with pytest.raises(DatasetError, match=message + ": name (it|them) in one of these roles only"):
        road(roles)


@pytest.mark.parametrize("road", BIAS_ROADS)
@pytest.mark.parametrize("roles, message", PROTECTED_CONTRADICTIONS)
def test_the_protected_column_in_another_role_is_refused(road, roles, message):
    with pytest.raises(DatasetError, match=message):
        road(roles)


@pytest.mark.parametrize("road", SIMPLE_ROADS)
@pytest.mark.parametrize("roles, categorical, continuous", [
    # the target among the categorical columns marks it categorical
    ({"target": "approved", "cat": ["city", "approved"], "ids": ["ref"], "dates": ["day"]},
     {"city"}, {"age", "gender"}),
    # an id or date column among the categorical ones is an id or date column only
    ({"target": "approved", "cat": ["city", "ref", "day"], "ids": ["ref"], "dates": ["day"]},
     {"city"}, {"age", "gender"}),
    ({"target": "approved", "cont": ["age", "ref"], "ids": ["ref"], "dates": ["day"]},
     {"city", "gender"}, {"age"}),
])
def test_overlaps_the_builder_settles_still_build(road, roles, categorical, continuous):
    dataset = road(roles)
    assert set(dataset.categorical_features) == categorical
    assert set(dataset.continuous_features) == continuous
    assert dataset.target_name == "approved" and list(dataset.id_feature_names) == ["ref"]


@pytest.mark.parametrize("road", BIAS_ROADS)
def test_the_protected_column_among_the_categorical_ones_still_builds(road):
    dataset = road({"target": "approved", "protected": "gender", "cat": ["city", "gender"], "ids": ["ref"],
                    "dates": ["day"]})
    assert dataset.protected_name == "gender" and "gender" not in dataset.all_feature_names
    assert set(dataset.categorical_features) == {"city"}


def _described(dataset):
    return (dataset.overall_checksum, list(dataset.categorical_features), list(dataset.continuous_features),
            list(dataset.id_feature_names), list(dataset.date_feature_names))


@pytest.mark.parametrize("road", SIMPLE_ROADS + BIAS_ROADS)
@pytest.mark.parametrize("role, name", [("cat", "city"), ("cont", "age"), ("ids", "ref"), ("dates", "day")])
def test_one_name_where_names_are_taken_is_the_list_of_that_name(road, role, name):
    roles = {"target": "approved", "protected": "gender" if road in BIAS_ROADS else None}
    assert _described(road(dict(roles, **{role: name}))) == _described(road(dict(roles, **{role: [name]})))


@pytest.mark.parametrize("road", SIMPLE_ROADS + BIAS_ROADS)
@pytest.mark.parametrize("role, message", [
    ("cat", "Categorical features specified that are not present in dataframe: 'opened'."),
    ("cont", "Continuous feature specified that is not present in dataframe: 'opened'."),
    ("ids", "The features {'opened'} are not in the set"),
    ("dates", "The features {'opened'} are not in the set"),
])
def test_one_name_that_is_no_column_is_refused_naming_it(road, role, message):
    roles = {"target": "approved", "protected": "gender" if road in BIAS_ROADS else None, role: "opened"}
    with pytest.raises(DatasetError) as caught:
        road(roles)
    assert message in str(caught.value)


def test_the_builder_takes_one_name_for_each_kind_and_for_the_feature_names():
    frame = loans()
    built = {}
    for as_list in (False, True):
        typed = (lambda name: [name]) if as_list else (lambda name: name)
        builder = SimpleDatasetBuilder.from_dataframe(frame, target_feature="approved")
        builder.add_id_features(typed("ref")).add_categorical_features(typed("city"))
        builder.add_continuous_features(typed("age")).add_date_features(typed("day"))
        built[as_list] = _described(builder.build())
    assert built[True] == built[False]
    one = SimpleDatasetBuilder.from_nparray(np.arange(12.0).reshape(6, 2), feature_names=["a", "y"], target_feature="y")
    assert one.feature_names == ["a"]




@pytest.mark.parametrize("road", SIMPLE_ROADS + BIAS_ROADS)
@pytest.mark.parametrize("form", NAME_FORMS.values(), ids=NAME_FORMS)
@pytest.mark.parametrize("role, names", [("cat", ["city", "age"]), ("cont", ["age", "ref"]), ("ids", ["ref", "age"]),
                                         ("dates", ["day"])])
def test_names_of_any_iterable_where_names_are_taken_are_their_list(road, form, role, names):
    roles = {"target": "approved", "protected": "gender" if road in BIAS_ROADS else None}
    assert _described(road(dict(roles, **{role: form(names)}))) == _described(road(dict(roles, **{role: names})))


@pytest.mark.parametrize("form", [set, *NAME_FORMS.values()], ids=["set", *NAME_FORMS])
def test_the_builder_takes_names_of_any_iterable_for_each_kind(form):
    built = []
    for make in (list, form):
        builder = SimpleDatasetBuilder.from_dataframe(loans(), target_feature="approved")
        builder.add_id_features(make(["ref"])).add_categorical_features(make(["city"]))
        builder.add_continuous_features(make(["age"])).add_date_features(make(["day"]))
        built.append(_described(builder.build()))
    assert built[0] == built[1]
