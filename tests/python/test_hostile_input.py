"""Hostile arguments at the Python surface raise the mapped exception and never bring the process down."""

import contextlib
import os
import pwd
import tempfile

import pytest

import ravik
from support import NOT_POSITION, NOT_TEXT, Index

@pytest.mark.parametrize("argument", NOT_TEXT.values(), ids=NOT_TEXT.keys())
@pytest.mark.parametrize("entry", [ravik.parse, ravik.read_file], ids=["parse", "read_file"])
def test_entry_points_refuse_arguments_that_are_not_text(entry, argument):
    # A str holding a lone surrogate has no UTF-8 encoding, so it matches no form either.
    with pytest.raises(TypeError):
        entry(argument)


@pytest.fixture
def array() -> ravik.Value:
    return ravik.parse("[10, 11, 12]").root


@pytest.fixture
def obj() -> ravik.Value:
    return ravik.parse('{"a": 1, "a\\u0000b": 2, "\\u00e9": 3}').root


@pytest.mark.parametrize(
    "position, outcome",
    [
        (2**64 - 1, IndexError),  # the largest position that converts; far past the end
        (2**63, IndexError),
        (2**32 + 1, IndexError),  # would wrap to 1 in a 32-bit index
        *[(position, TypeError) for position in NOT_POSITION.values()],
        (Index(1), 11),
        (True, 11),
    ],
    ids=repr,
)
@pytest.mark.parametrize("lookup", ["get_index", "getitem"])
def test_positions_out_of_every_range(array, lookup, position, outcome):
    def call():
        return array.get_index(position) if lookup == "get_index" else array[position]

    if isinstance(outcome, int):
        assert call().get_int() == outcome
    else:
        with pytest.raises(outcome):
            call()


@pytest.mark.parametrize("argument", NOT_TEXT.values(), ids=NOT_TEXT.keys())
@pytest.mark.parametrize(
    "call",
    [
        lambda v, a: v.get(a),
        lambda v, a: a in v,
        lambda v, a: v.pointer(a),
        lambda v, a: v.get(a, a),
    ],
    ids=["get", "contains", "pointer", "two-arguments"],
)
def test_key_arguments_that_are_not_text(obj, call, argument):
    with pytest.raises(TypeError):
        call(obj, argument)


@pytest.mark.parametrize("name", [name for name in NOT_TEXT if name != "int"])
def test_getitem_with_neither_text_nor_position(obj, name):
    with pytest.raises(TypeError):
        obj[NOT_TEXT[name]]


def test_embedded_nul_in_keys_is_an_ordinary_byte(obj):
    assert obj.get("a\x00b").get_int() == 2
    assert obj[b"a\x00b"].get_int() == 2
    with pytest.raises(KeyError):
        obj.get("a\x00")
    assert "a\x00b" in obj and "a\x00" not in obj


def test_embedded_nul_ends_a_pointer(obj):
    assert obj.pointer("/a\x00/b").get_int() == 1
    with pytest.raises(RuntimeError, match=r"^json pointer '/nope' could not be resolved$"):
        obj.pointer("/nope\x00/a")


@pytest.mark.parametrize(
    "text, message, offset",
    [
        ("[1]\x00", "unexpected token", 3),
        ("\x00", "invalid json number format", 0),
        ('["a\x00b"]', "unexpected token", 7),
        ('{"\x00": 1}', "unexpected token", 8),
        ("[1,\x00 2]", "invalid json number format", 3),
    ],
)
def test_embedded_nul_in_text_is_invalid_json(text, message, offset):
    for form in (text, text.encode(), bytearray(text.encode())):
        document = ravik.parse(form)
        assert (document.is_valid, document.error, document.error_offset) == (False, message, offset)


def test_bytes_with_invalid_utf8_are_judged_not_refused():
    # Raw bytes reach the parser unchanged; bad UTF-8 is an invalid document.
    document = ravik.parse(b'["\xff"]')
    assert (document.is_valid, document.error, document.error_offset) == (
        False,
        "invalid utf-8 sequence in string",
        1,
    )


