"""JSON Pointer resolution relative to a handle."""

import pytest

from support import root, to_python

DOC = r"""{
  "a": {"b": [10, 20, {"c": "deep"}], "": "empty-in-a"},
  "": "empty key",
  "a/b": 1, "m~n": 2, "~1": 3, "a~2": 4, "a~": 5, "0": "zero key",
  "arr": [[1, 2], [3], "x"],
  "num": 7, "str": "s", "yes": true, "nil": null,
  "dup": "first", "dup": "second",
  "k\u0000z": "nul key",
  "obj": {}
}"""

LONG_KEY = "k" * 300
LONG_DOC = '{"%s": {"%s": 1}, "short": 2}' % (LONG_KEY, "e~/" * 100)

FAIL = object()

CASES = [
    # escapes and the empty key
    ("", to_python(root(DOC))),
    ("/", "empty key"),
    ("/a~1b", 1.0),
    ("/m~0n", 2.0),
    ("/~01", 3.0),
    ("/a~2", 4.0),
    ("/a~", 5.0),
    ("/a/", "empty-in-a"),
    ("/0", "zero key"),
    ("/dup", "first"),
    # arrays
    ("/a/b/0", 10.0),
    ("/a/b/2/c", "deep"),
    ("/arr/1", [3.0]),
    ("/arr/1/0", 3.0),
    ("/arr/3", FAIL),
    ("/arr/00", FAIL),
    ("/arr/01", FAIL),
    ("/arr/-", FAIL),
    ("/arr/-1", FAIL),
    ("/arr/+1", FAIL),
    ("/arr/ 1", FAIL),
    ("/arr/1a", FAIL),
    ("/arr/1.0", FAIL),
    ("/arr/", FAIL),
    ("/arr/16777216", FAIL),
    ("/arr/4294967296", FAIL),
    ("/arr/99999999999999999999999", FAIL),
    # stepping into scalars and missing members
    ("/num/0", FAIL),
    ("/str/s", FAIL),
    ("/yes/x", FAIL),
    ("/nil/x", FAIL),
    ("/obj/x", FAIL),
    ("/missing", FAIL),
    ("/A", FAIL),
    # no URI-fragment form, no relative form
    ("a", FAIL),
    ("#", FAIL),
    ("#/a", FAIL),
    # a NUL ends the pointer, so a key holding one cannot be reached
    ("/num\x00/x", 7.0),
    ("/k\x00z", FAIL),
]


@pytest.mark.parametrize("pointer, expected", CASES, ids=[repr(c[0]) for c in CASES])
def test_pointer(pointer, expected):
    value = root(DOC)
    if expected is FAIL:
        with pytest.raises(RuntimeError) as caught:
            value.pointer(pointer)
        assert type(caught.value) is RuntimeError
        as_read = pointer.split("\x00")[0]
        assert str(caught.value) == f"json pointer '{as_read}' could not be resolved"
    else:
        assert to_python(value.pointer(pointer)) == expected


def test_pointer_is_relative_to_its_handle():
    inner = root(DOC)["a"]
    assert inner.pointer("/b/2/c").get_str() == "deep"
    with pytest.raises(RuntimeError):
        inner.pointer("/a")


def test_pointer_on_scalar_root():
    value = root("42")
    assert value.pointer("").get_int() == 42
    with pytest.raises(RuntimeError, match="^json pointer '/0' could not be resolved$"):
        value.pointer("/0")


@pytest.mark.parametrize(
    "pointer, expected",
    [
        ("/" + LONG_KEY + "/" + "e~0~1" * 100, 1.0),
        ("/" + LONG_KEY + "/missing", None),
        ("/" + "x" * 400, None),
        ("/short", 2.0),
    ],
    ids=["long-keys", "long-then-missing", "long-missing", "short"],
)
def test_long_tokens(pointer, expected):
    value = root(LONG_DOC)
    if expected is None:
        with pytest.raises(RuntimeError, match="could not be resolved$"):
            value.pointer(pointer)
    else:
        assert value.pointer(pointer).get_num() == expected


def test_pointer_accepts_bytes():
    value = root(DOC)
    assert value.pointer(b"/a/b/1").get_int() == 20
    assert value.pointer(bytearray(b"/m~0n")).get_int() == 2


@pytest.mark.parametrize("members", [31, 32, 1000])  # below, at and well past the size that gets a key index
def test_repeated_pointers_into_large_objects_keep_first_duplicate(members):
    # Keys with '/' and '~' (reached through escapes) beside plain ones, each
    # twice with another value the second time. Every pointer steps into the
    # same object, so from the second on a key index answers.
    keys = [f"k{i}" if i % 3 else f"k/{i}~" for i in range(members)]
    pairs = [(key, i) for i, key in enumerate(keys)] + [(key, -i - 1) for i, key in enumerate(keys)]
    inner = "{" + ",".join(f'"{key}":[{value}]' for key, value in pairs) + "}"
    value = root('{"outer":' + inner + "}")
    for i, key in enumerate(keys):
        escaped = key.replace("~", "~0").replace("/", "~1")
        assert value.pointer(f"/outer/{escaped}/0").get_num() == i
    for missing in (f"/outer/k{members}", "/outer/k/0~", "/outer/k~10/0"):
        with pytest.raises(RuntimeError, match="could not be resolved$"):
            value.pointer(missing)
