# Every target runs the setup it needs first, so each works on a fresh clone.
PY      := .venv/bin/python
BUILD   := build
CMAKE   := .venv/bin/cmake
CONFIGURE = $(CMAKE) -S . -B $(1) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv/bin/ninja \
	-DPython_EXECUTABLE=$(CURDIR)/$(PY) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)

.PHONY: setup build test test-core test-python run bench bench-core bench-setup clean

setup:
	bash scripts/setup.sh

build: setup
	$(call CONFIGURE,$(BUILD)) -DRAVIK_BUILD_TESTS=ON >/dev/null
	$(CMAKE) --build $(BUILD)

test-core: build
	$(BUILD)/tests/core/ravik_core_tests --gtest_brief=1

test-python: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/bindings $(PY) -m pytest -q tests/python

test: test-core test-python

run: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/bindings $(PY) examples/first_steps.py

# Benchmarks build in their own tree: module and core in Release, no tests.
# Pass options through ARGS, e.g. make bench ARGS="--generated --rounds 7".
BENCH_BUILD := build-bench

bench-setup:
	bash scripts/setup.sh bench
	$(call CONFIGURE,$(BENCH_BUILD)) -DCMAKE_BUILD_TYPE=Release -DRAVIK_BUILD_BENCH=ON >/dev/null
	$(CMAKE) --build $(BENCH_BUILD)

bench: bench-setup
	PYTHONPATH=$(CURDIR)/$(BENCH_BUILD)/bindings $(PY) bench/bench.py $(ARGS)

bench-core: bench-setup
	mkdir -p bench/results
	$(BENCH_BUILD)/bench/ravik_core_bench $(ARGS) \
		--benchmark_out=bench/results/core-$$(date +%Y%m%d-%H%M%S).json --benchmark_out_format=json \
		$$($(PY) bench/bench.py --list-corpora $(CORPORA))

clean:
	rm -rf $(BUILD) build-*
