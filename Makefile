# A thin layer over the CMake presets.
#   make run                 build, then run on a demonstration harbour laid out afresh
#   make run ARGS="..."      build, then run with your own arguments
#   make test                build with sanitizers and for release, run every test in both
#   make fuzz                build the libFuzzer targets with clang, run each on its seeds,
#                            then fuzz each for FUZZ_SECONDS (default 60) in turn;
#                            FUZZ_TARGETS="clientcommand" picks some
PACKAGES := cmake ninja-build g++ make libgtest-dev libgmock-dev nlohmann-json3-dev
FUZZ_PACKAGES := cmake ninja-build make nlohmann-json3-dev clang libclang-rt-14-dev
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= cloudclientsyntax cryptomendata clientcommand
BIN := build/release/Zurozoz-uvidur
DEMO := build/demo

.PHONY: run test deps release debug install clean fuzz fuzz-deps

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

fuzz-deps:
	@scripts/ensure-packages $(FUZZ_PACKAGES)

fuzz: fuzz-deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	ctest --preset fuzz
	for target in $(FUZZ_TARGETS); do scripts/fuzz $$target $(FUZZ_SECONDS) || exit 1; done

install: release
	cmake --install build/release $(if $(PREFIX),--prefix $(PREFIX))

clean:
	rm -rf build
