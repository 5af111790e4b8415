#!/bin/bash
# The zsh and fish completions: both parsed by their shell (zsh -n, fish -n),
# and the fish one asked, as fish asks it while a user types (complete -C),
# in a temporary directory of known directories and files.
#   completion_zsh_fish_test.sh COMPLETIONS-DIR
# Skipped (exit status 77) when zsh or fish is not installed.
set -u
dir=$(realpath "${1-}")
if [[ ! -r $dir/_Zurozoz-uvidur || ! -r $dir/Zurozoz-uvidur.fish ]]; then
    echo "usage: $0 COMPLETIONS-DIR (holding _Zurozoz-uvidur and Zurozoz-uvidur.fish)" >&2
    exit 2
fi
for shell in zsh fish; do
    command -v $shell >/dev/null || { echo "Skipped: $shell is not installed (Debian package $shell)"; exit 77; }
done
passed=0
failed=0
check() { # NAME WANT GOT
    if [[ $3 == "$2" ]]; then passed=$((passed + 1)); else
        failed=$((failed + 1)); echo "FAIL: $1"; echo "  want: ${2//$'\n'/|}"; echo "  got:  ${3//$'\n'/|}"; fi
}
check "zsh -n" "" "$(zsh -n "$dir/_Zurozoz-uvidur" 2>&1)"
check "fish -n" "" "$(fish -n "$dir/Zurozoz-uvidur.fish" 2>&1)"

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir cloud harbour 'my dir'
touch a.json notes.txt
# The candidates fish offers for a command line, without descriptions.
offers() {
    fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$dir/Zurozoz-uvidur.fish" "$1" |
        cut -f1 | LC_ALL=C sort
}
check "first word: --about, directories and any file" \
    $'--about\na.json\ncloud/\nharbour/\nmy dir/\nnotes.txt' "$(offers 'Zurozoz-uvidur ')"
check "first word: a syntax file may have any name" 'notes.txt' "$(offers 'Zurozoz-uvidur no')"
check "second word: directories only" $'cloud/\nharbour/\nmy dir/' "$(offers 'Zurozoz-uvidur a.json ')"
check "third word: the three policies" $'--on-error-halt\n--on-error-retry\n--on-error-skip' \
    "$(offers 'Zurozoz-uvidur cloud harbour ')"
check "third word: by prefix" '--on-error-skip' "$(offers 'Zurozoz-uvidur cloud harbour --on-error-s')"
check "nothing after --about" '' "$(offers 'Zurozoz-uvidur --about ')"
check "nothing after the policy" '' "$(offers 'Zurozoz-uvidur cloud harbour --on-error-skip ')"
echo "$passed passed, $failed failed"
((failed == 0))
