"""Python benchmark: ravik against the JSON libraries users would pick instead.

For every corpus it times three tasks, interleaving the libraries round by
round with the garbage collector off:

    parse   parse the whole text (ravik also takes `.root`)
    lookup  parse, then reach one deeply nested scalar and read it
    walk    parse, then visit every value and read every scalar

and prints, per corpus, the median throughput in MB/s (10^6 bytes of input
per CPU second), its spread over the rounds and each library's ratio to
`ravik.parse(bytes)` (above 1: faster than ravik). A second table gives the
peak resident memory each library adds per input byte while parsing, each
measured in a fresh subprocess. Results go to bench/results/ as JSON, with a
bar chart beside it when matplotlib imports. Progress goes to stderr.

Before the corpora it runs the micro-benchmark of bench/calls.py: ns per
bound call with its ratio to `v.is_null`, and `parse(b).root` on small texts
beside the peers (`--calls-only` runs just that, `--no-calls` skips it).

Corpora: the paths given and, with `--corpus DIR`, every *.json in DIR (the
standard benchmark files, say; see the README); when neither names a file,
the generated ones (bench/gen_corpus.py). `--generated` adds the generated
ones in every case.
"""

from __future__ import annotations

import argparse
import gc
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterator

BENCH_DIR = Path(__file__).resolve().parent
REPO_ROOT = BENCH_DIR.parent
RESULTS_DIR = BENCH_DIR / "results"
TASKS = ("parse", "lookup", "walk")
REFERENCE = "ravik (bytes)"

sys.path.insert(0, str(BENCH_DIR))
# The nested corpora go hundreds of levels deep and every walk recurses.
sys.setrecursionlimit(20_000)

from calls import walk_ravik, walk_simdjson  # noqa: E402  (found through the path above)


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------
# Corpora
# --------------------------------------------------------------------------


@dataclass
class Corpus:
    """One input text, in every form a library may take it, and its probe."""

    path: Path
    data: bytes
    text: str
    steps: list[str | int] = field(default_factory=list)
    expected: Any = None

    @property
    def name(self) -> str:
        return self.path.name

    @property
    def pointer(self) -> str:
        return "".join("/" + str(s).replace("~", "~0").replace("/", "~1") for s in self.steps)


def corpus_folder_paths(folder: Path) -> list[Path]:
    """Every *.json in `folder`; a folder that holds none is a mistake, not a choice."""
    paths = sorted(folder.glob("*.json"))
    if not paths:
        raise SystemExit(f"no *.json files in the corpus folder {folder}")
    return paths


def choose_corpus_paths(paths: list[Path], folder: Path | None, generated: bool, big: bool) -> list[Path]:
    chosen = list(paths) + (corpus_folder_paths(folder) if folder else [])
    if generated or not chosen:
        import gen_corpus

        chosen += gen_corpus.generate(small_only=not big, log=log)
    return chosen


def deepest_scalar(tree: Any) -> tuple[list[str | int], Any]:
    """Path to the deepest scalar; the last one in document order among ties."""
    best: tuple[list[str | int], Any] = ([], tree)
    stack: list[tuple[Any, list[str | int]]] = [(tree, [])]
    while stack:
        node, path = stack.pop()
        if isinstance(node, dict):
            children: Iterator[tuple[str | int, Any]] = iter(node.items())
        elif isinstance(node, list):
            children = enumerate(node)
        else:
            # Stack order visits later siblings first, so `>` keeps the last.
            if len(path) > len(best[0]):
                best = (path, node)
            continue
        for key, child in children:
            stack.append((child, path + [key]))
    return best


def load_corpus(path: Path) -> Corpus:
    data = path.read_bytes()
    corpus = Corpus(path=path, data=data, text=data.decode("utf-8"))
    corpus.steps, corpus.expected = deepest_scalar(json.loads(data))
    return corpus


# --------------------------------------------------------------------------
# Libraries: for each one, a maker per task that binds a corpus to a call
# --------------------------------------------------------------------------

