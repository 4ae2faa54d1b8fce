# make run   installs what is missing, builds the browser bundle and the release
#            program and runs the operation in config/config.json (made from
#            the example when absent).
# make test  installs what is missing, builds and tests the browser bundle,
#            builds with AddressSanitizer and UndefinedBehaviorSanitizer and
#            runs every test.
# make test-load runs make test on two cores with CPU hogs on the same cores,
#            then the tests twice more (by hand only; scripts/test-under-load.sh).
# make bench builds and runs the benchmarks (by hand only).
# make fuzz  installs clang and libFuzzer, builds the fuzz targets of fuzz/
#            and runs each for FUZZ_SECONDS (60 by default), printing
#            executions, coverage and crashes per target (by hand only).

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: deps bundle build run test test-load bench fuzz clean

deps:
	@bash scripts/deps.sh

# The browser bundle (apps/corvanel/web/dist/app), embedded by the CMake build.
bundle: deps
	@bash scripts/bundle.sh

build: bundle
	@echo "== make build: configure and build the release program with $(JOBS) jobs"
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_TESTS=OFF
	cmake --build build/release --target corvanel -j $(JOBS)

run: build
	@mkdir -p data
	@if [ ! -f config/config.json ]; then \
		install -m 600 config/config.example.json config/config.json; \
		echo "config/config.json criado a partir de config/config.example.json"; \
	fi
	./build/release/cmd/corvanel/corvanel

test: deps
	@echo "== make test 1/4: browser bundle (build and tests)"
	@bash scripts/bundle.sh --test
	@echo "== make test 2/4: configure build/test (Debug, AddressSanitizer and UndefinedBehaviorSanitizer)"
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANEL_SANITIZE=ON
	@echo "== make test 3/4: build with $(JOBS) jobs (a cold build takes minutes; ninja counts the steps)"
	cmake --build build/test -j $(JOBS)
	@echo "== make test 4/4: run every test with $(JOBS) jobs"
	cd build/test && ctest --output-on-failure -j $(JOBS)

test-load:
	@bash scripts/test-under-load.sh

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_TESTS=OFF -DCORVANEL_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@for b in $$(find build/bench/bench -type f -executable -name '*_bench'); do echo "== $$b"; $$b; done

fuzz:
	@CORVANEL_FUZZ_TOOLS=1 bash scripts/deps.sh
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANEL_TESTS=OFF -DCORVANEL_FUZZ=ON
	cmake --build build/fuzz --target fuzz_targets -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

clean:
	rm -rf build
