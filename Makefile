# Every target runs the setup it needs first, so each works on a fresh clone.
SHELL   := bash
PY      := .venv/bin/python
BUILD   := build
CMAKE   := .venv/bin/cmake
# Every build tree is configured by one line and differs from the others only
# in its options: $(call CONFIGURE,TREE,OPTIONS). Trees without the module
# ignore the Python settings, hence --no-warn-unused-cli.
CONFIGURE = $(CMAKE) -S . -B $(1) -G Ninja --no-warn-unused-cli -DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv/bin/ninja \
	-DPython_EXECUTABLE=$(CURDIR)/$(PY) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) $(2) >/dev/null
# One compile job per CPU (ninja alone would run two more); BUILD_JOBS=N overrides.
BUILD_JOBS ?= $(shell nproc)
COMPILE = $(CMAKE) --build $(1) -j $(BUILD_JOBS)

.PHONY: setup build test test-core test-core-westmere test-python format format-check run bench bench-core bench-memory bench-setup clean \
	asan-configure test-sanitize test-sanitize-python setup-fuzz build-fuzz fuzz fuzz-smoke fuzz-coverage valgrind big-file \
	setup-arm build-arm test-arm fuzz-arm bench-mca setup-wheel wheel

setup:
	bash scripts/setup.sh

build: setup
	$(call CONFIGURE,$(BUILD),-DRAVIK_BUILD_TESTS=ON)
	$(call COMPILE,$(BUILD))

test-core: build
	$(BUILD)/tests/core/ravik_core_tests --gtest_brief=1

# The install test builds and repairs the wheel as `make wheel` does.
test-python: build setup-wheel
	PYTHONPATH=$(CURDIR)/$(BUILD)/bindings $(PY) -m pytest -q tests/python

test: format-check test-core test-core-westmere test-arm test-sanitize fuzz-smoke test-python

# The core suite on an emulated x86-64-v2 CPU (no AVX), where the run-time
# choice must land on the SSE4.2 kernel (a test asserts it) and the AVX
# kernels' tests skip. About a minute under emulation; part of `test`, since
# no other run here reaches that kernel through the parse entry.
QEMU_CPU ?= Westmere
QEMU_KERNEL ?= sse42
test-core-westmere: build
	bash scripts/setup.sh qemu
	RAVIK_TEST_KERNEL=$(QEMU_KERNEL) qemu-x86_64 -cpu $(QEMU_CPU) $(BUILD)/tests/core/ravik_core_tests --gtest_brief=1

