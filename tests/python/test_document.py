"""Documents from parse and read_file, their lifetime, and the module's registered surface."""

import gc
import importlib
import os
import pathlib
import sys
import weakref

import pytest

import ravik
from support import assert_same, to_python

# text -> (is_valid, error, error_offset)
ANSWERS = {
    '{"a": [1, true, null], "b": "x"}': (True, "success", 0),
    "": (False, "empty input or whitespace only", 0),
    "   ": (False, "empty input or whitespace only", 3),
    " \t\r\n": (False, "empty input or whitespace only", 4),
    '{"a": [1, 2,]}': (False, "trailing comma is not allowed", 12),
    '["é", tru]': (False, "invalid keyword (expected true, false, or null)", 7),
    '["日本", 01]': (False, "invalid json number format", 11),
    "[1, 2": (False, "unclosed container", 5),
}


def answers(doc: ravik.Document) -> tuple[bool, str, int]:
    return doc.is_valid, doc.error, doc.error_offset


def content(doc: ravik.Document) -> object:
    return to_python(doc.root) if doc.is_valid else None


@pytest.mark.parametrize("text", ANSWERS)
def test_parse_answers_alike_for_str_bytes_and_bytearray(text):
    encoded = text.encode()
    docs = [ravik.parse(text), ravik.parse(encoded), ravik.parse(bytearray(encoded))]
    for doc in docs:
        assert answers(doc) == ANSWERS[text]
    assert content(docs[0]) == content(docs[1]) == content(docs[2])


def test_error_offset_counts_utf8_bytes_not_characters():
    prefix = '{"ключ": "значение", '
    doc = ravik.parse(prefix + "}")
    assert doc.error_offset == len(prefix.encode()) != len(prefix)


@pytest.mark.parametrize("text", ["", "   ", "[1,", "nul"])
def test_root_of_invalid_document_raises_and_leaves_answers(text):
    doc = ravik.parse(text)
    before = answers(doc)
    with pytest.raises(RuntimeError, match="^invalid document$"):
        doc.root
    assert answers(doc) == before and not doc.is_valid


def test_bytearray_changed_after_parse_does_not_change_document():
    buffer = bytearray(b'{"key": "value", "n": 12}')
    doc = ravik.parse(buffer)
    buffer[:] = b"X" * len(buffer)
    assert to_python(doc.root) == {"key": "value", "n": 12.0}


class Text(str):
    pass


class Data(bytes):
    pass


@pytest.mark.parametrize(
    "make",
    [
        lambda t: t.encode(),
        lambda t: "".join(list(t)),  # a str built at run time, its UTF-8 form made on demand
        lambda t: Text(t),
        lambda t: Data(t.encode()),
        lambda t: bytearray(t.encode()),
    ],
    ids=["bytes", "str", "str-subclass", "bytes-subclass", "bytearray"],
)
def test_document_outlives_the_callers_text(make):
    # Unescaped strings point into the parsed bytes, which the document must keep.
    text = '{"kéy": ["välue", "東京"], "n": 1.5}'
    source = make(text)
    doc = ravik.parse(source)
    del source
    gc.collect()
    ravik.parse(make(text.replace("a", "b")))  # reuse of freed memory would show here
    assert to_python(doc.root) == {"kéy": ["välue", "東京"], "n": 1.5}


@pytest.mark.parametrize("text", ANSWERS)
def test_read_file_answers_as_parse(tmp_path, text):
    path = tmp_path / "doc.json"
    path.write_bytes(text.encode())
    from_file, from_memory = ravik.read_file(str(path)), ravik.parse(text)
    assert answers(from_file) == answers(from_memory)
    if from_file.is_valid:
        assert_same(to_python(from_file.root), to_python(from_memory.root))


def test_read_file_takes_path_as_bytes(tmp_path):
    path = tmp_path / "ünïcode.json"
    path.write_bytes(b'[1, "two"]')
    assert to_python(ravik.read_file(os.fsencode(path)).root) == [1.0, "two"]


class FsPath:
    """An os.PathLike whose __fspath__ gives `result`, or raises it."""

    def __init__(self, result):
        self.result = result

    def __fspath__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result

    def __repr__(self):
        return f"FsPath({self.result!r})"


