# Entry points for people and CI. Everything installs what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: deps build run discovery test test-debug test-asan clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD)/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTESSARY_TESTS=OFF
	cmake --build $(BUILD)/release --target tessary-node -j $(JOBS)

# Options for the node: make run ARGS="--data /tmp/node --api-listen 127.0.0.1:8091"
run: build
	./$(BUILD)/release/app/tessary-node $(ARGS)

# The self-hostable discovery server; see README.md for how to run it.
discovery: deps
	cmake -S . -B $(BUILD)/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTESSARY_TESTS=OFF
	cmake --build $(BUILD)/release --target tessary-discovery -j $(JOBS)

test: test-debug test-asan

test-debug: deps
	cmake -S . -B $(BUILD)/debug $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(BUILD)/debug -j $(JOBS)
	ctest --test-dir $(BUILD)/debug --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(BUILD)/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTESSARY_SANITIZE=ON
	cmake --build $(BUILD)/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
