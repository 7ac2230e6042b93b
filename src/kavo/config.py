"""Argument configuration"""
import difflib
import functools
import inspect
import json
import logging
import os
from collections.abc import Mapping
from contextlib import contextmanager
from pathlib import Path
from typing import Callable, Dict, Union

from kavo.biasparams import BiasParams

log = logging.getLogger(__name__)

# One stack per process, shared by all threads; only its top is read.
_current_config = []
# The sections the decorated functions read, in the order they were decorated, each with the keys its
# functions take.
_known_sections = {}

# Section members that are built into an object from their own members.
INSTANCE_MAPPINGS = {"bias_params": BiasParams}

BIAS_PARAMS_JSON = ('{"protected": "gender", "privileged": "male", "unprivileged": "female", '
                    '"positive_outcome_label": 1, "negative_outcome_label": 0}')


def _read_config(src):
    if not isinstance(src, (str, os.PathLike)):
        raise TypeError(
            f"A configuration is loaded from the path of a JSON file (a text or a pathlib.Path), not from "
            f"{type(src).__name__}: {_shown(src)}. Write it to a file (json.dump) and load that."
        )
    with open(str(src), "rb") as f:
        try:
            config = json.load(f)
        except json.JSONDecodeError as error:
            raise json.JSONDecodeError(_not_json(src, error.msg), error.doc, error.pos) from None
        except UnicodeDecodeError as error:  # bytes of no text encoding, such as a binary file's
            raise ValueError(_not_json(src, error)) from error
    if not isinstance(config, Mapping):
        raise ValueError(
            f"The configuration file {str(src)!r} must hold a JSON object of sections by name, e.g. "
            f'{{"dataset": {{"label": "approved"}}}}, not {_json_kind(config)}: {_shown(config)}.'
        )
    _warn_unknown_sections(src, config)
    for name, section in config.items():
        if name in _known_sections:
            _check_section(src, name, section)
    return config


def _shown(value) -> str:
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def _json_kind(value) -> str:
    kinds = {type(None): "null", bool: "a boolean", str: "a string", list: "an array"}
    return kinds.get(type(value), "a number" if isinstance(value, (int, float)) else type(value).__name__)


def _check_section(src, name: str, section) -> None:
    """A known section is an object; its members that build an object have only that object's members, and a
    key no function of the section takes is warned, as it would fill no argument."""
    if not isinstance(section, Mapping):
        raise ValueError(
            f'The section "{name}" of the configuration file {str(src)!r} must be a JSON object of arguments by '
            f"name, not {_json_kind(section)}: {_shown(section)}."
        )
    for key, kind in INSTANCE_MAPPINGS.items():
        members, names = section.get(key), getattr(kind, "_fields", None)
        if isinstance(members, Mapping) and names is not None:
            unknown = [member for member in members if member not in names]
            if unknown:
                raise TypeError(
                    f'"{key}" in the section "{name}" of the configuration file {str(src)!r} has the unknown '
                    f'member{"s" if len(unknown) > 1 else ""} {", ".join(json.dumps(str(m)) for m in unknown)}; '
                    f'its members: {", ".join(json.dumps(m) for m in names)}.'
                )
    taken = _known_sections[name]
    unknown = [key for key in section if key not in taken]
    if unknown:
        likely = [f"{key!r} (did you mean {match[0]!r}?)" if match else repr(key)
                  for key in unknown for match in [difflib.get_close_matches(str(key), taken, n=1)]]
        log.warning(
            f'The section "{name}" of the configuration file {str(src)!r} has '
            f"{'a key' if len(unknown) == 1 else 'keys'} that no function of the section takes, so "
            f"{'it fills' if len(unknown) == 1 else 'they fill'} no argument: {', '.join(likely)}. "
            f"The keys it takes: {', '.join(repr(key) for key in taken)}.")


def _warn_unknown_sections(src, config) -> None:
    """One WARNING naming the sections no function reads: a misspelt one would fill no argument, without a word."""
    unknown = [name for name in config if name not in _known_sections]
    if not unknown:
        return
    likely = [f"{name!r} (did you mean {match[0]!r}?)" if match else repr(name)
              for name in unknown for match in [difflib.get_close_matches(str(name), _known_sections, n=1)]]
    log.warning(
        f"The configuration file {str(src)!r} has {'a section' if len(unknown) == 1 else 'sections'} that no "
        f"function reads, so {'it fills' if len(unknown) == 1 else 'they fill'} no argument: {', '.join(likely)}. "
        f"The known sections: {', '.join(repr(name) for name in _known_sections)}.")


def _not_json(src, reason) -> str:
    return "The configuration file {!r} is not JSON: {}".format(str(src), reason)


def load_config(src: Union[str, Path]) -> Dict:
    """Load a configuration"""
    config = _read_config(src)
    _current_config.append(config)
    return config


@contextmanager
def kavo_config(src: Union[str, Path]):
    loaded = False
    try:
        config = _read_config(src)
        loaded = True
        _current_config.append(config)
        yield
    finally:
        if loaded:
            _current_config.pop()


def get_config() -> Dict:
    if _current_config:
        return _current_config[-1]
    return None


def clear_config():
    if _current_config:
        _current_config.clear()


def _make_wrapper(fn: Callable, section_name: str, apply_extras: bool) -> Callable:
    params = inspect.signature(fn).parameters
    _register_section(section_name, params, apply_extras)
    arg_names = list(params)
    positional_names = [
        name
        for name, p in params.items()
        if p.kind in (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
    ]

    @functools.wraps(fn)
    def wrapped(*args, **argd):
        # Reject what the interpreter itself would reject, before the call
        # is rebuilt from keywords only and the fault would be hidden.
        if len(args) > len(positional_names):
            raise TypeError(
                "{}() takes {} positional argument{} but {} were given".format(
                    fn.__name__,
                    len(positional_names),
                    "" if len(positional_names) == 1 else "s",
                    len(args),
                )
            )
        argv = dict(zip(positional_names, args))
        for name, value in argd.items():
            if name in argv:
                raise TypeError(
                    "{}() got multiple values for argument '{}'".format(fn.__name__, name)
                )
            argv[name] = value

        config = get_config()
        if config is not None:
            missing_args = [name for name in arg_names if name not in argv]
            if missing_args and section_name in config:
                default_params = config[section_name]
                for name in missing_args:
                    if name in default_params:
                        value = default_params[name]
                        if name in INSTANCE_MAPPINGS:
                            value = _instance_of(section_name, name, value)
                        argv[name] = value
                if apply_extras and "extras" in default_params and "extras" not in missing_args:
                    extras = default_params["extras"]
                    if isinstance(extras, dict):
                        for name, value in extras.items():
                            if name not in argv:
                                argv[name] = value
        _check_keywords(fn, params, argv)
        return fn(**argv)

    return wrapped


def _register_section(section_name: str, params, apply_extras: bool) -> None:
    taken = _known_sections.setdefault(section_name, [])
    names = [name for name in params if name not in ("self", "cls")] + (["extras"] if apply_extras else [])
    taken.extend(name for name in names if name not in taken)


def _instance_of(section_name: str, name: str, members):
    example = f', e.g. "bias_params": {BIAS_PARAMS_JSON}' if name == "bias_params" else ""
    # a list would be read by position, and ** refuses it with no word of the configuration
    if not isinstance(members, Mapping):
        raise TypeError(
            f'"{name}" in the configuration section "{section_name}" must be a mapping of its members by name '
            f"(a JSON object), not {type(members).__name__}{example}."
        )
    kind = INSTANCE_MAPPINGS[name]
    # the constructor would name the members it lacks, but neither the member nor its section
    missing = [member for member in _required_members(kind) if member not in members]
    if missing:
        plural = "s" if len(missing) > 1 else ""
        raise TypeError(
            f'"{name}" in the configuration section "{section_name}" is missing the member{plural} '
            f'{", ".join(json.dumps(member) for member in missing)}: give every member by name{example}.'
        )
    return kind(**members)


def _required_members(kind) -> list:
    """The keywords that ``kind`` cannot be built without; none known where it shows no signature."""
    try:
        parameters = inspect.signature(kind).parameters.values()
    except (TypeError, ValueError):
        return []
    keyword = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
    return [p.name for p in parameters if p.kind in keyword and p.default is inspect.Parameter.empty]


def _check_keywords(fn: Callable, params, argv: Dict) -> None:
    # The interpreter would name the keyword; this also names the ones the function takes.
    if any(p.kind == inspect.Parameter.VAR_KEYWORD for p in params.values()):
        return
    unknown = [name for name in argv if name not in params]
    if unknown:
        accepted = ", ".join(repr(name) for name in params if name != "self")
        raise TypeError(f"{fn.__qualname__}() got an unexpected keyword argument {unknown[0]!r}; it takes {accepted}.")


def use_config_for_missing_args(fn: Callable):
    """Decorate a function so that if it is called with missing parameters, we can
    retrieve them from the currently loaded configuration"""
    return _make_wrapper(fn, fn.__name__, apply_extras=True)


def use_config_section_for_missing_args(section_name: str):
    """Decorate a function so that if it is called with missing parameters, we can
    retrieve them from the specified section in the currently loaded configuration"""

    def inner(fn: Callable):
        return _make_wrapper(fn, section_name, apply_extras=False)

    return inner