Call = Callable[[], Any]
Maker = Callable[[Corpus], Call]


def walk_python(node: Any) -> int:
    """Visits every value of an eager tree; returns the number of scalars."""
    kind = type(node)
    if kind is dict:
        count = 0
        for _key, child in node.items():
            count += walk_python(child)
        return count
    if kind is list:
        count = 0
        for child in node:
            count += walk_python(child)
        return count
    return 1


def follow_steps(node: Any, steps: list[str | int]) -> Any:
    for step in steps:
        node = node[step]
    return node


def eager_library(loads: Callable[[bytes], Any]) -> dict[str, Maker]:
    return {
        "parse": lambda c: lambda: loads(c.data),
        "lookup": lambda c: lambda: follow_steps(loads(c.data), c.steps),
        "walk": lambda c: lambda: walk_python(loads(c.data)),
    }


def ravik_library(ravik: Any) -> dict[str, dict[str, Maker]]:
    # `type` hands out the Type members themselves, so identity tests serve.
    NUMBER, STRING, BOOL = ravik.NUMBER, ravik.STRING, ravik.BOOL

    def read_scalar(value: Any, kind: Any) -> Any:
        if kind is NUMBER:
            return value.get_num()
        if kind is STRING:
            return value.get_str()
        if kind is BOOL:
            return value.get_bool()
        return None if value.is_null else value

    walk = walk_ravik(ravik)

    def lookup(root: Any, pointer: str) -> Any:
        value = root.pointer(pointer)
        return read_scalar(value, value.type)

    parse = ravik.parse
    return {
        REFERENCE: {
            "parse": lambda c: lambda: parse(c.data).root,
            "lookup": lambda c: lambda: lookup(parse(c.data).root, c.pointer),
            "walk": lambda c: lambda: walk(parse(c.data).root),
        },
        "ravik (str)": {"parse": lambda c: lambda: parse(c.text).root},
        "ravik (file)": {"parse": lambda c: lambda: ravik.read_file(str(c.path)).root},
    }


def simdjson_library(simdjson: Any) -> dict[str, Maker]:
    # One parser, reused: each parse invalidates the last document, so no
    # call keeps a handle past its return.
    parser = simdjson.Parser()
    walk = walk_simdjson(simdjson)

    def parse(c: Corpus) -> Call:
        return lambda: parser.parse(c.data)

    def lookup(c: Corpus) -> Call:
        return lambda: parser.parse(c.data).at_pointer(c.pointer)

    def walk_all(c: Corpus) -> Call:
        return lambda: walk(parser.parse(c.data))

    return {"parse": parse, "lookup": lookup, "walk": walk_all}


def yyjson_library(yyjson: Any) -> dict[str, Maker]:
    Document = yyjson.Document
    # The binding has no child handles: a full read goes through `as_obj`.
    return {
        "parse": lambda c: lambda: Document(c.data),
        "lookup": lambda c: lambda: Document(c.data).get_pointer(c.pointer),
        "walk": lambda c: lambda: walk_python(Document(c.data).as_obj),
    }


PEERS: dict[str, Callable[[], dict[str, Maker]]] = {
    "json": lambda: eager_library(__import__("json").loads),
    "orjson": lambda: eager_library(__import__("orjson").loads),
    "msgspec": lambda: eager_library(__import__("msgspec.json").json.decode),
    "ujson": lambda: eager_library(__import__("ujson").loads),
    "simdjson": lambda: simdjson_library(__import__("simdjson")),
    "yyjson": lambda: yyjson_library(__import__("yyjson")),
}
PEER_MODULES = {"json": "json", "orjson": "orjson", "msgspec": "msgspec", "ujson": "ujson",
                "simdjson": "simdjson", "yyjson": "yyjson"}


