# kvlink: the two commands a fresh Debian machine needs are `make test` and `make demo`.
# Each target installs what it is missing first (apt-get as root, through sudo otherwise), and
# only the packages it needs itself.

# The library and the tool alone: all that `make demo` installs and builds.
DEMO_PACKAGES := cmake ninja-build g++
# The native tree with the tests, the bench (JSON writer, ZeroMQ's header) and the consumer
# tests (pkg-config); tshark runs the dissector's test.
LINUX_PACKAGES := $(DEMO_PACKAGES) googletest pkgconf nlohmann-json3-dev libzmq3-dev tshark
# The cross build, its tests under Wine, and the MSVC-ABI host (clang, lld-link, llvm-dlltool).
WINDOWS_PACKAGES := cmake ninja-build googletest nlohmann-json3-dev g++-mingw-w64-x86-64 wine64 \
            clang lld llvm
FORMAT_PACKAGES := clang-format
PYTHON_PACKAGES := python3 python3-pytest python3-setuptools python3-wheel python3-pip \
            python3-venv python3-matplotlib python3-numpy
# The C# binding's build and tests (dotnet/): Mono's compiler and runtime, NUnit 2.6; nuget packs
# the NuGet package, file tells its native libraries apart.
DOTNET_PACKAGES := mono-mcs mono-runtime nunit-console libnunit-cil-dev nuget file
# CPack's .deb (dpkg-shlibdeps, file, readelf) and its check.
PACKAGE_PACKAGES := dpkg-dev file binutils lintian
# The network stage's namespaces, wire and cut (see its block below).
NETWORK_PACKAGES := vde2 nftables iproute2
# Everything, for `make deps` and `make test`.
PACKAGES := $(sort $(LINUX_PACKAGES) $(WINDOWS_PACKAGES) $(FORMAT_PACKAGES) $(PYTHON_PACKAGES) \
            $(DOTNET_PACKAGES) $(PACKAGE_PACKAGES) $(NETWORK_PACKAGES))
