"""The wheel that the package's build backend makes installs into a fresh venv and gives a
working module with type information."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

TYPED_EXAMPLE = """\
import pathlib

import ravik

doc: ravik.Document = ravik.parse(b'{"a": [1, 2.5], "b": "text"}')
if doc.is_valid:
    root: ravik.Value = doc.root
    first: int = root["a"][0].get_int()
    second: float = root.get("a").get_index(1).get_num()
    text: str = root.pointer("/b").get_str()
    names: list[str] = root.keys()
    pairs: list[tuple[str, ravik.Value]] = root.items()
    kind: ravik.Type = root.type
    same: bool = kind == ravik.OBJECT and int(ravik.Type.ARRAY) == 4
    total: int = len(root) + root.size() + ("a" in root)
else:
    message: str = doc.error
    offset: int = doc.error_offset
other: ravik.Document = ravik.read_file("data.json")
from_path: ravik.Document = ravik.read_file(pathlib.Path("data.json"))
"""

MISTAKES = {
    "root.get_num()": 'Incompatible types in assignment (expression has type "float", variable has type "str")',
    "ravik.parse(1)": 'Argument 1 to "parse" has incompatible type "int"',
    "root.get_index('0')": 'Argument 1 to "get_index" of "Value" has incompatible type "str"',
    "root[1.5]": 'No overload variant of "__getitem__" of "Value" matches argument type "float"',
    "ravik.parse('[]').is_valid()": '"bool" not callable',
}


def run(*command: str | Path, cwd: Path, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([str(c) for c in command], cwd=cwd, env=env, capture_output=True, text=True)


# The wheel's CMake tree is kept between runs, so a run recompiles only what
# changed since the last one instead of building the core from scratch.
WHEEL_BUILD_DIR = REPO / "build-wheel"


@pytest.fixture(scope="module")
def installed_python(tmp_path_factory):
    """A fresh venv holding only the wheel that the package's own build backend makes."""
    wheels = tmp_path_factory.mktemp("wheels")
    # This environment's backend, pybind11, cmake and ninja build the wheel: no
    # download, and the same pins as every other build of the module.
    env = dict(os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}")
    env.pop("PYTHONPATH", None)
    built = run(
        sys.executable, "-m", "pip", "wheel", "-q", "--disable-pip-version-check", "--no-build-isolation",
        "--no-deps", "-C", f"build-dir={WHEEL_BUILD_DIR}", "-w", wheels, REPO,
        cwd=wheels, env=env,
    )
    assert built.returncode == 0, built.stdout + built.stderr
    (wheel,) = wheels.glob("ravik-*.whl")
    venv = tmp_path_factory.mktemp("venv")
    made = run(sys.executable, "-m", "venv", "--without-pip", venv, cwd=venv)
    assert made.returncode == 0, made.stderr
    python = venv / "bin" / "python"
    installed = run(
        sys.executable, "-m", "pip", "--python", python, "install", "-q", "--disable-pip-version-check",
        "--no-index", "--no-deps", wheel, cwd=venv, env=env,
    )
    assert installed.returncode == 0, installed.stdout + installed.stderr
    return python


def test_installed_module_parses(installed_python, tmp_path):
    script = "import ravik; print(ravik.parse('[1, {\"k\": true}]').root.pointer('/1/k').get_bool())"
    result = run(installed_python, "-c", script, cwd=tmp_path, env={"PATH": os.environ["PATH"]})
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True\n"


def mypy_checks(installed_python: Path, directory: Path) -> dict[str, list[str]]:
    """mypy --strict over the typed example and the misuse file in one run: its report lines by file."""
    lines = [f"bad{i}: str = {expr}" if i == 0 else f"bad{i} = {expr}" for i, expr in enumerate(MISTAKES)]
    (directory / "example.py").write_text(TYPED_EXAMPLE)
    (directory / "misuse.py").write_text("import ravik\nroot = ravik.parse('[]').root\n" + "\n".join(lines) + "\n")
    result = run(
        sys.executable, "-m", "mypy", "--strict", "--no-incremental",
        "--python-executable", installed_python, "example.py", "misuse.py",
        cwd=directory,
    )
    assert result.returncode in (0, 1), result.stdout + result.stderr
    report: dict[str, list[str]] = {"example.py": [], "misuse.py": []}
    for line in result.stdout.splitlines():
        for name in report:
            if line.startswith(name + ":"):
                report[name].append(line)
    return report


@pytest.fixture(scope="module")
def mypy_report(installed_python, tmp_path_factory):
    return mypy_checks(installed_python, tmp_path_factory.mktemp("mypy"))


def test_mypy_accepts_typed_example(mypy_report):
    assert mypy_report["example.py"] == []


def test_mypy_reports_misuse(mypy_report):
    found = "\n".join(mypy_report["misuse.py"])
    for message in MISTAKES.values():
        assert message in found, textwrap.indent(found, "  ")
