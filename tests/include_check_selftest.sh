#!/bin/bash
# The include check catches what it is for: in a copy of the map and of
# src/, each of three faults in turn must make it fail, and the copy without
# a fault must pass.
#   include_check_selftest.sh include_check.sh ARCHITECTURE.md src
set -u
check=$1
map=$2
src=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

expect() {
  local want=$1 what=$2
  rm -rf "$scratch/src"
  cp -r "$src" "$scratch/src"
  cp "$map" "$scratch/map.md"
  eval "$3"
  if bash "$check" "$scratch/map.md" "$scratch/src" > "$scratch/out" 2>&1; then got=pass; else got=fail; fi
  if [ "$got" != "$want" ]; then
    echo "include_check_selftest: $what: the check gave $got, want $want"
    cat "$scratch/out"
    exit 1
  fi
}

expect pass "the tree as it is" ':'
expect fail "a platform module includes the run" 'sed -i "1a #include \"brisko.h\"" "$scratch/src/entries.cc"'
expect fail "an action includes a system header" 'sed -i "1a #include <unistd.h>" "$scratch/src/push.cc"'
expect fail "a module on no floor" 'printf "#pragma once\n" > "$scratch/src/stray.h"'
echo "include_check_selftest: every fault caught"
