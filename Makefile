# A thin layer over the CMake presets.
#   make run                 build, then run on a demonstration harbour laid out afresh
#   make run ARGS="..."      build, then run with your own arguments
#   make test                build with sanitizers and for release, run every test in both,
#                            lint the manual page, then build the Debian package and check it
#                            (installed with dpkg -i when run as root)
#   make package             build for release, then the Debian package in build/package
#   make package-check       the package and its check alone
#   make lint-man            lint the manual page alone
#   make fuzz                build the libFuzzer targets with clang, run each on its seeds,
#                            then fuzz each for FUZZ_SECONDS (default 60) in turn;
#                            FUZZ_TARGETS="clientcommand" picks some
#   make bench               build for release, run the benchmark suite (bench/README.md)
#
# The packages on the second line serve the integration tests: real cloud
# clients and mounts.
PACKAGES := cmake ninja-build g++ make libgtest-dev nlohmann-json3-dev mandoc strace dpkg-dev file man-db \
            rclone s3fs fuse3 curl
FUZZ_PACKAGES := cmake ninja-build make nlohmann-json3-dev clang libclang-rt-14-dev
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= cloudclientsyntax cryptomendata clientcommand
# Only the benchmark suite needs these: the peers, hyperfine, GNU time, strace.
BENCH_PACKAGES := hyperfine rclone time strace jq
BIN := build/release/Zurozoz-uvidur
DEMO := build/demo
PKGDIR := build/package

.PHONY: run test deps release debug lint-man install package package-check clean fuzz fuzz-deps bench

deps:
	@scripts/ensure-packages $(PACKAGES)

release: deps
	cmake --preset release
	cmake --build --preset release

debug: deps
	cmake --preset debug
	cmake --build --preset debug

ifeq ($(strip $(ARGS)),)
run: release
	scripts/demo-harbour $(DEMO)
	$(BIN) $(DEMO)/cloud $(DEMO)/harbour
else
run: release
	$(BIN) $(ARGS)
endif

# The package is built afresh each time, so build/package holds one .deb.
define build-package
	rm -rf $(PKGDIR)
	cpack --config build/release/CPackConfig.cmake -G DEB -B $(PKGDIR)
endef

test: debug release lint-man
	ctest --preset debug
	ctest --preset release
	$(build-package)
	scripts/check-package $(PKGDIR)/*.deb

lint-man: deps
	scripts/lint-man

fuzz-deps:
	@scripts/ensure-packages $(FUZZ_PACKAGES)

fuzz: fuzz-deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	ctest --preset fuzz
	for target in $(FUZZ_TARGETS); do scripts/fuzz $$target $(FUZZ_SECONDS) || exit 1; done

bench: release
	@scripts/ensure-packages $(BENCH_PACKAGES)
	bench/run-all

install: release
	cmake --install build/release $(if $(PREFIX),--prefix $(PREFIX))

package: release
	$(build-package)

package-check: package
	scripts/check-package $(PKGDIR)/*.deb

clean:
	rm -rf build