@pytest.mark.parametrize(
    "call, mapped, message",
    [
        (lambda v: v.get(b"\xff"), KeyError, "key '\\xff' not found"),
        (lambda v: v[bytearray(b"a\xc3")], KeyError, "key 'a\\xc3' not found"),
        (lambda v: v.pointer(b"/\xff\xfe"), RuntimeError, "json pointer '/\\xff\\xfe' could not be resolved"),
        (lambda v: ravik.read_file(b"/nonexistent-\xff.json"), RuntimeError,
         "failed to read or parse file: /nonexistent-\\xff.json"),
        (lambda v: v["a\x00c"], KeyError, "key 'a\\x00c' not found"),
        (lambda v: v.get(b"\x00"), KeyError, "key '\\x00' not found"),
        (lambda v: v[bytearray(b"\xff\x00\xc3\xa9")], KeyError, "key '\\xff\\x00é' not found"),
        (lambda v: ravik.read_file("/missing\x00.json"), RuntimeError,
         "failed to read or parse file: /missing\\x00.json"),
    ],
    ids=["get", "getitem", "pointer", "read_file", "nul-in-key", "nul-alone", "nul-among-bad-bytes", "nul-in-path"],
)
def test_failures_naming_odd_bytes_keep_the_whole_message(obj, call, mapped, message):
    # The message cannot hold bytes that are not UTF-8, and travels as a C string
    # that a NUL would end, so both appear as \xNN escapes; the exception is the
    # one a plain key would give.
    with pytest.raises(mapped) as raised:
        call(obj)
    assert raised.value.args[0] == message
    assert b"\xff" not in obj


def test_bytes_key_in_utf8_finds_the_member(obj):
    assert obj.get("é".encode()).get_int() == 3


def test_read_file_with_non_utf8_bytes_path(tmp_path):
    directory = os.fsencode(tmp_path)
    path = directory + b"/data-\xff\xfe.json"
    with open(path, "wb") as file:
        file.write(b'{"ok": true}')
    assert ravik.read_file(path).root["ok"].get_bool()
    assert ravik.read_file(bytearray(path)).is_valid
    with pytest.raises(RuntimeError, match=r"^failed to read or parse file: .*/missing-\\xff\.json$"):
        ravik.read_file(directory + b"/missing-\xff.json")


def test_read_file_refuses_a_path_with_an_embedded_nul(tmp_path):
    path = tmp_path / "data.json"
    path.write_text("[1]")
    # Cut at the NUL, the path would name the existing file before it: reading
    # that instead of refusing would let "secret\x00.json" pass a suffix check.
    for argument in (f"{path}\x00ignored", f"{path}\x00".encode(), bytearray(f"{path}\x00.json", "utf-8")):
        with pytest.raises(RuntimeError, match=r"^failed to read or parse file: "):
            ravik.read_file(argument)
    assert ravik.read_file(str(path)).root[0].get_int() == 1


def make_fifo(tmp_path):
    path = tmp_path / "pipe"
    os.mkfifo(path)
    return path


def make_socket(tmp_path):
    import socket

    path = tmp_path / "sock"
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    return path


@pytest.mark.parametrize(
    "make",
    [
        lambda tmp: tmp,
        make_fifo,
        make_socket,
        lambda tmp: "/dev/null/impossible",
        lambda tmp: "",
    ],
    ids=["directory", "fifo", "socket", "under-a-file", "empty-path"],
)
def test_read_file_of_something_that_is_not_a_readable_file_raises(tmp_path, make):
    # A FIFO with no writer would block a plain open; it must be refused at once.
    path = str(make(tmp_path))
    with pytest.raises(RuntimeError) as raised:
        ravik.read_file(path)
    assert str(raised.value) == "failed to read or parse file: " + path


@contextlib.contextmanager
def without_privileges():
    """Runs the block as an ordinary user. Root reads every file whatever its mode, so as
    root the block runs with the effective ids of nobody, and the process gets root back after."""
    if os.geteuid() != 0:
        yield
        return
    nobody = pwd.getpwnam("nobody")
    os.setegid(nobody.pw_gid)
    os.seteuid(nobody.pw_uid)
    try:
        yield
    finally:
        os.seteuid(0)
        os.setegid(0)


def test_read_file_without_permission_raises():
    # In a directory every user may enter, so only the file's own mode decides.
    with tempfile.TemporaryDirectory() as directory:
        os.chmod(directory, 0o755)
        readable, secret = os.path.join(directory, "open.json"), os.path.join(directory, "secret.json")
        for path, mode in ((readable, 0o644), (secret, 0)):
            with open(path, "w") as file:
                file.write("[1]")
            os.chmod(path, mode)
        with without_privileges():
            assert ravik.read_file(readable).root[0].get_int() == 1
            with pytest.raises(RuntimeError) as raised:
                ravik.read_file(secret)
        assert str(raised.value) == "failed to read or parse file: " + secret
