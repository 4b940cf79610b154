"""ravik against the standard json module on random structures and their dumps."""

import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import ravik
from support import assert_same, escape_token, to_python

scalars = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**53), max_value=2**53)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=12)
)
structures = st.recursive(
    scalars,
    lambda children: st.lists(children, max_size=5) | st.dictionaries(st.text(max_size=8), children, max_size=5),
    max_leaves=25,
)
dump_options = st.fixed_dictionaries(
    {
        "indent": st.sampled_from([None, 0, 2, "\t"]),
        "ensure_ascii": st.booleans(),
        "separators": st.sampled_from([None, (",", ":"), (" , ", " : ")]),
    }
)


def check_typed_getters(value: ravik.Value, expected: object) -> None:
    """Each node answers the getters of its kind; containers agree across their lookups."""
    if isinstance(expected, bool):
        assert value.get_bool() is expected
    elif isinstance(expected, int):
        assert value.get_int() == expected and value.get_num() == float(expected)
    elif isinstance(expected, float):
        if -(2**63) <= int(expected) < 2**63:
            assert value.get_int() == int(expected)
        else:
            with pytest.raises(OverflowError):
                value.get_int()
    elif isinstance(expected, str):
        assert value.get_str() == expected
    elif expected is None:
        assert value.is_null
    elif isinstance(expected, list):
        assert len(value) == value.size() == len(expected)
        for i, (element, child) in enumerate(zip(value.values(), expected)):
            assert_same(to_python(value[i]), to_python(element))
            check_typed_getters(element, child)
    else:
        assert len(value) == len(expected)
        assert value.keys() == list(expected)
        assert [k for k, _ in value.items()] == list(expected)
        for (key, member), bare in zip(value.items(), value.values()):
            assert key in value
            assert_same(to_python(value.get(key)), to_python(member))
            assert_same(to_python(bare), to_python(member))
            check_typed_getters(member, expected[key])


def pointers(structure: object, prefix: str = ""):
    """Every RFC 6901 pointer in the structure with the subtree it names."""
    yield prefix, structure
    if isinstance(structure, list):
        for i, child in enumerate(structure):
            yield from pointers(child, f"{prefix}/{i}")
    elif isinstance(structure, dict):
        for key, child in structure.items():
            if "\x00" not in key:  # a pointer ends at a NUL, so such keys are unreachable
                yield from pointers(child, f"{prefix}/{escape_token(key)}")


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(structure=structures, options=dump_options)
def test_walk_and_pointers_match_json_loads(structure, options):
    text = json.dumps(structure, **options)
    expected = json.loads(text)
    doc = ravik.parse(text)
    assert doc.is_valid, (text, doc.error, doc.error_offset)
    root = doc.root
    assert_same(to_python(root), expected)
    check_typed_getters(root, expected)
    for pointer, subtree in pointers(expected):
        assert_same(to_python(root.pointer(pointer)), subtree, pointer)
