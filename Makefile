# The two commands of the README: `make demo` and `make test`. Each sets up
# everything it needs (a CPython 3.12 virtual environment in .venv, the build
# dependencies, the builds) and then runs.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
TEST_BUILD := build/tests

.PHONY: demo test install cxx-tests pytest bench clean

$(VENV)/.deps: requirements-dev.txt scripts/find-python.sh
	python="$$(scripts/find-python.sh)"; \
	  echo "using $$python"; \
	  "$$python" -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet -r requirements-dev.txt
	touch $@

# The product module (nvcc, all five GPU architectures) into the virtual
# environment; the build folder under build/ makes rebuilds incremental.
# CUDA_ARCHS=86 builds a single GPU architecture (quicker local builds).
install: $(VENV)/.deps
	$(PY) -m pip install --quiet --no-build-isolation --no-deps \
	  $(if $(CUDA_ARCHS),-Ccmake.define.BRIVO_CUDA_ARCHITECTURES="$(CUDA_ARCHS)") .

demo: install
	$(PY) examples/demo.py

cxx-tests: $(VENV)/.deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DBRIVO_BUILD_MODULE=OFF -DBRIVO_BUILD_TESTS=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(TEST_BUILD)
	ctest --test-dir $(TEST_BUILD) --output-on-failure --timeout 600

pytest: install
	$(PY) -m pytest tests -q

test: cxx-tests pytest

# Timings of the host operations against NumPy peers (not part of `make test`).
# BENCH_ARGS=--quick for a short run, BENCH_ARGS="--only psd" for one group.
$(VENV)/.bench-deps: $(VENV)/.deps
	$(PY) -m pip install --quiet threadpoolctl
	touch $@

bench: install $(VENV)/.bench-deps
	$(PY) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build $(VENV)
