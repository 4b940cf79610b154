"""Ways a program could bring the whole interpreter down through the module. Each case that
once crashed runs in a child process, so that a regression fails one test instead of ending
the run."""

import copy
import pickle
import subprocess
import sys
import textwrap

import pytest

import ravik

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def run_child(code: str) -> str:
    """Runs `code` in a fresh interpreter that must exit normally; its output."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, f"child ended with {result.returncode}:\n{result.stderr}"
    return result.stdout


# --- Pickling ------------------------------------------------------------------------------

MADE = {
    "Document": "ravik.parse('[1]')",
    "Value": "ravik.parse('[1]').root",
    "uninitialised Value": "ravik.Value.__new__(ravik.Value)",
}


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("make", MADE.values(), ids=MADE.keys())
def test_documents_and_values_refuse_pickling(make, protocol):
    # Below protocol 2 the interpreter's default reduction builds an instance of
    # pybind11's common base class, which aborted the process.
    output = run_child(
        f"""
        import pickle, ravik
        try:
            pickle.dumps({make}, {protocol})
            print("pickled")
        except TypeError:
            print("TypeError")
        """
    )
    assert output == "TypeError\n"


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
def test_documents_and_values_refuse_copying(copier):
    doc = ravik.parse("[1]")
    for obj, name in ((doc, "Document"), (doc.root, "Value")):
        with pytest.raises(TypeError, match=f"^cannot pickle 'ravik.{name}' object$"):
            copier(obj)


def test_type_members_round_trip_under_every_protocol():
    output = run_child(
        f"""
        import pickle, ravik
        types = [v.type for v in ravik.parse('[null, true, 1, "s", [], {{}}]').root.values()]
        for protocol in {list(PROTOCOLS)}:
            for member in types:
                back = pickle.loads(pickle.dumps(member, protocol))
                assert type(back) is ravik.Type and back == member and back.name == member.name, (protocol, member)
        print("round trips")
        """
    )
    assert output == "round trips\n"


# --- __class__ assignment --------------------------------------------------------------------

# Each swap, then a use of the object that read its payload as the other class's
# (a reference count taken for a pointer, a double free, the cached Type members
# corrupted for the whole process) when the swap was accepted.
SWAPS = {
    "Value-to-Document": ("v", "ravik.Document", "print(v.type, d.root.type)"),
    "Document-to-Value": ("d", "ravik.Value", "del d, v; import gc; gc.collect(); print(ravik.parse('[]').root.type)"),
    "Type-member-to-Value": ("ravik.OBJECT", "ravik.Value", "print(ravik.OBJECT, ravik.parse('{}').root.type)"),
}


@pytest.mark.parametrize("swap", ["attribute", "object.__setattr__"])
@pytest.mark.parametrize("target, new_class, use", SWAPS.values(), ids=SWAPS.keys())
def test_class_assignment_is_refused(target, new_class, use, swap):
    assign = (
        f"{target}.__class__ = {new_class}"
        if swap == "attribute"
        else f"object.__setattr__({target}, '__class__', {new_class})"
    )
    output = run_child(
        f"""
        import ravik
        d = ravik.parse('[1]')
        v = d.root
        try:
            {assign}
            print("assigned")
        except TypeError:
            print("TypeError")
        {use}
        """
    )
    assert output.splitlines()[0] == "TypeError"


def test_classes_take_no_new_attributes():
    # The same immutability that refuses __class__ assignment.
    for cls in (ravik.Value, ravik.Document, ravik.Type):
        with pytest.raises(TypeError):
            cls.extra = 1
        assert not hasattr(cls, "extra")


# --- Sub-interpreters ------------------------------------------------------------------------

# The first interpreter's use after the refusal: the import in the other one
# once replaced the classes that this one's handles are checked against.
USE_IN_MAIN = """
doc = ravik.parse('{"a": [3]}')
print(doc.root["a"][0].get_int(), doc.root.type.name, [v.type.name for v in doc.root.values()])
"""


@pytest.mark.parametrize("config", ["legacy", "isolated"])
def test_import_in_a_second_interpreter_is_refused(config):
    refuse = f"""
        import _interpreters, ravik
        interp = _interpreters.create(_interpreters.new_config({config!r}))
        failure = _interpreters.run_string(interp, "import ravik")
        print(failure.type.__name__, failure.msg)
        _interpreters.destroy(interp)
        """
    output = run_child(textwrap.dedent(refuse) + USE_IN_MAIN)
    refused, used = output.splitlines()
    assert refused.startswith("ImportError ")
    assert used == "3 OBJECT ['ARRAY']"


def test_import_in_a_testcapi_sub_interpreter_is_refused():
    pytest.importorskip("_testcapi")
    child = subprocess.run(
        [sys.executable, "-c", "import _testcapi, ravik\nprint(_testcapi.run_in_subinterp('import ravik'))" + USE_IN_MAIN],
        capture_output=True, text=True, timeout=60,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["-1", "3 OBJECT ['ARRAY']"]
    assert "ImportError: module ravik was first loaded in another interpreter" in child.stderr


def test_interpreter_that_imported_first_keeps_the_module():
    # A legacy sub-interpreter may be the first: it keeps working, and the main
    # interpreter is the one refused, also once the other has gone.
    output = run_child(
        """
        import _interpreters
        interp = _interpreters.create(_interpreters.new_config("legacy"))
        code = "import ravik; assert ravik.parse('[5]').root[0].get_int() == 5"
        print(_interpreters.run_string(interp, code), _interpreters.run_string(interp, code))
        def import_in_main():
            try:
                import ravik
            except ImportError:
                print("ImportError")
        import_in_main()
        _interpreters.destroy(interp)
        import_in_main()
        """
    )
    assert output.splitlines() == ["None None", "ImportError", "ImportError"]
