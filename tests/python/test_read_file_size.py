"""read_file refuses a file too long for 32-bit offsets on its size, without reading it."""

import resource

import pytest

import ravik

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

