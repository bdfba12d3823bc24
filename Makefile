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

.PHONY: all deps deps-test configure build headers run test install install-strip bench sanitize-build sanitize hostile
.PHONY: clean

all: build

# What building and running need (deps/run.txt); deps-test adds what the tests, their fixtures and
# the benchmarks use (deps/test.txt). The tests are configured only once their packages are there.
deps:
	@bash deps/install.sh run

deps-test:
	@bash deps/install.sh run test

CONFIGURE = cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DOV_UI_DIR="$(UI_DIR)" $(if $(CI),-DOV_WERROR=ON) $(if $(PREFIX),-DCMAKE_INSTALL_PREFIX="$(PREFIX)") \
	  $(CMAKE_FLAGS)

$(BUILD_DIR)/build.ninja: CMakeLists.txt | deps
	$(CONFIGURE)

configure: deps
	$(CONFIGURE)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Every product header compiled alone, with its target's flags and no precompiled header.
headers: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target header_checks

run: build
	$(BUILD_DIR)/app/orvanta

# Two tests more than cores: a few tests spend half a minute waiting on a silent peer's timeout.
test: deps-test
	$(MAKE) build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $$(( $(JOBS) + 2 )) --timeout 300

# Into PREFIX (/usr/local unless configured otherwise), under DESTDIR when set: a staging folder
# for a package, e.g. `make install DESTDIR=$PWD/stage PREFIX=/usr`. Only what is installed is
# built; install-strip installs the programs stripped of their debugging symbols.
install: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target ov_installed
	cmake --install $(BUILD_DIR)

install-strip: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target ov_installed
	cmake --install $(BUILD_DIR) --strip

bench: deps-test
	cmake -S . -B $(BUILD_DIR)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOV_BUILD_BENCH=ON \
	  -DOV_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)-bench -j $(JOBS)
	bash bench/run.sh $(BUILD_DIR)-bench

# The engine's tests (pdf/*, ovpdf) under AddressSanitizer and UndefinedBehaviorSanitizer (or the
# SANITIZERS given), at -Og: instrumented code optimised at -O1 takes twice as long to compile
# and its tests run hardly faster. The crash-only loops run 10,000 copies here.
sanitize-build: deps-test
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-Og -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g" \
	  -DOV_SANITIZE=$(SANITIZERS) $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_DIR) -j $(JOBS) --target engine_checks

sanitize: sanitize-build
	cd $(SANITIZE_DIR) && OV_MUTATION_ITERATIONS=10000 \
	  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -L engine --output-on-failure -j $(JOBS) --timeout 3600

# Every ovpdf subcommand over the hostile PDFs of testing/hostile, under the sanitizers, each run
# held to a time and a memory bound.
hostile: sanitize-build
	OV_HOSTILE_JOBS=$(JOBS) bash testing/hostile/run_hostile.sh $(SANITIZE_DIR)/tools/ovpdf

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-bench $(SANITIZE_DIR)
