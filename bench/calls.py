"""Micro-benchmark of the bound calls: what one call through the binding costs.

Two tables:

    calls   ns per call of each `Value`/`Document` member on twitter.json (or a
            generated stand-in), and its ratio to `v.is_null`, the cheapest call;
            list-returning calls are also given per element
    small   ns per `parse(b).root` for texts of 20 bytes, 80 bytes and 1 KB,
            beside orjson.loads, yyjson.Document and a reused simdjson.Parser

Each figure is the best of several repeats of a timed loop (timeit), in CPU
time: on a shared machine the best repeat is the one least disturbed.
"""

from __future__ import annotations

import gc
import json
import time
import timeit
from pathlib import Path
from typing import Any, Callable

REPEATS = 7
TARGET_SECONDS = 0.02  # per repeat

SMALL_TEXTS = {
    "20 B": b'{"id":123,"ok":true}',
    "80 B": b'{"id":1234,"user":"ada","mail":"ada@example.org","active":true,"tags":["a","b"]}',
}


def kilobyte_text() -> bytes:
    """A deterministic list of small records, just over 1,000 bytes."""
    items: list[dict[str, Any]] = []
    while True:
        i = len(items)
        items.append({"id": i, "name": f"item-{i}", "price": i * 1.25, "stock": i % 2 == 0})
        text = json.dumps({"items": items}, separators=(",", ":")).encode()
        if len(text) >= 1000:
            return text


SMALL_TEXTS["1 KB"] = kilobyte_text()
assert [len(SMALL_TEXTS[k]) for k in ("20 B", "80 B")] == [20, 80]


def best_ns(statement: Callable[[], Any], per: int = 1) -> float:
    """Best-of-REPEATS nanoseconds of one call of `statement`, divided by `per`."""
    timer = timeit.Timer(statement, timer=time.process_time)
    once = max(timer.timeit(1), 1e-7)
    number = max(1, int(TARGET_SECONDS / once))
    gc.collect()
    gc.disable()
    try:
        best = min(timer.repeat(REPEATS, number)) / number
    finally:
        gc.enable()
    return best * 1e9 / per


def twitter_like(corpus: Path | None) -> bytes:
    """twitter.json when the corpus folder holds it; else a text of the same shape."""
    path = corpus / "twitter.json" if corpus else None
    if path and path.is_file():
        return path.read_bytes()
    statuses = [
        {"id": 10**17 + i, "text": f"status {i} \u00e9\u6771", "user": {"id": i, "name": f"user{i}"},
         "entities": {"hashtags": [], "urls": []}, "retweet_count": i, "favorited": False,
         "in_reply_to_status_id": None}
        for i in range(100)
    ]
    return json.dumps({"statuses": statuses, "search_metadata": {"count": 100}}).encode()


def call_cases(ravik: Any, data: bytes) -> list[tuple[str, Callable[[], Any], int]]:
    """(label, call, elements) for every bound call worth timing; `elements` divides the time."""
    doc = ravik.parse(data)
    root = doc.root
    statuses = root["statuses"]
    status = statuses[0]
    number = status["retweet_count"]
    user = status["user"]
    key = status.keys()[-1]  # the last member: a lookup scans all of them
    cases: list[tuple[str, Callable[[], Any], int]] = [
        ("v.is_null", lambda: number.is_null, 1),
        ("v.type", lambda: number.type, 1),
        ("v.get_num()", number.get_num, 1),
        ("v.get_int()", number.get_int, 1),
        ("v.get_str() (short)", user["name"].get_str, 1),
        ("len(obj)", lambda: len(status), 1),
        ("doc.is_valid", lambda: doc.is_valid, 1),
        ("doc.root", lambda: doc.root, 1),
        ('obj["id"] (first key)', lambda: status["id"], 1),
        (f'obj["{key}"] (last of {len(status)})', lambda: status[key], 1),
        (f'obj.get("{key}")', lambda: status.get(key), 1),
        ('"id" in obj', lambda: "id" in status, 1),
        ("arr[5]", lambda: statuses[5], 1),
        ("arr.get_index(5)", lambda: statuses.get_index(5), 1),
        ('root.pointer("/statuses/5/id")', lambda: root.pointer("/statuses/5/id"), 1),
        (f"arr.values() per element ({len(statuses)})", statuses.values, len(statuses)),
        (f"obj.values() per element ({len(status)})", status.values, len(status)),
        (f"obj.items() per element ({len(status)})", status.items, len(status)),
        (f"obj.keys() per element ({len(status)})", status.keys, len(status)),
    ]
    return cases


def small_cases(libraries: dict[str, Callable[[bytes], Any]]) -> dict[str, dict[str, float]]:
    """ns per parse for each text and library."""
    table: dict[str, dict[str, float]] = {}
    for label, text in SMALL_TEXTS.items():
        table[label] = {name: best_ns(lambda parse=parse: parse(text)) for name, parse in libraries.items()}
    return table


def small_libraries(ravik: Any) -> dict[str, Callable[[bytes], Any]]:
    parse = ravik.parse
    libraries: dict[str, Callable[[bytes], Any]] = {"ravik parse(b).root": lambda b: parse(b).root}
    try:
        import orjson

        libraries["orjson.loads"] = orjson.loads
    except ImportError:
        pass
    try:
        import yyjson

        libraries["yyjson.Document"] = yyjson.Document
    except ImportError:
        pass
    try:
        import simdjson

        libraries["simdjson Parser.parse"] = simdjson.Parser().parse
    except ImportError:
        pass
    return libraries


def run(ravik: Any, corpus: Path | None, log: Callable[[str], None]) -> tuple[dict[str, Any], str]:
    """Times both tables; returns them as data and as text."""
    log("calls: timing the bound calls")
    cases = call_cases(ravik, twitter_like(corpus))
    calls = {label: best_ns(call, per) for label, call, per in cases}
    baseline = calls["v.is_null"]
    lines = [f"== bound calls: ns per call (best of {REPEATS}), ratio to v.is_null",
             f"{'call':<44} {'ns':>8} {'×is_null':>9}"]
    for label, ns in calls.items():
        lines.append(f"{label:<44} {ns:8.1f} {ns / baseline:9.2f}")

    log("calls: timing small documents")
    libraries = small_libraries(ravik)
    small = small_cases(libraries)
    names = list(libraries)
    lines += ["", "== small documents: ns per parse (best of %d); ×ravik = ns / ravik's ns" % REPEATS,
              f"{'text':<6}" + "".join(f" {name:>22} {'×ravik':>6}" for name in names)]
    for label, by_lib in small.items():
        reference = by_lib[names[0]]
        row = f"{label:<6}"
        for name in names:
            row += f" {by_lib[name]:22.1f} {by_lib[name] / reference:6.2f}"
        lines.append(row)
    sizes = ", ".join(f"{k} = {len(v)} bytes" for k, v in SMALL_TEXTS.items())
    lines.append(f"(texts: {sizes})")
    return {"calls_ns": calls, "small_documents_ns": small}, "\n".join(lines)
