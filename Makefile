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
STANDIN_BUILD := build/standin

.PHONY: demo test install cxx-tests standin cuda-tests pytest standin-pytest clean

$(VENV)/.deps: requirements-dev.txt scripts/find-python.sh
	python="$$(scripts/find-python.sh)"; \
	  echo "using $$python"; \
	  "$$python" -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet -r requirements-dev.txt
	touch $@

# The product module (nvcc, all five GPU architectures) into the virtual
# environment; the build folder under build/ makes rebuilds incremental.
# CUDA_ARCHS=86 builds a single GPU architecture (quicker local builds). The
# list is always passed, so a build folder configured for one architecture
# does not keep it for the next plain build; the device-code test checks the
# module against the same list.
CUDA_ARCHS ?= 75;80;86;89;90
export BRIVO_CUDA_ARCHITECTURES := $(CUDA_ARCHS)
install: $(VENV)/.deps
	$(PY) -m pip install --quiet --no-build-isolation --no-deps \
	  -Ccmake.define.BRIVO_CUDA_ARCHITECTURES="$(CUDA_ARCHS)" .

demo: install
	$(PY) examples/demo.py

# C++ tests: the host algorithms, then the device sources on the CPU stand-in.
cxx-tests: $(VENV)/.deps cuda-tests
	cmake -S . -B $(TEST_BUILD) -G Ninja -DBRIVO_BUILD_MODULE=OFF -DBRIVO_BUILD_TESTS=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(TEST_BUILD)
	ctest --test-dir $(TEST_BUILD) --output-on-failure --timeout 600

# The test build of the module: cuda/*.cu compiled as C++ against the CPU
# stand-in of tests/standin, with the hook extension _cuda_standin beside it
# and the C++ GPU tests (brivo_cuda_tests). Never installed.
standin: $(VENV)/.deps
	cmake -S . -B $(STANDIN_BUILD) -G Ninja -DBRIVO_GPU_STANDIN=ON -DBRIVO_BUILD_TESTS=ON \
	  -DPython_EXECUTABLE="$(abspath $(PY))" -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(STANDIN_BUILD)

cuda-tests: standin
	ctest --test-dir $(STANDIN_BUILD) --output-on-failure --timeout 600

# The product module, on host arrays (tests/gpu needs the stand-in build).
pytest: install
	$(PY) -m pytest tests -q --ignore=tests/gpu

# The whole suite against the stand-in build, first on sys.path: the GPU tests
# of tests/gpu plus every CUDA-array test of the product suite.
standin-pytest: standin
	PYTHONPATH="$(abspath $(STANDIN_BUILD))" $(PY) -m pytest tests -q

test: cxx-tests pytest standin-pytest

clean:
	rm -rf build $(VENV)
