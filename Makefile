# A thin layer over the CMake presets.
#   make run                 build, then run on a demonstration harbour laid out afresh
#   make run ARGS="..."      build, then run with your own arguments
#   make test                build with sanitizers and for release, run every test in both,
#                            and lint the manual page
#   make lint-man            lint the manual page alone
PACKAGES := cmake ninja-build g++ make libgtest-dev nlohmann-json3-dev mandoc strace
BIN := build/release/Zurozoz-uvidur
DEMO := build/demo

.PHONY: run test deps release debug lint-man install clean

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

test: debug release lint-man
	ctest --preset debug
	ctest --preset release

lint-man: deps
	scripts/lint-man

install: release
	cmake --install build/release $(if $(PREFIX),--prefix $(PREFIX))

clean:
	rm -rf build
