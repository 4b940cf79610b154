#!/usr/bin/env bash
# Builds the wheel with the package's own backend and repairs it into a
# manylinux one in OUT_DIR: `make wheel` and the install test both use this.
#
#   scripts/build_wheel.sh OUT_DIR
#
# The tag is manylinux_2_34, the oldest this machine's toolchain can honestly
# target: built against Debian 12's libstdc++ (GCC 12), the module asks for
# its GLIBCXX_3.4.29 symbols, which the manylinux_2_34 policy is the first to
# allow, and auditwheel refuses a tag older than what the module asks for. It
# needs nothing outside that policy (libstdc++, libgcc_s, libc).
set -euo pipefail
cd "$(dirname "$0")/.."
out="$1"
mkdir -p "$out"
PY="$PWD/.venv/bin/python"
raw=$(mktemp -d)
trap 'rm -rf "$raw"' EXIT
# This environment's backend, pybind11, cmake and ninja build it: no download,
# and the same pins as every other build of the module. The CMake tree is kept
# between runs, so a run recompiles only what changed.
PATH="$PWD/.venv/bin:$PATH" PYTHONPATH= "$PY" -m pip wheel -q --disable-pip-version-check --no-build-isolation \
  --no-deps -C build-dir="$PWD/build-wheel" -w "$raw" .
PATH="$PWD/.venv/bin:$PATH" "$PY" -m auditwheel repair --plat "manylinux_2_34_$(uname -m)" -w "$out" "$raw"/ravik-*.whl
