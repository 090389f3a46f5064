# Front door for the CMake build. `make`, `make test`, `make demo`, `make install`.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DEMO_DIR ?= $(CURDIR)/demo-board

.PHONY: all build test demo install clean bench

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# A LOCAL session on a scratch copy of the sample board, so the repository stays clean.
demo: build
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

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(DEMO_DIR)
