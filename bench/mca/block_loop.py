"""Estimates a first-pass kernel's block loop in cycles per 64-byte block with llvm-mca.

No ARM machine is at hand to time the NEON kernel, so its loop is estimated by
llvm-mca, and the AVX2 loop with it, whose measured speed here calibrates the
estimate. Which instructions make "the loop" is taken from a run, not chosen by
hand: the kernel's pass runs once over a file under qemu-user, which logs every
translated block it executes; the iterations of the pass's loop (two 64-byte
blocks each, from one prefetch to the next) are cut out of that log, and the
path most of them take is handed to llvm-mca, instructions as objdump shows them.

    python bench/mca/block_loop.py KERNEL_BINARY_DIR FILE

KERNEL_BINARY_DIR holds once-x86 and once-arm, first_pass_once.cpp linked
statically against each build's core (see `make bench-mca`). Per kernel it
prints, for each CPU model, the cycles per 64-byte block of the commonest path
and the mean over the paths that make up 95% of the iterations, each weighted
by its share. llvm-mca sees straight-line code: branches cost nothing, and the
loads hit the L1 cache. Debian 12's LLVM 16 models "neoverse-n1" with its
Cortex-A57 model and "apple-m1" with its Cyclone model; "neoverse-n2" has a
model of its own.
"""

import collections
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

TARGETS = {
    "avx2": {
        "binary": "once-x86",
        "qemu": ["qemu-x86_64", "-cpu", "max"],
        "objdump": "objdump",
        "comment": "#",
        "function": "run_passINS_10Avx2Kernel",
        "prefetch": re.compile(r"^prefetch"),
        "branch": re.compile(r"^(j\w+|call\w*|ret\w*)$"),
        "cpus": [("x86_64", "haswell"), ("x86_64", "skylake"), ("x86_64", "icelake-server")],
    },
    "neon_pmull": {
        "binary": "once-arm",
        "qemu": ["qemu-aarch64", "-cpu", "max"],
        "objdump": "aarch64-linux-gnu-objdump",
        "comment": "//",
        "function": "run_passINS_10NeonKernelINS_18CarrylessPrefixXor",
        "prefetch": re.compile(r"^prfm$"),
        "branch": re.compile(r"^(b|b\.\w+|bl|blr|br|ret|cbn?z|tbn?z)$"),
        "cpus": [("aarch64", "neoverse-n1"), ("aarch64", "neoverse-n2"), ("aarch64", "apple-m1")],
    },
    "neon": {
        "binary": "once-arm",
        "qemu": ["qemu-aarch64", "-cpu", "max"],
        "objdump": "aarch64-linux-gnu-objdump",
        "comment": "//",
        "function": "run_passINS_10NeonKernelINS_16ShiftedPrefixXor",
        "prefetch": re.compile(r"^prfm$"),
        "branch": re.compile(r"^(b|b\.\w+|bl|blr|br|ret|cbn?z|tbn?z)$"),
        "cpus": [("aarch64", "neoverse-n1"), ("aarch64", "neoverse-n2"), ("aarch64", "apple-m1")],
    },
}

LLVM_MCA = "llvm-mca-16"


def disassemble(objdump: str, binary: Path, function: str, comment: str) -> list[tuple[int, str, str]]:
    """(address, mnemonic, operands) of the function's instructions."""
    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", str(binary)], capture_output=True,
                          text=True, check=True).stdout
    out, inside = [], False
    for line in text.splitlines():
        if line.endswith(">:"):
            inside = function in line
            continue
        match = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if inside and match:
            out.append((int(match[1], 16), match[2], match[3].split(comment)[0].strip()))
    return out


