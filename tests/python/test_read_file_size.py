"""read_file reads a file to its end whatever size it reports, and refuses one too long for
32-bit offsets on its size, without reading it."""

import os
import resource
import subprocess
import time

import pytest

import ravik
from support import to_python

TOO_LARGE = "string or container size exceeds 24-bit maximum (16MB/16M elements)"


@pytest.mark.parametrize("size", [1 << 32, 9 << 29], ids=["4GiB", "4.5GiB"])
def test_file_of_four_gibibytes_is_refused_unread(tmp_path, size):
    # A sparse file: its length is set without writing, so it takes no disk
    # space, while reading it whole would take gigabytes of memory.
    path = tmp_path / "huge.json"
    with open(path, "wb") as file:
        file.truncate(size)
    peak_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

    doc = ravik.read_file(str(path))

    assert (doc.is_valid, doc.error, doc.error_offset) == (False, TOO_LARGE, 0)
    with pytest.raises(RuntimeError, match="invalid document"):
        doc.root
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak_before
    assert grown_kib < 64 * 1024, "the file was read into memory"


def assert_reads_as_parse(path: str, content: bytes) -> None:
    """read_file(path) answers as parse() of the content that open() reads."""
    assert os.stat(path).st_size != len(content), f"{path} reports its true size"
    from_file, from_memory = ravik.read_file(path), ravik.parse(content)
    answers = [(doc.is_valid, doc.error, doc.error_offset) for doc in (from_file, from_memory)]
    assert answers[0] == answers[1], path
    if from_memory.is_valid:
        assert to_python(from_file.root) == to_python(from_memory.root)


# Files under /proc report size 0 and sysfs files a whole page: numbers (valid
# JSON) and a status text (invalid from its first byte).
@pytest.mark.parametrize("path", ["/proc/sys/kernel/pid_max", "/sys/class/net/lo/mtu", "/proc/self/status"])
def test_file_reporting_a_wrong_size_reads_as_its_content(path):
    try:
        with open(path, "rb") as file:
            content = file.read()
    except OSError:
        pytest.skip(f"no {path} here")
    assert_reads_as_parse(path, content)


def test_file_reporting_no_size_is_read_past_many_pages():
    # The command line of a process whose first argument is a long JSON array:
    # it reports size 0, and its NUL separators make it invalid at its very end.
    array = "[" + ",".join(map(str, range(20000))) + "]"
    expected = array.encode() + b"\x0060\x00"
    child = subprocess.Popen([array, "60"], executable="/bin/sleep")
    try:
        path = f"/proc/{child.pid}/cmdline"
        deadline = time.monotonic() + 5
        while (content := open(path, "rb").read()) != expected and time.monotonic() < deadline:
            time.sleep(0.01)  # the new command line shows a moment after the child starts
        assert content == expected and len(content) > 16 * 4096
        assert_reads_as_parse(path, content)
        assert ravik.read_file(path).error_offset == len(array)  # at the NUL after the array
    finally:
        child.kill()
        child.wait()
