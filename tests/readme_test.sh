#!/bin/bash
# The README's worked examples, run: each block marked
#     <!-- transcript: NAME -->
#     ```console
# holds commands ("$ " lines, with the lines of a here-document they open)
# and, after each, its output. The commands are run in order, by one shell,
# in an empty temporary directory, with the binary given on the PATH as
# Zurozoz-uvidur; what they print, standard error included, must equal the
# block byte for byte, and each must succeed.
#   readme_test.sh [--write] README BINARY NAME...
# --write puts the output into the README instead, for a reviewer to read
# in the diff.
set -u

write=false
if [[ ${1-} == --write ]]; then write=true; shift; fi
if [[ $# -lt 3 || ! -r $1 || ! -x $2 ]]; then
    echo "usage: $0 [--write] README BINARY NAME... (README readable, BINARY executable)" >&2
    exit 2
fi
readme=$1
binary=$(realpath "$2")
shift 2

export LC_ALL=C
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$binary" "$work/bin/Zurozoz-uvidur"

passed=0
failed=0

# check NAME: finds, runs and compares one transcript.
check() {
    local name=$1
    local -a lines
    mapfile -t lines <"$readme"

    local start=-1 i
    for i in "${!lines[@]}"; do
        [[ ${lines[i]} == "<!-- transcript: $name -->" ]] && { start=$i; break; }
    done
    if ((start < 0)) || [[ ${lines[start+1]-} != '```console' ]]; then
        echo "FAIL: $name: no '<!-- transcript: $name -->' followed by a console block in $readme"
        return 1
    fi
    local first=$((start + 2)) end=-1
    for ((i = first; i < ${#lines[@]}; i++)); do
        [[ ${lines[i]} == '```' ]] && { end=$i; break; }
    done
    if ((end < 0)); then
        echo "FAIL: $name: the block is not closed"
        return 1
    fi

    # Split the block into commands (each with its here-document, if any)
    # and the output expected after them.
    local -a cmds=()
    local cmd="" delim="" line
    for ((i = first; i < end; i++)); do
        line=${lines[i]}
        if [[ -n $delim ]]; then
            cmd+=$'\n'$line
            if [[ $line == "$delim" ]]; then
                cmds+=("$cmd")
                delim=""
            fi
        elif [[ $line == '$ '* ]]; then
            cmd=${line#'$ '}
            if [[ $cmd =~ \<\<-?\'?([A-Za-z_][A-Za-z0-9_]*)\'? ]]; then
                delim=${BASH_REMATCH[1]}
            else
                cmds+=("$cmd")
            fi
        elif ((${#cmds[@]} == 0)); then
            echo "FAIL: $name: the block must begin with a command"
            return 1
        fi
    done
    if [[ -n $delim ]]; then
        echo "FAIL: $name: here-document without its closing '$delim'"
        return 1
    fi
    printf '%s\n' "${lines[@]:first:end-first}" >"$work/$name.want"

    # Run them as a reader would type them.
    local dir="$work/$name"
    mkdir "$dir"
    : >"$work/$name.failures"
    (
        cd "$dir" || exit 1
        PATH=$work/bin:$PATH
        # A directory a transcript makes for itself goes with the test's.
        export TMPDIR=$dir
        for __cmd in "${cmds[@]}"; do
            printf '$ %s\n' "$__cmd"
            eval "$__cmd" </dev/null 2>&1 ||
                echo "exit status $?: $__cmd" >>"$work/$name.failures"
        done
    ) >"$work/$name.got"

    if $write; then
        {
            printf '%s\n' "${lines[@]:0:first}"
            cat "$work/$name.got"
            printf '%s\n' "${lines[@]:end}"
        } >"$work/readme.new" && cat "$work/readme.new" >"$readme"
    fi
    local ok=true
    if [[ -s $work/$name.failures ]]; then
        echo "FAIL: $name: a command failed:"
        sed 's/^/  /' "$work/$name.failures"
        ok=false
    fi
    if ! $write && ! cmp -s "$work/$name.want" "$work/$name.got"; then
        echo "FAIL: $name: the output differs from the README (- README, + actual):"
        diff -u --label README --label actual "$work/$name.want" "$work/$name.got"
        ok=false
    fi
    $ok
}

for name in "$@"; do
    if check "$name"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "$passed passed, $failed failed"
((failed == 0))
