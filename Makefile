# A thin layer over the CMake presets.
#   make run                 build, then run on a demonstration harbour laid out afresh
#   make run ARGS="..."      build, then run with your own arguments
#   make test                build with sanitizers and for release, run every test in both
#   make bench               build for release, run the benchmark suite (bench/README.md)
PACKAGES := cmake ninja-build g++ make libgtest-dev libgmock-dev nlohmann-json3-dev
# Only the benchmark suite needs these: the peers, hyperfine, GNU time, strace.
BENCH_PACKAGES := hyperfine rclone time strace jq
BIN := build/release/Zurozoz-uvidur
DEMO := build/demo

.PHONY: run test deps release debug install clean bench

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

test: debug release
	ctest --preset debug
	ctest --preset release

bench: release
	@scripts/ensure-packages $(BENCH_PACKAGES)
	bench/run-all

install: release
	cmake --install build/release $(if $(PREFIX),--prefix $(PREFIX))

clean:
	rm -rf build