# A file name that is not UTF-8: os.listdir and os.fsdecode give it as a str
# holding surrogate escapes, which only os.fsencode turns back into the name.
ODD_NAME = b"data-\xff\xfe.json"
PATH_FORMS = {
    "str-with-surrogate-escapes": os.fsdecode,
    "pathlib.Path": lambda path: pathlib.Path(os.fsdecode(path)),
    "PathLike-giving-str": lambda path: FsPath(os.fsdecode(path)),
    "PathLike-giving-bytes": FsPath,
    "bytes": bytes,
}


@pytest.mark.parametrize("form", PATH_FORMS.values(), ids=PATH_FORMS.keys())
def test_read_file_takes_every_path_form_open_takes(tmp_path, form):
    path = os.fsencode(tmp_path) + b"/" + ODD_NAME
    with open(path, "wb") as file:
        file.write(b'[1, "two"]')
    argument = form(path)
    assert open(argument, "rb").read() == b'[1, "two"]'
    assert to_python(ravik.read_file(argument).root) == [1.0, "two"]


def test_read_file_of_a_missing_path_like_names_its_path(tmp_path):
    path = tmp_path / "missing.json"
    with pytest.raises(RuntimeError) as caught:
        ravik.read_file(path)
    assert str(caught.value) == f"failed to read or parse file: {path}"


@pytest.mark.parametrize("argument", [FsPath(1), FsPath(None), FsPath(ValueError("refused")), FsPath(KeyError("k"))])
def test_read_file_refuses_a_bad_path_like_as_open_does(argument):
    # What __fspath__ raises, or the TypeError for a result that is no path.
    with pytest.raises(Exception) as from_open:
        open(argument, "rb")
    with pytest.raises(type(from_open.value)):
        ravik.read_file(argument)


@pytest.mark.parametrize("argument", ["\ud800", FsPath("\ud800"), pathlib.Path("\udfff")])
def test_read_file_refuses_a_path_with_a_surrogate_that_stands_for_no_byte(argument):
    # Such a str matches no form, as before; open() would raise UnicodeEncodeError.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ravik.read_file(argument)


def test_read_file_of_empty_file_is_an_invalid_document(tmp_path):
    path = tmp_path / "empty.json"
    path.write_bytes(b"")
    assert answers(ravik.read_file(str(path))) == (False, "empty input or whitespace only", 0)


@pytest.mark.parametrize("kind", ["missing", "directory"])
def test_read_file_that_cannot_be_read_raises_with_path(tmp_path, kind):
    path = str(tmp_path / "missing.json") if kind == "missing" else str(tmp_path)
    with pytest.raises(RuntimeError) as caught:
        ravik.read_file(path)
    assert str(caught.value) == "failed to read or parse file: " + path


def test_value_keeps_document_alive_and_releases_it_last():
    doc = ravik.parse('{"deep": {"list": [10, 20]}}')
    doc_ref = weakref.ref(doc)
    value = doc.root["deep"]
    del doc
    gc.collect()
    assert doc_ref() is not None
    assert value["list"][1].get_int() == 20
    del value
    gc.collect()
    assert doc_ref() is None


def test_document_without_values_is_released_at_once():
    doc = ravik.parse("[1]")
    doc_ref = weakref.ref(doc)
    del doc
    assert doc_ref() is None


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: ravik.parse(text="[]"), id="parse-keyword"),
        pytest.param(lambda: ravik.parse(), id="parse-no-argument"),
        pytest.param(lambda: ravik.read_file(path="x"), id="read_file-keyword"),
        pytest.param(lambda: ravik.parse("[1]").root.get_int(1), id="method-extra-argument"),
    ],
)
def test_arguments_matching_no_form_raise_type_error(call):
    # Arguments of the wrong type are tabled in support.NOT_TEXT and NOT_POSITION.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


@pytest.mark.parametrize("cls", [ravik.Document, ravik.Value])
def test_classes_cannot_be_constructed(cls):
    with pytest.raises(TypeError, match=f"^ravik.{cls.__name__}: No constructor defined!$"):
        cls()


def test_classes_take_no_extra_attributes():
    doc = ravik.parse("[]")
    for obj in (doc, doc.root):
        with pytest.raises(AttributeError):
            obj.extra = 1


