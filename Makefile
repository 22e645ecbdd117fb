# Front door: `make run` builds and starts the service (against the sample
# forum unless FORUM_API_URL is set), `make test` builds and runs the whole
# test suite. Both install missing packages first.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build run test test-asan test-tsan format clean

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B build -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build build -j $(JOBS)

# Only the service: the first run should not wait for the test suite to build.
run: configure
	@cmake --build build -j $(JOBS) --target dealfeed
	@scripts/run build/bin/dealfeed

test: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

test-asan: setup
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDEALFEED_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# TSan needs the address space layout it was built for; setarch -R keeps the
# kernel's randomisation from placing mappings where TSan cannot cope.
test-tsan: setup
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDEALFEED_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	setarch -R ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# The long soak: SOAK_SECONDS of list and details load on the service while the
# fake forum turns good, failing and slow; prints requests, RSS and descriptors.
SOAK_SECONDS ?= 600
soak: build
	./build/tests/soak --seconds $(SOAK_SECONDS) --connections 64

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan
