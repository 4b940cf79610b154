"""Micro-benchmark of the bound calls: what one call through the binding costs.

Three tables:

    calls   ns per call of each `Value`/`Document` member on twitter.json (or a
            generated stand-in), and its ratio to `v.is_null`, the cheapest call;
            list-returning calls are also given per element
    small   ns per `parse(b).root` for texts of 20 bytes, 80 bytes and 1 KB,
            beside orjson.loads, yyjson.Document and a reused simdjson.Parser
    peers   each common call or small task beside the way a peer does it
            (simdjson's binding mostly, yyjson's for pointers, msgspec, a dict,
            or another ravik form), as the ratio ravik ÷ peer from one run

Every input is generated here; a corpus folder adds twitter.json, citm_catalog.json
and canada.json where it holds them.

Each figure is the best of several repeats of a timed loop (timeit), in CPU
time: on a shared machine the best repeat is the one least disturbed. In the
peers table the repeats of ravik's form and the peer's alternate, so that a
slow stretch of the host falls on both sides of a ratio.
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
    """Times the three tables; returns them as data and as text."""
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
    log("calls: timing the peers table")
    peer_rows, peer_text = peers_table(ravik, corpus, log)
    lines += ["", peer_text]
    return {"calls_ns": calls, "small_documents_ns": small, "peers": peer_rows}, "\n".join(lines)



# --- Peers table ---------------------------------------------------------------
#
# Each row: (label, ravik's form, peer's name, peer's form, elements). A peer
# that is not installed leaves its rows out. Slow rows (a whole walk, a 200k-line
# loop) are timed best of HEAVY_REPEATS single runs. A form that two rows share
# is timed again for each, beside that row's peer.

HEAVY_REPEATS = 3
JSON_LINES = 200_000
WIDE_MEMBERS = 50_000
HELD_DOCUMENTS = 20_000
HELD_TEXT = b'{"id":12345,"name":"ada lovelace","mail":"ada@example.org","active":true,"tags":["xyz"]}'
ITERATED_ELEMENTS = 20_000


def side_by_side(ours: Callable[[], Any], theirs: Callable[[], Any], per: int, heavy: bool) -> tuple[float, float]:
    """ns per element of ravik's form and of the peer's, best of their repeats, taken in turn.

    Both forms are timed in the same stretch of the run, one repeat of each
    after the other and the order switched every round: timed one after the
    other, a stretch of steal on a shared host fell on one side of the ratio
    only. A light form's repeat is a timed loop of about TARGET_SECONDS; a
    heavy one's (a whole walk, a 200k-line loop) is a single run, and a run
    over 2 s is not repeated.
    """
    forms = (ours, theirs)
    if heavy:
        numbers = (1, 1)
        repeats = HEAVY_REPEATS
    else:
        numbers = tuple(max(1, int(TARGET_SECONDS / max(timeit.Timer(form, timer=time.process_time).timeit(1), 1e-7)))
                        for form in forms)
        repeats = REPEATS
    timers = tuple(timeit.Timer(form, timer=time.process_time) for form in forms)
    best = [float("inf"), float("inf")]
    gc.collect()
    gc.disable()
    try:
        for round_ in range(repeats):
            slow = False
            for side in ((0, 1) if round_ % 2 == 0 else (1, 0)):
                took = timers[side].timeit(numbers[side])
                best[side] = min(best[side], took / numbers[side])
                slow |= heavy and took > 2.0
            if slow:
                break
    finally:
        gc.enable()
    return best[0] * 1e9 / per, best[1] * 1e9 / per


def api_status(i: int) -> dict[str, Any]:
    """One status of a social-network API, about 3 KB as JSON, in the shape twitter.json's have."""
    user = {
        "id": 4000000 + i, "id_str": str(4000000 + i), "name": f"Ada Lovelace {i}", "screen_name": f"ada_{i}",
        "location": "London, \u82f1\u56fd", "description": "Analyst of engines " * 16, "url": None,
        "entities": {"description": {"urls": []}}, "protected": False, "followers_count": 1200 + i,
        "friends_count": 310, "listed_count": 7, "created_at": "Sun Aug 31 00:29:15 +0000 2014",
        "favourites_count": 40, "utc_offset": None, "time_zone": None, "geo_enabled": False, "verified": False,
        "statuses_count": 5791, "lang": "en", "profile_background_color": "C0DEED",
        "profile_image_url_https": "https://pbs.example.org/profile_images/1/abcdefgh_normal.jpeg",
        "profile_banner_url": "https://pbs.example.org/profile_banners/1/1409520000",
        "default_profile": True, "following": False, "follow_request_sent": False, "notifications": False,
    }
    return {
        "metadata": {"result_type": "recent", "iso_language_code": "en"},
        "created_at": "Sun Aug 31 00:29:15 +0000 2014", "id": 505874924095815681 + i,
        "id_str": str(505874924095815681 + i),
        "text": f"status {i}: \u3053\u3093\u306b\u3061\u306f, a longer line of text for the payload " * 3,
        "source": '<a href="https://example.org/app" rel="nofollow">Example App</a>', "truncated": False,
        "in_reply_to_status_id": None, "in_reply_to_user_id": None, "user": user, "geo": None,
        "coordinates": None, "place": None, "contributors": None, "retweet_count": i % 97,
        "favorite_count": i % 13,
        "entities": {"hashtags": [{"text": "engines", "indices": [10, 18]}], "symbols": [], "urls": [],
                     "user_mentions": [{"screen_name": "charles", "name": "Charles Babbage", "id": 1,
                                        "id_str": "1", "indices": [0, 8]}]},
        "favorited": False, "retweeted": False, "lang": "ja",
    }