def load_libraries(wanted: list[str] | None) -> tuple[dict[str, dict[str, Maker]], dict[str, str], dict[str, str]]:
    """Libraries by display name, the missing ones with why, and versions."""
    libraries: dict[str, dict[str, Maker]] = {}
    missing: dict[str, str] = {}
    versions: dict[str, str] = {}
    import ravik  # the subject: not optional

    versions["ravik"] = getattr(ravik, "__version__", "build")
    libraries.update(ravik_library(ravik))
    for name, make in PEERS.items():
        if wanted and name not in wanted:
            continue
        try:
            libraries[name] = make()
            versions[name] = module_version(name)
        except Exception as error:  # any import failure only drops that peer
            missing[name] = f"{type(error).__name__}: {error}"
    return libraries, missing, versions


def module_version(name: str) -> str:
    if name == "json":
        return platform.python_version()
    from importlib import metadata

    for dist in (name, "py" + name):
        try:
            return metadata.version(dist)
        except metadata.PackageNotFoundError:
            continue
    return "?"


# --------------------------------------------------------------------------
# Timing
# --------------------------------------------------------------------------


def time_calls(call: Call, calls: int) -> float:
    """CPU seconds per call over `calls` back-to-back calls.

    CPU time, not wall time: every call runs on this one thread and only
    reads memory or the page cache, and CPU time leaves out the moments
    other processes on a busy machine hold the core.
    """
    start = time.process_time()
    for _ in range(calls):
        call()
    return (time.process_time() - start) / calls


def calibrate(call: Call, min_time: float) -> int:
    """Calls per sample so that one sample lasts at least `min_time`."""
    once = time_calls(call, 1)  # also the warm-up
    calls = max(1, math.ceil(min_time / max(once, 1e-9)))
    if calls > 1:
        calls = max(1, math.ceil(min_time / time_calls(call, min(calls, 1000))))
    return calls


@dataclass
class Timing:
    seconds: list[float]
    size: int

    @property
    def rates(self) -> list[float]:
        return [self.size / s / 1e6 for s in self.seconds]

    @property
    def median(self) -> float:
        return statistics.median(self.rates)

    @property
    def spread(self) -> float:
        """Half the range of the rounds, relative to the median."""
        rates = self.rates
        return (max(rates) - min(rates)) / 2 / self.median


def run_task(corpus: Corpus, task: str, calls_by_lib: dict[str, Call], rounds: int,
             min_time: float, label: str) -> dict[str, Timing]:
    gc.collect()
    gc.disable()
    try:
        plan = {name: calibrate(call, min_time) for name, call in calls_by_lib.items()}
        samples: dict[str, list[float]] = {name: [] for name in calls_by_lib}
        names = list(calls_by_lib)
        for round_no in range(rounds):
            log(f"{label} {task}: round {round_no + 1}/{rounds}")
            # Rotate the order each round so no library always runs first.
            shift = round_no % len(names)
            for name in names[shift:] + names[:shift]:
                samples[name].append(time_calls(calls_by_lib[name], plan[name]))
                gc.collect()
    finally:
        gc.enable()
    return {name: Timing(seconds, len(corpus.data)) for name, seconds in samples.items()}


def check_lookup(corpus: Corpus, call: Call) -> bool:
    got = call()
    expected = corpus.expected
    if isinstance(expected, (int, float)) and not isinstance(expected, bool) and got is not None:
        return math.isclose(float(got), float(expected), rel_tol=1e-15)
    return bool(got == expected)


PROBE_TEXT = "naïve 東京 😀 \"q\" \\"
PROBE = json.dumps({"k": [PROBE_TEXT, 1.5]}, ensure_ascii=False).encode("utf-8")


def probe_libraries(libraries: dict[str, dict[str, Maker]]) -> list[str]:
    """Libraries that read a short escaped non-ASCII string wrongly: their
    figures then describe less work than a correct decode needs."""
    corpus = Corpus(path=Path("probe.json"), data=PROBE, text=PROBE.decode("utf-8"),
                    steps=["k", 0], expected=PROBE_TEXT)
    notes = []
    for name, makers in libraries.items():
        if "lookup" in makers:
            got = makers["lookup"](corpus)()
            if got != PROBE_TEXT:
                notes.append(f"{name} reads {PROBE_TEXT!r} as {got!r}")
    return notes


