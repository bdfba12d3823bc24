# Orvanta: `make run` and `make test` install what is missing, configure and build.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
UI_DIR ?=
CMAKE_FLAGS ?=
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE ?= 5G
# Builds in other folders (a CI clone, a worktree) share the cache: the folder is not hashed.
export CCACHE_NOHASHDIR := true

SANITIZE_DIR ?= $(BUILD_DIR)-sanitize
SANITIZERS ?= address,undefined

.PHONY: all deps configure build run test bench sanitize-build sanitize clean

all: build

deps:
	@bash deps/install.sh

$(BUILD_DIR)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DOV_UI_DIR="$(UI_DIR)" $(if $(CI),-DOV_WERROR=ON) $(CMAKE_FLAGS)

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DOV_UI_DIR="$(UI_DIR)" $(if $(CI),-DOV_WERROR=ON) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/app/orvanta

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: deps
	cmake -S . -B $(BUILD_DIR)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOV_BUILD_BENCH=ON \
	  -DOV_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)-bench -j $(JOBS)
	bash bench/run.sh $(BUILD_DIR)-bench

# The engine's tests (pdf/*, ovpdf) under AddressSanitizer and UndefinedBehaviorSanitizer (or the
# SANITIZERS given), at -O1 to keep the build short; the crash-only loop runs 10,000 copies here.
sanitize-build: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
	  -DOV_SANITIZE=$(SANITIZERS) $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_DIR) -j $(JOBS) --target engine_checks

sanitize: sanitize-build
	cd $(SANITIZE_DIR) && OV_MUTATION_ITERATIONS=10000 \
	  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -L engine --output-on-failure -j $(JOBS) --timeout 3600

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-bench $(SANITIZE_DIR)
