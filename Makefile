# A thin layer over the CMake presets.
#   make run                 install what building the program needs, build the program
#                            alone, then run it on a demonstration harbour laid out afresh
#   make run ARGS="..."      the same, run with your own arguments
#   make test                install what the tests need, build with sanitizers and for
#                            release (warnings as errors), lint the manual page, then run
#                            every test in both builds; the release build's tests include
#                            the Debian package: built twice, compared byte for byte,
#                            checked unpacked in a scratch directory, and run by lintian
#   make deps                install everything any target here uses
#
# None of the targets below installs anything; each names what is missing.
#   make release             build the program alone (build/release)
#   make debug               build with the tests and the sanitizers (build/debug)
#   make install             build, then install under PREFIX (default /usr/local)
#   make package             build the Debian package in build/package
#   make package-check       the package, then its checks alone
#   make lint-man            lint the manual page alone
#   make fuzz                build the libFuzzer targets with clang, run each on its seeds,
#                            then fuzz each for FUZZ_SECONDS (default 60) in turn;
#                            FUZZ_TARGETS="clientcommand" picks some
#   make bench               build the program, run the benchmark suite (bench/README.md)

# What building and running the program needs.
RUN_PACKAGES := cmake ninja-build g++ make nlohmann-json3-dev
# What the tests need besides: the test framework, the manual page lint,
# strace for the fault tests, the package tools and lintian, and, for the
# integration tests, real cloud clients and mounts (jq reads their syntax
# files), and bindfs for a FUSE view of the harbour.
TEST_PACKAGES := $(RUN_PACKAGES) libgtest-dev mandoc strace dpkg-dev file man-db lintian \
                 rclone s3fs fuse3 bindfs curl awscli jq
# The fuzz targets: clang and its sanitizer runtime, whichever version is
# Debian's default.
FUZZ_PACKAGES := cmake ninja-build make nlohmann-json3-dev clang libclang-rt-dev
# The benchmark suite: the peers, hyperfine, GNU time, strace.
BENCH_PACKAGES := $(RUN_PACKAGES) hyperfine rclone time strace jq
PACKAGE_PACKAGES := $(RUN_PACKAGES) dpkg-dev file

FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= cloudclientsyntax cryptomendata clientcommand
BIN := build/release/Zurozoz-uvidur
DEMO := build/demo
PKGDIR := build/package
CHECK := scripts/ensure-packages --check

.PHONY: run test deps release debug lint-man install package package-check clean fuzz bench

# --- The README's two commands, and deps: the only targets that install.

ifeq ($(strip $(ARGS)),)
run:
	@scripts/ensure-packages $(RUN_PACKAGES)
	$(build-release)
	scripts/demo-harbour $(DEMO)
	$(BIN) $(DEMO)/cloud $(DEMO)/harbour
else
run:
	@scripts/ensure-packages $(RUN_PACKAGES)
	$(build-release)
	$(BIN) $(ARGS)
endif

test:
	@scripts/ensure-packages $(TEST_PACKAGES)
	cmake --preset ci-debug
	cmake --build --preset ci-debug
	cmake --preset ci-release
	cmake --build --preset ci-release
	scripts/lint-man
	ctest --preset ci-debug
	ctest --preset ci-release

deps:
	@scripts/ensure-packages $(sort $(TEST_PACKAGES) $(FUZZ_PACKAGES) $(BENCH_PACKAGES))

# --- The rest check what they need and install nothing.

define build-release
	cmake --preset release
	cmake --build --preset release
endef

release:
	@$(CHECK) $(RUN_PACKAGES)
	$(build-release)

debug:
	@$(CHECK) $(RUN_PACKAGES) libgtest-dev
	cmake --preset debug
	cmake --build --preset debug

lint-man:
	@$(CHECK) mandoc
	scripts/lint-man

install: release
	cmake --install build/release $(if $(PREFIX),--prefix $(PREFIX))

package:
	@$(CHECK) $(PACKAGE_PACKAGES)
	scripts/build-package $(PKGDIR)

package-check: package
	scripts/check-package $(PKGDIR)/*.deb
	scripts/lint-package $(PKGDIR)/*.deb

fuzz:
	@$(CHECK) $(FUZZ_PACKAGES)
	cmake --preset fuzz
	cmake --build --preset fuzz
	ctest --preset fuzz
	for target in $(FUZZ_TARGETS); do scripts/fuzz $$target $(FUZZ_SECONDS) || exit 1; done

bench: release
	@$(CHECK) $(BENCH_PACKAGES)
	bench/run-all

clean:
	rm -rf build
