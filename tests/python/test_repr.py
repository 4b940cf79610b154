"""repr of handles and documents: the type and a preview, short whatever the size."""

import pytest

import ravik
from support import root

BOUND = 200  # no repr grows past this many characters

QUOTES_AND_CONTROLS = 'it\'s "q"\n\x00'  # shown the way Python's repr shows it

PLAIN = [
    ("null", "<ravik.Value NULL>"),
    ("true", "<ravik.Value BOOL True>"),
    ("false", "<ravik.Value BOOL False>"),
    ("3.9", "<ravik.Value NUMBER 3.9>"),
    ("-0", "<ravik.Value NUMBER -0.0>"),
    ("1e300", "<ravik.Value NUMBER 1e+300>"),
    # integers kept exactly in their node still preview as get_num() reads them
    ("9007199254740993", "<ravik.Value NUMBER 9007199254740992.0>"),
    ("-9223372036854775808", "<ravik.Value NUMBER -9.223372036854776e+18>"),
    ("18446744073709551616", "<ravik.Value NUMBER 1.8446744073709552e+19>"),
    ('"ravik"', "<ravik.Value STRING 'ravik'>"),
    ('"it\'s \\"q\\"\\n\\u0000"', f"<ravik.Value STRING {QUOTES_AND_CONTROLS!r}>"),
    ("[]", "<ravik.Value ARRAY of 0>"),
    ("[1, [2, 3]]", "<ravik.Value ARRAY of 2>"),
    ("{}", "<ravik.Value OBJECT of 0>"),
    ('{"name": 1, "tags": []}', "<ravik.Value OBJECT of 2: name, tags>"),
    ('{"name": 1, "tags": [], "id": 2, "more": 3}', "<ravik.Value OBJECT of 4: name, tags, id, …>"),
    # keys that would read ambiguously bare are quoted
    ('{"": 1, "a, b": 2, "x\\ny": 3}', "<ravik.Value OBJECT of 3: '', 'a, b', 'x\\ny'>"),
    ('{"日本": 1}', "<ravik.Value OBJECT of 1: 日本>"),
]


@pytest.mark.parametrize("text, expected", PLAIN, ids=[text for text, _ in PLAIN])
def test_value_repr(text, expected):
    assert repr(root(text)) == expected


def test_repr_of_long_string_shows_its_start_and_length():
    text = "é" * 5000
    shown = repr(root(f'"{text}"'))
    assert shown.startswith("<ravik.Value STRING 'ééé") and shown.endswith("'… (10000 bytes)>")
    assert len(shown) < BOUND


@pytest.mark.parametrize("cut", range(4))
def test_repr_never_cuts_a_character_in_two(cut):
    # 4-byte characters shifted by `cut` ASCII bytes put the preview's end inside one.
    shown = repr(root('"' + "a" * cut + "😀" * 30 + '"'))
    assert "\\x" not in shown and "😀'…" in shown


def test_repr_of_huge_containers_is_bounded():
    array = root("[" + ",".join(["0"] * 1_000_000) + "]")
    assert repr(array) == "<ravik.Value ARRAY of 1000000>"
    long_keys = root("{" + ",".join(f'"{"k" * 1000}{i}": {i}' for i in range(10_000)) + "}")
    shown = repr(long_keys)
    assert shown.startswith("<ravik.Value OBJECT of 10000: kkkk") and shown.endswith(", …>")
    assert len(shown) < BOUND


@pytest.mark.parametrize(
    "text, expected",
    [
        ('{"a": [1, 2]}', "<ravik.Document valid, 13 bytes, root OBJECT>"),
        ("7", "<ravik.Document valid, 1 bytes, root NUMBER>"),
        ('{"a": 1 "b": 2}', "<ravik.Document invalid: missing comma separator at byte 8>"),
        ("", "<ravik.Document invalid: empty input or whitespace only at byte 0>"),
    ],
)
def test_document_repr(text, expected):
    assert repr(ravik.parse(text)) == expected


def test_repr_of_a_derived_handle_matches_its_node():
    doc = ravik.parse('{"user": {"name": "ada", "langs": ["en", "fr"]}}')
    assert repr(doc.root.pointer("/user/langs")) == "<ravik.Value ARRAY of 2>"
    assert [repr(v) for v in doc.root["user"].values()] == ["<ravik.Value STRING 'ada'>", "<ravik.Value ARRAY of 2>"]
