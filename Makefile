# kvlink: the two commands a fresh Debian machine needs are `make test` and `make demo`.
# Both install what is missing first (apt-get as root, through sudo otherwise).

PACKAGES := cmake ninja-build g++ googletest g++-mingw-w64-x86-64 wine64 clang-format pkgconf \
            dpkg-dev file libzmq3-dev
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SOURCES = $(shell git ls-files --cached --others --exclude-standard '*.cc' '*.cpp' '*.h' '*.c' 2>/dev/null || find boundary content platform plain tests tools transport typed fuzz bench -name '*.[ch]*' 2>/dev/null)

.PHONY: all deps test test-linux test-windows build-linux build-windows format format-check demo \
        package clean

all: build-linux build-windows

deps:
	@./cmake/install-deps.sh $(PACKAGES)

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

test-windows: build-windows
	./cmake/wine-session.sh start
	ctest --test-dir build/windows --output-on-failure -j $(JOBS) || { ./cmake/wine-session.sh stop; exit 1; }
	./cmake/wine-session.sh stop

test: deps format-check
	$(MAKE) test-linux
	$(MAKE) test-windows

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
