"""The main-job example runs and reports the broken sample's position correctly."""

import subprocess
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def test_first_steps_reports_broken_document_position():
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / "first_steps.py")], capture_output=True, text=True, check=True
    )
    # The broken sample misses the comma before "books" on its fourth line, after non-ASCII text,
    # so the column in characters differs from the one in bytes.
    line_text = (EXAMPLES / "broken.json").read_text(encoding="utf-8").splitlines()[3]
    column = line_text.index('"books"') + 1
    offset = (EXAMPLES / "broken.json").read_bytes().index(b'"books"')
    assert "error:  missing comma separator" in result.stdout
    assert f"offset: byte {offset} = line 4, column {column}" in result.stdout
    assert "reading root -> RuntimeError: invalid document" in result.stdout
    assert "sample.json: valid=True" in result.stdout
