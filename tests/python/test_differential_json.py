"""ravik judged against the standard json module: what json writes, ravik reads the same through
every getter, lookup and pointer; what either refuses after a random edit, the other refuses too,
wherever both follow RFC 8259.

Where the two differ on purpose, each difference has its own test below:
- repeated keys: ravik's lookups see the first member, json keeps the last;
- integers: ravik's get_num gives the nearest double (an infinity past the double range) and -0
  is negative zero; json keeps the exact int, which ravik's get_int gives within the int64 range;
- NaN, Infinity and -Infinity: json reads (and writes) them, ravik refuses them as numbers;
- escaped lone surrogates: json reads them into a str that holds a surrogate, ravik refuses them;
- bytes: json.loads guesses UTF-16 and UTF-32, skips a UTF-8 byte order mark and lets encoded
  surrogates through; ravik reads bytes as UTF-8 and nothing else.
"""

import json
import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import ravik
from support import assert_same, escape_token, to_python

NUMBER_ERROR = "invalid json number format"
ESCAPE_ERROR = "invalid escape sequence inside string"
UTF8_ERROR = "invalid utf-8 sequence in string"
UNEXPECTED = "unexpected token"  # also a raw control byte, here a NUL, inside a string


class IntegerToken(float):
    """The double get_num gives for an integer token, carrying the token's exact value."""

    exact: int

    def __new__(cls, text: str) -> "IntegerToken":
        number = super().__new__(cls, text)
        number.exact = int(text)
        return number


def json_as_doubles(text: str | bytes, **options) -> object:
    """json.loads reading every integer as the double get_num gives: the nearest one, an
    infinity past the range, and a negative zero for -0 (the exact value rides along)."""
    return json.loads(text, parse_int=IntegerToken, **options)


def holds_surrogate(value: object) -> bool:
    if isinstance(value, str):
        return any(0xD800 <= ord(c) <= 0xDFFF for c in value)
    if isinstance(value, list):
        return any(holds_surrogate(v) for v in value)
    if isinstance(value, dict):
        return any(holds_surrogate(k) or holds_surrogate(v) for k, v in value.items())
    return False


class OutsideRfc8259(Exception):
    """json accepted the text only through one of its extensions."""


def refuse_constant(name: str) -> float:
    raise OutsideRfc8259(name)


def json_reading(raw: bytes):
    """(valid, value) as json judges raw bytes under RFC 8259; raises OutsideRfc8259 where it extends it."""
    try:
        text = raw.decode("utf-8")  # RFC 8259: JSON text exchanged between systems is UTF-8
    except UnicodeDecodeError:
        return False, None
    try:
        value = json_as_doubles(text, parse_constant=refuse_constant)
    except json.JSONDecodeError:
        return False, None
    except RecursionError as error:
        raise OutsideRfc8259("nesting beyond the interpreter's recursion limit") from error
    if holds_surrogate(value):
        raise OutsideRfc8259("escaped lone surrogate")
    return True, value


scalars = (
    st.none()
    | st.booleans()
    | st.integers()  # any size: get_num reads the nearest double, get_int the int64 exactly
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text()
)
structures = st.recursive(
    scalars,
    lambda children: st.lists(children, max_size=6) | st.dictionaries(st.text(max_size=6), children, max_size=6),
    max_leaves=40,
)
dump_options = st.fixed_dictionaries(
    {
        "ensure_ascii": st.booleans(),
        "indent": st.sampled_from([None, 0, 1, "\t"]),
        "separators": st.sampled_from([None, (",", ":"), (" , ", " : ")]),
        "sort_keys": st.booleans(),
    }
)


