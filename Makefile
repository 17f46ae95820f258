# Front door: everything goes through CMake in build/.
BUILD := build
JOBS := $(shell nproc)

.PHONY: all setup configure demo check bench fuzz clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

setup:
	bash scripts/setup

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

demo: setup
	$(MAKE) --no-print-directory all
	cmake --build $(BUILD) --target demo -- --no-print-directory

check: setup
	$(MAKE) --no-print-directory all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: setup
	$(MAKE) --no-print-directory all
	cmake --build $(BUILD) --target bench -- --no-print-directory

# Fuzzes for FUZZ_SECONDS (default 300) in FUZZ_JOBS processes (default 1), growing
# the corpus in $(BUILD)/fuzz/corpus; what fails is left in $(BUILD)/fuzz/artifacts.
fuzz: configure
	cmake --build $(BUILD) -j $(JOBS) --target wexl_fuzz
	bash tests/fuzz/run.sh fuzz $(BUILD)/fuzz $(or $(FUZZ_SECONDS),300) $(or $(FUZZ_JOBS),1)

clean:
	rm -rf $(BUILD)
