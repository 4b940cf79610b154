"""Writes a JSON file of about 1 GiB and reads it through ravik.read_file.

Manual check, not part of the test suite: it needs about 3.5 GiB of memory and a
minute. Usage: python scripts/read_big_file.py [path] [size in MiB]
"""

import os
import resource
import sys
import time

import ravik

RECORD = (
    '{{"id":{i},"name":"record number {i}","text":"{filler}",'
    '"score":{i}.25,"ok":true,"tags":["alpha","beta"],"none":null}}'
)


def write_file(path: str, target_bytes: int) -> int:
    """Writes one top-level array of records until the file reaches the target size."""
    filler = "lorem ipsum dolor sit amet \\u00e9 " * 4
    written = 0
    count = 0
    with open(path, "w", encoding="utf-8") as file:
        file.write("[")
        written += 1
        while written < target_bytes:
            batch = ",".join(RECORD.format(i=count + k, filler=filler) for k in range(1000))
            file.write(("," if count else "") + batch)
            written += len(batch) + (1 if count else 0)
            count += 1000
        file.write("]")
    return count


def main() -> None:
    path = sys.argv[1] if len(sys.argv) > 1 else "build/big.json"
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    start = time.perf_counter()
    records = write_file(path, size_mib * 2**20)
    size = os.path.getsize(path)
    print(f"wrote {size / 2**30:.2f} GiB, {records} records, in {time.perf_counter() - start:.1f} s")

    start = time.perf_counter()
    document = ravik.read_file(path)
    elapsed = time.perf_counter() - start
    assert document.is_valid, (document.error, document.error_offset)
    root = document.root
    assert len(root) == records
    last = root[records - 1]  # walks the whole array by `next` links
    assert last["id"].get_int() == records - 1 and last["ok"].get_bool()
    assert root.pointer(f"/{records // 2}/tags/1").get_str() == "beta"
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20
    print(f"read_file: {elapsed:.2f} s, {size / 2**20 / elapsed:.0f} MiB/s, peak RSS {peak:.2f} GiB, valid")
    os.remove(path)


if __name__ == "__main__":
    main()
