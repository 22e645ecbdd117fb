# Front door: `make run` builds and starts the service (against the sample
# forum unless FORUM_API_URL is set), `make test` builds and runs the whole
# test suite, `make bench` measures it. Each first installs the Debian
# packages that its purpose needs and the machine lacks (scripts/setup).
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build run test test-configure test-asan test-tsan soak fuzz fuzz-short \
	fuzz-build bench package format clean

# Running needs no GoogleTest: the tests are built where it is installed, or
# when asked for (test-configure).
setup:
	@scripts/setup run

configure: setup
	@cmake -S . -B build -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build build -j $(JOBS)

# Only the service: the first run should not wait for the test suite to build.
run: configure
	@cmake --build build -j $(JOBS) --target dealfeed
	@scripts/run build/bin/dealfeed

test-configure:
	@scripts/setup test
	@cmake -S . -B build -G Ninja -DDEALFEED_TESTS=ON $(CMAKE_FLAGS) >/dev/null

test: test-configure
	@cmake --build build -j $(JOBS)
	ctest --test-dir build --output-on-failure -j $(JOBS)

test-asan:
	@scripts/setup test
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDEALFEED_SANITIZE=address,undefined \
		-DDEALFEED_TESTS=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# TSan needs the address space layout it was built for; setarch -R keeps the
# kernel's randomisation from placing mappings where TSan cannot cope.
test-tsan:
	@scripts/setup test
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDEALFEED_SANITIZE=thread \
		-DDEALFEED_TESTS=ON >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	setarch -R ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# libFuzzer targets under ASan+UBSan, built by clang into build-fuzz (see
# docs/reliability.md). `make fuzz` runs each for FUZZ_SECONDS; CI runs
# `make fuzz-short`, 30 s each.
FUZZ_SECONDS ?= 600
fuzz-build:
	@scripts/setup fuzz
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DDEALFEED_FUZZ=ON -DDEALFEED_TESTS=OFF \
		-DDEALFEED_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	fuzz/run $(FUZZ_SECONDS)

fuzz-short: fuzz-build
	fuzz/run 30

# Loopback benchmarks against nginx (bench/README.md); BENCH_FLAGS="--duration 2" and the like.
bench:
	@scripts/setup bench
	@cmake -S . -B build -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS) --target dealfeed bench_list_server bench_fake_forum
	python3 bench/run.py --build build $(BENCH_FLAGS)

# The long soak: SOAK_SECONDS of list and details load on the service while the
# fake forum turns good, failing and slow; prints requests, RSS and descriptors.
SOAK_SECONDS ?= 600
soak: test-configure
	@cmake --build build -j $(JOBS) --target soak
	./build/tests/soak --seconds $(SOAK_SECONDS) --connections 64

# The Debian package, dealfeed_VERSION-REVISION_ARCH.deb, into PACKAGE_DIR:
# debhelper builds from a copy of deploy/debian, so the tree stays clean and
# a second run only rebuilds what changed; lintian must find no error.
PACKAGE_DIR ?= build-package
package:
	@scripts/setup package
	@rm -rf $(PACKAGE_DIR)/source/debian
	@rm -f $(PACKAGE_DIR)/dealfeed_* $(PACKAGE_DIR)/dealfeed-dbgsym_*
	@mkdir -p $(PACKAGE_DIR)/source
	@cp -r deploy/debian $(PACKAGE_DIR)/source/
	cd $(PACKAGE_DIR)/source && DEALFEED_SOURCE=$(CURDIR) dpkg-buildpackage --build=binary \
		--no-pre-clean --no-sign -J$(JOBS)
	lintian --fail-on error --display-info $(PACKAGE_DIR)/dealfeed_*.deb

format:
	@scripts/setup format
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz
