"""Helpers shared by the Python tests."""

import math

import ravik


def root(text: str | bytes) -> ravik.Value:
    """Root handle of a text that must parse."""
    doc = ravik.parse(text)
    assert doc.is_valid, (text, doc.error, doc.error_offset)
    return doc.root


def to_python(value: ravik.Value) -> object:
    """Rebuilds a plain Python structure from a handle; every number becomes a float."""
    kind = value.type
    if kind == ravik.NULL:
        return None
    if kind == ravik.BOOL:
        return value.get_bool()
    if kind == ravik.NUMBER:
        return value.get_num()
    if kind == ravik.STRING:
        return value.get_str()
    if kind == ravik.ARRAY:
        return [to_python(element) for element in value.values()]
    assert kind == ravik.OBJECT
    return {key: to_python(member) for key, member in value.items()}


def assert_same(actual: object, expected: object, path: str = "") -> None:
    """Strict structural equality: key order, float bits (sign of zero) and ints as exact floats."""
    if isinstance(expected, bool) or expected is None or isinstance(expected, str):
        assert type(actual) is type(expected) and actual == expected, path
    elif isinstance(expected, (int, float)):
        assert isinstance(actual, float), path
        assert actual == expected and math.copysign(1.0, actual) == math.copysign(1.0, expected), (
            path,
            actual,
            expected,
        )
    elif isinstance(expected, list):
        assert isinstance(actual, list) and len(actual) == len(expected), path
        for i, (a, e) in enumerate(zip(actual, expected)):
            assert_same(a, e, f"{path}/{i}")
    else:
        assert isinstance(expected, dict) and isinstance(actual, dict), path
        assert list(actual) == list(expected), path
        for key in expected:
            assert_same(actual[key], expected[key], f"{path}/{key}")


def escape_token(key: str) -> str:
    """A key as one JSON Pointer reference token."""
    return key.replace("~", "~0").replace("/", "~1")
