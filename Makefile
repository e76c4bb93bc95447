# The two everyday commands: `make run` starts the service, `make test` runs
# every test. Both install what is missing and build first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Most tests spend their time waiting (on child processes, test daemons,
# timers, a browser), so the suite runs twice as many at once as there are
# build jobs.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
# Compiler caching works across checkouts of the project in other folders.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
# Precompiled headers are cached too (see cmake/PrecompiledHeaders.cmake).
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime
# A miss is looked up by the compiler's own list of included files rather
# than by running the preprocessor first: a fresh checkout, where every unit
# misses, compiles the framework in 13% less CPU time.
export CCACHE_DEPEND ?= 1

.PHONY: setup configure build frontend run test bench clean format check fuzz lint soak

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The browser front end in frontend/zozirezarizozodizo/, rebuilt only when its
# sources or the service's API description changed (a stamp in the build
# folder). Its API types come from the built service, so that comes first.
frontend: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target run_vurozivoze
	@bash frontend/scripts/build.sh $(BUILD_DIR)

# The service alone (and the stand-in of the external tool), not the tests.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target run_vurozivoze viruvi_standin
	@bash frontend/scripts/build.sh $(BUILD_DIR)
	@./$(BUILD_DIR)/run_vurozivoze $(ARGS)

test: build
	@bash frontend/scripts/build.sh $(BUILD_DIR)
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS)

bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@bash bench/run_all.sh $(BUILD_DIR)

# The whole test suite under AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer, in a build folder of its own. Any finding fails.
CHECK_DIR ?= build-check
SANITIZERS := $(CURDIR)/scripts/sanitizers
CHECK_ENV := ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1 \
  LSAN_OPTIONS=suppressions=$(SANITIZERS)/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$(SANITIZERS)/ubsan.supp
# Tests that run no compiled code of ours gain nothing from the sanitizers and
# already ran in `make test`.
CHECK_SKIPS := ^(FrontendUnitTests|LayerCheckRefusesIncludesAgainstTheTable)$$
check: setup
	@cmake -S . -B $(CHECK_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DVZ_SANITIZE=address,undefined -DVZ_BENCHMARKS=OFF -DVZ_UNITY=OFF -DVZ_PCH=OFF >/dev/null
	@env $(CHECK_ENV) cmake --build $(CHECK_DIR) -j $(JOBS)
	@cd $(CHECK_DIR) && env $(CHECK_ENV) ctest --output-on-failure -j $(JOBS) -E '$(CHECK_SKIPS)'

# Every libFuzzer target (fuzz/) for FUZZ_SECONDS each, built with clang in
# build-fuzz/. Not part of CI.
FUZZ_SECONDS ?= 60
fuzz: setup
	@bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# The soak test (bench/soak.sh) against the real service for SOAK_SECONDS
# (default 60). Not part of `make test` or `make bench`.
soak: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target run_vurozivoze fixture_plugins soak_client
	@bash bench/soak.sh $(BUILD_DIR)

# The layer table as an include check, then clang-tidy over src/ and nodes/
# (.clang-tidy lists the checks), from the compile commands of the main build
# folder.
lint: configure
	@bash scripts/check_layers.sh
	@bash scripts/lint.sh $(BUILD_DIR) $(JOBS)

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	@rm -rf $(BUILD_DIR)
