"""Object and array access: lookups, membership, keys/values/items, iteration."""

import gc
import json
import weakref

import pytest

import ravik
from support import root, to_python


def test_repeated_keys_first_wins_and_listings_keep_both():
    obj = root('{"a": 1, "b": 0, "a": 2}')
    assert obj.get("a").get_int() == 1 and obj["a"].get_int() == 1
    assert "a" in obj
    assert obj.size() == 3
    assert obj.keys() == ["a", "b", "a"]
    assert [v.get_int() for v in obj.values()] == [1, 0, 2]
    assert [(k, v.get_int()) for k, v in obj.items()] == [("a", 1), ("b", 0), ("a", 2)]


@pytest.mark.parametrize(
    "text, key, expected",
    [
        ('{"": 1, "x": 2}', "", 1),
        ('{"a": 1, "a\\u0000b": 2}', "a\x00b", 2),
        ('{"caf\\u00e9": 3}', "café", 3),
        ('{"a\\/b": 4}', "a/b", 4),
        ('{"\\ud83d\\ude00": 5}', "😀", 5),
        ('{"k": 6}', b"k", 6),
        ('{"k": 7}', bytearray(b"k"), 7),
        ('{"z": 0, "y": 1, "x": {"inner": 8}}', "x", {"inner": 8.0}),
    ],
)
def test_key_lookup_matches_decoded_bytes(text, key, expected):
    obj = root(text)
    assert key in obj
    assert to_python(obj[key]) == to_python(obj.get(key)) == expected


@pytest.mark.parametrize(
    "text, key",
    [
        ('{"a": 1}', "A"),
        ('{"a\\u0000b": 1}', "a"),
        ('{"ab": 1}', "a"),
        ('{"a": 1}', "a "),
        ("{}", "anything"),
    ],
)
def test_missing_key_raises_key_error_naming_it(text, key):
    obj = root(text)
    assert key not in obj
    for lookup in (obj.get, obj.__getitem__):
        with pytest.raises(KeyError) as caught:
            lookup(key)
        assert caught.value.args == (f"key '{key}' not found",)


def test_array_positions():
    arr = root('[[1, 2], [3], "last"]')
    assert to_python(arr[0]) == [1.0, 2.0]
    assert to_python(arr.get_index(1)) == [3.0]
    assert arr[2].get_str() == "last"
    assert to_python(arr[True]) == [3.0]
    for lookup in (arr.get_index, arr.__getitem__):
        with pytest.raises(IndexError) as caught:
            lookup(3)
        assert caught.value.args == ("index out of range",)


def test_keys_values_items_take_no_argument():
    obj = root('{"a": 1}')
    for listing in (obj.keys, obj.values, obj.items):
        with pytest.raises(TypeError):
            listing(1)


# (text, operation, message) for lookups on the wrong kind of node.
WRONG_KIND = [
    ('{"a": 1}', lambda v: v.get_index(0), "value is not an array"),
    ('{"a": 1}', lambda v: v[0], "value is not an array"),
    ("[1]", lambda v: v.get("a"), "value is not an object"),
    ("[1]", lambda v: v["a"], "value is not an object"),
    ("[1]", lambda v: v.keys(), "value is not an object"),
    ("[1]", lambda v: v.items(), "value is not an object"),
    ("3", lambda v: v.get_index(0), "value is not an array"),
    ('"s"', lambda v: v.get("a"), "value is not an object"),
    ("null", lambda v: v.keys(), "value is not an object"),
    ("true", lambda v: v.items(), "value is not an object"),
]


@pytest.mark.parametrize("text, operation, message", WRONG_KIND)
def test_lookup_on_wrong_kind_raises_runtime_error(text, operation, message):
    with pytest.raises(RuntimeError) as caught:
        operation(root(text))
    assert type(caught.value) is RuntimeError and str(caught.value) == message


@pytest.mark.parametrize("text", ['["a"]', '"a"', "null", "1", "true", "{}"])
def test_membership_is_false_without_error_on_non_members(text):
    assert "a" not in root(text)


@pytest.mark.parametrize(
    "text, values",
    [("[1, [2, 3], {}]", [1.0, [2.0, 3.0], {}]), ('{"a": [], "b": null}', [[], None]),
     ('{"a": [1, {"b": [2]}], "a": 3, "c": {"d": {}}}', [[1.0, {"b": [2.0]}], 3.0, {"d": {}}]), ("7", []),
     ('"str"', []), ("null", []), ("[]", []), ("{}", [])],
)
def test_values_lists_children_only(text, values):
    assert [to_python(v) for v in root(text).values()] == values


def test_empty_object_listings():
    obj = root("{}")
    assert obj.keys() == [] and obj.values() == [] and obj.items() == []


def test_keys_keep_document_order():
    assert root('{"b": 1, "a": 2, "c": {"z": 0}}').keys() == ["b", "a", "c"]


# Keys of every length and kind around the ones handed out again: empty, one
# byte, ASCII up to 16 bytes and past it, NUL inside, non-ASCII, and a
# thousand distinct short ones that must displace each other.
LISTED_KEYS = ["", "a", "ab", "abc", "abcd", "abcdefg", "abcdefgh", "abcdefghijklmno", "abcdefghijklmnop",
               "abcdefghijklmnopq", "a\x00b", "caf\u00e9", "\u6771\u4eac", "\U0001f600", "ba", "bb"]


def test_key_listings_equal_the_decoded_keys_over_many_documents():
    many = [f"k{i:03}" for i in range(1000)]
    texts = [json.dumps({k: i for i, k in enumerate(many[start:start + 100])}) for start in range(0, 1000, 100)]
    listed = {k: i for i, k in enumerate(LISTED_KEYS)}
    texts += [json.dumps(listed), json.dumps(listed, ensure_ascii=False)]
    for _ in range(2):  # the second round meets the keys the first one left behind
        for text in texts:
            expected = list(json.loads(text))
            obj = root(text)
            assert obj.keys() == expected
            assert [k for k, _ in obj.items()] == expected
            assert all(type(k) is str for k in obj.keys())


