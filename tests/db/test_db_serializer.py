import math
from collections import namedtuple

import numpy as np
import pytest

from kavo.db.serializer import json_serializer

Pair = namedtuple("Pair", "label value")
NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "value, text",
    [
        (12, "12"),
        (NAN, '"nan"'),
        ([1, 2, 3, NAN, -INF, INF], '[1, 2, 3, "nan", "-inf", "inf"]'),
        ([1, 2, 3, [NAN, NAN, 6], 4], '[1, 2, 3, ["nan", "nan", 6], 4]'),
        ({1: "a", 2: NAN, 3: "b"}, '{"1": "a", "2": "nan", "3": "b"}'),
        ({"results": [1, NAN, NAN, 9]}, '{"results": [1, "nan", "nan", 9]}'),
        ((1, 2, 3, NAN), '[1, 2, 3, "nan"]'),
        ({"a": (1, {"b": INF})}, '{"a": [1, {"b": "inf"}]}'),
        (np.int64(5), "5"),
        (np.uint8(200), "200"),
        (np.float64("nan"), '"nan"'),
        (np.float32(0.5), "0.5"),
        (np.float32(0.1), "0.10000000149011612"),
        (1e16, "1e+16"),
        (-0.0, "-0.0"),
        (True, "true"),
        (None, "null"),
        ("é", '"\\u00e9"'),
        ([[], {}], "[[], {}]"),
        (Pair("a", 1.5), '["a", 1.5]'),
    ],
)
def test_stored_text(value, text):
    assert json_serializer(value) == text


@pytest.mark.parametrize(
    "value, error",
    [(np.float32("nan"), ValueError), (np.bool_(True), TypeError), ({NAN: 1}, ValueError), ({1, 2}, TypeError)],
)
def test_refused_values(value, error):
    with pytest.raises(error):
        json_serializer(value)


def test_input_is_left_unchanged():
    inner = (1.0, NAN)
    value = {"a": [inner, {"b": INF}]}
    json_serializer(value)
    assert value["a"][0] is inner and math.isnan(inner[1]) and value["a"][1]["b"] == INF
