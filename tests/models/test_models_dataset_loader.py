import json
import pickle
import re

import numpy as np
import pandas as pd
import pytest

import kavo.dataset_loader as loader_module
from kavo.biasparams import BiasParams
from kavo.config import kavo_config
from kavo.dataset_loader import (
    DatasetLoader,
    dataset,
    dataset_loader_from_csv,
    dataset_loader_from_pandas,
)
from kavo.model import DefaultRandomForestClassifier
from kavo.transforms import ConvertUnknownToNaN, Dropna, EncodeLabels
from kavo.utils import load_sample

GAP30 = " " * 30


def outcome_message(kind, outcome, label):
    return (
        "'bias_params' {} outcome label {} not found in {}.".format(kind, outcome, label)
        + " " * 35
        + "Please pass in a valid value for the debiasing analysis."
    )


@pytest.fixture
def table():
    rng = np.random.default_rng(1)
    n = 20
    return pd.DataFrame(
        {
            "age": rng.normal(40, 10, n),
            "city": rng.choice(["x", "y", "z"], n),
            "sex": ["f", "m"] * (n // 2),
            "income": [0, 1, 1, 0] * (n // 4),
        }
    )


@pytest.fixture
def params():
    return BiasParams("sex", "f", "m", 1, 0)


@pytest.fixture
def built(monkeypatch):
    """Records the keywords the loader gives the dataset, and still builds the real one."""
    calls = []
    real = loader_module.BiasPandasDataset

    def record(**kwargs):
        calls.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(loader_module, "BiasPandasDataset", record)
    return calls


@pytest.fixture
def split_calls(monkeypatch):
    calls = []
    real = loader_module.split_dataset

    def record(*args, **kwargs):
        calls.append(args)
        return real(*args, **kwargs)

    monkeypatch.setattr(loader_module, "split_dataset", record)
    return calls


def make(table, params, **kwargs):
    names = list(table.columns) if isinstance(table, pd.DataFrame) else ["age", "city", "sex", "income"]
    arguments = dict(data=table, label="income", names_col=names, bias_params=params)
    arguments.update(kwargs)
    return DatasetLoader(**arguments)


@pytest.mark.parametrize(
    "changes, error, message",
    [
        (dict(data=None, label=None), ValueError,
         "'data' must not be empty. Please pass in the" + GAP30 + "dataset to be analyzed"),
        (dict(label=None), ValueError,
         "'label' must not be empty. Please pass in the" + GAP30 + "label to be predicted"),
        (dict(names_col=None), ValueError,
         "'names_col' must not be empty. Please pass in" + GAP30 + "the list of column names"),
        (dict(label="salary", bias_params=None), ValueError, "'label' column name is not found in the dataset"),
        (dict(bias_params=None), ValueError,
         "'bias_params' must not be empty. Please pass in" + GAP30 + "the parameters for the debiasing analysis"),
        (dict(bias_params=BiasParams("race", "a", "b", 7, 0)), ValueError,
         "'protected' column name from bias_params is not" + " " * 32 + "found in the dataset"),
        (dict(bias_params=BiasParams("sex", "f", "m", 2, 0)), ValueError, outcome_message("positive", 2, "income")),
        (dict(bias_params=BiasParams("sex", "f", "m", 1, 5)), ValueError, outcome_message("negative", 5, "income")),
        (dict(bias_params=BiasParams("sex", "f", "m", "1", 0)), ValueError, outcome_message("positive", 1, "income")),
        (dict(bias_params=BiasParams("income", 0, 1, 1, 0)), ValueError,
         "'protected' column from bias_params must not be the label column"),
        (dict(bias_params=BiasParams("sex", "F", "m", 1, 0)), ValueError, "'F' is not a value of 'sex' (values: 'f', 'm')"),
        (dict(bias_params=BiasParams("sex", "f", ["m", "x"], 1, 0)), ValueError,
         "'x' is not a value of 'sex' (values: 'f', 'm')"),
        (dict(data=[[1, 2]]), TypeError, "'data' must be a Pandas DataFrame or a two-dimensional numpy array"),
        (dict(names_col=["age", "city", "income"]), ValueError,
         "'names_col' must name every column of the data: 3 names for 4 columns"),
    ],
)
def test_construction_errors_in_check_order(table, params, changes, error, message):
    with pytest.raises(error) as caught:
        make(table, params, **changes)
    assert str(caught.value) == message


def test_outcome_labels_compare_as_numpy_does(table, params):
    # the number 1 does not match a label column of texts
    texts = table.assign(income=table["income"].astype(str))
    with pytest.raises(ValueError, match="positive outcome label 1 not found in income"):
        make(texts, params)
    array = texts.to_numpy()
    with pytest.raises(ValueError, match="positive outcome label 1 not found in income"):
        make(array, params)
    assert make(array, BiasParams("sex", "f", "m", "1", "0")).label == "income"


def test_label_given_as_number(table, params, built):
    numbered = table.rename(columns={"income": 7})
    loader = make(numbered, params, label=7)
    assert loader.label == "7"
    assert "7" not in list(built[0]["col"]["features_col"])
    assert sorted(set(built[0]["y_train"])) == [0, 1]


@pytest.mark.parametrize(
    "cat_col, cont_col, expected_cat, expected_cont",
    [
        (["city", "sex", "income"], None, ["city"], ["age"]),
        (None, ["age"], ["city"], ["age"]),
        (["city"], ["age"], ["city"], ["age"]),
    ],
)
def test_given_column_kinds_and_their_complement(table, params, built, cat_col, cont_col, expected_cat, expected_cont):
    make(table, params, cat_col=cat_col, cont_col=cont_col)
    col = built[0]["col"]
    assert list(col["features_col"]) == ["age", "city"]
    assert list(col["cat_col"]) == expected_cat
    assert list(col["cont_col"]) == expected_cont


@pytest.mark.parametrize("form", [lambda names: (name for name in names), tuple, set, np.array, pd.Index, pd.Series],
                         ids=["generator", "tuple", "set", "array", "Index", "Series"])
@pytest.mark.parametrize("kind", ["cat_col", "cont_col"])
def test_column_kinds_of_any_iterable_are_their_list(table, params, built, kind, form):
    names = ["city"] if kind == "cat_col" else ["age"]
    for given in (names, form(names)):
        make(table, params, **{kind: given})
    listed, typed = (call["col"] for call in built[-2:])
    assert {name: list(value) for name, value in typed.items()} == {name: list(value) for name, value in listed.items()}


@pytest.mark.parametrize("form", [set, np.array, pd.Index, lambda values: (value for value in values)],
                         ids=["set", "array", "Index", "generator"])
def test_groups_of_any_iterable_are_read_as_their_members(table, form):
    listed, typed = (make(table, BiasParams("sex", make_group(["f"]), make_group(["m"]), 1, 0))
                     for make_group in (list, form))
    assert (typed.bias_params, typed.natural_bias_params) == (listed.bias_params, listed.natural_bias_params)


def test_column_kinds_are_guessed_when_none_given(table, params, built, monkeypatch):
    seen = []

    def guess(data=None, names_col=None):
        seen.append(list(names_col))
        return np.array(["city", "sex", "income"]), np.array(["age"])

    monkeypatch.setattr(loader_module, "guess_cont_cat_col", guess)
    make(table, params)
    assert seen == [["age", "city", "sex", "income"]]
    assert list(built[0]["col"]["cat_col"]) == ["city"]


@pytest.mark.parametrize("protected", [None, ""])
def test_synthetic_protected_column(table, built, protected):
    given = BiasParams(protected, None, None, 1, 0)
    before = table.copy()
    np.random.seed(11)
    loader = make(table, given, remove_protected_from_features=False)
    np.random.seed(11)
    again = make(table, given, remove_protected_from_features=False)

    name = loader.natural_bias_params.protected
    assert re.fullmatch(r"protected_feature\d{4}", name) and name != "protected_feature0000"
    assert loader.natural_bias_params == BiasParams(name, "A", "B", 1, 0)
    assert loader.bias_params is loader.natural_bias_params
    col = built[0]["col"]
    assert list(col["features_col"]) == ["age", "city", "sex", name]
    assert col["cat_col"][-1] == name
    assert table.equals(before)
    assert again.natural_bias_params == loader.natural_bias_params
    for part in ("train", "valid", "test"):
        letters = built[0]["protected_" + part]
        assert set(letters) <= {"A", "B"}
        assert np.array_equal(letters, built[1]["protected_" + part])
        assert np.array_equal(built[0]["x_" + part][:, -1], letters)


def test_synthetic_protected_column_on_array(table, built):
    array = table.drop(columns="sex").to_numpy()
    rows = [list(range(10)), list(range(10, 15)), list(range(15, 20))]
    make(array, BiasParams(None, None, None, 1, 0), names_col=["age", "city", "income"],
         cat_col=["city"], cont_col=["age"], train_valid_test_splits=rows)
    kwargs = built[0]
    assert list(kwargs["col"]["features_col"]) == ["age", "city"]
    assert np.array_equal(kwargs["x_train"], array[:10, :2])
    # numbers stay numbers beside the letters
    assert isinstance(kwargs["x_train"][0, 0], float)
    letters = np.concatenate([kwargs["protected_" + part] for part in ("train", "valid", "test")])
    assert len(letters) == 20 and set(letters) <= {"A", "B"}


def test_label_encoding_reencodes_bias_params(table, built):
    np.random.seed(3)
    loader = make(
        table, BiasParams(None, None, None, 1, 0), cat_col=["city", "sex", "income"], cont_col=["age"],
        transforms=[ConvertUnknownToNaN, EncodeLabels],
    )
    name = loader.natural_bias_params.protected
    assert loader.natural_bias_params == BiasParams(name, "A", "B", 1, 0)
    assert loader.bias_params == BiasParams(name, [0], [1], 1, 0)
    assert set(loader.encoder) == {"city", "sex", "income", name}
    assert set(built[0]["protected_train"]) <= {0, 1}
    assert set(built[0]["y_train"]) == {0, 1}


def test_label_encoding_of_value_lists_uses_their_text(params, built):
    data = pd.DataFrame({"grade": [9, 10, 11, 9, 10, 11] * 2, "x": np.arange(12.0), "y": [5, 7] * 6})
    loader = make(
        data, BiasParams("grade", [9, 11], 10, 7, 5), label="y", cat_col=["grade", "y"], cont_col=["x"],
        transforms=[EncodeLabels], train_valid_test_splits=[list(range(8)), [8, 9], [10, 11]],
    )
    # codes follow the sorted texts "10" < "11" < "9" and "5" < "7"
    assert loader.bias_params == BiasParams("grade", [2, 1], [0], 1, 0)
    assert list(built[0]["protected_train"]) == [2, 0, 1, 2, 0, 1, 2, 0]


@pytest.mark.parametrize("transforms", [None, [], [EncodeLabels, Dropna]])
def test_encoder_kept_only_from_last_transform(table, params, transforms):
    loader = make(table, params, cat_col=["city", "sex", "income"], cont_col=["age"], transforms=transforms)
    assert loader.encoder is None
    assert loader.bias_params is loader.natural_bias_params is params


def test_transforms_change_rows_before_split(table, params, built):
    table.loc[[0, 5], "city"] = "?"
    make(table, params, transforms=[ConvertUnknownToNaN, Dropna])
    assert sum(len(built[0]["y_" + part]) for part in ("train", "valid", "test")) == 18


@pytest.mark.parametrize(
    "given, expected",
    [
        (None, [0.6, 0.2, 0.2]),
        ((0.7, 0.2, 0.1), (0.7, 0.2, 0.1)),
        ([0.5, 0.25, 0.25], [0.5, 0.25, 0.25]),
    ],
)
def test_split_shares_handed_to_split(table, params, split_calls, given, expected):
    loader = make(table, params, train_valid_test_splits=given, random_seed=9)
    assert loader.splits == expected and type(loader.splits) is type(expected)
    assert isinstance(given, tuple) or loader.splits is not given
    assert len(split_calls) == 1
    assert list(split_calls[0][1]) == list(expected) and split_calls[0][2] == 9


def test_split_by_row_lists(table, params, built, split_calls):
    loader = make(table.iloc[:6], params, train_valid_test_splits=[[0, 1, 2], [3], [4, 5]])
    assert loader.splits == [0.5, 1 / 6, 1 / 3]
    assert split_calls == []
    assert np.array_equal(built[0]["x_train"], table.iloc[:3][["age", "city"]].to_numpy())
    assert list(built[0]["protected_valid"]) == ["m"]
    assert list(built[0]["y_test"]) == [0, 1]


@pytest.mark.parametrize("remove", [True, False])
def test_protected_and_label_leave_the_features(table, params, built, remove):
    make(table, params, remove_protected_from_features=remove, cat_col=["city", "sex", "income"])
    kwargs = built[0]
    expected = ["age", "city"] + ([] if remove else ["sex"])
    assert list(kwargs["col"]["features_col"]) == expected
    assert "income" not in list(kwargs["col"]["cat_col"]) + list(kwargs["col"]["cont_col"])
    assert ("sex" in list(kwargs["col"]["cat_col"])) is not remove
    assert kwargs["x_train"].shape[1] == len(expected)
    assert set(kwargs["protected_train"]) == {"f", "m"}
    assert set(kwargs["y_train"]) == {0, 1}
    if not remove:
        assert np.array_equal(kwargs["x_train"][:, 2], kwargs["protected_train"])


def test_fresh_loader_state(table, params, built):
    loader = make(table, params, name="mine")
    kwargs = built[0]
    assert sorted(kwargs) == sorted(
        ["x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid",
         "x_test", "y_test", "protected_test", "col", "history", "name"]
    )
    assert kwargs["history"] == [] and kwargs["name"] == "mine"
    assert loader.get_initial_dataset() is loader.initial_dataset
    assert loader.history == [loader.initial_dataset.get_dataset_history()]
    assert len(loader.history) == 1 and len(loader.history[0]) == 1
    assert loader.repaired_datasets == [] and list(loader.get_all_repaired_dataset()) == []
    assert loader.get_test_data() is loader.test_data
    for given, kept in zip((kwargs["x_test"], kwargs["y_test"], kwargs["protected_test"]), loader.test_data):
        assert np.array_equal(given, kept) and given is not kept
    with pytest.raises(IndexError):
        loader.get_latest_repaired_dataset()


class Repaired:
    def __init__(self, name):
        self.name = name

    def get_dataset_history(self):
        return [("id", self.name, {})]


def test_repaired_datasets_and_their_history(table, params):
    loader = make(table, params)
    first, second = Repaired("a"), Repaired("b")
    assert loader.insert_repaired_dataset(first) is None
    loader.insert_repaired_dataset(second)
    assert loader.get_latest_repaired_dataset() is second
    walk = loader.get_all_repaired_dataset()
    assert list(walk) == [first, second] and list(walk) == []
    assert list(loader.get_all_repaired_dataset()) == [first, second]
    assert loader.history[1:] == [first.get_dataset_history(), second.get_dataset_history()]

    by_hand = Repaired("c")
    loader.repaired_datasets.append(by_hand)
    assert loader.get_latest_repaired_dataset() is by_hand and len(loader.history) == 3

    with pytest.raises(AttributeError):
        loader.insert_repaired_dataset(object())


def test_pickle_keeps_settings_and_drops_data(table):
    np.random.seed(5)
    loader = make(table, BiasParams(None, None, None, 1, 0), cat_col=["city", "sex", "income"],
                  cont_col=["age"], transforms=[EncodeLabels])
    restored = pickle.loads(pickle.dumps(loader, protocol=4))
    assert loader.initial_dataset is not None and len(loader.history) == 1
    for attribute in ("label", "random_seed", "splits", "bias_params", "natural_bias_params"):
        assert getattr(restored, attribute) == getattr(loader, attribute)
    assert list(restored.encoder) == list(loader.encoder)
    assert list(restored.encoder["city"].classes_) == list(loader.encoder["city"].classes_)
    for attribute in ("initial_dataset", "test_data", "repaired_datasets", "history"):
        assert getattr(restored, attribute) is None
    assert restored.get_initial_dataset() is None
    with pytest.raises(TypeError):
        restored.get_all_repaired_dataset()


def test_factories_need_a_table(table, params):
    for call in (
        lambda: dataset_loader_from_pandas(table.to_numpy(), label="income", bias_params=params),
        lambda: dataset("data.csv", label="income", bias_params=params),
    ):
        with pytest.raises(TypeError, match="^'data' must be a Pandas DataFrame object$"):
            call()


def test_dataset_takes_column_names_and_ignores_unknown_keywords(table, params, built):
    loader = dataset(table, label="income", bias_params=params, colour="blue", cat_col=["city"])
    assert loader.label == "income"
    assert list(built[0]["col"]["features_col"]) == ["age", "city"]


def test_dataset_reads_missing_arguments_from_configuration(table, params, tmp_path):
    section = {"dataset": {"label": "income", "random_seed": 3, "extras": {"ignored": 1},
                           "bias_params": {"protected": "sex", "privileged": "f", "unprivileged": "m",
                                           "positive_outcome_label": 1, "negative_outcome_label": 0}}}
    path = tmp_path / "config.json"
    path.write_text(json.dumps(section))
    renamed = table.assign(other=table["income"])
    with kavo_config(str(path)):
        from_config = dataset(renamed)
        from_caller = dataset(renamed, label="other", random_seed=4)
    assert (from_config.label, from_config.random_seed) == ("income", 3)
    assert from_config.bias_params == params
    assert (from_caller.label, from_caller.random_seed) == ("other", 4)


def test_csv_factory(table, params, tmp_path, built):
    path = tmp_path / "table.csv"
    table.to_csv(path, sep=";", index=False)
    loader = dataset_loader_from_csv(str(path), label="income", bias_params=params, sep=";",
                                     remove_protected_from_features=False, cat_col=["city", "sex", "income"])
    assert loader.label == "income"
    assert list(built[0]["col"]["features_col"]) == ["age", "city", "sex"]
    with pytest.raises(ValueError, match="^'filepath' must be a valid file path to a csv file$"):
        dataset_loader_from_csv("", label="income", bias_params=params)
    with pytest.raises(ValueError, match="Invalid file path"):
        dataset_loader_from_csv(label="income", bias_params=params)
    with pytest.raises(FileNotFoundError):
        dataset_loader_from_csv(str(tmp_path / "missing.csv"), label="income", bias_params=params)


def test_sample_table_to_fitted_default_model():
    loans = load_sample("loans").drop(columns=["loan_id", "application_date"])
    loader = dataset(loans, label="approved", bias_params=BiasParams("gender", "male", "female", 1, 0),
                     transforms=[ConvertUnknownToNaN, EncodeLabels])
    data = loader.get_initial_dataset()
    assert (data.target_name, data.protected_name) == ("target", "protected")
    assert list(data.feature_names) == [c for c in loans.columns if c not in ("gender", "approved")]
    assert loader.bias_params == BiasParams("gender", [1], [0], 1, 0)
    model = DefaultRandomForestClassifier().fit(data.features_training, data.target_training)
    majority = max(np.mean(data.target_testing), 1 - np.mean(data.target_testing))
    assert model.score(data.features_testing, data.target_testing) > majority


@pytest.mark.parametrize(
    "labels, positive, negative, classes, outcome_texts",
    [
        # A float column (one label missing) with integer outcome labels.
        ([1.0, 0.0, np.nan] + [1.0, 0.0] * 8 + [1.0], 1, 0, ["0.0", "1.0", "nan"], ["1.0", "0.0"]),
        ([True, False] * 10, 1, 0, ["False", "True"], ["True", "False"]),
        ([1, 0] * 10, True, False, ["0", "1"], ["1", "0"]),
    ],
)
def test_outcome_labels_written_differently_are_encoded_as_the_column_values(table, labels, positive, negative,
                                                                             classes, outcome_texts):
    data = table.assign(income=labels)
    loader = make(data, BiasParams("sex", "f", "m", positive, negative), cat_col=["city", "sex", "income"],
                  cont_col=["age"], transforms=[EncodeLabels])
    encoder = loader.encoder["income"]
    assert list(encoder.classes_) == classes
    outcomes = [loader.bias_params.positive_outcome_label, loader.bias_params.negative_outcome_label]
    assert list(encoder.inverse_transform(outcomes)) == outcome_texts
    # The user's labels are kept as given.
    assert loader.natural_bias_params.positive_outcome_label is positive