# libFuzzer comes with clang's runtime libraries, packaged per clang version
# (libclang-rt-14-dev on Debian 12): deps-fuzz names the one of the clang it installs.
FUZZ_PACKAGES := clang
# How long `make fuzz` runs each target; `make test` runs each for FUZZ_CI_SECONDS.
FUZZ_SECONDS ?= 30
FUZZ_CI_SECONDS := 15
# How long `make soak` and `make soak-windows` run.
SOAK_SECONDS ?= 600
# Options for the soak, e.g. "--typed-bound 16M --reader-pauses".
SOAK_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Debian's interpreter, which the python3-* packages above install into.
PYTHON ?= /usr/bin/python3
BENCH_ARGS ?=
# The project's own C and C++ files: those git tracks (not what a reader of the guides writes
# beside them); without git, every one in the tree outside build/ and hidden folders.
SOURCES = $(shell git ls-files --cached '*.cc' '*.cpp' '*.h' '*.c' \
            2>/dev/null || find . \( -path ./build -o -path './.*' \) -prune -o -type f \
            \( -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print 2>/dev/null)

.PHONY: all deps test test-linux test-windows build-linux build-windows format format-check demo \
        package package-check clean test-python test-dotnet bench build-demo
.PHONY: deps-demo deps-linux deps-windows deps-format deps-python deps-dotnet deps-package
.PHONY: soak soak-windows
.PHONY: package-linux package-windows package-nuget
.PHONY: check-thread-safety
.PHONY: deps-fuzz build-asan build-tsan test-asan test-tsan test-sanitizers build-fuzz fuzz fuzz-ci fuzz-corpus

all: build-linux build-windows

deps:
	@./cmake/install-deps.sh $(PACKAGES)

# The compilers' recommendations are not needed to build the library and the tool.
deps-demo:
	@./cmake/install-deps.sh --no-recommends $(DEMO_PACKAGES)

deps-linux:
	@./cmake/install-deps.sh $(LINUX_PACKAGES)

deps-windows:
	@./cmake/install-deps.sh $(WINDOWS_PACKAGES)

deps-format:
	@./cmake/install-deps.sh $(FORMAT_PACKAGES)

deps-python:
	@./cmake/install-deps.sh $(PYTHON_PACKAGES)

deps-dotnet:
	@./cmake/install-deps.sh $(DOTNET_PACKAGES)

deps-package:
	@./cmake/install-deps.sh $(PACKAGE_PACKAGES)

deps-fuzz:
	@./cmake/install-deps.sh $(FUZZ_PACKAGES)
	@./cmake/install-deps.sh libclang-rt-$$(clang -dumpversion | cut -d. -f1)-dev

build/linux/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset linux

build/windows/build.ninja: CMakeLists.txt CMakePresets.json cmake/mingw-w64-x86_64.cmake
	cmake --preset windows

# The library and the tool only (no tests, no bench), in a tree of their own.
build/demo/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset demo

build-linux: deps-linux build/linux/build.ninja
	cmake --build build/linux -j $(JOBS)

build-windows: deps-windows build/windows/build.ninja
	cmake --build build/windows -j $(JOBS)

build-demo: deps-demo build/demo/build.ninja
	cmake --build build/demo -j $(JOBS)

test-linux: build-linux
	ctest --test-dir build/linux --output-on-failure -j $(JOBS)

# The Python package and the chart script against build/linux; pytest's 5 (no test ran) fails too.
test-python: deps-python build-linux
	KVLINK_LIBRARY=$(CURDIR)/build/linux/libkvlink.so PYTHONPATH=$(CURDIR)/python \
	  $(PYTHON) -m pytest -p no:cacheprovider -q python/tests bench/chart_test.py bench/chart_sizes_test.py; \
	  status=$$?; [ $$status -ne 5 ] || echo "test-python: pytest found no tests" >&2; exit $$status

# The C# binding built with mcs into build/dotnet, its NUnit tests and the example session under
# Mono against build/linux; then a program built against the unpacked NuGet package alone.
test-dotnet: deps-dotnet build-linux package-nuget
	./dotnet/test.sh $(CURDIR)/build/dotnet $(CURDIR)/build/linux
	./dotnet/test-package.sh build/windows/Kvlink.$(KVLINK_VERSION).nupkg build/dotnet/package-test

# build/windows/Kvlink.<version>.nupkg beside the zip: the assembly and both native libraries.
KVLINK_VERSION = $(shell sed -n 's/^project.kvlink VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
package-nuget: deps-dotnet build-linux build-windows
	./dotnet/pack.sh $(CURDIR)/build/windows $(CURDIR)/build/linux $(CURDIR)/build/windows

# build/bench/bench.json from the Linux build, drawn as build/bench/bench.png and .svg.
bench: deps-python build-linux
	mkdir -p build/bench && rm -f build/bench/bench.json
	build/linux/kvlink bench $(BENCH_ARGS) --json build/bench/bench.json; status=$$?; \
	  [ -f build/bench/bench.json ] && $(PYTHON) bench/chart.py build/bench/bench.json \
	  -o build/bench/bench && exit $$status

# A program that passed every test and then hangs in process exit under Wine is killed by
# cmake/wine-run.sh, counted as passed and logged; the count is printed here. Any other failure
# stands. (The session's desktop, see cmake/wine-session.sh, removes the known cause.)
# The one exception is a wineserver that crashed during the run: every Wine process of the
# session then waits forever and meets its time limit, whatever it tests. Only then are the
# programs that failed run once more in a fresh session; they must pass then, and the rerun is
# printed and logged (build/windows/wine-reruns.log) so that it stays visible.
test-windows: export KVLINK_WINE_EXIT_HANG_LOG := $(CURDIR)/build/windows/wine-exit-hangs.log
test-windows: build-windows
	./cmake/wine-session.sh start
	rm -f "$$KVLINK_WINE_EXIT_HANG_LOG" build/windows/wine-reruns.log
	ctest --test-dir build/windows --output-on-failure -j $(JOBS) || { \
	  if ./cmake/wine-session.sh alive; then \
	    ./cmake/wine-session.sh stop; ./cmake/wine-session.sh hangs; exit 1; fi; \
	  ./cmake/wine-session.sh stop; \
	  cp build/windows/Testing/Temporary/LastTestsFailed.log build/windows/wine-reruns.log; \
	  echo "wine: the session's wineserver crashed during the run; rerunning in a fresh session:"; \
	  sed 's/^/  /' build/windows/wine-reruns.log; \
	  ./cmake/wine-session.sh start; \
	  ctest --test-dir build/windows --output-on-failure --rerun-failed || { \
	    ./cmake/wine-session.sh stop; ./cmake/wine-session.sh hangs; exit 1; }; }
	./cmake/wine-session.sh stop
	./cmake/wine-session.sh hangs
	@[ ! -f build/windows/wine-reruns.log ] || echo "wine: $$(wc -l <build/windows/wine-reruns.log) test program(s) failed when the wineserver crashed and passed on a rerun (build/windows/wine-reruns.log)"

# Frames through the exported objects for SOAK_SECONDS while the sending peer drops and returns;
# fails when a frame was lost or a half frame produced one. Not part of `make test`.
soak: build-linux
	build/linux/kvlink_soak --seconds $(SOAK_SECONDS) $(SOAK_FLAGS)

soak-windows: build-windows
	./cmake/wine-session.sh start
	./cmake/wine-run.sh build/windows/kvlink_soak.exe --seconds $(SOAK_SECONDS) $(SOAK_FLAGS) || { ./cmake/wine-session.sh stop; exit 1; }
	./cmake/wine-session.sh stop

# AddressSanitizer+UBSan and ThreadSanitizer over the whole native suite (gcc's runtimes).
build/asan/build.ninja build/tsan/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset $(word 2,$(subst /, ,$@))

build-asan: deps-linux build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)

build-tsan: deps-linux build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)

test-asan: build-asan
	ctest --preset asan -j $(JOBS)

test-tsan: build-tsan
	ctest --preset tsan -j $(JOBS)

test-sanitizers:
	$(MAKE) test-asan
	$(MAKE) test-tsan

