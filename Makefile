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
	/usr/bin/python2.7 examples/demo.py $(BUILD)/wexl_parser64_1013.so examples/game.wexl

check: setup
	$(MAKE) --no-print-directory all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
