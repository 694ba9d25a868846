# kvlink: the two commands a fresh Debian machine needs are `make test` and `make demo`.
# Both install what is missing first (apt-get as root, through sudo otherwise).

PACKAGES := cmake ninja-build g++ googletest g++-mingw-w64-x86-64 wine64 clang-format pkgconf \
            dpkg-dev file libzmq3-dev python3 python3-pytest python3-setuptools python3-wheel \
            python3-pip python3-venv python3-matplotlib python3-numpy nlohmann-json3-dev
# The MSVC-ABI host (clang, lld-link, llvm-dlltool) and the dissector's test (tshark).
PACKAGES += clang lld llvm tshark
# libFuzzer comes with clang's runtime libraries, packaged per clang version
# (libclang-rt-14-dev on Debian 12): deps-fuzz names the one of the clang it installs.
FUZZ_PACKAGES := clang
# How long `make fuzz` runs each target; `make test` runs each for FUZZ_CI_SECONDS.
FUZZ_SECONDS ?= 30
FUZZ_CI_SECONDS := 15
# How long `make soak` and `make soak-windows` run.
SOAK_SECONDS ?= 600
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Debian's interpreter, which the python3-* packages above install into.
PYTHON ?= /usr/bin/python3
BENCH_ARGS ?=
# The C and C++ files git knows of; without git, every one in the tree outside build/ and
# hidden folders, so that a new folder needs no entry here.
SOURCES = $(shell git ls-files --cached --others --exclude-standard '*.cc' '*.cpp' '*.h' '*.c' \
            2>/dev/null || find . \( -path ./build -o -path './.*' \) -prune -o -type f \
            \( -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print 2>/dev/null)

.PHONY: all deps test test-linux test-windows build-linux build-windows format format-check demo \
        package clean test-python bench
.PHONY: soak soak-windows
.PHONY: deps-fuzz build-asan build-tsan test-asan test-tsan test-sanitizers build-fuzz fuzz fuzz-ci fuzz-corpus

all: build-linux build-windows

deps:
	@./cmake/install-deps.sh $(PACKAGES)

deps-fuzz:
	@./cmake/install-deps.sh $(FUZZ_PACKAGES)
	@./cmake/install-deps.sh libclang-rt-$$(clang -dumpversion | cut -d. -f1)-dev

build/linux/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset linux

build/windows/build.ninja: CMakeLists.txt CMakePresets.json cmake/mingw-w64-x86_64.cmake
	cmake --preset windows

build-linux: deps build/linux/build.ninja
	cmake --build build/linux -j $(JOBS)

build-windows: deps build/windows/build.ninja
	cmake --build build/windows -j $(JOBS)

test-linux: build-linux
	ctest --test-dir build/linux --output-on-failure -j $(JOBS)

# The Python package and the chart script against build/linux; pytest's 5 (no test ran) fails too.
test-python: build-linux
	KVLINK_LIBRARY=$(CURDIR)/build/linux/libkvlink.so PYTHONPATH=$(CURDIR)/python \
	  $(PYTHON) -m pytest -p no:cacheprovider -q python/tests bench/chart_test.py; \
	  status=$$?; [ $$status -ne 5 ] || echo "test-python: pytest found no tests" >&2; exit $$status

# build/bench/bench.json from the Linux build, drawn as build/bench/bench.png and .svg.
bench: build-linux
	mkdir -p build/bench && rm -f build/bench/bench.json
	build/linux/kvlink bench $(BENCH_ARGS) --json build/bench/bench.json; status=$$?; \
	  [ -f build/bench/bench.json ] && $(PYTHON) bench/chart.py build/bench/bench.json \
	  -o build/bench/bench && exit $$status

# A program that passed every test and then hangs in process exit under Wine is killed by
# cmake/wine-run.sh, counted as passed and logged; the count is printed here. Any other failure
# stands. (The session's desktop, see cmake/wine-session.sh, removes the known cause.)
test-windows: export KVLINK_WINE_EXIT_HANG_LOG := $(CURDIR)/build/windows/wine-exit-hangs.log
test-windows: build-windows
	./cmake/wine-session.sh start
	rm -f "$$KVLINK_WINE_EXIT_HANG_LOG"
	ctest --test-dir build/windows --output-on-failure -j $(JOBS) || { ./cmake/wine-session.sh stop; ./cmake/wine-session.sh hangs; exit 1; }
	./cmake/wine-session.sh stop
	./cmake/wine-session.sh hangs

# Frames through the exported objects for SOAK_SECONDS while the sending peer drops and returns;
# fails when a frame was lost or a half frame produced one. Not part of `make test`.
soak: build-linux
	build/linux/kvlink_soak --seconds $(SOAK_SECONDS)

soak-windows: build-windows
	./cmake/wine-session.sh start
	./cmake/wine-run.sh build/windows/kvlink_soak.exe --seconds $(SOAK_SECONDS) || { ./cmake/wine-session.sh stop; exit 1; }
	./cmake/wine-session.sh stop

# AddressSanitizer+UBSan and ThreadSanitizer over the whole native suite (gcc's runtimes).
build/asan/build.ninja build/tsan/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset $(word 2,$(subst /, ,$@))

build-asan: deps build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)

build-tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)

test-asan: build-asan
	ctest --preset asan -j $(JOBS)

test-tsan: build-tsan
	ctest --preset tsan -j $(JOBS)

test-sanitizers:
	$(MAKE) test-asan
	$(MAKE) test-tsan

# libFuzzer targets over both servers' reassembly, in their own tree (clang).
build/fuzz/build.ninja: CMakeLists.txt CMakePresets.json fuzz/CMakeLists.txt
	cmake --preset fuzz

build-fuzz: deps deps-fuzz build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) --target typed_server_fuzz socket_server_fuzz fuzz_corpus_generator

fuzz: build-fuzz
	./fuzz/run.sh $(FUZZ_SECONDS) fuzz/corpus-work

# A short run from the committed seeds alone, so that every CI run starts alike.
fuzz-ci: build-fuzz
	rm -rf build/fuzz/ci-run
	./fuzz/run.sh $(FUZZ_CI_SECONDS) build/fuzz/ci-run

# Rewrites the seed corpus after a change of the fuzz input format.
fuzz-corpus: build-fuzz
	rm -f fuzz/corpus/typed/* fuzz/corpus/plain/*
	mkdir -p fuzz/corpus/typed fuzz/corpus/plain
	build/fuzz/fuzz_corpus_generator fuzz/corpus

test: deps deps-fuzz format-check
	$(MAKE) test-linux
	$(MAKE) test-python
	$(MAKE) test-windows
	$(MAKE) test-sanitizers
	$(MAKE) fuzz-ci

# build/linux/kvlink_<version>_amd64.deb and build/windows/kvlink-<version>-win64.zip
package: build-linux build-windows
	cmake --build build/linux --target package
	cmake --build build/windows --target package

format-check: deps
	@clang-format --dry-run --Werror $(SOURCES) && echo "format: clean"

format: deps
	clang-format -i $(SOURCES)

demo: deps
	$(MAKE) build-linux
	build/linux/kvlink demo

clean:
	rm -rf build
