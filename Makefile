# Front door. `make` builds the release programs into build/bin/ and the
# library into build/lib/; `make test` builds everything and runs every test,
# also under AddressSanitizer + UndefinedBehaviorSanitizer (leaks checked),
# and the tests that run threads under ThreadSanitizer.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
CMAKE ?= cmake
# The interpreter the Python module is built for (Debian's, with numpy and scipy).
PYTHON ?= /usr/bin/python3

.PHONY: setup format all build build-asan build-tsan demo test test-release test-asan test-tsan test-fuzz bench install fuzz clean

all: build

# Debian packages the build and the tests need (installed when missing).
setup:
	@sh tools/setup.sh

build: setup
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=Release -DPYTHON_EXECUTABLE=$(PYTHON)
	$(CMAKE) --build build -j $(JOBS)

build-asan: setup
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTALLOW_SANITIZE=ON -DTALLOW_BENCH=OFF -DPYTHON_EXECUTABLE=$(PYTHON)
	$(CMAKE) --build build-asan -j $(JOBS)

# Only the tests that run threads are built here (see tests/CMakeLists.txt).
build-tsan: setup
	$(CMAKE) -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLOW_SANITIZE_THREAD=ON -DTALLOW_BENCH=OFF -DPYTHON_EXECUTABLE=$(PYTHON)
	$(CMAKE) --build build-tsan -j $(JOBS)

demo: build
	@sh examples/demo.sh build/bin

test-release: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd build-asan && ctest --output-on-failure -j $(JOBS)

test-tsan: build-tsan
	cd build-tsan && ctest --output-on-failure -j $(JOBS)

# Short runs of every fuzz target, so they keep working (see fuzz/).
test-fuzz:
	@if [ -f fuzz/run.sh ]; then sh fuzz/run.sh --smoke; fi

test:
	$(MAKE) test-release test-asan test-tsan test-fuzz

bench: build
	sh bench/run.sh

fuzz:
	sh fuzz/run.sh

install: build
	$(CMAKE) --install build --prefix $(PREFIX)

# Formats the sources with .clang-format; `make test` checks that they follow it.
format:
	@sh tools/format.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz
