"""The type stub of the compiled module names every binding, with its parameters, and nothing else."""
import ast
import inspect
import os

import pytest

import kavo
from kavo import _engine

# Beside the package's Python files: an editable install keeps the compiled module elsewhere.
STUB = os.path.join(os.path.dirname(kavo.__file__), "_engine.pyi")


def _stubbed():
    with open(STUB, encoding="utf-8") as stub:
        tree = ast.parse(stub.read())
    return {node.name: node for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}


def _bound():
    return {name for name, value in vars(_engine).items() if not name.startswith("_") and not inspect.ismodule(value)}


def _top_level_split(text):
    parts, depth, start = [], 0, 0
    for position, char in enumerate(text):
        depth += char in "([{"
        depth -= char in ")]}"
        if char == "," and depth == 0:
            parts.append(text[start:position])
            start = position + 1
    parts.append(text[start:])
    return [part.strip() for part in parts if part.strip()]


def _bound_parameters(function):
    """Parameter names from the signature line pybind11 writes at the top of the docstring."""
    first_line = function.__doc__.splitlines()[0]
    inside = first_line[first_line.index("(") + 1: first_line.rindex(") ->")]
    return [part.split(":")[0].split("=")[0].strip() for part in _top_level_split(inside)]


def test_every_binding_has_a_stub_and_every_stub_a_binding():
    stubbed = set(_stubbed())
    assert sorted(_bound() - stubbed) == [], "bindings without a stub line in _engine.pyi"
    assert sorted(stubbed - _bound()) == [], "stubs of names the compiled module does not bind"


@pytest.mark.parametrize("name", sorted(name for name, node in _stubbed().items() if isinstance(node, ast.FunctionDef)))
def test_stub_parameters_match_the_binding(name):
    node = _stubbed()[name]
    function = getattr(_engine, name, None)
    if function is None or "Overloaded function" in (function.__doc__ or ""):
        pytest.skip("no binding, or overloads")
    assert [arg.arg for arg in node.args.args] == _bound_parameters(function)
    assert node.returns is not None and all(arg.annotation is not None for arg in node.args.args)