def test_a_listed_key_changed_by_its_holder_leaves_later_listings_alone():
    key = root('{"name": 1}').keys()[0]
    key += "x"  # in-place concatenation where the interpreter may reuse the object
    assert key == "namex"
    assert root('{"name": 2}').keys() == ["name"]


def test_for_loop_over_array_ends_cleanly():
    assert [v.get_int() for v in root("[3, 1, 2]")] == [3, 1, 2]


def test_for_loop_over_object_raises_at_once():
    with pytest.raises(RuntimeError, match="^value is not an array$"):
        for _ in root('{"a": 1}'):
            pass


@pytest.mark.parametrize(
    "derive",
    [
        pytest.param(lambda v: v.get("a"), id="get"),
        pytest.param(lambda v: v["a"], id="getitem"),
        pytest.param(lambda v: v.values()[0], id="values"),
        pytest.param(lambda v: v.items()[0][1], id="items"),
        pytest.param(lambda v: v.pointer("/a"), id="pointer"),
    ],
)
def test_derived_handles_keep_document_alive(derive):
    doc = ravik.parse('{"a": ["kept", "alive"]}')
    doc_ref = weakref.ref(doc)
    parent = doc.root
    child = derive(parent)
    del doc, parent
    gc.collect()
    assert [v.get_str() for v in child.values()] == ["kept", "alive"]
    del child
    gc.collect()
    assert doc_ref() is None


@pytest.mark.parametrize("members", [15, 16, 31, 32, 1000])  # below, at and well past the size that gets a key index
def test_repeated_lookups_in_large_objects_keep_first_duplicate_and_misses(members):
    # Each key twice, the second time with another value; a key with a NUL
    # byte beside its prefix; lookups repeated so a key index serves later ones.
    pairs = [(f"k{i}", i) for i in range(members)] + [(f"k{i}", -i - 1) for i in range(members)]
    text = "{" + ",".join(f'"{key}":{value}' for key, value in pairs) + ',"n\\u0000":1,"n":2}'
    obj = root(text)
    for _round in range(3):
        for i in range(members):
            assert obj[f"k{i}"].get_num() == i
            assert obj.get(f"k{i}".encode()).get_num() == i
            assert f"k{i}" in obj
        assert obj["n"].get_num() == 2 and obj["n\x00"].get_num() == 1
        assert "k-1" not in obj and f"k{members}" not in obj
        with pytest.raises(KeyError, match=f"key 'k{members}' not found"):
            obj[f"k{members}"]
    # Another handle on the same object shares what the document learned.
    assert root(text)[f"k{members - 1}"].get_num() == members - 1


def test_lookups_alternating_between_large_objects_answer_each_from_its_own_members():
    # The root and two of its members are large enough for key indexes; the
    # document remembers the object looked up last, so alternating lookups
    # must not answer one object from another's index.
    inner = lambda base: "{" + ",".join(f'"k{i}":{base + i}' for i in range(40)) + "}"  # noqa: E731
    text = '{"a":' + inner(0) + ',"b":' + inner(100) + "," + ",".join(f'"r{i}":{-i}' for i in range(40)) + "}"
    top = root(text)
    a, b = top["a"], top["b"]
    for _round in range(3):
        for i in range(40):
            assert a[f"k{i}"].get_num() == i
            assert b[f"k{i}"].get_num() == 100 + i
            assert top[f"r{i}"].get_num() == -i
            assert f"r{i}" not in a and f"k{i}" not in top
            assert top.pointer(f"/b/k{i}").get_num() == 100 + i


@pytest.mark.parametrize("objects", [2, 4, 5, 9])  # within, at and past the large objects a document holds inline
def test_lookups_spread_over_many_large_objects_answer_each_from_its_own_members(objects):
    # Large objects with the same keys and different values (each key twice,
    # the first wins), read in turn so that each sees a few lookups before its
    # key index exists and many after, and read in runs on one object.
    def inner(base):
        return "{" + ",".join(f'"k{i}":{base + i},"k{i}":-1' for i in range(20)) + "}"

    top = root("[" + ",".join(inner(100 * j) for j in range(objects)) + "]")
    members = top.values()
    for _round in range(12):
        for i in range(20):
            for j, obj in enumerate(members):
                assert obj[f"k{i}"].get_num() == 100 * j + i
                assert f"k{i}x" not in obj
    for j in reversed(range(objects)):
        obj = top[j]  # a new handle on the same object shares what the document learned
        assert [obj[f"k{i}"].get_num() for i in range(20)] == [100 * j + i for i in range(20)]
        assert top.pointer(f"/{j}/k7").get_num() == 100 * j + 7


def test_position_access_in_any_order_after_a_loop():
    # The handle remembers the last position reached; any order must still read right.
    arr = root("[" + ",".join(f'[{i}, {{"x": {i}}}]' for i in range(200)) + "]")
    positions = list(range(200)) + list(range(199, -1, -1)) + [5, 150, 3, 3, 199, 0, 100, 101, 99]
    assert [arr[i][0].get_num() for i in positions] == positions
    assert [arr.get_index(i)[1]["x"].get_num() for i in positions] == positions
    assert [x[0].get_num() for x in arr] == list(range(200))
    assert [x[0].get_num() for x in arr] == list(range(200)), "a second loop starts again from the start"
    with pytest.raises(IndexError):
        arr[200]
    assert arr[199][0].get_num() == 199