def twitter_statuses_text(corpus: Path | None) -> bytes:
    """twitter.json when the corpus folder holds it; else 100 generated statuses."""
    path = corpus / "twitter.json" if corpus else None
    if path and path.is_file():
        return path.read_bytes()
    return json.dumps({"statuses": [api_status(i) for i in range(100)]}).encode()


def walk_ravik(ravik: Any) -> Callable[[Any], int]:
    OBJECT, ARRAY, NUMBER, STRING, BOOL = ravik.OBJECT, ravik.ARRAY, ravik.NUMBER, ravik.STRING, ravik.BOOL

    def walk(value: Any) -> int:
        kind = value.type
        if kind is OBJECT:
            count = 0
            for _key, child in value.items():
                count += walk(child)
            return count
        if kind is ARRAY:
            count = 0
            for child in value.values():
                count += walk(child)
            return count
        if kind is NUMBER:
            value.get_num()
        elif kind is STRING:
            value.get_str()
        elif kind is BOOL:
            value.get_bool()
        return 1

    return walk


def walk_simdjson(simdjson: Any) -> Callable[[Any], int]:
    Object, Array = simdjson.Object, simdjson.Array

    def walk(node: Any) -> int:
        if isinstance(node, Object):
            # `items()` would convert whole subtrees to Python objects;
            # reading member by member keeps the walk on the handles.
            count = 0
            for key in node.keys():
                count += walk(node[key])
            return count
        if isinstance(node, Array):
            count = 0
            for child in node:
                count += walk(child)
            return count
        return 1

    return walk


def resident_kib_per_held(library: str, count: int) -> float:
    """KiB of resident memory each of `count` held parses of HELD_TEXT adds, in a fresh process."""
    child = f"""
import gc, os
def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
text = {HELD_TEXT!r}
if {library!r} == "ravik":
    import ravik
    make = ravik.parse
else:
    import orjson
    make = orjson.loads
made = [make(bytes(text)) for _ in range(100)]
gc.collect()
before = resident()
held = [make(text) for _ in range({count})]
gc.collect()
print((resident() - before) / {count} / 1024)
"""
    import os
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, env=os.environ.copy(),
                         check=True)
    return float(out.stdout)


