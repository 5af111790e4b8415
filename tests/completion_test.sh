#!/bin/bash
# The bash completion of Zurozoz-uvidur: sources the completion file given as
# the only argument, finds the function it registers for the command, and
# calls it with COMP_WORDS and COMP_CWORD set as bash sets them, in a
# temporary directory of known directories and files.
set -u

if [[ $# -ne 1 || ! -r $1 ]]; then
    echo "usage: $0 COMPLETION-FILE (readable)" >&2
    exit 2
fi
# shellcheck source=/dev/null
source "$1" || { echo "FAIL: cannot source $1"; exit 1; }

registered=$(complete -p Zurozoz-uvidur 2>/dev/null)
if [[ $registered =~ -F\ ([^ ]+)\  ]]; then
    func=${BASH_REMATCH[1]}
else
    echo "FAIL: nothing registered for Zurozoz-uvidur (got: '$registered')"
    exit 1
fi

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir cloud harbour 'my dir' conf.json
touch a.json 'b c.json' notes.txt harbour.txt

passed=0
failed=0

# check NAME EXPECTED WORD... : completes the last WORD; EXPECTED holds the
# matches one per line in any order, empty for none.
check() {
    local name=$1 expected=$2
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$(( $# - 1 ))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$func" Zurozoz-uvidur "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    local got want
    got=$( ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort)
    want=$([[ -n $expected ]] && printf '%s\n' "$expected" | LC_ALL=C sort)
    if [[ $got == "$want" ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $name"
        echo "  words:    $(printf '[%s] ' "$@")"
        echo "  expected: $(printf '%s' "$want" | tr '\n' '|')"
        echo "  got:      $(printf '%s' "$got" | tr '\n' '|')"
    fi
}

check "first word: --about, directories, any file" \
    $'--about\ncloud\nharbour\nmy dir\nconf.json\na.json\nb c.json\nnotes.txt\nharbour.txt' \
    Zurozoz-uvidur ''
check "first word: a dash offers --about only" \
    '--about' Zurozoz-uvidur '-'
check "first word: a prefix picks the directory and the file" \
    $'harbour\nharbour.txt' Zurozoz-uvidur 'har'
check "first word: json files by prefix, blank kept in the name" \
    $'a.json' Zurozoz-uvidur 'a'
check "first word: a directory named like a json file comes once" \
    'conf.json' Zurozoz-uvidur 'con'
check "first word: a syntax file may have any name" \
    'notes.txt' Zurozoz-uvidur 'notes'
check "second word: directories only" \
    $'cloud\nharbour\nmy dir\nconf.json' Zurozoz-uvidur cloud ''
check "second word: blank in a directory name" \
    'my dir' Zurozoz-uvidur a.json 'my'
check "second word: nothing after --about" \
    '' Zurozoz-uvidur --about ''
check "third word: the three policies" \
    $'--on-error-retry\n--on-error-skip\n--on-error-halt' Zurozoz-uvidur cloud harbour ''
check "third word: by prefix" \
    '--on-error-skip' Zurozoz-uvidur a.json harbour '--on-error-s'
check "third word: no files" \
    '' Zurozoz-uvidur cloud harbour 'a'
check "fourth word: nothing" \
    '' Zurozoz-uvidur cloud harbour --on-error-skip ''

echo "$passed passed, $failed failed"
((failed == 0))
