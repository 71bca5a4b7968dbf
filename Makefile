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

.PHONY: demo test install cxx-tests pytest sanitize clean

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

# The C++ tests (with LeakSanitizer) and the whole pytest suite against a
# module built with AddressSanitizer and UndefinedBehaviorSanitizer. Device code
# is never run here, so one GPU architecture is enough. Python itself is not
# instrumented: the runtime is preloaded (with libstdc++, so that its throw
# interceptor finds the real one) and leak detection stays off there. Reports go
# to files, since pytest captures stderr; any report fails the target.
SAN_BUILD := build/sanitize
SAN_REPORTS := $(abspath $(SAN_BUILD))/reports
SAN_COMMON := abort_on_error=1:allocator_may_return_null=1:detect_odr_violation=0
SAN_ENV = UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$(SAN_REPORTS)/ubsan

sanitize: $(VENV)/.deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DBRIVO_SANITIZE=ON -DBRIVO_BUILD_TESTS=ON \
	  -DBRIVO_BUILD_MODULE=ON -DBRIVO_CUDA_ARCHITECTURES=75 \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$(abspath $(PY))"
	cmake --build $(SAN_BUILD)
	rm -rf $(SAN_REPORTS) && mkdir -p $(SAN_REPORTS)
	status=0; \
	  $(SAN_ENV) ASAN_OPTIONS=$(SAN_COMMON):detect_leaks=1:log_path=$(SAN_REPORTS)/cxx \
	    ctest --test-dir $(SAN_BUILD) --output-on-failure --timeout 600 || status=1; \
	  cxx="$${CXX:-c++}"; \
	  $(SAN_ENV) ASAN_OPTIONS=$(SAN_COMMON):detect_leaks=0:log_path=$(SAN_REPORTS)/py \
	    LD_PRELOAD="$$($$cxx -print-file-name=libasan.so) $$($$cxx -print-file-name=libstdc++.so)" \
	    PYTHONPATH="$(abspath $(SAN_BUILD))" $(PY) -m pytest tests -q -p no:cacheprovider \
	    || status=1; \
	  if compgen -G "$(SAN_REPORTS)/*" > /dev/null; then cat $(SAN_REPORTS)/*; status=1; fi; \
	  exit $$status

test: cxx-tests pytest sanitize

clean:
	rm -rf build $(VENV)