def check_typed_getters(value: ravik.Value, expected: object) -> None:
    """Each node answers the getters of its kind (`expected` holds floats for every
    number); containers agree across their lookups."""
    if isinstance(expected, bool):
        assert value.get_bool() is expected
    elif isinstance(expected, float):
        assert value.get_num() == expected
        integer = expected.exact if isinstance(expected, IntegerToken) else None
        if integer is not None and -(2**63) <= integer < 2**63:
            assert value.get_int() == integer
        elif integer is None and math.isfinite(expected) and -(2**63) <= int(expected) < 2**63:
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


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(structure=structures, options=dump_options)
def test_whatever_json_writes_ravik_reads_as_json_loads_does(structure, options):
    text = json.dumps(structure, **options)
    expected = json_as_doubles(text)
    for form in (text, text.encode()):
        document = ravik.parse(form)
        assert document.is_valid, (text, document.error, document.error_offset)
        root = document.root
        assert_same(to_python(root), expected)
    check_typed_getters(root, expected)
    for pointer, subtree in pointers(expected):
        assert_same(to_python(root.pointer(pointer)), subtree, pointer)


# Bytes worth inserting: JSON's own characters, whitespace, and bytes each
# reader must refuse somewhere (control bytes, stray UTF-8 pieces, 0xFF).
INSERTABLE = st.sampled_from(list(b'{}[],:"\\/ \t\n\r0123456789-+.eEtrufalsnu\x00\x1f\x7f\x80\xbf\xc3\xa9\xed\xf0\xff'))


@st.composite
def mutated_texts(draw):
    """A text json writes, with one to four bytes dropped, duplicated, swapped, inserted or cut off."""
    structure = draw(structures)
    raw = bytearray(json.dumps(structure, ensure_ascii=draw(st.booleans())).encode())
    for _ in range(draw(st.integers(min_value=1, max_value=4))):
        edit = draw(st.sampled_from(["drop", "duplicate", "swap", "insert", "truncate"]))
        at = draw(st.integers(min_value=0, max_value=len(raw)))
        if edit == "insert":
            raw.insert(at, draw(INSERTABLE))
        elif edit == "truncate":
            del raw[at:]
        elif raw:
            at = min(at, len(raw) - 1)
            span = draw(st.integers(min_value=1, max_value=4))
            if edit == "drop":
                del raw[at : at + span]
            elif edit == "duplicate":
                raw[at:at] = raw[at : at + span]
            else:
                other = draw(st.integers(min_value=0, max_value=len(raw) - 1))
                raw[at], raw[other] = raw[other], raw[at]
    return bytes(raw)


