"""`pip install .` into a fresh venv gives a working module with type information."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

TYPED_EXAMPLE = """\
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
def installed_python(tmp_path_factory):
    venv = tmp_path_factory.mktemp("venv")
    made = run(sys.executable, "-m", "venv", venv, cwd=venv)
    assert made.returncode == 0, made.stderr
    python = venv / "bin" / "python"
    # Prefer this environment's cmake and ninja over downloading them for the build.
    env = dict(os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}")
    env.pop("PYTHONPATH", None)
    installed = run(python, "-m", "pip", "install", "-q", "--disable-pip-version-check", REPO, cwd=venv, env=env)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    return python


def test_installed_module_parses(installed_python, tmp_path):
    script = "import ravik; print(ravik.parse('[1, {\"k\": true}]').root.pointer('/1/k').get_bool())"
    result = run(installed_python, "-c", script, cwd=tmp_path, env={"PATH": os.environ["PATH"]})
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True\n"


def mypy(installed_python: Path, directory: Path, source: str) -> subprocess.CompletedProcess[str]:
    (directory / "example.py").write_text(source)
    return run(
        sys.executable, "-m", "mypy", "--strict", "--no-incremental",
        "--python-executable", installed_python, "example.py",
        cwd=directory,
    )


def test_mypy_accepts_typed_example(installed_python, tmp_path):
    result = mypy(installed_python, tmp_path, TYPED_EXAMPLE)
    assert result.returncode == 0, result.stdout


def test_mypy_reports_misuse(installed_python, tmp_path):
    lines = [f"bad{i}: str = {expr}" if i == 0 else f"bad{i} = {expr}" for i, expr in enumerate(MISTAKES)]
    source = "import ravik\nroot = ravik.parse('[]').root\n" + "\n".join(lines) + "\n"
    result = mypy(installed_python, tmp_path, source)
    assert result.returncode == 1
    for message in MISTAKES.values():
        assert message in result.stdout, textwrap.indent(result.stdout, "  ")
