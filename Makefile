# Front of the build: `make test` sets up, builds and runs every test; `make demo` runs the kit's
# main job once it exists.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test format-check clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	bash scripts/run-tests.sh $(BUILD) $(JOBS)

format-check:
	bash scripts/check-format.sh

clean:
	rm -rf $(BUILD)
