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

.PHONY: demo test install cxx-tests standin cuda-tests pytest standin-pytest sanitize bench clean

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


# Both test builds again with AddressSanitizer and UndefinedBehaviorSanitizer:
# the stand-in build (module, hook extension, GPU C++ tests) and the host C++
# tests, each C++ test binary with LeakSanitizer, then the whole pytest suite
# against the instrumented stand-in module, so the GPU paths are checked too.
# Python itself is not instrumented: the runtime is preloaded (with libstdc++,
# so that its throw interceptor finds the real one) and leak detection stays
# off there. Reports go to files, since pytest captures stderr; any report
# fails the target.
SAN_BUILD := build/sanitize
SAN_HOST_BUILD := build/sanitize-host
SAN_REPORTS := $(abspath $(SAN_BUILD))/reports
SAN_COMMON := abort_on_error=1:allocator_may_return_null=1:detect_odr_violation=0
SAN_ENV = UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$(SAN_REPORTS)/ubsan

sanitize: $(VENV)/.deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DBRIVO_SANITIZE=ON -DBRIVO_GPU_STANDIN=ON \
	  -DBRIVO_BUILD_TESTS=ON -DPython_EXECUTABLE="$(abspath $(PY))" \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake -S . -B $(SAN_HOST_BUILD) -G Ninja -DBRIVO_SANITIZE=ON -DBRIVO_BUILD_MODULE=OFF \
	  -DBRIVO_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(SAN_BUILD)
	cmake --build $(SAN_HOST_BUILD)
	rm -rf $(SAN_REPORTS) && mkdir -p $(SAN_REPORTS)
	status=0; \
	  for build in $(SAN_HOST_BUILD) $(SAN_BUILD); do \
	    $(SAN_ENV) ASAN_OPTIONS=$(SAN_COMMON):detect_leaks=1:log_path=$(SAN_REPORTS)/cxx \
	      ctest --test-dir $$build --output-on-failure --timeout 600 || status=1; \
	  done; \
	  cxx="$${CXX:-c++}"; \
	  $(SAN_ENV) ASAN_OPTIONS=$(SAN_COMMON):detect_leaks=0:log_path=$(SAN_REPORTS)/py \
	    LD_PRELOAD="$$($$cxx -print-file-name=libasan.so) $$($$cxx -print-file-name=libstdc++.so)" \
	    PYTHONPATH="$(abspath $(SAN_BUILD))" $(PY) -m pytest tests -q -p no:cacheprovider \
	    || status=1; \
	  if compgen -G "$(SAN_REPORTS)/*" > /dev/null; then cat $(SAN_REPORTS)/*; status=1; fi; \
	  exit $$status

test: cxx-tests pytest standin-pytest sanitize

# Timings of the host operations against NumPy peers (not part of `make test`).
# BENCH_ARGS=--quick for a short run, BENCH_ARGS="--only psd" for one group.
$(VENV)/.bench-deps: $(VENV)/.deps
	$(PY) -m pip install --quiet threadpoolctl
	touch $@

bench: install $(VENV)/.bench-deps
	$(PY) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build $(VENV)