def peer_rows(ravik: Any, corpus: Path | None) -> list[tuple[str, Callable[[], Any], str, Callable[[], Any], int, bool]]:
    """(label, ravik's call, peer name, peer's call, elements, heavy) for every row whose peer is installed."""
    import simdjson
    import yyjson

    rows: list[tuple[str, Callable[[], Any], str, Callable[[], Any], int, bool]] = []
    data = twitter_statuses_text(corpus)
    doc = ravik.parse(data)
    root = doc.root
    status = root["statuses"][0]
    held_parser = simdjson.Parser()  # one per held document: a parse invalidates the parser's last one
    sj_status = held_parser.parse(data)["statuses"][0]
    yy_doc = yyjson.Document(data)
    parser = simdjson.Parser()
    parse = ravik.parse

    small = SMALL_TEXTS["80 B"]
    rows.append(("parse(80 B).root", lambda: parse(small).root, "simdjson Parser.parse", lambda: parser.parse(small),
                 1, False))
    rows.append(('status["id"]', lambda: status["id"], "simdjson obj[\"id\"]", lambda: sj_status["id"], 1, False))
    rows.append(('status["user"]["screen_name"].get_str()', lambda: status["user"]["screen_name"].get_str(),
                 "simdjson obj[..][..]", lambda: sj_status["user"]["screen_name"], 1, False))
    pointer = "/statuses/0/user/screen_name"
    rows.append((f'root.pointer("{pointer}").get_str()', lambda: root.pointer(pointer).get_str(),
                 "yyjson get_pointer", lambda: yy_doc.get_pointer(pointer), 1, False))
    number = status["retweet_count"]
    ascii_bytes = b"ascii"
    # Both sides are expressions in a lambda: the peer's bound method handed
    # to the timer itself would skip the call of the lambda that ravik's
    # attribute read pays.
    rows.append(("v.is_null", lambda: number.is_null, "b.isascii() (C method)", lambda: ascii_bytes.isascii(), 1,
                 False))
    text_value, STRING = status["text"], ravik.STRING
    rows.append(("v.type == ravik.STRING", lambda: text_value.type == STRING, "v.type is ravik.STRING",
                 lambda: text_value.type is STRING, 1, False))

    # A 2-7 KB API payload, parsed and five fields read.
    payload = json.dumps(api_status(7)).encode()
    assert 2000 <= len(payload) <= 7000, len(payload)

    def api_ravik() -> Any:
        s = parse(payload).root
        return (s["id"].get_int(), s["text"].get_str(), s["user"]["screen_name"].get_str(),
                s["retweet_count"].get_int(), s["favorited"].get_bool())

    def api_simdjson() -> Any:
        s = parser.parse(payload)
        return s["id"], s["text"], s["user"]["screen_name"], s["retweet_count"], s["favorited"]

    rows.append((f"API payload ({len(payload)} B, 5 fields)", api_ravik, "simdjson", api_simdjson, 1, False))

    # JSON Lines: every line parsed and two fields read.
    lines = [json.dumps({"id": i, "name": f"user {i}", "score": i * 0.5, "tags": ["a", "b"][: i % 3],
                         "active": i % 2 == 0}).encode() for i in range(JSON_LINES)]

    def lines_ravik() -> Any:
        total = 0
        for line in lines:
            r = parse(line).root
            total += r["id"].get_int() + len(r["name"].get_str())
        return total

    def lines_simdjson() -> Any:
        total = 0
        for line in lines:
            r = parser.parse(line)
            total += r["id"] + len(r["name"])
            del r  # the parser refuses a new parse while a handle on the last one lives
        return total

    rows.append((f"JSON Lines ({JSON_LINES} lines, 2 fields)", lines_ravik, "simdjson", lines_simdjson, JSON_LINES,
                 True))
    try:
        import msgspec

        class Line(msgspec.Struct):
            id: int
            name: str

        decode = msgspec.json.Decoder(Line).decode

        def lines_msgspec() -> Any:
            total = 0
            for line in lines:
                r = decode(line)
                total += r.id + len(r.name)
            return total

        rows.append((f"JSON Lines ({JSON_LINES} lines, 2 fields)", lines_ravik, "msgspec Struct", lines_msgspec,
                     JSON_LINES, True))
    except ImportError:
        pass

    # The whole walk, every node visited and every scalar read.
    walk, walk_sj = walk_ravik(ravik), walk_simdjson(simdjson)
    for name in ("twitter.json", "citm_catalog.json", "canada.json"):
        path = corpus / name if corpus else None
        text = path.read_bytes() if path and path.is_file() else (data if name == "twitter.json" else None)
        if text is None:
            continue
        rows.append((f"whole walk {name}", lambda text=text: walk(parse(text).root), "simdjson",
                     lambda text=text: walk_sj(parser.parse(text)), 1, True))

    # Iteration over 20k elements.
    array_text = json.dumps(list(range(ITERATED_ELEMENTS))).encode()
    array = parse(array_text).root
    sj_array = simdjson.Parser().parse(array_text)

    def for_in(sequence: Any) -> None:
        for _ in sequence:
            pass

    def for_values() -> None:
        for _ in array.values():
            pass

    for_array = lambda: for_in(array)  # noqa: E731 - one form for two rows
    rows.append((f"for x in arr ({ITERATED_ELEMENTS})", for_array, "for x in arr.values()", for_values,
                 ITERATED_ELEMENTS, True))
    rows.append((f"for x in arr ({ITERATED_ELEMENTS})", for_array, "simdjson for x in arr",
                 lambda: for_in(sj_array), ITERATED_ELEMENTS, True))
    # The same bare loop on both sides: a list built of the handles would time
    # the list and keep every handle alive, which the values() loop does not.
    def index_rising() -> None:
        for i in range(ITERATED_ELEMENTS):
            array[i]

    rows.append((f"arr[i] rising ({ITERATED_ELEMENTS})", index_rising, "for x in arr.values()", for_values,
                 ITERATED_ELEMENTS, True))

    # Every key of a wide object looked up once.
    wide_keys = [f"id{i:07d}" for i in range(WIDE_MEMBERS)]
    wide_text = json.dumps({k: i for i, k in enumerate(wide_keys)}).encode()
    wide = parse(wide_text).root
    sj_wide = simdjson.Parser().parse(wide_text)
    wide_dict = json.loads(wide_text)

    def every_key(mapping: Any) -> None:
        for key in wide_keys:
            mapping[key]

    every_wide_key = lambda: every_key(wide)  # noqa: E731 - one form for two rows
    rows.append((f"every key of {WIDE_MEMBERS} members", every_wide_key, "dict", lambda: every_key(wide_dict),
                 WIDE_MEMBERS, True))
    rows.append((f"every key of {WIDE_MEMBERS} members", every_wide_key, "simdjson",
                 lambda: every_key(sj_wide), WIDE_MEMBERS, True))
    return rows


