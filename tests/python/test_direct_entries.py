"""The direct entries of the hot members against pybind11's own forms.

The same table of calls runs in two child processes: one as the module is
imported, one with RAVIK_DISPATCHER_ONLY set, where pybind11 answers every call.
Every outcome (result, exception type and message) and every name's kind,
docstring and qualified name must be the same in both."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    r'''
    import json, sys
    import ravik

    class Text(str): pass
    class Bytes(bytes): pass
    class Int(int): pass

    class Index:
        def __init__(self, n): self.n = n
        def __index__(self): return self.n
        def __repr__(self): return f"Index({self.n})"

    TEXT = '{"a": [1, 2.5, "x", true, null, {"b": []}], "a\\u0000b": 2, "\\u00e9": "\\u00e9", "n": 9007199254740993, ' \
           '"big": 1e300, "neg": -0.0, "t": false, "s": "two\\u0000parts \\u6771", "a": "second a", "~/": 7}'
    doc = ravik.parse(TEXT)
    root = doc.root
    handles = {
        "object": root, "array": root["a"], "int": root["a"][0], "float": root["a"][1], "string": root["a"][2],
        "true": root["a"][3], "null": root["a"][4], "inner object": root["a"][5], "empty array": root["a"][5]["b"],
        "big int": root["n"], "huge": root["big"], "minus zero": root["neg"], "false": root["t"],
        "string with NUL": root["s"], "uninitialised": ravik.Value.__new__(ravik.Value),
    }
    arguments = {
        "str": "a", "bytes": b"a", "str subclass": Text("a"), "bytes subclass": Bytes(b"a"),
        "bytearray": bytearray(b"a"), "missing str": "zz", "NUL str": "a\x00b", "NUL bytes": b"a\x00b",
        "non-ASCII": "\u00e9", "surrogate": "\ud800", "empty": "", "escaped key": "~/",
        "pointer": "/a/5/b", "pointer to element": "/a/1", "pointer escaped": "/~0~1", "bad pointer": "/a/9",
        "pointer NUL": "/a\x00/1", "pointer bytes": b"/a/2", "pointer not UTF-8": b"/\xff",
        "0": 0, "1": 1, "5": 5, "last": 5, "past": 6, "-1": -1, "True": True, "False": False,
        "2**63": 2**63, "2**64": 2**64, "-2**64": -(2**64), "int subclass": Int(1), "index": Index(1),
        "float arg": 1.0, "None": None, "list": [0],
    }

    def describe(result):
        if isinstance(result, (ravik.Value, ravik.Document)):
            return [type(result).__name__, repr(result)]
        if isinstance(result, list):
            return ["list", [describe(item) for item in result]]
        if isinstance(result, tuple):
            return ["tuple", [describe(item) for item in result]]
        return [type(result).__name__, repr(result)]

    def outcome(call):
        try:
            return ["returned", describe(call())]
        except Exception as error:
            return ["raised", type(error).__name__, str(error)]

    def emit(case, call):
        print(json.dumps({"case": case, "outcome": outcome(call)}), flush=True)

    def members(cls):
        for name, attribute in sorted(vars(cls).items()):
            if isinstance(attribute, property):
                yield name, attribute.fget, attribute
            elif callable(attribute):
                yield name, attribute, attribute

    # The names themselves: kind, docstring, qualified name, module, self.
    for owner in (ravik, ravik.Value, ravik.Document, ravik.Type):
        for name in sorted(vars(owner)):
            if name.startswith("__") and name not in ("__getitem__", "__len__", "__contains__", "__eq__", "__ne__"):
                continue
            attribute = vars(owner)[name]
            function = attribute.fget if isinstance(attribute, property) else getattr(owner, name)
            facts = [type(attribute).__name__, getattr(attribute, "__doc__", None)]
            if callable(function):
                facts += [type(function).__name__, function.__doc__, getattr(function, "__qualname__", None),
                          getattr(function, "__module__", None), type(getattr(function, "__self__", None)).__name__,
                          getattr(function, "__text_signature__", None)]
            print(json.dumps({"case": f"name {getattr(owner, '__name__', owner)}.{name}", "outcome": facts}))

    # Every member of Value, on every handle, with no argument and with each one.
    for member_name, function, _ in members(ravik.Value):
        if member_name in ("__repr__", "__reduce_ex__", "_pybind11_conduit_v1_"):
            continue
        for handle_name, handle in handles.items():
            emit(f"Value.{member_name}({handle_name})", lambda: function(handle))
            for argument_name, argument in arguments.items():
                emit(f"Value.{member_name}({handle_name}, {argument_name})", lambda: function(handle, argument))
            emit(f"Value.{member_name}({handle_name}, 'a', 'a')", lambda: function(handle, "a", "a"))
            emit(f"Value.{member_name}({handle_name}, key=...)", lambda: function(handle, key="a"))
        emit(f"Value.{member_name}(None)", lambda: function(None))
        emit(f"Value.{member_name}(document)", lambda: function(doc, "a"))

    # The operators, which reach the type's slots.
    for handle_name, handle in handles.items():
        emit(f"len({handle_name})", lambda: len(handle))
        emit(f"list({handle_name})", lambda: list(handle))
        emit(f"rising {handle_name}[i]", lambda: [handle[i] for i in range(len(handle))])
        emit(f"falling {handle_name}[i]", lambda: [handle[i] for i in reversed(range(len(handle)))])
        for argument_name, argument in arguments.items():
            emit(f"{handle_name}[{argument_name}]", lambda: handle[argument])
            emit(f"{argument_name} in {handle_name}", lambda: argument in handle)

    # Attribute reads on instances, which the classes' own look-ups answer for
    # the hot names: by an interned name as code writes it, by a name built at
    # run time, and the bound methods called.
    attribute_names = ["type", "is_null", "get_str", "get_num", "get_int", "get_bool", "size", "get", "get_index",
                       "pointer", "keys", "values", "items", "__len__", "__getitem__", "missing"]
    for handle_name, handle in handles.items():
        for attribute_name in attribute_names:
            built = "".join(list(attribute_name))
            emit(f"attribute {handle_name}.{attribute_name}", lambda: getattr(handle, attribute_name))
            emit(f"attribute {handle_name}.{attribute_name} built", lambda: getattr(handle, built))
            for args in [(), ("a",), (0,), ("/a/1",)]:
                emit(f"attribute {handle_name}.{attribute_name}{args}", lambda: getattr(handle, attribute_name)(*args))
    for attribute_name in ["type", "is_null", "get_str"]:
        emit(f"attribute set {attribute_name}", lambda: setattr(handles["string"], attribute_name, 1))
        emit(f"attribute delete {attribute_name}", lambda: delattr(handles["string"], attribute_name))
        emit(f"attribute {attribute_name} bound by the class member",
             lambda: vars(ravik.Value)[attribute_name].__get__(handles["string"], ravik.Value))
    emit("attribute written in code", lambda: [handles["string"].type, handles["null"].is_null,
                                               handles["string"].get_str(), handles["float"].get_num(),
                                               handles["array"].values(), handles["object"].get("a")])
    for document_name, document in {"valid": doc, "invalid": ravik.parse("[1,"),
                                    "uninitialised": ravik.Document.__new__(ravik.Document)}.items():
        for attribute_name in ["root", "is_valid", "error", "error_offset", "missing"]:
            built = "".join(list(attribute_name))
            emit(f"attribute {document_name} document.{attribute_name}", lambda: getattr(document, attribute_name))
            emit(f"attribute {document_name} document.{attribute_name} built", lambda: getattr(document, built))
    emit("attribute parse(...).root", lambda: ravik.parse("[1]").root)

    # Document members and parse.
    for document_name, document in {"valid": doc, "invalid": ravik.parse("[1,"),
                                    "uninitialised": ravik.Document.__new__(ravik.Document)}.items():
        for member_name, function, _ in members(ravik.Document):
            if member_name in ("__repr__", "__reduce_ex__", "_pybind11_conduit_v1_"):
                continue
            emit(f"Document.{member_name}({document_name})", lambda: function(document))
            emit(f"Document.{member_name}({document_name}, 'a')", lambda: function(document, "a"))
    texts = {"str": "[1]", "bytes": b"[1]", "str subclass": Text("[1]"), "bytes subclass": Bytes(b"[1]"),
             "bytearray": bytearray(b"[1]"), "invalid": "[1,", "empty": b"", "NUL": "[1]\x00",
             "surrogate": '["\ud800"]', "not UTF-8": b'["\xff"]', "int": 1, "None": None}
    for text_name, text in texts.items():
        emit(f"parse({text_name})", lambda: ravik.parse(text).root)
        emit(f"parse({text_name}).root.values()", lambda: ravik.parse(text).root.values())
    emit("parse()", lambda: ravik.parse())
    emit("parse(a, b)", lambda: ravik.parse("[]", "[]"))
    emit("parse(text=)", lambda: ravik.parse(text="[]"))

    # The enum's comparisons.
    others = {"member": ravik.STRING, "other member": ravik.NULL, "made member": ravik.Type(3), "3": 3, "0": 0,
              "3.0": 3.0, "True": True, "None": None, "str": "STRING", "2**70": 2**70, "int subclass": Int(3)}
    for other_name, other in others.items():
        emit(f"STRING == {other_name}", lambda: ravik.STRING == other)
        emit(f"STRING != {other_name}", lambda: ravik.STRING != other)
        emit(f"{other_name} == STRING", lambda: other == ravik.STRING)
        emit(f"{other_name} != NULL", lambda: other != ravik.NULL)
        emit(f"STRING < {other_name}", lambda: ravik.STRING < other)
    emit("type of a string == STRING", lambda: handles["string"].type == ravik.STRING)
    '''
)


def run_child(dispatcher_only: bool) -> dict[str, object]:
    env = dict(os.environ)
    env.pop("RAVIK_DISPATCHER_ONLY", None)
    if dispatcher_only:
        env["RAVIK_DISPATCHER_ONLY"] = "1"
    result = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=300, env=env)
    assert result.returncode == 0, result.stderr[-3000:]
    lines = [json.loads(line) for line in result.stdout.splitlines()]
    outcomes = {line["case"]: line["outcome"] for line in lines}
    assert len(outcomes) == len(lines), "every case is named once"
    return outcomes


@pytest.fixture(scope="module")
def both_ways() -> tuple[dict[str, object], dict[str, object]]:
    return run_child(dispatcher_only=False), run_child(dispatcher_only=True)


def test_the_table_reaches_every_kind_of_outcome(both_ways):
    direct, _ = both_ways
    kinds = {tuple(o[:2]) if o[0] == "raised" else (o[0], o[1][0]) for o in direct.values() if o[0] in ("returned", "raised")}
    for expected in [("raised", "TypeError"), ("raised", "KeyError"), ("raised", "IndexError"),
                     ("raised", "RuntimeError"), ("raised", "OverflowError"), ("returned", "Value"),
                     ("returned", "list"), ("returned", "int"), ("returned", "float"), ("returned", "str"),
                     ("returned", "bool"), ("returned", "Type")]:
        assert expected in kinds


@pytest.mark.parametrize("prefix", ["name ", "Value.", "len(", "list(", "rising", "falling", "parse", "STRING",
                                    "Document.", "[", "attribute "])
def test_direct_entries_answer_as_pybind11_does(both_ways, prefix):
    direct, dispatcher = both_ways
    assert direct.keys() == dispatcher.keys()
    cases = [case for case in direct if case.startswith(prefix) or (prefix == "[" and "[" in case)]
    assert cases
    differing = {case: (direct[case], dispatcher[case]) for case in cases if direct[case] != dispatcher[case]}
    assert not differing