# One format for the C++ sources (.clang-format); the generated tables keep
# their generators' layout.
FORMATTED = $(filter-out core/tables/%, \
	$(wildcard core/*.h core/*/*.cpp core/*/*.h core/*/*/*.cpp core/*/*/*.h bindings/*.cpp bindings/*.h tests/core/*.cpp tests/core/*.h \
	tests/fuzz/*.cpp tests/fuzz/*.h tests/support/*.h bench/*.cpp bench/*.h))

format: setup
	@clang-format -i $(FORMATTED)

format-check: setup
	@clang-format --dry-run --Werror $(FORMATTED) && echo "format: $(words $(FORMATTED)) files as .clang-format wants"

run: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/bindings $(PY) examples/first_steps.py

# Benchmarks build in their own tree: module and core in Release, no tests.
# Pass options through ARGS, e.g. make bench ARGS="--generated --rounds 7".
BENCH_BUILD := build-bench

# The benchmarks read the generated corpora (bench/gen_corpus.py). CORPUS=DIR
# adds every *.json in DIR, such as the standard benchmark files (README).
CORPUS ?=
CORPUS_ARGS = $(if $(CORPUS),--corpus $(CORPUS))

bench-setup:
	bash scripts/setup.sh bench
	$(call CONFIGURE,$(BENCH_BUILD),-DCMAKE_BUILD_TYPE=Release -DRAVIK_BUILD_BENCH=ON)
	$(call COMPILE,$(BENCH_BUILD))

# Each benchmark keeps one current result in bench/results (its text, and its
# JSON or chart where it has them), rewritten by every full run and headed by
# a description of the machine it ran on.
RESULTS = bench/results
MACHINE = echo "machine: $$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), \
	$$(nproc) CPUs, $$(uname -sr), $$(g++ --version | head -n1), $$(date -u +%Y-%m-%dT%H:%MZ)"

bench: bench-setup
	mkdir -p $(RESULTS)
	set -o pipefail; { $(MACHINE); PYTHONPATH=$(CURDIR)/$(BENCH_BUILD)/bindings $(PY) bench/bench.py $(CORPUS_ARGS) $(ARGS); } \
		| tee $(RESULTS)/python.txt

# The generated corpora but the 100 MB one (floats among them) join CORPUS's
# files; CORPORA= leaves them out when CORPUS is given.
CORPORA ?= --generated --no-big
bench-core: bench-setup
	mkdir -p $(RESULTS)
	set -o pipefail; { $(MACHINE); $(BENCH_BUILD)/bench/ravik_core_bench $(ARGS) \
		--benchmark_out=$(RESULTS)/core.json --benchmark_out_format=json \
		$$($(PY) bench/bench.py --list-corpora $(CORPUS_ARGS) $(CORPORA)); } | tee $(RESULTS)/core.txt

# Peak memory per input byte and page faults per parse, each file in a fresh
# process, then the fixed cost of small texts. Same corpora as bench-core.
bench-memory: bench-setup
	mkdir -p $(RESULTS)
	set -o pipefail; { $(MACHINE); $(BENCH_BUILD)/bench/ravik_memory_bench $(ARGS) \
		$$($(PY) bench/bench.py --list-corpora $(CORPUS_ARGS) $(CORPORA)); } | tee $(RESULTS)/memory.txt

# --- Reliability: sanitizers, fuzzing, valgrind, big inputs ---------------------
# Sanitized runs stop at the first report, leaks included.
ASAN_BUILD    := build-asan
FUZZ_BUILD    := build-fuzz
SANITIZER_ENV := ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Core, core tests and module built with AddressSanitizer and UBSan.
asan-configure: setup
	$(call CONFIGURE,$(ASAN_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVIK_SANITIZE=ON -DRAVIK_BUILD_TESTS=ON)

test-sanitize: asan-configure
	$(call COMPILE,$(ASAN_BUILD)) --target ravik_core_tests
	$(SANITIZER_ENV) $(ASAN_BUILD)/tests/core/ravik_core_tests --gtest_brief=1

# The Python tests against the sanitized module. The interpreter itself is not
# built with ASan, so its runtime is preloaded, and leak checking is off: the
# interpreter keeps memory until exit by design. The install test is left out:
# it builds and imports a separate, unsanitized module; so is the resident-memory
# test, since ASan's quarantine holds freed blocks and resident memory then says
# nothing about leaks (the plain run keeps it). Manual, not part of `test`.
test-sanitize-python: asan-configure
	$(call COMPILE,$(ASAN_BUILD)) --target ravik
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=halt_on_error=1:detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	PYTHONPATH=$(CURDIR)/$(ASAN_BUILD)/bindings $(PY) -m pytest -q -p no:cacheprovider \
		--deselect tests/python/test_install.py \
		--deselect tests/python/test_resources.py::test_resident_memory_stays_flat_over_many_parses tests/python $(ARGS)

# libFuzzer harnesses (tests/fuzz), built with clang, ASan and UBSan.
FUZZ_OPTIONS := -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVIK_FUZZ=ON -DRAVIK_BUILD_MODULE=OFF

setup-fuzz: setup
	bash scripts/setup.sh fuzz

build-fuzz: setup-fuzz
	$(call CONFIGURE,$(FUZZ_BUILD),$(FUZZ_OPTIONS) -DRAVIK_SANITIZE=ON)
	$(call COMPILE,$(FUZZ_BUILD))

# One harness for a while: make fuzz HARNESS=parse|lookup SECONDS=600 [JOBS=2].
# The corpus grows in $(FUZZ_BUILD)/corpus; crashes land in $(FUZZ_BUILD)/artifacts.
# With JOBS above 1, libFuzzer writes each job's output to fuzz-<n>.log.
HARNESS ?= parse
SECONDS ?= 600
JOBS    ?= 1
MAX_LEN ?= 8192
FUZZ_ARGS = -dict=tests/fuzz/json.dict -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/artifacts/

fuzz: build-fuzz
	mkdir -p $(FUZZ_BUILD)/corpus/$(HARNESS) $(FUZZ_BUILD)/artifacts
	$(SANITIZER_ENV) $(FUZZ_BUILD)/tests/fuzz/fuzz_$(HARNESS) $(FUZZ_ARGS) -max_total_time=$(SECONDS) -max_len=$(MAX_LEN) \
		$(if $(filter-out 1,$(JOBS)),-jobs=$(JOBS) -workers=$(JOBS)) $(FUZZ_BUILD)/corpus/$(HARNESS) tests/fuzz/corpus/$(HARNESS)

# Replays every committed seed and regression case of each harness, then
# fuzzes each for a few seconds from them in a scratch corpus: the replay is
# what guards against regressions; long runs are `make fuzz`.
SMOKE_SECONDS ?= 5
fuzz-smoke: build-fuzz
	@set -e; for h in parse lookup; do \
		rm -rf $(FUZZ_BUILD)/smoke/$$h && mkdir -p $(FUZZ_BUILD)/smoke/$$h $(FUZZ_BUILD)/artifacts; \
		if ! $(SANITIZER_ENV) $(FUZZ_BUILD)/tests/fuzz/fuzz_$$h $(FUZZ_ARGS) -max_total_time=$(SMOKE_SECONDS) \
			$(FUZZ_BUILD)/smoke/$$h tests/fuzz/corpus/$$h >$(FUZZ_BUILD)/smoke/$$h.log 2>&1; then \
			tail -n 60 $(FUZZ_BUILD)/smoke/$$h.log; echo "fuzz smoke of $$h failed"; exit 1; \
		fi; \
		echo "fuzz_$$h: $$(grep -E 'INITED|DONE' $(FUZZ_BUILD)/smoke/$$h.log | tr '\t\n' '  ')"; \
	done

# Line coverage of the core reached by the committed seeds plus whatever
# corpus `make fuzz` has grown, from an unsanitized build with llvm-cov.
COVERAGE_BUILD := build-fuzz-cov
fuzz-coverage: setup-fuzz
	$(call CONFIGURE,$(COVERAGE_BUILD),$(FUZZ_OPTIONS) -DRAVIK_FUZZ_COVERAGE=ON)
	$(call COMPILE,$(COVERAGE_BUILD))
	rm -f $(COVERAGE_BUILD)/*.profraw
	set -e; for h in parse lookup; do mkdir -p $(FUZZ_BUILD)/corpus/$$h; \
		LLVM_PROFILE_FILE=$(COVERAGE_BUILD)/$$h.profraw $(COVERAGE_BUILD)/tests/fuzz/fuzz_$$h -runs=0 \
			tests/fuzz/corpus/$$h $(FUZZ_BUILD)/corpus/$$h >/dev/null 2>&1; done
	llvm-profdata-14 merge -o $(COVERAGE_BUILD)/fuzz.profdata $(COVERAGE_BUILD)/*.profraw
	llvm-cov-14 report $(COVERAGE_BUILD)/tests/fuzz/fuzz_parse -object $(COVERAGE_BUILD)/tests/fuzz/fuzz_lookup \
		-instr-profile=$(COVERAGE_BUILD)/fuzz.profdata $$(find $(CURDIR)/core -name "*.cpp")

# Memcheck over the core tests of the regular build. The two tests that build
# 16M-element containers and the million-text number check are skipped by
# default for speed (30 s instead of 2.5 min here); VALGRIND_FILTER='*' runs everything.
VALGRIND_FILTER ?= -ParseLimits.*CountLimit:NumberDifferential.*
valgrind: build
	valgrind --tool=memcheck --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
		--suppressions=tests/valgrind/gtest.supp -q \
		$(BUILD)/tests/core/ravik_core_tests --gtest_brief=1 --gtest_filter='$(VALGRIND_FILTER)'

# Manual: writes a ~1 GiB file and reads it with read_file (needs ~3.5 GiB of memory).
big-file: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/bindings $(PY) scripts/read_big_file.py $(BUILD)/big.json 1024

# --- aarch64: cross-built with Debian's g++-aarch64-linux-gnu, run under qemu-aarch64 ---
# GoogleTest is built once from Debian's source for aarch64 into $(ARM_BUILD)/gtest.
ARM_BUILD     := build-arm
ARM_TOOLCHAIN := $(CURDIR)/scripts/aarch64-linux-gnu.cmake
ARM_QEMU      := qemu-aarch64 -L /usr/aarch64-linux-gnu
ARM_TESTS     := $(ARM_BUILD)/core/tests/core
# Every core test runs under qemu (under a minute here; the million-text number
# check is the longest, at 15 s). Without PMULL: the kernel tests and the tests
# that parse through the chosen kernel.
ARM_TESTS_FILTER ?= *
ARM_NO_PMULL     ?= FirstPass*:Parse*:Model*:Tape*:Lookup*:BuilderFacts*:NumberInDocument*
ARM_FUZZ_SECONDS ?= 10

setup-arm: setup
	bash scripts/setup.sh arm

build-arm: setup-arm
	@if [ ! -e $(ARM_BUILD)/gtest/lib/cmake/GTest/GTestConfig.cmake ]; then \
		$(CMAKE) -S /usr/src/googletest -B $(ARM_BUILD)/googletest -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv/bin/ninja \
			-DCMAKE_TOOLCHAIN_FILE=$(ARM_TOOLCHAIN) -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
			-DCMAKE_INSTALL_PREFIX=$(CURDIR)/$(ARM_BUILD)/gtest -Wno-dev >/dev/null && \
		$(CMAKE) --build $(ARM_BUILD)/googletest >/dev/null && $(CMAKE) --install $(ARM_BUILD)/googletest >/dev/null; \
	fi
	$(CMAKE) -S . -B $(ARM_BUILD)/core -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv/bin/ninja \
		-DCMAKE_TOOLCHAIN_FILE=$(ARM_TOOLCHAIN) -DCMAKE_BUILD_TYPE=Release -DRAVIK_BUILD_MODULE=OFF -DRAVIK_BUILD_TESTS=ON \
		-DGTest_DIR=$(CURDIR)/$(ARM_BUILD)/gtest/lib/cmake/GTest >/dev/null
	$(CMAKE) --build $(ARM_BUILD)/core

# The core tests on a CPU with PMULL (-cpu max), then the kernel tests and the
# parse tests with PMULL hidden (-cpu cortex-a53, whose qemu model has PMULL
# too, so a preloaded library takes it out of what the CPU reports); each run
# asserts which kernel the parse chose. The kernel without PMULL must not
# contain the instruction, which no test could otherwise tell. Then the fuzz
# harness's kernel cross-check for a few seconds.
test-arm: build-arm
	@objects=$(ARM_BUILD)/core/core/CMakeFiles/ravik_core.dir/first_pass/arm; \
	aarch64-linux-gnu-objdump -d $$objects/neon_pmull.cpp.o | grep -qw pmull || { echo "no PMULL in the PMULL kernel"; exit 1; }; \
	! aarch64-linux-gnu-objdump -d $$objects/neon.cpp.o | grep -qw pmull || { echo "PMULL in the kernel without it"; exit 1; }
	RAVIK_TEST_KERNEL=neon_pmull $(ARM_QEMU) -cpu max $(ARM_TESTS)/ravik_core_tests --gtest_brief=1 \
		--gtest_filter='$(ARM_TESTS_FILTER)'
	RAVIK_TEST_KERNEL=neon $(ARM_QEMU) -cpu cortex-a53 -E LD_PRELOAD=$(CURDIR)/$(ARM_TESTS)/libhwcap_without_pmull.so \
		$(ARM_TESTS)/ravik_core_tests --gtest_brief=1 --gtest_filter='$(ARM_NO_PMULL)'
	$(ARM_QEMU) -cpu max $(ARM_TESTS)/kernel_check_driver $(ARM_FUZZ_SECONDS) tests/fuzz/corpus/parse

# The kernel cross-check alone for longer: make fuzz-arm SECONDS=600.
fuzz-arm: build-arm
	$(ARM_QEMU) -cpu max $(ARM_TESTS)/kernel_check_driver $(SECONDS) tests/fuzz/corpus/parse

# llvm-mca's estimate of the AVX2 and NEON block loops in cycles per 64-byte
# block, for want of an ARM machine to time them on (bench/mca/block_loop.py
# says how the loop is cut out of a traced run). Manual, like the benchmarks.
# Traces twitter.json and citm_catalog.json from CORPUS when given (the
# figures in bench/results came from those), else two generated corpora.
MCA_BUILD   := build-mca
MCA_CORPORA ?= $(if $(CORPUS),$(CORPUS)/twitter.json $(CORPUS)/citm_catalog.json,bench/generated/mixed.json bench/generated/strings.json)
bench-mca: build build-arm
	bash scripts/setup.sh mca
	$(PY) bench/bench.py --list-corpora --no-big >/dev/null
	mkdir -p $(MCA_BUILD) $(RESULTS)
	g++ -std=c++20 -O2 -static -Icore bench/mca/first_pass_once.cpp $(BUILD)/core/libravik_core.a -o $(MCA_BUILD)/once-x86
	aarch64-linux-gnu-g++ -std=c++20 -O2 -static -Icore bench/mca/first_pass_once.cpp \
		$(ARM_BUILD)/core/core/libravik_core.a -o $(MCA_BUILD)/once-arm
	set -o pipefail; { $(MACHINE); echo "made by: make bench-mca; llvm-mca: $$(llvm-mca-16 --version | grep -m1 version)"; \
		for corpus in $(MCA_CORPORA); do $(PY) bench/mca/block_loop.py $(MCA_BUILD) $$corpus; done; } \
		| tee $(RESULTS)/arm-mca.txt

# --- A wheel others can install --------------------------------------------------------
# Built by the package's backend and repaired into a manylinux wheel in dist/
# (scripts/build_wheel.sh says which tag and why); auditwheel then shows what
# it needs from the system.
setup-wheel: setup
	bash scripts/setup.sh wheel

wheel: setup-wheel
	rm -rf dist
	bash scripts/build_wheel.sh dist
	$(PY) -m auditwheel show dist/ravik-*.whl
	@ls -l dist/ravik-*.whl

clean:
	rm -rf $(BUILD) build-*
