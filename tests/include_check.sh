#!/bin/bash
# The map and the code agree: reads the floors table of ARCHITECTURE.md (top
# floor first; the modules of a row are its backticked names that are files
# in src/) and the #include lines of src/. Fails on an include of a module
# on a higher floor, on a module that is on no floor, and on a system header
# (<name.h>) outside the platform floor.
#   include_check.sh ARCHITECTURE.md src
set -u
map=$1
src=$2

declare -A floorOf
platform=""
level=0
while IFS= read -r row; do
  floor=$(printf '%s' "$row" | cut -d'|' -f2 | sed 's/^ *//; s/ *$//')
  modules=$(printf '%s' "$row" | cut -d'|' -f3)
  [ "$floor" = floor ] && continue
  level=$((level + 1))
  [ "$floor" = platform ] && platform=$level
  for name in $(printf '%s' "$modules" | grep -o '`[A-Za-z_][A-Za-z0-9_]*`' | tr -d '`'); do
    if [ -e "$src/$name.h" ] || [ -e "$src/$name.cc" ] || [ -e "$src/$name.h.in" ]; then
      floorOf[$name]=$level
    fi
  done
done < <(sed -n '/^## The floors/,/^## /p' "$map" | grep '^| ' | grep -v '^|---')

if [ "$level" -lt 2 ] || [ -z "$platform" ]; then
  echo "include_check: no floors table with a platform floor in $map"
  exit 1
fi

failures=0
fail() {
  echo "include_check: $1"
  failures=$((failures + 1))
}

for file in "$src"/*.h "$src"/*.cc; do
  base=$(basename "$file")
  module=${base%.cc}
  module=${module%.h}
  mine=${floorOf[$module]:-}
  if [ -z "$mine" ]; then
    fail "$base: module $module is on no floor of $map"
    continue
  fi
  while IFS= read -r line; do
    case "$line" in
      '#include "'*)
        included=$(printf '%s' "$line" | sed 's/#include "\([^"]*\)\.h".*/\1/')
        theirs=${floorOf[$included]:-}
        if [ -z "$theirs" ]; then
          fail "$base includes $included, which is on no floor"
        elif [ "$theirs" -lt "$mine" ]; then
          fail "$base includes $included, a floor above it"
        fi
        ;;
      '#include <'*'.h>'*)
        if [ "$mine" -ne "$platform" ]; then
          fail "$base includes a system header outside the platform floor: $line"
        fi
        ;;
    esac
  done < <(grep '^#include' "$file")
done

if [ "$failures" -ne 0 ]; then
  echo "include_check: $failures include(s) against the map"
  exit 1
fi
echo "include_check: ${#floorOf[@]} modules on $level floors, every include down or level"
