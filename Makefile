# A thin layer over the CMake presets.
#   make run                 build, then run on a demonstration harbour laid out afresh
#   make run ARGS="..."      build, then run with your own arguments
#   make test                build with sanitizers and for release, run every test in both

# The second line serves the integration tests: real cloud clients and mounts.
PACKAGES := cmake ninja-build g++ make libgtest-dev libgmock-dev nlohmann-json3-dev \
            rclone s3fs fuse3 curl
BIN := build/release/Zurozoz-uvidur
DEMO := build/demo

.PHONY: run test deps release debug install clean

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

install: release
	cmake --install build/release $(if $(PREFIX),--prefix $(PREFIX))

clean:
	rm -rf build
