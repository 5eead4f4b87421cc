# Front door. `make` builds the release programs into build/bin/ and the
# library into build/lib/; `make test` builds everything and runs every test,
# also under AddressSanitizer + UndefinedBehaviorSanitizer.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
CMAKE ?= cmake

.PHONY: all build build-asan demo test test-release test-asan bench install fuzz clean

all: build

build:
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=Release
	$(CMAKE) --build build -j $(JOBS)

build-asan:
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTALLOW_SANITIZE=ON -DTALLOW_BENCH=OFF
	$(CMAKE) --build build-asan -j $(JOBS)

demo: build
	@sh examples/demo.sh build/bin

test-release: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS)

test: test-release test-asan

clean:
	rm -rf build build-asan build-fuzz
