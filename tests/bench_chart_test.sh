#!/bin/bash
# The benchmark chart, drawn from a short run: bench/client-spawn with few
# pushes and rounds, then bench/chart on its summary. The SVG must name
# every ratio of the summary with its rounds, hold a point per ratio, and
# carry the commit, the date and the rounds in its title. Skipped (exit
# status 77) where hyperfine or gnuplot is missing.
#   bench_chart_test.sh SOURCE-DIR BINARY WORKDIR
set -u
if [[ $# -ne 3 || ! -x $1/bench/chart || ! -x $2 ]]; then
    echo "usage: $0 SOURCE-DIR BINARY WORKDIR" >&2
    exit 2
fi
for tool in hyperfine gnuplot; do
    command -v $tool >/dev/null || { echo "Skipped: $tool is not installed (make deps installs it)"; exit 77; }
done
src=$1
out=$3
rm -rf "$out/summary.txt" "$out/ratios.svg"
mkdir -p "$out"
# The peers compiled into WORKDIR/bin stay there for the next run.
BENCH_BIN=$2 BENCH_OUT=$out BENCH_PUSHES=20 BENCH_SPAWN_ROUNDS=2 BENCH_PAUSE=0 \
    "$src/bench/client-spawn" >"$out/run.log" 2>&1 ||
    { cat "$out/run.log"; echo "FAIL: bench/client-spawn"; exit 1; }
"$src/bench/chart" "$out/summary.txt" "$out/ratios.svg" || { echo "FAIL: bench/chart"; exit 1; }

failed=0
ratios=$(grep -c '^  ratio ' "$out/summary.txt")
if ((ratios < 2)); then echo "FAIL: the summary holds $ratios ratios, want 2"; failed=1; fi
grep -q '</svg>' "$out/ratios.svg" || { echo "FAIL: the SVG is not closed"; failed=1; }
for label in "client-spawn: Zurozoz-uvidur / posix_spawn loop (2 rounds)" "client-spawn: Zurozoz-uvidur / xargs (2 rounds)"; do
    grep -qF ">$label<" "$out/ratios.svg" || { echo "FAIL: no row '$label' in the chart"; failed=1; }
done
# The title: what was measured, when, how often.
commit=$(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo unknown)
day=$(date -u +%F)
grep -qE ">commit $commit, $day [0-9:]{8} UTC, 2 rounds<" "$out/ratios.svg" ||
    { echo "FAIL: the title names not the commit $commit, the date $day and the 2 rounds"; failed=1; }
# gnuplot draws each point of pointtype 7 as a use of its circle symbol.
points=$(grep -c 'xlink:href=.#gpPt6' "$out/ratios.svg")
if ((points != ratios)); then echo "FAIL: $points points drawn for $ratios ratios"; failed=1; fi
((failed == 0)) && echo "bench chart: $ratios ratios drawn"
exit $failed
