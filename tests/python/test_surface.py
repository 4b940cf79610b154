"""Every member of Value and Document, called with whatever a caller may pass: a wrong
`self` raises TypeError, any argument raises only a mapped exception, nothing crashes."""

import json
import subprocess
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import ravik
from support import NOT_POSITION, NOT_TEXT


def members(cls: type) -> dict[str, object]:
    """Every callable the class defines, property getters included, by name."""
    found = {}
    for name, attribute in vars(cls).items():
        if isinstance(attribute, property):
            found[name] = attribute.fget
        elif callable(attribute):
            found[name] = attribute
    return found


def test_members_cover_the_whole_surface():
    # A member added later is called by the tests below without being listed here;
    # this only guards against the walk finding nothing.
    assert {"type", "is_null", "get", "__getitem__", "values", "__repr__"} <= members(ravik.Value).keys()
    assert {"is_valid", "error", "error_offset", "root", "__repr__"} <= members(ravik.Document).keys()


# Runs in a child: a segmentation fault there fails one test instead of ending the run.
# For each member and each wrong `self`, prints one JSON line before the call and one after.
CHILD = textwrap.dedent(
    """
    import json, sys
    import ravik

    def members(cls):
        for name, attribute in vars(cls).items():
            if isinstance(attribute, property):
                yield name, attribute.fget
            elif callable(attribute):
                yield name, attribute

    doc = ravik.parse('{"a": [1]}')
    selves = {
        "None": None,
        "uninitialised Value": ravik.Value.__new__(ravik.Value),
        "uninitialised Document": ravik.Document.__new__(ravik.Document),
        "int": 7,
    }
    arguments = [(), ("a",), (0,), (None,)]
    for cls, other in ((ravik.Value, doc), (ravik.Document, doc.root)):
        selves["a " + type(other).__name__] = other
        for name, member in members(cls):
            for self_name, self in selves.items():
                if isinstance(self, cls):
                    continue
                for args in arguments:
                    case = f"{cls.__name__}.{name}({self_name}, {', '.join(map(repr, args))})"
                    print(json.dumps({"case": case}), flush=True)
                    try:
                        member(self, *args)
                        outcome = "returned"
                    except Exception as error:
                        outcome = type(error).__name__
                    print(json.dumps({"case": case, "outcome": outcome}), flush=True)
    """
)


def test_wrong_self_raises_type_error_for_every_member():
    result = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=120)
    lines = [json.loads(line) for line in result.stdout.splitlines()]
    assert result.returncode == 0, f"child died ({result.returncode}) in {lines[-1]['case'] if lines else '?'}"
    outcomes = {line["case"]: line["outcome"] for line in lines if "outcome" in line}
    assert len(outcomes) > 100
    wrong = {case: outcome for case, outcome in outcomes.items() if outcome != "TypeError"}
    assert not wrong


# --- Random arguments at every member -------------------------------------------------

DOCUMENT = '{"a": [1, 2.5, "x", true, null, {"b": []}], "a\\u0000b": 2, "\\u00e9": "\\u00e9"}'
ALLOWED = (TypeError, RuntimeError, KeyError, IndexError, OverflowError)

texts = st.text(max_size=8) | st.sampled_from(["a", "/a/0", "/a/5/b", "a\x00b", "é", "", "/", "~1"])
arguments = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**70), max_value=2**70)
    | st.floats()
    | texts
    | texts.map(str.encode)
    | st.binary(max_size=8)
    | texts.map(lambda t: bytearray(t.encode()))
    | st.sampled_from(list(NOT_TEXT.values()) + list(NOT_POSITION.values()))
    | st.lists(st.integers(), max_size=2)
)


def handles() -> list[object]:
    """A handle on every kind of node, a valid and an invalid document."""
    doc = ravik.parse(DOCUMENT)
    root = doc.root
    return [doc, ravik.parse("[1,"), root, root["a"], *root["a"].values(), root["a\x00b"]]


HANDLES = handles()
CALLABLES = sorted(
    [(f"Value.{n}", m) for n, m in members(ravik.Value).items() if n != "_pybind11_conduit_v1_"]
    + [(f"Document.{n}", m) for n, m in members(ravik.Document).items() if n != "_pybind11_conduit_v1_"],
    key=lambda pair: pair[0],
)


@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    member=st.sampled_from(CALLABLES),
    self=st.sampled_from(HANDLES) | arguments,
    args=st.lists(arguments, max_size=2),
)
def test_random_arguments_raise_only_mapped_errors(member, self, args):
    name, function = member
    try:
        result = function(self, *args)
    except ALLOWED:
        return
    # It returned: then self was a handle of the right class, and the result is a plain value.
    assert isinstance(self, ravik.Value if name.startswith("Value.") else ravik.Document), name
    assert isinstance(result, (ravik.Value, ravik.Type, bool, int, float, str, list)), (name, result)


@pytest.mark.parametrize("member", ["get", "get_index", "pointer", "__getitem__", "__contains__"])
def test_wrong_self_with_a_valid_argument(member):
    function = getattr(ravik.Value, member)
    argument = 0 if member == "get_index" else "a"
    for self in (None, ravik.Value.__new__(ravik.Value), ravik.parse("[]"), "a"):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            function(self, argument)


@pytest.mark.parametrize("cls", [ravik.Value, ravik.Document])
@pytest.mark.parametrize("make_self", [lambda cls: None, lambda cls: cls.__new__(cls), lambda cls: 1.5])
def test_repr_refuses_a_wrong_self_at_once(cls, make_self):
    # An overload error is worded with repr(self); a repr that refused its self
    # through overload resolution would recurse until the C stack ran out.
    with pytest.raises(TypeError, match=rf"^__repr__\(\) needs an initialised ravik\.{cls.__name__}$"):
        cls.__repr__(make_self(cls))
