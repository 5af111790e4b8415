# Shared by the benchmark scripts; sourced, not run.
#
# Environment:
#   BENCH_BIN      the binary measured (default build/release/Zurozoz-uvidur)
#   BENCH_OUT      where results go (default build/bench); laid-out files go
#                  to its tmp/, on the file system of the build
#   BENCH_KEEP_TMP 1 keeps laid-out harbours for the next script (bench/run-all
#                  sets it and removes tmp/ itself at the end)

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${BENCH_BIN:-$ROOT/build/release/Zurozoz-uvidur}
OUT=${BENCH_OUT:-$ROOT/build/bench}
TMP=$OUT/tmp
TOOLS=$OUT/bin
SUMMARY=$OUT/summary.txt
# rclone on local paths, with no configuration file read or written.
export RCLONE_CONFIG=/dev/null

case "$BIN$OUT" in
  *"'"* | *'"'*) echo "bench: paths with quotes are not supported: $BIN $OUT" >&2; exit 1 ;;
esac
case "$BIN" in /*) ;; *) BIN=$(pwd)/$BIN ;; esac
[ -x "$BIN" ] || { echo "bench: no binary at $BIN (make release first)" >&2; exit 1; }

need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "bench: needs $tool (make deps installs it)" >&2; exit 1; }
  done
}

mkdir -p "$OUT" "$TMP" "$TOOLS"

# The peers and helpers in bench/*.cc and bench/*.c, compiled into build/bench/bin when
# missing or older than their source.
build_tools() {
  need g++
  for tool in lay_harbour sendfile_copy spawn_loop bare_reads; do
    src=$ROOT/bench/$tool.cc
    if [ ! -x "$TOOLS/$tool" ] || [ "$src" -nt "$TOOLS/$tool" ] || [ "$ROOT/bench/harbour_names.h" -nt "$TOOLS/$tool" ]; then
      g++ -std=c++20 -O2 -Wall -Wextra -o "$TOOLS/$tool" "$src"
    fi
  done
  for tool in push_floor; do
    src=$ROOT/bench/$tool.c
    if [ ! -x "$TOOLS/$tool" ] || [ "$src" -nt "$TOOLS/$tool" ]; then
      gcc -std=c11 -O2 -Wall -Wextra -o "$TOOLS/$tool" "$src"
    fi
  done
}

# Adds lines to build/bench/summary.txt and shows them.
note() { printf '%s\n' "$@" | tee -a "$SUMMARY"; }

# A harbour of COUNT files of SIZE bytes with pending-push records, and the
# same files without records ("plain", what the peers copy), laid once and
# shared by the scripts of one suite run. Prints the directory holding
# harbour/ and plain/.
harbour_of() {
  count=$1 size=$2
  dir=$TMP/harbours/$count-$size
  if [ ! -e "$dir.laid" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "laying $count files of $size bytes in $dir" >&2
    "$TOOLS/lay_harbour" "$dir/harbour" "$count" "$size" "$dir/plain"
    sync
    : > "$dir.laid"
  fi
  printf '%s\n' "$dir"
}

# Removes what this script laid, unless the suite keeps it for the next one.
cleanup_tmp() {
  [ "${BENCH_KEEP_TMP:-0}" = 1 ] || rm -rf "$TMP"
}
