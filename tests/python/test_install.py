"""The manylinux wheel that `make wheel` makes installs into a fresh venv and gives a
working module with type information, which passes the whole Python suite."""

import os
import re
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


@pytest.fixture(scope="module")
def repaired_wheel(tmp_path_factory) -> Path:
    """The manylinux wheel that `make wheel` makes, built by the same script."""
    wheels = tmp_path_factory.mktemp("wheels")
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    built = run("bash", REPO / "scripts" / "build_wheel.sh", wheels, cwd=REPO, env=env)
    assert built.returncode == 0, built.stdout + built.stderr
    (wheel,) = wheels.glob("ravik-*.whl")
    return wheel


@pytest.fixture(scope="module")
def installed_python(repaired_wheel, tmp_path_factory):
    """A fresh venv holding only the repaired wheel, and a .pth that lends it this
    environment's test tools (pytest, hypothesis) behind its own packages."""
    venv = tmp_path_factory.mktemp("venv")
    made = run(sys.executable, "-m", "venv", "--without-pip", venv, cwd=venv)
    assert made.returncode == 0, made.stderr
    python = venv / "bin" / "python"
    installed = run(
        sys.executable, "-m", "pip", "--python", python, "install", "-q", "--disable-pip-version-check",
        "--no-index", "--no-deps", repaired_wheel, cwd=venv,
    )
    assert installed.returncode == 0, installed.stdout + installed.stderr
    (site_packages,) = (venv / "lib").glob("python3.13/site-packages")
    lent = [path for path in sys.path if path.endswith("site-packages")]
    (site_packages / "borrowed_test_tools.pth").write_text("\n".join(lent) + "\n")
    return python


def test_wheel_is_manylinux_and_needs_nothing_outside_the_policy(repaired_wheel):
    assert re.fullmatch(r"ravik-[\d.]+-cp313-cp313-manylinux_2_\d+_(x86_64|aarch64)\.whl", repaired_wheel.name)
    shown = run(sys.executable, "-m", "auditwheel", "show", repaired_wheel, cwd=repaired_wheel.parent)
    assert shown.returncode == 0, shown.stdout + shown.stderr
    report = " ".join(shown.stdout.split())
    assert "is consistent with the following platform tag" in report, report
    assert "external shared libraries are required" not in report, report


def test_installed_module_comes_from_the_wheel(installed_python, tmp_path):
    result = run(installed_python, "-c", "import ravik; print(ravik.__file__)", cwd=tmp_path, env={})
    assert result.returncode == 0, result.stderr
    assert Path(result.stdout.strip()).is_relative_to(installed_python.parent.parent), result.stdout


def test_python_tests_pass_against_the_installed_wheel(installed_python, tmp_path):
    """The whole Python suite but this file, run by the fresh venv's interpreter."""
    result = run(
        installed_python, "-m", "pytest", "-q", "-p", "no:cacheprovider",
        f"--ignore={Path(__file__).resolve()}", REPO / "tests" / "python",
        cwd=tmp_path, env={"PATH": os.environ["PATH"]},
    )
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]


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
