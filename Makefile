# A thin layer over the CMake presets.
#   make run                 install what building the program needs, build the program
#                            alone, then run it on a demonstration harbour laid out afresh
#   make run ARGS="..."      the same, run with your own arguments; relative paths in
#                            them are taken from where make was called, also with
#                            make -C DIR
#   make test                install what the tests need, build with sanitizers and for
#                            release (warnings as errors), lint the manual page, then run
#                            every test in both builds; the release build's tests include
#                            the Debian source and binary packages: built twice by
#                            dpkg-buildpackage (the first running the unit and end-to-end
#                            tests, the second with nocheck), compared byte for byte,
#                            checked unpacked in a scratch root with the autopkgtests run
#                            from there, and run by lintian --pedantic
#   make deps                install everything any target here uses
#
# None of the targets below installs anything; each names what is missing.
#   make release             build the program alone (build/release)
#   make debug               build with the tests and the sanitizers (build/debug)
#   make install             build, then install under PREFIX (default /usr/local)
#   make package             build the Debian binary package in build/package with
#                            dpkg-buildpackage -b, again only what changed
#   make package-check       the package, then its checks alone
#   make lint-man            lint the manual page alone
#   make fuzz                build the libFuzzer targets with clang, run each on its seeds,
#                            then fuzz each for FUZZ_SECONDS (default 60) in turn;
#                            FUZZ_TARGETS="clientcommand" picks some
#   make bench               build the program, run the benchmark suite (bench/README.md)
#                            and draw its ratios (build/bench/ratios.svg)

# What building and running the program needs. These lists and
# debian/control's Build-Depends and Suggests and debian/tests/control's
# Depends must agree: tests/packages_test.sh holds them against each other.
RUN_PACKAGES := cmake ninja-build g++ make nlohmann-json3-dev
# What the tests need besides: the test framework, the manual page lint,
# strace for the fault tests, the package tools and lintian, systemd-analyze
# for the unit files, zsh and fish for their completions, gnuplot and
# hyperfine for the benchmark chart, and, for the integration tests, real
# cloud clients and mounts (jq reads their syntax files), the servers they
# reach on 127.0.0.1 (Apache's WebDAV, sshd), and bindfs for a FUSE view of
# the harbour; acl and attr to set and read back the ACLs and extended
# attributes a new copy keeps, and python3-fusepy for a FUSE file system of
# the tests' own whose renames fail with EIO.
TEST_PACKAGES := $(RUN_PACKAGES) libgtest-dev mandoc strace dpkg-dev build-essential debhelper file man-db \
                 lintian systemd zsh fish gnuplot-nox hyperfine \
                 rclone s3fs fuse3 bindfs curl awscli jq apache2 openssh-server openssh-client rsync \
                 acl attr python3-fusepy
# The fuzz targets: clang and its sanitizer runtime, whichever version is
# Debian's default.
FUZZ_PACKAGES := cmake ninja-build make nlohmann-json3-dev clang libclang-rt-dev
# The benchmark suite: the peers, hyperfine, GNU time, strace, gnuplot for
# the chart.
BENCH_PACKAGES := $(RUN_PACKAGES) hyperfine rclone rsync time strace jq gnuplot-nox
PACKAGE_PACKAGES := $(RUN_PACKAGES) libgtest-dev dpkg-dev build-essential debhelper file man-db

FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= cloudclientsyntax cryptomendata clientcommand
BIN := build/release/Zurozoz-uvidur
DEMO := build/demo
PKGDIR := build/package
CHECK := scripts/ensure-packages --check

.PHONY: run test deps release debug lint-man install package package-check clean fuzz bench list-packages

# --- The README's two commands, and deps: the only targets that install.

ifeq ($(strip $(ARGS)),)
run:
	@scripts/ensure-packages $(RUN_PACKAGES)
	$(build-release)
	scripts/demo-harbour $(DEMO)
	$(BIN) $(DEMO)/cloud $(DEMO)/harbour
else
# From where make was called: the shell's PWD, which make -C leaves as it was.
CALLER_DIR := $(or $(PWD),$(CURDIR))
run:
	@scripts/ensure-packages $(RUN_PACKAGES)
	$(build-release)
	cd '$(CALLER_DIR)' && '$(CURDIR)/$(BIN)' $(ARGS)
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

# The full build (source and binary), then its checks, as the tests run them.
package-check:
	@$(CHECK) $(PACKAGE_PACKAGES) lintian
	scripts/build-package --full $(PKGDIR)
	scripts/check-package $(PKGDIR)/zurozoz-uvidur_*.deb
	scripts/lint-package $(PKGDIR)/*.changes

fuzz:
	@$(CHECK) $(FUZZ_PACKAGES)
	cmake --preset fuzz
	cmake --build --preset fuzz
	ctest --preset fuzz
	for target in $(FUZZ_TARGETS); do scripts/fuzz $$target $(FUZZ_SECONDS) || exit 1; done

bench: release
	@$(CHECK) $(BENCH_PACKAGES)
	bench/run-all
	bench/chart build/bench/summary.txt build/bench/ratios.svg

clean:
	rm -rf build

# The lists above, one a line, for the test that holds them against
# debian/control and debian/tests/control (tests/packages_test.sh).
list-packages:
	@echo "RUN_PACKAGES: $(RUN_PACKAGES)"
	@echo "TEST_PACKAGES: $(TEST_PACKAGES)"
	@echo "PACKAGE_PACKAGES: $(PACKAGE_PACKAGES)"
