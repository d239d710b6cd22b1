# Entry points for a newcomer on a fresh Debian machine: `make demo` and `make test`.
BUILD_TEST    ?= build/test
BUILD_TSAN    ?= build/tsan
BUILD_RELEASE ?= build/release
BUILD_WIN     ?= build/win
BUILD_BENCH   ?= build/bench
JOBS          ?= $(shell nproc)

.PHONY: deps test tsan demo release windows-check bench clean format

deps:
	./scripts/install-deps

# The sources' format, then a debug build under AddressSanitizer and UndefinedBehaviorSanitizer and every test.
test: deps
	./scripts/format-check
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIREVO_SANITIZE=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)
	ctest --test-dir $(BUILD_TEST) --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory windows-check

# Debug build under ThreadSanitizer, then every test: data races and lock-order inversions.
# TSAN_OPTIONS halt_on_error makes the first report fail its test.
tsan: deps
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIREVO_TSAN=ON
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp $(TSAN_OPTIONS)" \
	  ctest --test-dir $(BUILD_TSAN) --output-on-failure -j $(JOBS)

# Every src/**/*_win.cpp cross-compiled with MinGW-w64, and the Win32 tests of tests/win run under wine.
windows-check:
	./scripts/install-deps windows
	./scripts/windows-check -j $(JOBS) $(BUILD_WIN)

release: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIREVO_TESTS=OFF
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

demo: release
	./scripts/demo $(BUILD_RELEASE)/src/cli/mirevo-runner $(BUILD_RELEASE)/tools/devcloud/mirevo-devcloud

# Release build with the benchmarks; bench/RESULTS.md says how to run and compare each one.
bench: deps
	cmake -S . -B $(BUILD_BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIREVO_TESTS=OFF -DMIREVO_BENCH=ON
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	@echo "built in $(BUILD_BENCH): bench/scan_compare.sh $(BUILD_BENCH)/src/cli/mirevo-runner, $(BUILD_BENCH)/bench/watch_bench burst|dirmove|idle, $(BUILD_BENCH)/bench/context_bench cancel|drop"

# Rewrites every C++ source the way .clang-format says; `make test` fails until this has been run.
format:
	./scripts/format-check --fix

clean:
	rm -rf build
