"""Integer tokens: get_int gives the exact value within the int64 range and refuses the rest;
get_num gives the nearest double of every number's text."""

import math
import random

import pytest

import ravik
from support import root

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1

# text: the exact int get_int must give, or OverflowError.
BOUNDARIES = {
    "0": 0,
    "-0": 0,
    "9007199254740991": 2**53 - 1,
    "9007199254740992": 2**53,
    "9007199254740993": 2**53 + 1,
    "-9007199254740991": -(2**53) + 1,
    "-9007199254740992": -(2**53),
    "-9007199254740993": -(2**53) - 1,
    "505874924095815681": 505874924095815681,
    "9223372036854775807": INT64_MAX,
    "-9223372036854775807": -INT64_MAX,
    "-9223372036854775808": INT64_MIN,
    "9223372036854775808": OverflowError,
    "-9223372036854775809": OverflowError,
    "18446744073709551616": OverflowError,
    "-18446744073709551617": OverflowError,
    "1" + "0" * 400: OverflowError,
}


@pytest.mark.parametrize("text, expected", BOUNDARIES.items(), ids=list(BOUNDARIES))
@pytest.mark.parametrize("where", ["root", "in array", "in object"])
def test_boundaries(text, expected, where):
    document = {"root": text, "in array": f"[{text}, 1]", "in object": f'{{"n": {text}}}'}[where]
    value = root(document)
    if where == "in array":
        value = value[0]
    elif where == "in object":
        value = value["n"]
    if expected is OverflowError:
        with pytest.raises(OverflowError):
            value.get_int()
    else:
        assert value.get_int() == expected
    number = value.get_num()
    assert number == float(text)  # Python's float() rounds the text correctly too
    assert math.copysign(1.0, number) == math.copysign(1.0, float(text))


def test_negative_zero_keeps_its_sign():
    value = root("-0")
    assert value.get_int() == 0
    assert math.copysign(1.0, value.get_num()) == -1.0


# Numbers with a fraction or an exponent: get_int truncates their double toward zero.
@pytest.mark.parametrize(
    "text, expected",
    [
        ("3.9", 3),
        ("-3.9", -3),
        ("1e3", 1000),
        ("9007199254740993.0", 2**53),
        ("9007199254740993e0", 2**53),
        ("-9.223372036854775808e18", INT64_MIN),
        ("9223372036854775807.0", OverflowError),
        ("1e19", OverflowError),
        ("-1e400", OverflowError),
    ],
)
def test_fraction_and_exponent_truncate_the_double(text, expected):
    value = root(text)
    if expected is OverflowError:
        with pytest.raises(OverflowError):
            value.get_int()
    else:
        assert value.get_int() == expected


@pytest.mark.parametrize("text", ["01", "-01", "00", "09223372036854775807", "-0505874924095815681"])
def test_leading_zeros_are_refused(text):
    document = ravik.parse(text)
    assert not document.is_valid
    assert document.error == "invalid json number format"


def random_integer_text(rng: random.Random) -> str:
    """Integers of every length up to 24 digits, crowded around 2**53 and 2**63."""
    kind = rng.randrange(4)
    if kind == 0:
        magnitude = rng.randrange(10 ** rng.randrange(1, 25))
    elif kind == 1:
        magnitude = 2**53 + rng.randrange(-1000, 1000)
    elif kind == 2:
        magnitude = 2**63 + rng.randrange(-1000, 1000)
    else:
        magnitude = rng.getrandbits(64)
    return ("-" if rng.randrange(2) else "") + str(magnitude)


def test_every_integer_of_a_generated_document_matches_int_of_its_text():
    rng = random.Random(20261216)
    texts = [random_integer_text(rng) for _ in range(20000)]
    # Rows of varying width inside objects, so tokens end at ',', ']' and '}'
    # and some sit near the end of the input.
    rows = []
    for start in range(0, len(texts), 7):
        chunk = texts[start : start + 7]
        rows.append('{"id": ' + chunk[0] + ', "values": [' + ", ".join(chunk[1:]) + "]}")
    document = "[" + ",\n".join(rows) + "]"
    values = []
    for row in root(document):
        values.append(row["id"])
        values.extend(row["values"])
    assert len(values) == len(texts)
    for text, value in zip(texts, values):
        exact = int(text)
        if INT64_MIN <= exact <= INT64_MAX:
            assert value.get_int() == exact, text
        else:
            with pytest.raises(OverflowError):
                value.get_int()
        assert value.get_num() == float(text), text