# --------------------------------------------------------------------------
# Memory: each measurement in a fresh interpreter
# --------------------------------------------------------------------------


def high_water_mark_bytes() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def reset_high_water_mark() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        return True
    except OSError:
        return False


def memory_child(library: str, path: str) -> None:
    """Runs in the subprocess: prints the peak bytes one parse adds."""
    libraries, missing, _ = load_libraries([library])
    if library in missing:
        raise SystemExit(missing[library])
    corpus = Corpus(path=Path(path), data=b"", text="")
    # Only the form this library parses is held in memory before the start.
    if library == "ravik (str)":
        corpus.text = corpus.path.read_text(encoding="utf-8")
    elif library != "ravik (file)":
        corpus.data = corpus.path.read_bytes()
    call = libraries[library]["parse"](corpus)
    gc.collect()
    gc.disable()
    if not reset_high_water_mark():
        raise SystemExit("cannot reset the peak-RSS counter")
    before = high_water_mark_bytes()
    kept = call()  # held, so the result's own memory counts
    after = high_water_mark_bytes()
    del kept
    print(after - before)


def measure_memory(corpus: Corpus, libraries: list[str], label: str) -> dict[str, float]:
    added: dict[str, float] = {}
    for library in libraries:
        log(f"{label} memory: {library}")
        result = subprocess.run(
            [sys.executable, __file__, "--memory-child", library, str(corpus.path)],
            capture_output=True, text=True, env=os.environ.copy(),
        )
        if result.returncode != 0:
            log(f"  memory of {library} failed: {result.stderr.strip().splitlines()[-1:]}")
            continue
        added[library] = int(result.stdout.strip()) / len(corpus.data)
    return added


# --------------------------------------------------------------------------
# Reports
# --------------------------------------------------------------------------


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def format_rate(timing: Timing | None, reference: Timing | None) -> str:
    if timing is None:
        return f"{'-':>10} {'':>6} {'':>6}"
    ratio = f"{timing.median / reference.median:6.2f}" if reference else f"{'-':>6}"
    return f"{timing.median:10.1f} {'±%.0f%%' % (100 * timing.spread):>6} {ratio}"


def corpus_table(corpus: Corpus, timings: dict[str, dict[str, Timing]],
                 memory: dict[str, float], names: list[str]) -> str:
    header = f"{'library':<14}" + "".join(f" {task + ' MB/s':>10} {'spread':>6} {'×ravik':>6}" for task in TASKS)
    header += f" {'mem B/B':>8}"
    lines = [f"== {corpus.name}: {len(corpus.data):,} bytes; lookup {short_pointer(corpus)}", header]
    for name in names:
        row = f"{name:<14}"
        for task in TASKS:
            row += " " + format_rate(timings.get(task, {}).get(name), timings.get(task, {}).get(REFERENCE))
        row += f" {memory[name]:8.2f}" if name in memory else f" {'-':>8}"
        lines.append(row)
    return "\n".join(lines)


def losses(results: list[dict[str, Any]]) -> list[str]:
    """Per peer and task: on how many corpora it beats ravik (bytes), and by how much."""
    peers = sorted({n for e in results for t in e["tasks"].values() for n in t if not n.startswith("ravik")})
    lines = [f"{'peer':<9}" + "".join(f" {task + ': wins, ratio min/median/max':>38}" for task in TASKS)]
    for peer in peers:
        row = f"{peer:<9}"
        for task in TASKS:
            ratios = [e["tasks"][task][peer]["ratio_to_ravik"] for e in results
                      if peer in e["tasks"].get(task, {})]
            if not ratios:
                row += f" {'-':>38}"
                continue
            wins = sum(r > 1 for r in ratios)
            cell = f"{wins:>2}/{len(ratios):<2} {min(ratios):5.2f} /{statistics.median(ratios):5.2f} /{max(ratios):5.2f}"
            row += f" {cell:>38}"
        lines.append(row)
    return lines


