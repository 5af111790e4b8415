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
  for tool in push_floor whole_push_floor; do
    src=$ROOT/bench/$tool.c
    if [ ! -x "$TOOLS/$tool" ] || [ "$src" -nt "$TOOLS/$tool" ]; then
      gcc -std=c11 -O2 -Wall -Wextra -o "$TOOLS/$tool" "$src"
    fi
  done
}

# Adds lines to build/bench/summary.txt and shows them.
note() { printf '%s\n' "$@" | tee -a "$SUMMARY"; }

# What was measured, where and when: the first lines of a summary, which
# bench/chart reads for its title. bench/run-all writes them first; a
# scenario run alone writes them into a summary it starts.
note_header() {
  note "Zurozoz-uvidur benchmark suite, $(date -u '+%F %T') UTC"
  note "binary:  $BIN (package $(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' "$ROOT/debian/changelog"), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$ROOT" diff --quiet HEAD -- src 2>/dev/null || echo ', src changed since'))"
  note "machine: $(uname -srm), $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)"
  note "build file system: $(findmnt -n -o FSTYPE,SOURCE,OPTIONS --target "$OUT" 2>/dev/null || stat -f -c %T "$OUT"); load at start $(cut -d' ' -f1-3 /proc/loadavg)"
  note "peers: $(cp --version | head -n 1); $(rclone version 2>/dev/null | head -n 1); $(rsync --version 2>/dev/null | head -n 1); $(hyperfine --version)"
  note "measured in interleaved rounds: each round runs every command once, in turn, each run after sync and a ${BENCH_PAUSE:-0.5} s pause, timed by hyperfine"
  note "ratio A / B = time of A over time of B in the same round; its median over the rounds, the lowest, the highest and the spread (highest less lowest): above 1, A is slower"
}
[ -s "$SUMMARY" ] || note_header >/dev/null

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