MEMBERS = [("NULL", 0), ("BOOL", 1), ("NUMBER", 2), ("STRING", 3), ("ARRAY", 4), ("OBJECT", 5)]


@pytest.mark.parametrize("name, number", MEMBERS)
def test_type_members(name, number):
    member = getattr(ravik.Type, name)
    assert getattr(ravik, name) is member
    assert member.value == int(member) == number and member.name == name
    assert member == number and member != number + 1 and member != None  # noqa: E711
    assert ravik.Type(number) == member and hash(member) == hash(number)
    assert ravik.Type.__members__[name] == member
    assert [1, 2, 3, 4, 5, 6][member] == number + 1


def test_type_has_no_ordering_or_arithmetic():
    with pytest.raises(TypeError):
        ravik.NULL < ravik.BOOL
    with pytest.raises(TypeError):
        ravik.BOOL + 1
    assert list(ravik.Type.__members__) == [name for name, _ in MEMBERS]


def test_value_type_reports_members():
    doc = ravik.parse('[null, true, 1, "s", [], {}]')
    assert [v.type for v in doc.root.values()] == [getattr(ravik.Type, n) for n, _ in MEMBERS]
    # The members themselves are handed out, not equal copies.
    assert all(v.type is getattr(ravik.Type, n) for v, (n, _) in zip(doc.root.values(), MEMBERS))


SIGNATURES = {
    "parse": (ravik.parse, "parse(arg0: str) -> ravik.Document"),
    "read_file": (ravik.read_file, "read_file(arg0: str) -> ravik.Document"),
    **{
        name: (getattr(ravik.Value, name), f"{name}(self: ravik.Value) -> {result}")
        for name, result in [
            ("get_bool", "bool"),
            ("get_num", "float"),
            ("get_int", "int"),
            ("get_str", "str"),
            ("size", "int"),
            ("__len__", "int"),
            ("keys", "list[str]"),
            ("values", "list[ravik.Value]"),
            ("items", "list[tuple[str, ravik.Value]]"),
        ]
    },
    **{
        name: (getattr(ravik.Value, name), f"{name}(self: ravik.Value, arg0: {param}) -> {result}")
        for name, param, result in [
            ("get", "str", "ravik.Value"),
            ("pointer", "str", "ravik.Value"),
            ("__contains__", "str", "bool"),
            ("get_index", "typing.SupportsInt | typing.SupportsIndex", "ravik.Value"),
        ]
    },
}


# Property getters render their first parameter as arg0: pybind11 builds the
# getter's signature before it marks the function as a method.
PROPERTY_SIGNATURES = [
    (ravik.Document.is_valid, "(arg0: ravik.Document) -> bool"),
    (ravik.Document.error, "(arg0: ravik.Document) -> str"),
    (ravik.Document.error_offset, "(arg0: ravik.Document) -> int"),
    (ravik.Document.root, "(arg0: object) -> ravik.Value"),
    (ravik.Value.type, "(arg0: ravik.Value) -> ravik.Type"),
    (ravik.Value.is_null, "(arg0: ravik.Value) -> bool"),
]


@pytest.mark.parametrize("prop, signature", PROPERTY_SIGNATURES)
def test_rendered_property_signature(prop, signature):
    assert prop.fget.__doc__ == signature + "\n"


@pytest.mark.parametrize("name", SIGNATURES)
def test_rendered_signature(name):
    function, signature = SIGNATURES[name]
    assert function.__doc__ == signature + "\n"


def test_getitem_overloads_render_text_form_first():
    assert ravik.Value.__getitem__.__doc__.splitlines()[1:] == [
        "Overloaded function.",
        "",
        "1. __getitem__(self: ravik.Value, arg0: str) -> ravik.Value",
        "",
        "2. __getitem__(self: ravik.Value, arg0: typing.SupportsInt | typing.SupportsIndex) -> ravik.Value",
    ]


def test_module_docstring():
    assert ravik.__doc__ == "ravik: high performance JSON parser C11 bindings"


def test_second_import_returns_the_same_module():
    assert importlib.import_module("ravik") is ravik
    saved = sys.modules.pop("ravik")
    try:
        assert importlib.import_module("ravik") is saved
    finally:
        sys.modules["ravik"] = saved
    assert ravik.Type is saved.Type
