"""Resources: memory stays flat over many parses, and the nesting and count limits hold on huge inputs."""

import json
import os
import random
import sys
import weakref

import pytest

import ravik
from support import to_python

DEPTH_MESSAGE = "nesting depth limit exceeded"
TOO_LARGE_MESSAGE = "string or container size exceeds 24-bit maximum (16MB/16M elements)"
MILLION = 1_000_000


def resident_bytes() -> int:
    """Resident set size of this process, from /proc."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def varied_documents() -> list[bytes]:
    """Documents that between them reach every kind of allocation a parse makes."""
    rng = random.Random(7)
    records = [
        {
            "id": i,
            "name": f"user\\{i}\n\u00e9\U0001F600",  # escapes and multi-byte text go to the arena
            "score": rng.random() * 10 ** rng.randint(-300, 300),
            "tags": [rng.choice(["a", "b", "c"]) for _ in range(rng.randint(0, 6))],
            "nested": {"deep": [[{"x": None, "y": True}]]},
        }
        for i in range(400)
    ]
    valid = json.dumps(records).encode()
    long_numbers = ("[" + ",".join("1" * 700 for _ in range(50)) + "]").encode()  # fallback buffer on the heap
    escaped_keys = json.dumps({f"k\\{i}\t": [i] * 5 for i in range(2000)}).encode()
    return [
        valid,
        long_numbers,
        escaped_keys,
        valid[: len(valid) // 2],  # unclosed, fails after the tape has grown
        valid.replace(b"true", b"ture", 1),  # fails in the middle
        b'["\\u12"]' * 3,
        b"[" * 5000,
    ]


def read_some(document: ravik.Document, length: int) -> None:
    """Makes handles, lists and strings the way a program would, then drops them."""
    if not document.is_valid:
        assert document.error != "success" and document.error_offset <= length
        return
    root = document.root
    children = root.values()
    if children:
        first = children[0]
        if first.type == ravik.OBJECT:
            for key, member in first.items():
                assert key in first and member.type is not None
            assert first.pointer("/nested/deep/0/0/y").get_bool()
        elif first.type == ravik.ARRAY:
            assert len(first.values()) == first.size()


def test_resident_memory_stays_flat_over_many_parses(tmp_path):
    documents = varied_documents()
    paths = []
    for i, text in enumerate(documents):
        path = tmp_path / f"doc{i}.json"
        path.write_bytes(text)
        paths.append(str(path))

    def run(rounds: int) -> None:
        for _ in range(rounds):
            for text, path in zip(documents, paths):
                read_some(ravik.parse(text), len(text))
                read_some(ravik.read_file(path), len(text))

    run(100)  # warm up the allocator and the interpreter's caches
    before = resident_bytes()
    run(500)  # 7000 more documents, about 280 MB of input
    grown = resident_bytes() - before
    # Leaking any per-document block (the first arena block, the index,
    # the tape, the text copy) would add hundreds of megabytes.
    assert grown < 16 * 2**20, f"resident memory grew by {grown / 2**20:.1f} MiB"


def test_documents_held_among_many_released_ones_keep_their_content():
    # A released document's blocks go to later parses: one given out while
    # its document still lived would show as a held document changed. The
    # objects range from empty to past the size of a small kept block and to
    # texts whose index alone is a large kept block, and the lookups give the
    # larger ones key indexes, blocks of their own.
    rng = random.Random(11)
    held = []
    for i in range(600):
        members = rng.choice([0, 1, 3, 10, 40, 200, 2000])
        text = json.dumps({f"m{j}": [j, f"s{i}\\{j}\u00e9", {"x": j * 0.5}] for j in range(members)}).encode()
        document = ravik.parse(text)
        root = document.root
        for j in range(min(members, 20)):
            assert root[f"m{j}"][0].get_int() == j
        if rng.random() < 0.3:
            held.append((text, document))
    for text, document in held:
        assert to_python(document.root) == json.loads(text, parse_int=float)


def test_released_handles_and_documents_come_back_as_new_objects():
    # Released handles and documents are kept for the next ones made. Each
    # reuse must take exactly the references a new object takes: the class's
    # count and a document's count come back to where they were, and a weak
    # reference to a released object stays dead after its memory is reused.
    held = ravik.parse('{"a": [1, 2, 3], "b": "x"}')
    held_before = sys.getrefcount(held)
    # Released together, more than are kept: every later round ends the same way.
    fill = [held.root for _ in range(200)] + [ravik.parse("[]") for _ in range(200)]
    del fill
    classes_before = sys.getrefcount(ravik.Value), sys.getrefcount(ravik.Document)
    dead = []
    for round_ in range(5):
        # More alive at once than are kept, then all released together.
        handles = [held.root["a"][i % 3] for i in range(200)]
        documents = [ravik.parse(f'[{round_}, {i}]') for i in range(200)]
        dead += [weakref.ref(handles[0]), weakref.ref(documents[0])]
        assert sys.getrefcount(held) == held_before + 200
        assert [d.root[1].get_int() for d in documents] == list(range(200))
        del handles, documents
        # One at a time: each made from the one just released.
        for i in range(100):
            value = held.root["b"]
            assert value.get_str() == "x" and ravik.parse(f"[{i}]").root[0].get_int() == i
            dead.append(weakref.ref(value))
            del value
    assert all(ref() is None for ref in dead)
    assert sys.getrefcount(held) == held_before
    assert (sys.getrefcount(ravik.Value), sys.getrefcount(ravik.Document)) == classes_before


@pytest.mark.parametrize(
    "text, offset",
    [
        ("[" * MILLION, 1000),
        ("[" * MILLION + "]" * MILLION, 1000),
        ('{"a":' * MILLION, 5000),
        ('[{"a":' * (MILLION // 2), 3000),
        ("[" * 999 + '{"a":' * MILLION, 1004),
    ],
    ids=["arrays-open", "arrays-closed", "objects", "mixed", "array-then-objects"],
)
def test_million_levels_deep_give_the_depth_code(text, offset):
    document = ravik.parse(text)
    assert not document.is_valid
    assert (document.error, document.error_offset) == (DEPTH_MESSAGE, offset)


def test_million_levels_deep_through_read_file(tmp_path):
    path = tmp_path / "deep.json"
    path.write_bytes(b"[" * MILLION + b"]" * MILLION)
    document = ravik.read_file(str(path))
    assert (document.is_valid, document.error, document.error_offset) == (False, DEPTH_MESSAGE, 1000)


def test_array_of_2_to_the_24_elements_is_too_large():
    text = b"[" + b"0," * (2**24 - 1) + b"0]"
    document = ravik.parse(text)
    assert not document.is_valid
    assert (document.error, document.error_offset) == (TOO_LARGE_MESSAGE, len(text) - 1)
