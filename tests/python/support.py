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


class Index:
    """An object that converts to an index, or raises while doing so."""

    def __init__(self, result):
        self.result = result

    def __index__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result

    def __repr__(self):
        return f"Index({self.result!r})"


# Arguments that no text parameter takes (parse, read_file, keys and pointers).
# A str holding a lone surrogate has no UTF-8 encoding, so it matches no form either.
NOT_TEXT = {
    "none": None,
    "int": 1,
    "float": 1.5,
    "list": [b"[]"],
    "dict": {"a": 1},
    "memoryview": memoryview(b"[]"),
    "object": object(),
    "lone-surrogate": "\ud800",
    "lone-surrogate-in-json": '["\udfff"]',
}

# Arguments that no position parameter takes (get_index and the integer form of
# __getitem__): negative, 2**64 and beyond, floats, and objects whose __index__
# gives such a number or raises.
NOT_POSITION = {
    "minus-one": -1,
    "minus-2-to-the-64": -(2**64),
    "2-to-the-64": 2**64,
    "2-to-the-200": 2**200,
    "float": 1.0,
    "none": None,
    "list": [0],
    "index-minus-one": Index(-1),
    "index-2-to-the-70": Index(2**70),
    "index-raising": Index(ValueError("refused")),
}
