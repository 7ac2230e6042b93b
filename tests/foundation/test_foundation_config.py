import contextlib
import json
import logging
import re
from pathlib import Path

import pytest

from kavo import config
from kavo.biasparams import BiasParams
from kavo.config import (
    clear_config,
    get_config,
    kavo_config,
    load_config,
    use_config_for_missing_args,
    use_config_section_for_missing_args,
)


@pytest.fixture(autouse=True)
def empty_stack():
    clear_config()
    yield
    clear_config()


@pytest.fixture
def write(tmp_path):
    def _write(value, name="config.json"):
        path = tmp_path / name
        path.write_text(json.dumps(value))
        return path
    return _write


def test_stack_nesting_and_exceptions(write):
    assert get_config() is None and clear_config() is None
    outer, inner, loaded = write({"a": 1}, "outer.json"), write({"a": 2}, "inner.json"), write({"b": 3}, "l.json")
    first = load_config(outer)
    assert get_config() is first
    with kavo_config(str(inner)) as bound:
        assert bound is None
        assert get_config() == {"a": 2}
        load_config(loaded)
        assert get_config() == {"b": 3}
    # Leaving the block removes whatever is on top: the value loaded inside it.
    assert get_config() == {"a": 2}
    assert len(config._current_config) == 2
    with pytest.raises(KeyError, match="boom"):
        with kavo_config(inner):
            raise KeyError("boom")
    assert get_config() == {"a": 2}
    clear_config()
    assert get_config() is None


def test_block_that_empties_the_stack_fails_on_leaving(write):
    with pytest.raises(IndexError):
        with kavo_config(write({})):
            clear_config()


def test_an_object_is_pushed_as_it_was_read(write):
    value = {"s": {"x": float("inf")}}
    assert load_config(write(value)) == value
    assert get_config() == value


@pytest.mark.parametrize("value, shown", [([1, 2, 3], "an array: [1, 2, 3]"), (3, "a number: 3"),
                                          ("text", "a string: 'text'"), (None, "null: None"),
                                          (True, "a boolean: True")])
def test_a_file_holding_no_object_is_refused_naming_what_it_holds(write, value, shown):
    load_config(write({"keep": True}, "keep.json"))
    path = write(value)
    for load in (load_config, lambda src: kavo_config(src).__enter__()):
        with pytest.raises(ValueError) as caught:
            load(path)
        assert str(caught.value) == (f"The configuration file '{path}' must hold a JSON object of sections by name, "
                                     f'e.g. {{"dataset": {{"label": "approved"}}}}, not {shown}.')
    assert config._current_config == [{"keep": True}]


