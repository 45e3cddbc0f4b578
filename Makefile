# Front end for the two everyday commands: `make run` and `make test`.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
SHARED ?= $(abspath ../shared)

.PHONY: all setup run build test tsan bench bench-build bench-target cross fuzz fuzz-build clean

all: build

setup:
	@bash tools/setup.sh

build/default/build.ninja: setup
	@cmake -S . -B build/default $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAV_SHARED_DIR=$(SHARED) >/dev/null

build: setup
	@cmake -S . -B build/default $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAV_SHARED_DIR=$(SHARED) >/dev/null
	@cmake --build build/default -j $(JOBS)

# Boots the board with the default airframe; the console is this terminal.
# Extra options for the board process go in ARGS, e.g. make run ARGS="--clock=simulated".
run: build
	@bash tools/run_board.sh build/default $(ARGS)

# The board's own build is checked too, so that `make run` never breaks unnoticed.
test: build
	@cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTAV_TESTS=ON -DTAV_SANITIZE=ON -DTAV_SHARED_DIR=$(SHARED) >/dev/null
	@cmake --build build/test -j $(JOBS)
	@ctest --test-dir build/test --output-on-failure -j $(JOBS) --timeout 600

# The whole suite again with the thread sanitizer (it cannot share a build
# with the address sanitizer).
tsan: build
	@cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTAV_TESTS=ON -DTAV_TSAN=ON -DTAV_SHARED_DIR=$(SHARED) >/dev/null
	@cmake --build build/tsan -j $(JOBS)
	@ctest --test-dir build/tsan --output-on-failure -j $(JOBS) --timeout 900

# Builds every benchmark, then runs each; fails when one does not build or fails.
# Last, the fast path's instructions per sample on the emulated board processor.
bench: bench-build
	@bash tools/run_benchmarks.sh build/bench/bench
	@$(MAKE) --no-print-directory bench-target

# The fast-path bench image, run bare on the emulated STM32F405 (QEMU's
# netduinoplus2): instructions per gyro sample for 4 and 8 motors and the
# share of a 168 MHz processor at 8 kHz.
bench-target: cross
	@python3 tools/cross/fast_path_bench.py build/cross/platforms/target/bench/fast_path_bench.elf

bench-build: setup
	@cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTAV_BENCH=ON -DTAV_SHARED_DIR=$(SHARED) >/dev/null
	@cmake --build build/bench -j $(JOBS)

# The firmware for the board's processor (Cortex-M4F), linked into an image
# with its size report (build/cross/size_report.txt), and the fast-path bench image.
cross: setup
	@cmake -S . -B build/cross $(CMAKE_GEN) -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake -DCMAKE_BUILD_TYPE=MinSizeRel -DTAV_SHARED_DIR=$(SHARED) >/dev/null
	@cmake --build build/cross -j $(JOBS)

# Runs every fuzz target (clang's libFuzzer, address and undefined-behaviour
# sanitizers) for FUZZ_SECONDS each, FUZZ_JOBS at once (niced); FUZZ_TARGETS
# picks some. The corpus grows in build/fuzz/fuzz/corpus, faulting inputs go
# to build/fuzz/fuzz/artifacts.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 8
FUZZ_TARGETS ?=
fuzz: fuzz-build
	@bash tools/fuzz/run_fuzz.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

fuzz-build: setup
	@cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAV_TESTS=ON -DTAV_FUZZ=ON -DTAV_SHARED_DIR=$(SHARED) >/dev/null
	@cmake --build build/fuzz --target fuzz_targets -j $(JOBS)

clean:
	rm -rf build