# The library built with clang's lock analysis (-Wthread-safety) and warnings as errors: a
# field read without its lock, or a function called without the lock it requires, fails it.
build/thread-safety/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset thread-safety

check-thread-safety: deps-demo deps-fuzz build/thread-safety/build.ninja
	cmake --build build/thread-safety -j $(JOBS) --target kvlink
	@echo "thread-safety: clean"

# libFuzzer targets over both servers' reassembly, in their own tree (clang).
build/fuzz/build.ninja: CMakeLists.txt CMakePresets.json fuzz/CMakeLists.txt
	cmake --preset fuzz

build-fuzz: deps-demo deps-fuzz build/fuzz/build.ninja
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

# The stages of `make test`, in order: a verdict line for each, and a last line that says all
# passed or which one failed (cmake/test-stages.sh). The packages come last.
TEST_STAGES := format-check check-thread-safety test-linux test-python test-dotnet test-windows \
            test-network-stage test-sanitizers fuzz-ci package-check package-windows
test: deps deps-fuzz
	@./cmake/test-stages.sh $(MAKE) $(TEST_STAGES)

# The .deb files (runtime, -dev, tool, Python) in build/linux: the Linux build alone, with no
# Windows package installed.
package-linux: deps-package build-linux
	rm -f build/linux/*.deb
	cmake --build build/linux --target package

# build/windows/kvlink-<version>-win64.zip.
package-windows: build-windows
	cmake --build build/windows --target package

# Everything a user installs: the .deb files, the zip and the NuGet package beside it.
package: package-linux package-windows package-nuget

# lintian over the .deb files (any error fails; warnings are printed), then the packages
# unpacked in place of /usr: the tool runs and python3 imports kvlink, which finds the library.
package-check: package-linux
	lintian --fail-on error --tag-display-limit 0 build/linux/*.deb && echo "lintian: no errors"
	cmake -DDEBS=build/linux -DVERSION=$$(sed -n 's/^project(kvlink VERSION \([0-9.]*\).*/\1/p' \
	  CMakeLists.txt) -DWORK=build/package-check -P cmake/CheckDebianPackages.cmake

format-check: deps-format
	@clang-format --dry-run --Werror $(SOURCES) && echo "format: clean"

format: deps-format
	clang-format -i $(SOURCES)

demo: build-demo
	build/demo/kvlink demo

clean:
	rm -rf build

# --- The network stage: two network namespaces joined by a delaying, lossy, rate-capped wire
# (tests/network/netlab.sh: vde2's vde_switch and wirefilter, nftables for the cut, iproute2
# for the namespaces). Needs root; CI runs as root.
.PHONY: deps-network test-network test-network-stage

deps-network:
	@./cmake/install-deps.sh $(NETWORK_PACKAGES)

# Behaviour across the link (tests/network/run.sh); NETWORK_CASES picks cases.
NETWORK_CASES ?=
test-network: deps-network build-linux
	./tests/network/run.sh build/linux $(NETWORK_CASES)

# make test's stage: test-network where this machine lets us make network namespaces, and a
# plain line saying why not elsewhere.
test-network-stage: deps-network
	@if reason=$$(./tests/network/netlab.sh check); then $(MAKE) test-network; \
	  else echo "test-network: skipped: $$reason"; fi

# kvlink bench with every receiver in one namespace and every sender in the other, over a wire
# of NETWORK_DELAY ms each way (the round trip is twice that), NETWORK_LOSS % loss each way and
# NETWORK_RATE bytes/s; BENCH_ARGS as for `make bench`, the JSON in build/bench/network.json.
# NETWORK_SENDER_SYSCTL and NETWORK_RECEIVER_SYSCTL set sysctls in one end first, commas for
# spaces: NETWORK_SENDER_SYSCTL=net.ipv4.tcp_wmem=4096,16384,33554432
NETWORK_DELAY ?= 50
NETWORK_LOSS ?= 0
NETWORK_RATE ?= 125000000
NETWORK_SENDER_SYSCTL ?=
NETWORK_RECEIVER_SYSCTL ?=
.PHONY: bench-network
bench-network: deps-network build-linux
	mkdir -p build/bench
	./tests/network/netlab.sh run --delay $(NETWORK_DELAY) --loss $(NETWORK_LOSS) \
	  --rate $(NETWORK_RATE) -- sh -c 'set -e; \
	  for s in $(NETWORK_SENDER_SYSCTL); do \
	    ip netns exec "$$NETLAB_ID-b" sysctl -w "$$(echo "$$s" | tr , " ")"; done; \
	  for s in $(NETWORK_RECEIVER_SYSCTL); do \
	    ip netns exec "$$NETLAB_ID-a" sysctl -w "$$(echo "$$s" | tr , " ")"; done; \
	  exec build/linux/kvlink bench --receiver-netns "$$NETLAB_ID-a" \
	  --sender-netns "$$NETLAB_ID-b" --address "$$NETLAB_SERVER" \
	  --json build/bench/network.json $(BENCH_ARGS)'
# --- end of the network stage
