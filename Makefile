# Everything a newcomer needs: `make run` starts the app, `make test` builds and runs
# every test. Both install what is missing first (scripts/setup.sh).

BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test run bench clean

all: build

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: build
	bash scripts/install-desktop-entry.sh $(BUILD)/apps/desktop/vorlix-seller
	$(BUILD)/apps/desktop/vorlix-seller

bench: build
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