def peers_table(ravik: Any, corpus: Path | None, log: Callable[[str], None]) -> tuple[list[dict[str, Any]], str]:
    """Times every row, ravik's form then the peer's, side by side; returns the rows and their text."""
    try:
        rows = peer_rows(ravik, corpus)
    except ImportError as missing:
        return [], f"== peers: skipped, {missing}"
    timed: list[dict[str, Any]] = []
    lines = [f"== peers: ns per call or per element (best of {REPEATS}, heavy rows best of {HEAVY_REPEATS}); "
             "ratio = ravik ÷ peer",
             f"{'ravik':<56} {'ns':>10}   {'peer':<26} {'ns':>10} {'ratio':>7}"]
    for label, ours, peer, theirs, per, heavy in rows:
        log(f"calls: peers: {label} / {peer}")
        ours_ns, theirs_ns = side_by_side(ours, theirs, per, heavy)
        timed.append({"ravik": label, "ravik_ns": ours_ns, "peer": peer, "peer_ns": theirs_ns})
        lines.append(f"{label:<56} {ours_ns:10.1f}   {peer:<26} {theirs_ns:10.1f} {ours_ns / theirs_ns:7.2f}")
    log("calls: peers: held documents")
    try:
        ours_kib = resident_kib_per_held("ravik", HELD_DOCUMENTS)
        theirs_kib = resident_kib_per_held("orjson", HELD_DOCUMENTS)
        timed.append({"ravik": "held document KiB", "ravik_ns": ours_kib, "peer": "orjson", "peer_ns": theirs_kib})
        label = f"held {len(HELD_TEXT)} B documents: KiB each"
        lines.append(f"{label:<56} {ours_kib:10.2f}   {'orjson dict':<26} {theirs_kib:10.2f} "
                     f"{ours_kib / theirs_kib:7.2f}")
    except Exception as error:  # a peer missing in the child
        lines.append(f"held documents: not measured ({error})")
    return timed, "\n".join(lines)