@settings(max_examples=1500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(raw=mutated_texts())
def test_mutated_texts_are_judged_as_json_judges_them(raw):
    try:
        valid, value = json_reading(raw)
    except OutsideRfc8259:
        return  # a json extension; each has its own test below
    document = ravik.parse(raw)
    assert document.is_valid == valid, (raw, document.error, document.error_offset)
    if valid:
        assert_same(to_python(document.root), value)
    else:
        assert 0 <= document.error_offset <= len(raw)


@pytest.mark.parametrize(
    "raw",
    [b"[1,]", b'{"a":1,}', b"[01]", b"[.5]", b"[1.]", b"+1", b'"\t"', b"[1 2]", b"{'a':1}", b"\xef\xbb\xbf[]", b"tru"],
)
def test_common_refusals(raw):
    # Sanity of the judge itself: texts both refuse, whatever else the property meets.
    assert json_reading(raw) == (False, None)
    assert not ravik.parse(raw).is_valid


# --- Differences on purpose ---------------------------------------------------------


@given(
    members=st.lists(
        st.tuples(st.sampled_from(["a", "b", "", "\u00e9"]), st.integers(min_value=-1000, max_value=1000)),
        min_size=1,
        max_size=8,
    )
)
def test_repeated_keys_ravik_sees_the_first_json_keeps_the_last(members):
    text = "{" + ",".join(f"{json.dumps(k)}:{v}" for k, v in members) + "}"
    loaded = json.loads(text)
    root = ravik.parse(text).root
    assert len(root) == len(members)  # every member stays on the tape
    assert root.keys() == [k for k, _ in members]
    for key in loaded:
        first = next(v for k, v in members if k == key)
        last = [v for k, v in members if k == key][-1]
        assert root[key].get_int() == first
        assert root.pointer("/" + key).get_int() == first
        assert loaded[key] == last


@given(number=st.integers(min_value=2**53 + 1) | st.integers(max_value=-(2**53) - 1))
def test_integers_beyond_2_to_the_53_become_the_nearest_double(number):
    text = json.dumps([number])
    assert json.loads(text) == [number]  # json keeps every digit
    assert ravik.parse(text).root[0].get_num() == float(str(number))  # ravik keeps the nearest double


def test_integers_read_as_doubles():
    text = "[9007199254740993, 18446744073709551617, 1" + "0" * 400 + ", -0]"
    assert json.loads(text) == [2**53 + 1, 2**64 + 1, 10**400, 0]
    root = ravik.parse(text).root
    assert root[0].get_int() == 2**53 + 1
    assert root[1].get_num() == 2.0**64
    assert root[2].get_num() == math.inf
    assert math.copysign(1.0, root[3].get_num()) == -1.0  # json's int 0 has no sign


@pytest.mark.parametrize(
    "value, offset",
    [(math.nan, 1), (math.inf, 1), (-math.inf, 1)],
    ids=["NaN", "Infinity", "-Infinity"],
)
def test_nan_and_infinity_json_reads_ravik_refuses(value, offset):
    text = json.dumps([value])  # json writes them by default
    loaded = json.loads(text)[0]
    assert math.isnan(loaded) if math.isnan(value) else loaded == value
    document = ravik.parse(text)
    assert (document.is_valid, document.error, document.error_offset) == (False, NUMBER_ERROR, offset)


@pytest.mark.parametrize(
    "escaped, offset",
    [
        ('"\\ud800"', 0),
        ('"\\udfff"', 0),
        ('"x\\ud83d y"', 0),
        ('"\\ude00\\ud83d"', 0),
        ('{"\\udbff": 1}', 1),
        ('["ok", "\\ud83d\\u0041"]', 7),
    ],
)
def test_escaped_lone_surrogates_json_reads_ravik_refuses(escaped, offset):
    assert holds_surrogate(json.loads(escaped))
    document = ravik.parse(escaped)
    assert (document.is_valid, document.error, document.error_offset) == (False, ESCAPE_ERROR, offset)


@given(
    before=st.text(alphabet="ab ", max_size=3),
    surrogate=st.integers(min_value=0xD800, max_value=0xDFFF).map(chr),
    after=st.text(alphabet="ab ", max_size=3),
)
def test_json_writes_lone_surrogates_that_ravik_refuses(before, surrogate, after):
    text = before + surrogate + after
    written = json.dumps(text)  # ensure_ascii escapes it as \\udXXX
    assert json.loads(written) == text
    document = ravik.parse(written)
    assert (document.is_valid, document.error, document.error_offset) == (False, ESCAPE_ERROR, 0)


@pytest.mark.parametrize(
    "raw, error",
    [
        ('["\u00e9"]'.encode("utf-16"), UNEXPECTED),
        ('["\u00e9"]'.encode("utf-16-le"), UNEXPECTED),
        ('["\u00e9"]'.encode("utf-32"), UNEXPECTED),
        (b'\xef\xbb\xbf["\xc3\xa9"]', NUMBER_ERROR),
        (b'["\xed\xa0\x80"]', UTF8_ERROR),
    ],
    ids=["utf-16", "utf-16-le", "utf-32", "utf-8-bom", "encoded-surrogate"],
)
def test_bytes_json_decodes_beyond_utf8_ravik_refuses(raw, error):
    json.loads(raw)  # json.loads(bytes) detects the encoding and passes surrogates through
    document = ravik.parse(raw)
    assert (document.is_valid, document.error) == (False, error)