def short_pointer(corpus: Corpus) -> str:
    pointer = corpus.pointer or "(root)"
    if len(pointer) <= 72:
        return pointer
    return f"{pointer[:32]}...{pointer[-32:]} ({len(corpus.steps)} steps)"


def save_chart(results: list[dict[str, Any]], png: Path) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except Exception:
        return False
    names = sorted({n for e in results for t in e["tasks"].values() for n in t},
                   key=lambda n: (not n.startswith("ravik"), n))
    corpora = [e["corpus"] for e in results]
    fig, axes = plt.subplots(len(TASKS), 1, figsize=(max(10, 1.1 * len(corpora)), 4 * len(TASKS)))
    width = 0.8 / max(1, len(names))
    for axis, task in zip(axes, TASKS):
        for i, name in enumerate(names):
            xs, heights = [], []
            for x, entry in enumerate(results):
                stats = entry["tasks"].get(task, {}).get(name)
                if stats:
                    xs.append(x + (i - len(names) / 2 + 0.5) * width)
                    heights.append(stats["median_mbps"])
            axis.bar(xs, heights, width, label=name)
        axis.set_title(f"{task}: median MB/s (higher is faster)")
        axis.set_yscale("log")
        axis.set_xticks(range(len(corpora)))
        axis.set_xticklabels(corpora, rotation=30, ha="right", fontsize=8)
        axis.grid(axis="y", alpha=0.3)
    axes[0].legend(ncol=min(5, len(names)), fontsize=8)
    fig.tight_layout()
    fig.savefig(png, dpi=100)
    plt.close(fig)
    return True


