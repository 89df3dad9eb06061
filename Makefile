# The two set-up commands: `make run` and `make test`. Both install what is
# missing first (scripts/install-deps.sh).
PRESET ?= dev
# The build's jobs, one a core; CTest's, set apart: most tests wait on
# servers, namespaces and timers, so they run at least four at a time (the
# suite passes four at a time on two cores).
CORES := $(shell nproc)
JOBS ?= $(CORES)
CTEST_JOBS ?= $(shell echo $$(( $(CORES) > 4 ? $(CORES) : 4 )))
FUZZ_SECONDS ?= 120
OUT := build/$(PRESET)/out
# Extra cache settings for the configure step of `build`, such as CI's.
CMAKE_ARGS ?=
# Extra CTest arguments of `test`, such as CI's.
CTEST_ARGS ?=
# A command the test runs go through, such as CI's loopback-only namespace
# (scripts/loopback-only.sh); the install and build steps stay outside it.
TEST_WRAP ?=

.PHONY: deps build run test release package asan tsan fuzz fuzz-corpus bench clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET) $(CMAKE_ARGS)
	cmake --build --preset $(PRESET) -j $(JOBS)

# The program against the local service (scripts/run-local.sh), as root; with
# DEPLOYMENT=<file>, against that deployment instead.
DEPLOYMENT ?=
run: build
	PRESET=$(PRESET) DEPLOYMENT="$(DEPLOYMENT)" scripts/run-local.sh

test: build
	$(TEST_WRAP) ctest --preset $(PRESET) -j $(CTEST_JOBS) $(CTEST_ARGS)

# Every target of the optimised build a user would get: -O3 with -Werror
# warns of things a Debug build never sees.
release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# The Debian package, build/<preset>/tolvan-vpn_<version>_amd64.deb, from the
# release build (CI packs its own tree, which inherits release's flags, with
# PACKAGE_PRESET=ci: only the targets the package holds are built, so a tree
# that built them already only packs).
PACKAGE_PRESET ?= release
package: deps
	cmake --preset $(PACKAGE_PRESET)
	cmake --build --preset $(PACKAGE_PRESET) -j $(JOBS) --target tolvan_installed
	cd build/$(PACKAGE_PRESET) && cpack -G DEB

# Platform and core tests under AddressSanitizer and UBSan.
asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	$(TEST_WRAP) ctest --preset asan -j $(CTEST_JOBS) $(CTEST_ARGS)

# Core, program and service tests under ThreadSanitizer; TSAN_TARGETS builds only those
# targets, and TSAN_TESTS (a regular expression of test names) builds and runs
# only the tests it names, their programs holding no other part (CI: the
# threaded parts' tests).
TSAN_TESTS ?=
tsan: deps
	cmake --preset tsan -DTOLVAN_TEST_NAMES='$(TSAN_TESTS)'
	cmake --build --preset tsan -j $(JOBS) $(if $(TSAN_TARGETS),--target $(TSAN_TARGETS))
	$(TEST_WRAP) ctest --preset tsan -j $(CTEST_JOBS) $(if $(TSAN_TESTS),-R '$(TSAN_TESTS)') $(CTEST_ARGS)

# Every fuzz target under libFuzzer, each for FUZZ_SECONDS of a core (so one
# run a core), from its seeds and its kept corpus (tests/fuzz/corpus).
fuzz: deps
	cmake --preset fuzz -DFUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build --preset fuzz -j $(JOBS)
	$(TEST_WRAP) ctest --preset fuzz -j $(JOBS) $(CTEST_ARGS)

# What the last `make fuzz` found that reaches code its kept corpus did not,
# merged into tests/fuzz/corpus/<target> (commit them).
fuzz-corpus:
	scripts/fuzz-corpus.sh build/fuzz/tests/fuzz tests/fuzz/corpus

# Every benchmark in bench/, optimised (Debug figures mean nothing); each
# prints its figures against a baseline from the same run, and the run's
# figures go to docs/performance.md.
BENCHES := $(sort $(basename $(notdir $(wildcard bench/*_bench.cpp))))
# A run of some benchmarks (`make bench BENCHES=...`) reports beside the
# build; only a run of all of them replaces the repository's figures.
BENCH_REPORT := $(if $(filter command line,$(origin BENCHES)),build/release/performance.md,docs/performance.md)
bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target $(BENCHES)
	TEST_WRAP="$(TEST_WRAP)" REPORT=$(BENCH_REPORT) scripts/bench-report.sh build/release $(BENCHES)

clean:
	rm -rf build