@pytest.mark.parametrize("src_kind", ["missing", "not-json", "yaml", "binary", "dict"])
def test_failed_load_leaves_stack(write, tmp_path, src_kind):
    load_config(write({"keep": True}, "keep.json"))
    message = None
    if src_kind == "missing":
        src, error = tmp_path / "nope.json", FileNotFoundError
    elif src_kind in ("not-json", "yaml", "binary"):
        src = tmp_path / "bad.json"
        content, reason = {
            "not-json": ("{not json", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
            "yaml": ("bias_params:\n  protected: gender\n", "Expecting value: line 1 column 1 (char 0)"),
            "binary": ("\x89PNG\r\n", "'utf-8' codec can't decode byte 0x89 in position 0: invalid start byte"),
        }[src_kind]
        src.write_bytes(content.encode("latin-1"))
        error = ValueError
        message = f"The configuration file '{src}' is not JSON: {reason}"
    else:
        src, error = {"a": 1}, TypeError
        message = ("A configuration is loaded from the path of a JSON file (a text or a pathlib.Path), not from "
                   "dict: {'a': 1}. Write it to a file (json.dump) and load that.")
    with pytest.raises(error) as caught:
        load_config(src)
    assert message is None or str(caught.value) == message
    with pytest.raises(error) as caught:
        with kavo_config(src):
            pytest.fail("the block must not run")
    assert message is None or str(caught.value) == message
    assert get_config() == {"keep": True}
    assert len(config._current_config) == 1


def test_utf16_file_is_read(tmp_path):
    path = tmp_path / "u16.json"
    path.write_bytes(json.dumps({"name": "é"}).encode("utf-16"))
    assert load_config(Path(str(path))) == {"name": "é"}


def sample(self, a, b=10, bias_params=None, **kwargs):
    return dict(self=self, a=a, b=b, bias_params=bias_params, kwargs=kwargs)


def plain(a, b=10, c=20):
    return (a, b, c)


decorated_sample = use_config_for_missing_args(sample)
decorated_plain = use_config_for_missing_args(plain)
section_plain = use_config_section_for_missing_args(section_name="dataset")(plain)

BIAS = {
    "protected": "gender", "privileged": "male", "unprivileged": "female",
    "positive_outcome_label": 1, "negative_outcome_label": 0,
}


@pytest.mark.parametrize(
    "configuration, call, expected",
    [
        # no configuration: the caller's arguments, then the defaults
        (None, lambda: decorated_plain(1), (1, 10, 20)),
        # section fills a left-out argument but never a passed one, None included
        ({"plain": {"b": 2, "c": 3}}, lambda: decorated_plain(1, None), (1, None, 3)),
        ({"plain": {"a": 5, "c": 3}}, lambda: decorated_plain(c=9), (5, 10, 9)),
        # a null member gives None, not the default
        ({"plain": {"c": None}}, lambda: decorated_plain(1), (1, 10, None)),
        # extras fill only what neither the caller nor the section gave
        ({"plain": {"b": 2, "extras": {"b": 7, "c": 8}}}, lambda: decorated_plain(1), (1, 2, 8)),
        # a call passing everything reads no section, so extras cannot break it
        ({"plain": {"extras": {"zz": 1}}}, lambda: decorated_plain(1, 2, 3), (1, 2, 3)),
        # names match exactly; an empty or differently cased section fills nothing
        ({"Plain": {"b": 2}, "plain": {}}, lambda: decorated_plain(1), (1, 10, 20)),
        # a file holding null is refused: the configuration under it stays on top
        ("null", lambda: decorated_plain(1), (1, 99, 20)),
        # section form: named section, no extras
        ({"dataset": {"c": 4, "extras": {"b": 1}}}, lambda: section_plain(1), (1, 10, 4)),
        ({"plain": {"c": 4}}, lambda: section_plain(1), (1, 10, 20)),
    ],
)
def test_decorator_precedence(write, configuration, call, expected):
    if configuration == "null":
        load_config(write({"plain": {"b": 99}}, "under.json"))
        with pytest.raises(ValueError, match="not null"):
            load_config(write(None))
    elif configuration is not None:
        load_config(write(configuration))
    assert call() == expected


def test_bias_params_conversion_and_var_keyword(write):
    load_config(write({"sample": {
        "bias_params": BIAS, "kwargs": {"k": 1},
        "extras": {"extra": 2, "a": 3, "bias_params": {"not": "used"}},
    }}))
    got = decorated_sample("me")
    assert got["bias_params"] == BiasParams(**BIAS) and isinstance(got["bias_params"], BiasParams)
    assert got["a"] == 3
    assert got["kwargs"] == {"kwargs": {"k": 1}, "extra": 2}
    passed = decorated_sample("me", 1, bias_params=dict(BIAS))
    assert passed["bias_params"] == BIAS and not isinstance(passed["bias_params"], BiasParams)


def test_instance_mapping_added_at_run_time(write, monkeypatch):
    monkeypatch.setitem(config.INSTANCE_MAPPINGS, "b", lambda **kw: sorted(kw))
    load_config(write({"plain": {"b": {"y": 1, "x": 2}}}))
    assert decorated_plain(0) == (0, ["x", "y"], 20)


@pytest.mark.parametrize(
    "configuration, call, message",
    [
        (None, lambda: decorated_plain(1, 2, 3, 4), "takes 3 positional arguments but 4 were given"),
        (None, lambda: decorated_plain(1, a=2), "multiple values for argument 'a'"),
        (None, lambda: decorated_plain(d=1, a=1), "unexpected keyword argument 'd'"),
        ({"plain": {"extras": {"zz": 1}}}, lambda: decorated_plain(1), "unexpected keyword argument 'zz'"),
        ({"sample": {"bias_params": None}}, lambda: decorated_sample("me", 1), "must be a mapping"),
        # a list would be read by position: the section and the form are named
        ({"sample": {"bias_params": ["gender", "M", "F", 1, 0]}}, lambda: decorated_sample("me", 1),
         re.escape('"bias_params" in the configuration section "sample" must be a mapping of its members by name '
                   '(a JSON object), not list, e.g. "bias_params": {"protected": "gender", "privileged": "male", '
                   '"unprivileged": "female", "positive_outcome_label": 1, "negative_outcome_label": 0}.')),
        # the constructor's own message would name neither the section nor the member
        ({"sample": {"bias_params": {"protected": "g"}}}, lambda: decorated_sample("me", 1),
         re.escape('"bias_params" in the configuration section "sample" is missing the members "privileged", '
                   '"unprivileged", "positive_outcome_label", "negative_outcome_label": give every member by name, '
                   'e.g. "bias_params": {"protected": "gender", "privileged": "male", "unprivileged": "female", '
                   '"positive_outcome_label": 1, "negative_outcome_label": 0}.')),
    ],
)
def test_decorator_refusals(write, configuration, call, message):
    if configuration is not None:
        load_config(write(configuration))
    with pytest.raises(TypeError, match=message):
        call()


def test_class_method_and_introspection(write):
    class Builder:
        @classmethod
        @use_config_for_missing_args
        def dataset(cls, name="default"):
            """Builds."""
            return cls, name

    load_config(write({"dataset": {"name": "from config"}}))
    assert Builder.dataset() == (Builder, "from config")
    assert Builder.dataset.__name__ == "dataset" and Builder.dataset.__doc__ == "Builds."
    assert list(__import__("inspect").signature(decorated_sample).parameters) == [
        "self", "a", "b", "bias_params", "kwargs"]


def _config_warnings(caplog):
    return [record.getMessage() for record in caplog.records
            if record.name == "kavo.config" and record.levelno >= logging.WARNING]


@pytest.mark.parametrize("load", [lambda path: contextlib.nullcontext(load_config(path)), kavo_config],
                         ids=["load", "block"])
def test_a_section_no_function_reads_is_named_with_the_known_ones(write, load, caplog):
    import kavo.snapshots  # noqa: F401  the scans' sections are known once their module is loaded

    path = write({"scan_accuracy_metric": {"thresholds": {}}, "dataset": {"label": "y"}, "Extras": {}})
    with caplog.at_level(logging.WARNING), load(path):
        assert get_config()["dataset"] == {"label": "y"}  # pushed as it was read
    (warned,) = _config_warnings(caplog)
    unknown, known = warned.split("The known sections: ")
    assert "'scan_accuracy_metric' (did you mean 'scan_accuracy_metrics'?)" in unknown and "'Extras'" in unknown
    assert "'dataset'" not in unknown and str(path) in unknown
    assert {"'dataset'", "'scan_accuracy_metrics'", "'scan_bias_sources'", "'scan_data_issues'"} <= set(
        known.rstrip(".").split(", "))


@pytest.mark.parametrize("value", [{"dataset": {}, "scan_bias_metrics": {"thresholds": {}}}, {},
                                   {"dataset": {"label": "y", "bias_params": BIAS, "cat_col": ["a"]}},
                                   {"plain": {"a": 1, "extras": {"zz": 1}}}])
def test_sections_every_function_reads_and_other_values_are_taken_without_a_word(write, value, caplog):
    with caplog.at_level(logging.WARNING):
        assert load_config(write(value)) == value
    assert _config_warnings(caplog) == []


def test_a_section_of_a_function_decorated_later_is_known(write, caplog):
    @use_config_section_for_missing_args("my_own_section")
    def mine(a=None):
        return a

    with caplog.at_level(logging.WARNING):
        load_config(write({"my_own_section": {"a": 1}}))
    assert _config_warnings(caplog) == [] and mine() == 1


@pytest.mark.parametrize("src", [None, 3, ["config.json"], b"config.json"])
def test_only_a_path_is_loaded(src):
    load_config_error = pytest.raises(TypeError, match=f"not from {type(src).__name__}: ")
    with load_config_error:
        load_config(src)
    assert get_config() is None


@pytest.mark.parametrize("configuration, error, message", [
    ({"plain": 5}, ValueError, 'The section "plain" of the configuration file {path!r} must be a JSON object of '
                               "arguments by name, not a number: 5."),
    ({"dataset": "label=y"}, ValueError, 'The section "dataset" of the configuration file {path!r} must be a JSON '
                                         "object of arguments by name, not a string: 'label=y'."),
    ({"dataset": {"bias_params": dict(BIAS, protect="g")}}, TypeError,
     '"bias_params" in the section "dataset" of the configuration file {path!r} has the unknown member "protect"; '
     'its members: "protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label".'),
])
def test_a_section_of_the_wrong_shape_is_refused_naming_file_and_section(write, configuration, error, message):
    import kavo.datasets.builders  # noqa: F401  the "dataset" section is known once its builders are

    path = write(configuration)
    with pytest.raises(error) as caught:
        load_config(path)
    assert str(caught.value) == message.format(path=str(path))
    assert get_config() is None
    # the process stays usable
    assert load_config(write({"plain": {"b": 2}}, "right.json")) == {"plain": {"b": 2}} and decorated_plain(1) == (
        1, 2, 20)


@pytest.mark.parametrize("load", [lambda path: contextlib.nullcontext(load_config(path)), kavo_config],
                         ids=["load", "block"])
def test_a_key_no_function_of_its_section_takes_is_warned_naming_file_section_and_key(write, load, caplog):
    import kavo.datasets.builders  # noqa: F401

    path = write({"dataset": {"lable": "y", "cat_col": ["a"]}})
    with caplog.at_level(logging.WARNING), load(path):
        assert get_config() == {"dataset": {"lable": "y", "cat_col": ["a"]}}
    (warned,) = _config_warnings(caplog)
    assert warned.startswith(f'The section "dataset" of the configuration file {str(path)!r} has a key that no '
                             "function of the section takes, so it fills no argument: 'lable' (did you mean "
                             "'label'?). The keys it takes: ")
    assert "'cat_col'" in warned.split("The keys it takes: ")[1]