def traced_blocks(qemu: list[str], binary: Path, kernel: str, corpus: str) -> list[int]:
    """Start addresses of every translated block the run executes, in order."""
    with tempfile.NamedTemporaryFile(suffix=".log") as log:
        subprocess.run([*qemu, "-d", "exec,nochain", "-D", log.name, str(binary), kernel, corpus], check=True,
                       capture_output=True)
        lines = Path(log.name).read_text().splitlines()
    return [int(m[1], 16) for line in lines if (m := re.search(r"\[[0-9a-f]+/([0-9a-f]+)/", line))]


def for_mca(mnemonic: str, operands: str) -> str:
    """An instruction as llvm-mc reads it: branch and page targets become a label."""
    operands = re.sub(r"\b[0-9a-f]+ <[^>]*>", ".Lfar", operands)
    return f"{mnemonic} {operands}".strip()


def estimate(kernel: str, directory: Path, corpus: str) -> None:
    target = TARGETS[kernel]
    binary = directory / target["binary"]
    code = disassemble(target["objdump"], binary, target["function"], target["comment"])
    at = {address: i for i, (address, _, _) in enumerate(code)}
    blocks = [a for a in traced_blocks(target["qemu"], binary, kernel, corpus) if a in at]

    def instructions(start: int, next_start: int | None) -> list[tuple[str, str]]:
        got, i = [], at[start]
        while i < len(code):
            address, mnemonic, operands = code[i]
            if got and address == next_start:
                break
            got.append((mnemonic, operands))
            if target["branch"].match(mnemonic):
                break
            i += 1
        return got

    # The loop's head: the block holding the prefetch that runs most often
    # (the first time round, the loop is entered by falling into it).
    counts = collections.Counter(blocks)
    head = max((b for b in counts if any(target["prefetch"].match(m) for m, _ in instructions(b, None))),
               key=counts.__getitem__)
    iterations, current = [], None
    for b in blocks:
        if b == head:
            if current:
                iterations.append(tuple(current))
            current = []
        if current is not None:
            current.append(b)
    paths = collections.Counter(iterations)

    def body_of(path: tuple[int, ...]) -> str:
        body = []
        for i, start in enumerate(path):
            body += instructions(start, path[i + 1] if i + 1 < len(path) else head)
        return "\n".join(for_mca(m, o) for m, o in body) + "\n.Lfar:\n"

    def cycles(asm: str, triple: str, cpu: str) -> float:
        mca = subprocess.run([LLVM_MCA, f"-mtriple={triple}", f"-mcpu={cpu}", "-iterations=200"], input=asm,
                             capture_output=True, text=True)
        assert mca.returncode == 0 and not mca.stderr, mca.stderr
        return int(re.search(r"Total Cycles:\s+(\d+)", mca.stdout)[1]) / 200

    # The commonest path, and every path by its share until 95% of the
    # iterations are covered.
    common = paths.most_common()
    covered, taken = 0, []
    for path, count in common:
        taken.append((path, count))
        covered += count
        if covered >= 0.95 * len(iterations):
            break
    asm = body_of(common[0][0])
    if dump := os.environ.get("BLOCK_LOOP_DUMP"):
        Path(dump, f"{kernel}.s").write_text(asm)
    print(f"{kernel}: {len(iterations)} iterations of two blocks over {Path(corpus).name}, {len(paths)} paths; "
          f"the commonest ({common[0][1] / len(iterations):.0%}) has {asm.count(chr(10)) - 1} instructions")
    print(f"  {'cpu':15} cycles per 64-byte block: commonest path, mean over {len(taken)} paths "
          f"({covered / len(iterations):.0%} of the iterations)")
    for triple, cpu in target["cpus"]:
        mean = sum(count * cycles(body_of(path), triple, cpu) for path, count in taken) / covered
        print(f"  {cpu:15} {cycles(asm, triple, cpu) / 2:6.1f} {mean / 2:6.1f}")


def main() -> None:
    directory, corpus = Path(sys.argv[1]), sys.argv[2]
    for kernel in sys.argv[3:] or ["avx2", "neon_pmull", "neon"]:
        estimate(kernel, directory, corpus)


if __name__ == "__main__":
    main()
