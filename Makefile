# Front door for the CMake build. `make`, `make test`, `make demo`, `make install`.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DEMO_DIR ?= $(CURDIR)/demo-board

.PHONY: all build test demo install clean bench test-sanitize fuzz memcheck

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The memory check under valgrind has its own target: it takes a while.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE memcheck

# Whole door sessions under valgrind's memcheck (no invalid access, no leak);
# skipped when valgrind is not installed. tests/valgrind.supp holds only what
# the curses libraries keep by design. Its own build links the program with
# the shared libraries: valgrind watches malloc and free only in those.
MEMCHECK_BUILD ?= build-memcheck
memcheck:
	cmake -S . -B $(MEMCHECK_BUILD) -DTAVLORIN_STATIC_RUNTIME=OFF
	cmake --build $(MEMCHECK_BUILD) -j $(JOBS)
	cd $(MEMCHECK_BUILD) && ctest --output-on-failure -j $(JOBS) -L memcheck

# A LOCAL session on a scratch copy of the sample board, so the repository stays clean.
# Only the door is built for it, not the tests.
demo: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tavlorin
	rm -rf $(DEMO_DIR) && mkdir -p $(DEMO_DIR)
	cp -r sample/. $(DEMO_DIR)/
	cd $(DEMO_DIR) && DRIVE_C=$(DEMO_DIR)/c $(CURDIR)/$(BUILD)/tavlorin NONE 'C:\PCB' DOOR LOCAL

# The waiting benchmark (not a test): CPU of a door waiting for a key and the
# delay to the echo of a key. BENCH_ARGS="--door build/tavlorin" runs the door itself.
BENCH_BUILD ?= build-bench
BENCH_ARGS ?=
bench:
	cmake -S bench -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench_waiting bench_wait_driver
	$(BENCH_BUILD)/bench_waiting $(BENCH_ARGS)

# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# (the e2e tests run the sanitized door; valgrind's memcheck runs stay out).
# Reports go to files, so that one from a door run behind a pseudo-terminal
# is seen too; any report fails the run.
SANITIZE_BUILD ?= build-sanitize
SANITIZE_REPORTS = $(abspath $(SANITIZE_BUILD))/sanitizer-reports
test-sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTAVLORIN_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	rm -rf $(SANITIZE_REPORTS) && mkdir -p $(SANITIZE_REPORTS)
	cd $(SANITIZE_BUILD) && \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:log_path=$(SANITIZE_REPORTS)/asan \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(SANITIZE_REPORTS)/ubsan \
	  ctest --output-on-failure -j $(JOBS) -LE memcheck || { cat $(SANITIZE_REPORTS)/* 2>/dev/null; exit 1; }
	@if [ -n "$$(ls -A $(SANITIZE_REPORTS))" ]; then cat $(SANITIZE_REPORTS)/*; echo "sanitizer reports above"; exit 1; fi

# The fuzz targets (clang++, libFuzzer, ASan and UBSan), each run FUZZ_SECONDS
# from its seed corpus in fuzz/corpus/; FUZZ_TARGETS="macros records" picks some.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz:
	cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	fuzz/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(MEMCHECK_BUILD) $(DEMO_DIR)