# --------------------------------------------------------------------------
# Main
# --------------------------------------------------------------------------


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("paths", nargs="*", type=Path, help="corpus files")
    parser.add_argument("--corpus", type=Path, metavar="DIR",
                        help="add every *.json in DIR (e.g. the standard benchmark files)")
    parser.add_argument("--generated", action="store_true", help="add the generated corpora")
    parser.add_argument("--no-big", action="store_true", help="leave out the 100 MB generated corpus")
    parser.add_argument("--rounds", type=int, default=5, help="timed rounds per library (at least 5)")
    parser.add_argument("--min-time", type=float, default=0.05, help="seconds per timed sample")
    parser.add_argument("--libs", nargs="*", help="only these peers (ravik always runs)")
    parser.add_argument("--tasks", nargs="*", choices=TASKS, default=list(TASKS))
    parser.add_argument("--no-memory", action="store_true", help="skip the memory measurement")
    parser.add_argument("--memory-min-bytes", type=int, default=1_000_000,
                        help="measure memory only on corpora at least this large (small ones are noise)")
    parser.add_argument("--out", type=Path, default=RESULTS_DIR)
    parser.add_argument("--calls-only", action="store_true", help="only the micro-benchmark of bound calls")
    parser.add_argument("--no-calls", action="store_true", help="skip the micro-benchmark of bound calls")
    parser.add_argument("--list-corpora", action="store_true",
                        help="print the chosen corpus paths, one a line, and stop")
    parser.add_argument("--memory-child", nargs=2, metavar=("LIB", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.rounds < 5 and not args.memory_child:
        parser.error("--rounds must be at least 5")
    return args


def bench_corpus(corpus: Corpus, libraries: dict[str, dict[str, Maker]], args: argparse.Namespace,
                 label: str) -> tuple[dict[str, dict[str, Timing]], dict[str, float], list[str]]:
    notes = []
    timings: dict[str, dict[str, Timing]] = {}
    for task in args.tasks:
        calls = {name: makers[task](corpus) for name, makers in libraries.items() if task in makers}
        if task == "lookup":
            for name, call in list(calls.items()):
                if not check_lookup(corpus, call):
                    notes.append(f"{corpus.name}: {name} reads a different value at {corpus.pointer}")
        if task == "walk":
            counts = {name: call() for name, call in calls.items()}
            if len(set(counts.values())) > 1:
                notes.append(f"{corpus.name}: scalar counts differ: {counts}")
        timings[task] = run_task(corpus, task, calls, args.rounds, args.min_time, label)
    memory: dict[str, float] = {}
    if not args.no_memory and len(corpus.data) >= args.memory_min_bytes:
        memory = measure_memory(corpus, [n for n, m in libraries.items() if "parse" in m], label)
    return timings, memory, notes


def main(argv: list[str]) -> None:
    args = parse_args(argv)
    if args.memory_child:
        memory_child(*args.memory_child)
        return
    if args.list_corpora:
        for path in choose_corpus_paths(args.paths, args.corpus, args.generated, not args.no_big):
            print(path)
        return
    libraries, missing, versions = load_libraries(args.libs)
    for name, why in missing.items():
        log(f"missing peer {name}: {why}")
    import ravik

    started = time.time()
    calls: dict[str, Any] = {}
    if not args.no_calls:
        import calls as calls_bench

        calls, calls_text = calls_bench.run(ravik, args.corpus, log)
        print(calls_text + "\n", flush=True)
    paths = [] if args.calls_only else choose_corpus_paths(args.paths, args.corpus, args.generated, not args.no_big)
    results: list[dict[str, Any]] = []
    tables: list[str] = []
    notes: list[str] = probe_libraries(libraries)
    for note in notes:
        log(f"wrong result: {note}")
    names = list(libraries)
    for number, path in enumerate(paths, 1):
        label = f"[{number}/{len(paths)}] {path.name}"
        log(f"{label}: loading")
        corpus = load_corpus(path)
        if not ravik.parse(corpus.data).is_valid:
            notes.append(f"{corpus.name}: ravik rejects it; skipped")
            continue
        timings, memory, corpus_notes = bench_corpus(corpus, libraries, args, label)
        notes += corpus_notes
        tables.append(corpus_table(corpus, timings, memory, names))
        results.append({
            "corpus": corpus.name, "path": str(corpus.path), "bytes": len(corpus.data),
            "pointer": corpus.pointer,
            "tasks": {
                task: {
                    name: {"median_mbps": t.median, "spread": t.spread, "rates_mbps": t.rates,
                           "ratio_to_ravik": t.median / by_lib[REFERENCE].median}
                    for name, t in by_lib.items()
                }
                for task, by_lib in timings.items()
            },
            "memory_added_per_byte": memory,
        })
        print(tables[-1] + "\n", flush=True)

    summary = {
        "cpu": cpu_model(), "python": sys.version.split()[0], "platform": platform.platform(),
        "versions": versions, "missing": missing, "rounds": args.rounds, "min_time": args.min_time,
        "seconds": round(time.time() - started, 1), "notes": notes, "calls": calls, "corpora": results,
    }
    args.out.mkdir(parents=True, exist_ok=True)
    stem = args.out / "python"
    stem.with_suffix(".json").write_text(json.dumps(summary, indent=1) + "\n")
    chart = bool(results) and save_chart(results, stem.with_suffix(".png"))

    print(f"CPU: {summary['cpu']}; Python {summary['python']}; {args.rounds} rounds of >= {args.min_time}s")
    print("versions: " + ", ".join(f"{k} {v}" for k, v in versions.items()))
    print("MB/s = 10^6 input bytes per second, median over rounds; spread = half the range of the rounds;")
    print("×ravik = median / ravik (bytes) median; mem B/B = peak RSS added per input byte by one parse")
    if missing:
        print("missing peers: " + ", ".join(missing))
    print("\nwhere peers beat ravik (bytes): corpora won, and the peer's ratio to ravik over all corpora")
    for line in losses(results):
        print("  " + line)
    for note in notes:
        print("note: " + note)
    print(f"\nresults: {stem.with_suffix('.json')}" + (f", chart: {stem.with_suffix('.png')}" if chart else ""))
    print(f"took {summary['seconds']} s")


if __name__ == "__main__":
    main(sys.argv[1:])
