# Every target runs the setup it needs first, so each works on a fresh clone.
PY      := .venv/bin/python
BUILD   := build
CMAKE   := .venv/bin/cmake
CONFIGURE = $(CMAKE) -S . -B $(1) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv/bin/ninja \
	-DPython_EXECUTABLE=$(CURDIR)/$(PY) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)

.PHONY: setup build test test-core test-python run bench bench-core clean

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

clean:
	rm -rf $(BUILD) build-*
