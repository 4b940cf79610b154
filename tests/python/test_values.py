"""Scalar reads on Value handles: every accessor against every node type."""

import json
import math
import sys
from dataclasses import dataclass

import pytest

import ravik
from support import root


@dataclass(frozen=True)
class Raises:
    exception: type[BaseException]
    message: str


NOT_BOOL = Raises(RuntimeError, "value is not a boolean")
NOT_NUM = Raises(RuntimeError, "value is not a number")
NOT_STR = Raises(RuntimeError, "value is not a string")

ACCESSORS = {
    "type": lambda v: v.type,
    "is_null": lambda v: v.is_null,
    "get_bool": lambda v: v.get_bool(),
    "get_num": lambda v: v.get_num(),
    "get_int": lambda v: v.get_int(),
    "get_str": lambda v: v.get_str(),
    "size": lambda v: v.size(),
    "len": len,
}

# node: (text, type, is_null, get_bool, get_num, get_int, get_str, size/len)
BEHAVIOUR = {
    "null": ("null", ravik.NULL, True, NOT_BOOL, NOT_NUM, NOT_NUM, NOT_STR, 0),
    "true": ("true", ravik.BOOL, False, True, NOT_NUM, NOT_NUM, NOT_STR, 0),
    "false": ("false", ravik.BOOL, False, False, NOT_NUM, NOT_NUM, NOT_STR, 0),
    "number": ("-3.9", ravik.NUMBER, False, NOT_BOOL, -3.9, -3, NOT_STR, 0),
    "digit string": ('"5"', ravik.STRING, False, NOT_BOOL, NOT_NUM, NOT_NUM, "5", 0),
    "empty array": ("[]", ravik.ARRAY, False, NOT_BOOL, NOT_NUM, NOT_NUM, NOT_STR, 0),
    "nested array": ("[1,[2,3]]", ravik.ARRAY, False, NOT_BOOL, NOT_NUM, NOT_NUM, NOT_STR, 2),
    "object": ('{"a":1,"b":{"c":2}}', ravik.OBJECT, False, NOT_BOOL, NOT_NUM, NOT_NUM, NOT_STR, 2),
}

CASES = [
    pytest.param(text, accessor, expected, id=f"{node}-{accessor}")
    for node, (text, *row) in BEHAVIOUR.items()
    for accessor, expected in zip(ACCESSORS, row[:6] + [row[6], row[6]])
]


@pytest.mark.parametrize("text, accessor, expected", CASES)
def test_accessor_by_node_type(text, accessor, expected):
    value = root(text)
    read = ACCESSORS[accessor]
    if isinstance(expected, Raises):
        with pytest.raises(expected.exception) as caught:
            read(value)
        assert type(caught.value) is expected.exception
        assert str(caught.value) == expected.message
    else:
        result = read(value)
        assert type(result) is type(expected)
        assert result == expected


@pytest.mark.parametrize(
    "text, number, integer",
    [
        ("5", 5.0, 5),
        ("3.9", 3.9, 3),
        ("-3.9", -3.9, -3),
        ("1e3", 1000.0, 1000),
        ("0.5", 0.5, 0),
        ("-0.0", -0.0, 0),
        ("9007199254740993", 9007199254740992.0, 9007199254740993),  # an integer token stays exact
        ("9223372036854774784", 9223372036854774784.0, 9223372036854774784),
        ("-9223372036854775808", -9223372036854775808.0, -9223372036854775808),
    ],
)
def test_numbers_read_as_double_and_truncated_int(text, number, integer):
    value = root(text)
    got = value.get_num()
    assert got == number and math.copysign(1.0, got) == math.copysign(1.0, number)
    assert value.get_int() == integer


@pytest.mark.parametrize(
    "text",
    ["9223372036854775808", "-9223372036854777856", "1e19", "-1e300", "1e400", "-1e400"],
)
def test_get_int_refuses_numbers_beyond_int64(text):
    value = root(text)
    assert value.get_num() == float(text)
    with pytest.raises(OverflowError, match="^number does not fit in a signed 64-bit integer$"):
        value.get_int()


@pytest.mark.parametrize(
    "text, expected",
    [
        (r'"a\u0000b"', "a\x00b"),
        (r'"caf\u00e9 \ud83d\ude00 \"q\" \\ \/"', 'café 😀 "q" \\ /'),
        ('"naïve ☃ 😀"', "naïve ☃ 😀"),
        ('""', ""),
    ],
)
def test_get_str_keeps_every_character(text, expected):
    assert root(text.encode()).get_str() == expected


# Characters of each width a str can hold, the widest of each kind included.
WIDTH_SAMPLES = {"ascii": "a\x00~\x7f", "latin-1": "\x80\xe9\xff", "two bytes": "\u0100\u6771\ue000\uffff",
                 "four bytes": "\U0001f600\U00010000\U0010ffff"}


def strings_of_every_width_at_every_place():
    """Strings of 0 to 40 characters, ASCII but for one character of each width at each place."""
    for length in range(41):
        yield "k" * length
        for samples in WIDTH_SAMPLES.values():
            for at in range(length):
                yield "k" * at + samples[at % len(samples)] + "k" * (length - at - 1)
    # Runs of wide characters, mixed widths and long text.
    yield "".join(WIDTH_SAMPLES.values()) * 9
    for samples in WIDTH_SAMPLES.values():
        for run in range(1, 21):
            for ascii_after in (0, 1, 15, 17):
                yield "k" * (ascii_after % 3) + (samples * run)[:run] + "k" * ascii_after
    yield "\u3053\u3093\u306b\u3061\u306f\u3001\u4eca\u65e5\u306f\u3044\u3044\u5929\u6c17\u3067\u3059\u306d\u3002" * 4
    yield "status: \u3053\u3093\u306b\u3061\u306f, a longer line of text for the payload " * 3
    yield "\xe9" * 50 + "\U0001f600"


def test_strings_and_keys_are_the_strs_that_python_decodes():
    # Equal in value and in kind (the size of a str tells its kind, and a
    # str of a wider kind than it needs would compare unequal to its like),
    # as a string's value, as a key in keys() and items(), and after escapes.
    # Sizes are compared with a str fresh from the decoder: one whose UTF-8
    # form has been asked for holds that too. The empty str, and a character
    # below U+0100 alone, are the interpreter's one str of each.
    for expected in strings_of_every_width_at_every_place():
        fresh = expected.encode().decode()
        size = sys.getsizeof(fresh)
        for text in (json.dumps(expected, ensure_ascii=False), json.dumps(expected)):  # raw UTF-8, then \u escapes
            got = root(text.encode()).get_str()
            assert got == expected and sys.getsizeof(got) == size, (text, got)
            assert (got is fresh) == (expected == "" or len(expected) == 1 and ord(expected) < 0x100), text
            obj = root(("{" + text + ":0}").encode())
            key = obj.keys()[0]
            assert key == expected and sys.getsizeof(key) == size, (text, key)
            assert obj.items()[0][0] == expected


@pytest.mark.parametrize(
    "text, truthy",
    [("true", False), ("1", False), ('"x"', False), ("null", False), ("[]", False), ("{}", False),
     ("[0]", True), ('{"a":null}', True)],
)
def test_truth_follows_len(text, truthy):
    assert bool(root(text)) is truthy


def test_each_root_read_is_a_new_handle_on_the_same_node():
    doc = ravik.parse('{"a": 1}')
    first, second = doc.root, doc.root
    assert first is not second
    assert first.type == second.type == ravik.Type.OBJECT
    assert first["a"].get_int() == second["a"].get_int() == 1
