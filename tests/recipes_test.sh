#!/bin/bash
# The recipes for unattended runs, checked:
#   recipes_test.sh verify SOURCE-DIR
#       systemd-analyze verify on examples/systemd/, in the user manager's
#       mode; any complaint fails, since it only warns about an unknown key
#       or a value it cannot parse. Skipped (exit status 77) only where
#       systemd-analyze is missing.
#   recipes_test.sh run SOURCE-DIR BINARY
#       the service's ExecStart= command line and the manual page's crontab
#       line, run by the built binary in a home of their own, with the
#       cloud a tmpfs mounted in a mount namespace of this test's own: a
#       clean run, a run with a failed file, a run while another holds the
#       lock, a run while the cloud is not mounted; and the service's
#       mount assertion, by systemd-analyze condition.
set -u
mode=${1-}
src=${2-}
if [[ ! -d $src/examples/systemd ]] || [[ $mode == run && ! -x ${3-} ]] || [[ $mode != run && $mode != verify ]]; then
    echo "usage: $0 verify SOURCE-DIR | run SOURCE-DIR BINARY" >&2
    exit 2
fi
units=("$src"/examples/systemd/*)
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

if [[ $mode == verify ]]; then
    if ! command -v systemd-analyze >/dev/null; then
        echo "Skipped: systemd-analyze is not installed (Debian package systemd)"
        exit 77
    fi
    # The user manager's mode wants a runtime directory, even to verify.
    out=$(XDG_RUNTIME_DIR=$work systemd-analyze --user verify --man=no "${units[@]}" 2>&1)
    rc=$?
    if [[ $rc -ne 0 || -n $out ]]; then
        printf '%s\n' "$out"
        echo "FAIL: systemd-analyze verify: exit status $rc"
        exit 1
    fi
    echo "systemd-analyze verify: ${units[*]##*/}: clean"
    exit 0
fi

binary=$(realpath "$3")
passed=0
failed=0
check() { # NAME WANT GOT
    if [[ $3 == "$2" ]]; then passed=$((passed + 1)); else
        failed=$((failed + 1)); echo "FAIL: $1: want '$2', got '$3'"; fi
}

# A home with the wrapper in ~/bin, the program on the PATH, and a harbour
# of one file pending a push; a second file too when FAILING is given, whose
# push fails (the far copy's place is a directory).
export HOME=$work/home PATH=$work/path:$PATH
mkdir -p "$HOME/bin" "$work/path"
cp "$src/examples/fail-on-error" "$HOME/bin/"
ln -s "$binary" "$work/path/Zurozoz-uvidur"
lay() {
    rm -rf "$HOME/harbour" "$HOME/cloud"/* "$HOME/harbour.log"
    mkdir -p "$HOME/harbour" "$HOME/cloud"
    local name
    for name in notes.txt "$@"; do
        echo "$name" >"$HOME/harbour/$name"
        { printf '\001\001'; head -c 97 /dev/zero; printf '\001'; } >"$HOME/harbour/.$name"
    done
}
failing() { lay zz-blocked.txt && mkdir "$HOME/cloud/zz-blocked.txt"; }

# The service's command line, %h replaced; and the crontab line of the
# manual page's RUNNING UNATTENDED, without its five time fields, as cron
# runs it: by sh, from the home directory.
exec_start=$(sed -n 's/^ExecStart=//p' "$src/examples/systemd/zurozoz-uvidur.service")
read -r -a unit_cmd <<<"${exec_start//%h/$HOME}"
assertion=$(sed -n 's/^AssertPathIsMountPoint=//p' "$src/examples/systemd/zurozoz-uvidur.service")
crontab=$(sed -n '/^A crontab line/,/^\.EE/{/^[0-9*]/p}' "$src/man/Zurozoz-uvidur.1" | sed 's/\\-/-/g' |
          cut -d' ' -f6-)
check "one crontab line in the manual page" 1 "$(grep -c . <<<"$crontab")"
# Each bounded: a lock that waits instead of giving up would hang.
cron() { (cd "$HOME" && timeout 30 sh -c "$crontab" </dev/null 2>&1); }
service() { timeout 30 "${unit_cmd[@]}" </dev/null >"$work/service.out" 2>&1; echo $?; }

# The wrapper alone: the program's output passed through unchanged, its
# status kept when it is not 0 (the usage text, status 1).
lay
got=$(cd "$HOME" && Zurozoz-uvidur cloud harbour --on-error-halt 2>&1; echo "status $?")
lay
check "fail-on-error, clean run: output and status as the program's" "$got" \
    "$(cd "$HOME" && bin/fail-on-error Zurozoz-uvidur cloud harbour --on-error-halt 2>&1; echo "status $?")"
check "fail-on-error, usage: the program's status" "status 1" \
    "$("$HOME/bin/fail-on-error" Zurozoz-uvidur >/dev/null 2>&1; echo "status $?")"

# Without the mount: the crontab line says so and pushes nothing; the
# service's assertion fails.
lay
check "cron, not mounted: output" "Zurozoz-uvidur: status 32, see ~/harbour.log" "$(cron)"
check "cron, not mounted: nothing pushed" "" "$(ls "$HOME/cloud")"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze condition "AssertPathIsMountPoint=${assertion//%h/$HOME}" >/dev/null 2>&1
    check "service, not mounted: the assertion fails" 1 "$?"
fi

# With the cloud mounted, in a mount namespace of this test's own.
mounted() {
    unshare --mount --propagation private bash -c \
        'mount -t tmpfs -o size=1m zurozoz-test "$HOME/cloud" && "$@"' mounted "$@"
}
export -f lay failing cron service
export work crontab
declare -p unit_cmd >"$work/service.def"

got=$(mounted bash -c '. "$work/service.def"; lay; service; ls "$HOME/cloud"; cron; ls "$HOME/cloud"')
check "mounted, clean: service status, pushed, cron silent" "$(printf '0\nnotes.txt\nnotes.txt')" "$got"
got=$(mounted bash -c '. "$work/service.def"; failing; service; cat "$HOME/cloud/notes.txt"; failing; cron')
check "mounted, a failed file: service status 3, cron status 3" \
    "$(printf '3\nnotes.txt\nZurozoz-uvidur: status 3, see ~/harbour.log')" "$got"
grep -q '^Error: ' "$work/service.out"
check "mounted, a failed file: the Error: line passed through" 0 "$?"
got=$(mounted bash -c '. "$work/service.def"; lay; flock "$HOME/harbour" bash -c ". \"\$work/service.def\"; service; cron"; ls "$HOME/cloud"')
check "mounted, locked by another run: service 75, cron says so, nothing pushed" \
    "$(printf '75\nZurozoz-uvidur: status 1, see ~/harbour.log')" "$got"
if command -v systemd-analyze >/dev/null; then
    got=$(mounted bash -c 'systemd-analyze condition "AssertPathIsMountPoint=$1" >/dev/null 2>&1; echo $?' \
        mounted "${assertion//%h/$HOME}")
    check "service, mounted: the assertion holds" 0 "$got"
fi

echo "$passed passed, $failed failed"
((failed == 0))
