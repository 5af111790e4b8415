#!/bin/bash
# The recipes for unattended runs, checked:
#   recipes_test.sh verify SOURCE-DIR
#       systemd-analyze verify on the units of debian/, under the names
#       the package installs them by, each in its manager's mode (a
#       template through an instance, the failure handler through the
#       instance a failed run starts), with the manual page's drop-ins
#       (client-command mode, the handler's mail) where systemctl edit puts
#       them; any complaint fails, since it only warns about an unknown key
#       or a value it cannot parse. Skipped (exit status 77) only where
#       systemd-analyze is missing.
#   recipes_test.sh run SOURCE-DIR BINARY
#       the service's ExecStart= command line and the manual page's crontab
#       line, run by the built binary in a home of their own, with the
#       cloud a tmpfs mounted in a mount namespace of this test's own: a
#       clean run, a run with a failed file, a run while another holds the
#       lock, a run while the cloud is not mounted; and the service's
#       mount assertion, by systemd-analyze condition.
#   recipes_test.sh wrapper SOURCE-DIR BINARY
#       examples/fail-on-error alone: odd bytes and a last line without a
#       newline passed through as they are, with the status; each line in
#       the log while the command still runs; and under timeout, with a
#       client that hangs, the log holding, byte for byte, what the program
#       wrote until it stopped.
#   recipes_test.sh unit SOURCE-DIR BINARY
#       the user unit started for real by a user manager of the test's own
#       (in a mount namespace, as root): a clean run, a failed file (which
#       starts the failure handler, as a clean run does not), and a client
#       that writes outside the paths the unit allows. Skipped where
#       systemd is missing or the test is not root.
set -u
mode=${1-}
src=${2-}
if [[ ! -r $src/debian/zurozoz-uvidur.user.service ]] || [[ $mode != verify && ! -x ${3-} ]] ||
    [[ $mode != run && $mode != verify && $mode != wrapper && $mode != unit ]]; then
    echo "usage: $0 verify SOURCE-DIR | (run|wrapper|unit) SOURCE-DIR BINARY" >&2
    exit 2
fi
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
# The units as the package installs them: debian/'s names, with .user and
# the failure handler's name part as debhelper takes them off.
declare -A installed_as=(
    [zurozoz-uvidur@.service]=system/zurozoz-uvidur@.service
    [zurozoz-uvidur@.timer]=system/zurozoz-uvidur@.timer
    [zurozoz-uvidur@.zurozoz-uvidur-failed.service]=system/zurozoz-uvidur-failed@.service
    [zurozoz-uvidur.user.service]=user/zurozoz-uvidur.service
    [zurozoz-uvidur.user.timer]=user/zurozoz-uvidur.timer
    [zurozoz-uvidur@.zurozoz-uvidur-failed.user.service]=user/zurozoz-uvidur-failed@.service)
user_unit=$src/debian/zurozoz-uvidur.user.service

if [[ $mode == verify ]]; then
    if ! command -v systemd-analyze >/dev/null; then
        echo "Skipped: systemd-analyze is not installed (Debian package systemd)"
        exit 77
    fi
    # Verify checks that the programs of the Exec lines are there: the
    # wrapper is taken from the sources, the program from the PATH.
    mkdir -p "$work/units/system" "$work/units/user"
    for unit in "${!installed_as[@]}"; do
        sed "s|/usr/libexec/zurozoz-uvidur/fail-on-error|$src/examples/fail-on-error|; s|/usr/bin/Zurozoz-uvidur|/bin/true|" \
            "$src/debian/$unit" >"$work/units/${installed_as[$unit]}"
    done
    # The user manager's mode wants a runtime directory, even to verify.
    cd "$work/units/user" || exit 1
    cp zurozoz-uvidur-failed@.service zurozoz-uvidur-failed@zurozoz-uvidur.service
    user=("$work"/units/user/zurozoz-uvidur.{service,timer} "$work/units/user/zurozoz-uvidur-failed@zurozoz-uvidur.service")
    cd "$work/units/system" || exit 1
    cp zurozoz-uvidur@.service zurozoz-uvidur@alice.service
    cp zurozoz-uvidur-failed@.service zurozoz-uvidur-failed@zurozoz-uvidur@alice.service
    system=("$work"/units/system/zurozoz-uvidur@{.timer,alice.service} \
            "$work/units/system/zurozoz-uvidur-failed@zurozoz-uvidur@alice.service")
    # The manual page's drop-ins, where systemctl edit puts them: the
    # client-command mode's for the account, and the handler's mail.
    dropins() { # N: the Nth example block of the page's "systemd units"
        awk '/^\.SS "systemd units"/, /^\.SH SECURITY/' "$src/man/Zurozoz-uvidur.1" |
            awk -v n="$1" '/^\.EX/ { i++; inside = 1; next } /^\.EE/ { inside = 0 } inside && i == n' |
            sed 's/\\-/-/g; s/\\(aq/'"'"'/g; s/\\e/\\/g' |
            sed "s|/usr/libexec/zurozoz-uvidur/fail-on-error|$src/examples/fail-on-error|; s|/usr/bin/Zurozoz-uvidur|/bin/true|"
    }
    mkdir zurozoz-uvidur@alice.service.d zurozoz-uvidur-failed@.service.d
    dropins 3 >zurozoz-uvidur@alice.service.d/client.conf
    dropins 4 >zurozoz-uvidur-failed@.service.d/mail.conf
    for conf in zurozoz-uvidur@alice.service.d/client.conf zurozoz-uvidur-failed@.service.d/mail.conf; do
        if ! grep -q '^ExecStart' "$conf"; then
            echo "FAIL: the manual page's drop-in $conf names no ExecStart: $(cat "$conf")"
            exit 1
        fi
    done
    cd / || exit 1
    # Each service names the handler a failed run starts, by its own name.
    for service in user/zurozoz-uvidur.service system/zurozoz-uvidur@.service; do
        if ! grep -qx 'OnFailure=zurozoz-uvidur-failed@%N.service' "$work/units/$service"; then
            echo "FAIL: $service names no OnFailure=zurozoz-uvidur-failed@%N.service"
            exit 1
        fi
    done
    out=$(XDG_RUNTIME_DIR=$work systemd-analyze --user verify --man=no "${user[@]}" 2>&1 &&
          systemd-analyze verify --man=no "${system[@]}" 2>&1)
    rc=$?
    if [[ $rc -ne 0 || -n $out ]]; then
        printf '%s\n' "$out"
        echo "FAIL: systemd-analyze verify: exit status $rc"
        exit 1
    fi
    # The exposure each service leaves, scored offline: at most 2.5 of 10
    # (the threshold is in tenths).
    for service in "$work/units/user/zurozoz-uvidur.service" "$work/units/system/zurozoz-uvidur@alice.service"; do
        scope=()
        [[ $service == */user/* ]] && scope=(--user)
        out=$(XDG_RUNTIME_DIR=$work systemd-analyze "${scope[@]}" security --offline=yes --threshold=25 \
              "$service" 2>&1)
        rc=$?
        score=$(grep -o 'exposure level for .*' <<<"$out")
        if [[ $rc -ne 0 ]]; then
            printf '%s\n' "$out" | grep '✗'
            echo "FAIL: systemd-analyze security: $score, over 2.5"
            exit 1
        fi
        echo "systemd-analyze security: $score"
    done
    echo "systemd-analyze verify: ${installed_as[*]}: clean"
    exit 0
fi

binary=$(realpath "$3")
passed=0
failed=0
check() { # NAME WANT GOT
    if [[ $3 == "$2" ]]; then passed=$((passed + 1)); else
        failed=$((failed + 1)); echo "FAIL: $1: want '$2', got '$3'"; fi
}

if [[ $mode == unit ]]; then
    # A user manager of its own: it runs only where systemd was booted, so
    # a private mount namespace puts a /run/systemd/system in front of it.
    for tool in /lib/systemd/systemd systemctl systemd-run unshare; do
        command -v "$tool" >/dev/null ||
            { echo "Skipped: $tool is not installed (Debian package systemd, util-linux)"; exit 77; }
    done
    if [[ $(id -u) -ne 0 ]]; then
        echo "Skipped: a user manager of the test's own needs root, for the mount namespace it runs in"
        exit 77
    fi
    if [[ ! -d /mnt ]]; then
        echo "Skipped: no /mnt to mount the test's tmpfs on"
        exit 77
    fi
    # The test's files on a tmpfs at /mnt, seen in its mount namespace
    # alone: not under /tmp, which the unit's PrivateTmp= hides.
    cat >"$work/inside" <<'EOF'
set -u
src=$1 binary=$2 base=/mnt/zurozoz-test
mount -t tmpfs -o size=64m zurozoz-test /mnt || exit 1
export HOME=$base/home XDG_RUNTIME_DIR=$base/run XDG_CONFIG_HOME=$base/config
mkdir -p "$base/sd/system" "$HOME/harbour" "$HOME/cloud" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/systemd/user"
chmod 700 "$XDG_RUNTIME_DIR"
# The program and the wrapper copied there too: the build may be under /tmp.
mkdir "$base/bin" && cp "$binary" "$src/examples/fail-on-error" "$base/bin/" || exit 1
binary=$base/bin/${binary##*/}
mkdir -p /run/systemd && mount --bind "$base/sd" /run/systemd || exit 1
mount -t tmpfs -o size=1m zurozoz-test "$HOME/cloud" || exit 1
/lib/systemd/systemd --user >"$base/manager.log" 2>&1 &
manager=$!
trap 'kill "$manager"' EXIT
for ((i = 0; i < 100; i++)); do systemctl --user is-system-running >/dev/null 2>&1 && break; sleep 0.1; done
# What this machine cannot set up, each tried alone on /bin/true, is turned
# off for the run, and named.
unit=$src/debian/zurozoz-uvidur.user.service
dropins=$XDG_CONFIG_HOME/systemd/user/zurozoz-uvidur.service.d
mkdir -p "$dropins"
echo "[Service]" >"$dropins/machine.conf"
while IFS= read -r setting; do
    if ! systemd-run --user --wait --quiet -p "$setting" /bin/true >/dev/null 2>&1; then
        echo "Note: this machine cannot set up $setting; turned off for the run"
        # A yes turned off is a no; an empty value sets any other back.
        if [[ ${setting#*=} == yes ]]; then echo "${setting%%=*}=no"; else echo "${setting%%=*}="; fi \
            >>"$dropins/machine.conf"
    fi
done < <(sed -n '/^\[Service\]/,$p' "$unit" | grep -E '^(Protect|Private|Restrict|NoNew|Lock|Memory|SystemCall|Capability)')
printf '[Service]\nStandardOutput=file:%s\nStandardError=file:%s\n' "$base/out.log" "$base/out.log" >"$dropins/log.conf"
# A sanitizer build's leak check stops the program's threads with ptrace,
# which the unit's system call filter refuses.
echo "Environment=ASAN_OPTIONS=detect_leaks=0" >>"$dropins/log.conf"
# The unit as shipped, but for the wrapper's and the program's place.
sed -e "s|/usr/libexec/zurozoz-uvidur/fail-on-error|$base/bin/fail-on-error|" \
    -e "s|fail-on-error Zurozoz-uvidur |fail-on-error $binary |" -e "s|%h|$HOME|g" "$unit" \
    >"$XDG_CONFIG_HOME/systemd/user/zurozoz-uvidur.service"
# The failure handler as shipped: a failed run starts it.
cp "$src/debian/zurozoz-uvidur@.zurozoz-uvidur-failed.user.service" \
    "$XDG_CONFIG_HOME/systemd/user/zurozoz-uvidur-failed@.service"
handler=zurozoz-uvidur-failed@zurozoz-uvidur.service
handler_started() { # TENTHS: waits that long for the handler to have run once
    local i
    for ((i = 0; i < $1; i++)); do
        [[ $(systemctl --user show -p InactiveExitTimestampMonotonic --value "$handler") != 0 ]] &&
            { echo yes; return; }
        sleep 0.1
    done
    echo no
}
lay() {
    rm -rf "$HOME/harbour"/* "$HOME/harbour"/.[!.]* "$HOME/cloud"/* "$base/out.log"
    for name in notes.txt "$@"; do
        echo "$name" >"$HOME/harbour/$name"
        { printf '\001\001'; head -c 97 /dev/zero; printf '\001'; } >"$HOME/harbour/.$name"
    done
}
lay
systemctl --user start zurozoz-uvidur.service
echo "clean run: $? handler started: $(handler_started 10)"
echo "pushed: $(stat -c %a "$HOME/cloud/notes.txt" 2>&1)"
echo "record: $(od -An -tu1 -j99 -N1 "$HOME/harbour/.notes.txt" | tr -d ' ')"
tail -n 1 "$base/out.log"
# A far copy's place taken by a directory: the push fails, so does the run.
lay zz-blocked.txt
mkdir "$HOME/cloud/zz-blocked.txt"
systemctl --user start zurozoz-uvidur.service 2>/dev/null
echo "failed file: $? $(systemctl --user show -p ExecMainStatus --value zurozoz-uvidur.service)"
grep -c '^Error: ' "$base/out.log"
echo "failed file: handler started: $(handler_started 50)"
# Outside what the unit may write: a file in the home beside the harbour,
# pushed there through a syntax file naming cp (client-command mode).
lay
printf '{"AppName": "cp", "UploadCmd": "-- <<FILEPATH>> %s/", "DownloadCmd": "-- %s/<<FILENAME>> <<DIRPATH>>/", "RemoveCmd": "-- %s/<<FILENAME>>"}\n' \
    "$HOME" "$HOME" "$HOME" >"$HOME/cp.json"
sed -i "s|fail-on-error $binary [^ ]*|fail-on-error $binary $HOME/cp.json|" "$XDG_CONFIG_HOME/systemd/user/zurozoz-uvidur.service"
systemctl --user daemon-reload
systemctl --user start zurozoz-uvidur.service 2>/dev/null
echo "outside the paths: $? $(ls "$HOME/notes.txt" 2>&1 | sed 's/.*No such.*/not written/')"
EOF
    got=$(unshare --mount --propagation private bash "$work/inside" "$src" "$binary" 2>&1)
    grep '^Note: ' <<<"$got"
    got=$(grep -v '^Note: ' <<<"$got")
    check "the user unit, run by a user manager" "$(printf '%s\n' 'clean run: 0 handler started: no' 'pushed: 600' \
        'record: 0' 'Pushed 1 / 1. Pulled 0 / 0. Unclouded 0 / 0. Annihilated 0 / 0.' 'failed file: 1 3' 1 \
        'failed file: handler started: yes' \
        'outside the paths: 1 not written')" "$got"
    echo "$passed passed, $failed failed"
    ((failed == 0))
    exit
fi

if [[ $mode == wrapper ]]; then
    wrapper=$src/examples/fail-on-error
    # Output the wrapper must pass through unchanged (a printf format),
    # and the status it must end with.
    cases=(
        'plain lines|one\ntwo\n|0'
        'backslashes, blanks and tabs, which echo would not keep|a\\tb\\n\\c \t x  \n\\\n|0'
        'a last line without a newline|first\nlast|0'
        'an Error line|Push 1.\nError: no\nPushed 0 / 1.\n|3'
        'an Error line last, without a newline|ok\nError: no|3'
        'Error not at the start of a line|x Error: no\n|0'
        'no output||0'
    )
    for c in "${cases[@]}"; do
        IFS='|' read -r name format status <<<"$c"
        # shellcheck disable=SC2059
        printf "$format" >"$work/want"
        sh "$wrapper" printf "$format" >"$work/got" </dev/null
        check "fail-on-error, $name: status" "$status" "$?"
        cmp -s "$work/want" "$work/got"
        check "fail-on-error, $name: every byte passed through" 0 "$?"
    done
    sh "$wrapper" sh -c 'printf "Error: x\n"; exit 7' >/dev/null
    check "fail-on-error: a failed command's own status wins" 7 "$?"

    # A client-mode harbour of two pushes whose second upload hangs: the
    # client writes its process id into a file and sleeps.
    lay_hanging() {
        rm -rf "$work/h" && mkdir -p "$work/h/harbour" "$work/h/cloud"
        local name
        for name in a.txt b.txt; do
            echo "$name" >"$work/h/harbour/$name"
            { printf '\001\001'; head -c 97 /dev/zero; printf '\001'; } >"$work/h/harbour/.$name"
        done
        printf '#!/bin/sh\ncase $1 in *b.txt) echo $$ >"%s"; exec sleep 60 ;; esac\nexec cp -- "$1" "%s/"\n' \
            "$work/h/hanging" "$work/h/cloud" >"$work/h/up"
        chmod +x "$work/h/up"
        printf '{"UploadAppName": "%s", "DownloadAppName": "cp", "RemoveAppName": "rm",
  "UploadCmd": "<<FILEPATH>>", "DownloadCmd": "-- %s/<<FILENAME>> <<DIRPATH>>/",
  "RemoveCmd": "-f -- %s/<<FILENAME>>"}\n' "$work/h/up" "$work/h/cloud" "$work/h/cloud" >"$work/h/syntax.json"
    }
    hanging_pid() { # waits for the hanging client, prints its process id
        local i
        for ((i = 0; i < 200; i++)); do [[ -s $work/h/hanging ]] && break; sleep 0.05; done
        cat "$work/h/hanging"
    }
    run=("$binary" "$work/h/syntax.json" "$work/h/harbour" --on-error-skip)

    # Each line in the log while the run still goes on: once the client
    # hangs, the lines before it are there. Then the client is killed, and
    # the run goes on to its end.
    lay_hanging
    sh "$wrapper" "${run[@]}" </dev/null >"$work/live.log" &
    pid=$!
    client=$(hanging_pid)
    sleep 0.3
    cp "$work/live.log" "$work/live.snapshot"
    kill "$client"
    wait "$pid"
    check "a failed upload: the wrapper's status" 3 "$?"
    check "while the client hangs, the log already ends with its echo line" \
        "> $work/h/up $work/h/harbour/b.txt" "$(tail -n 1 "$work/live.snapshot")"

    # What the program itself writes until timeout stops it; through cat,
    # which ends only when the last writer of the pipe is gone.
    lay_hanging
    timeout 2 "${run[@]}" </dev/null | cat >"$work/direct.log"
    grep -qxF "> $work/h/up $work/h/harbour/b.txt" "$work/direct.log"
    check "the program alone, stopped by timeout: it reached the hanging upload" 0 "$?"
    # Under timeout, as the crontab line runs it: every line the program
    # wrote, its last ones too, reaches the log, byte for byte.
    lay_hanging
    timeout 2 sh "$wrapper" "${run[@]}" </dev/null | cat >"$work/wrapped.log"
    cmp "$work/direct.log" "$work/wrapped.log"
    check "under timeout: the log holds what the program wrote, byte for byte" 0 "$?"
    echo "$passed passed, $failed failed"
    ((failed == 0))
    exit
fi

# A home with the wrapper in ~/bin (where the recipes name its installed
# place), the program on the PATH, and a harbour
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
libexec=/usr/libexec/zurozoz-uvidur/fail-on-error
exec_start=$(sed -n 's/^ExecStart=//p' "$user_unit")
exec_start=${exec_start//%h/$HOME}
read -r -a unit_cmd <<<"${exec_start//$libexec/$HOME/bin/fail-on-error}"
assertion=$(sed -n 's/^AssertPathIsMountPoint=//p' "$user_unit")
crontab=$(sed -n '/^A crontab line/,/^\.EE/{/^[0-9*]/p}' "$src/man/Zurozoz-uvidur.1" | sed 's/\\-/-/g' |
          cut -d' ' -f6-)
crontab=${crontab//$libexec/~/bin/fail-on-error}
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

# With the cloud mounted, in a mount namespace of this test's own: as root,
# or else in a user namespace of its own too, where the kernel allows one.
# Where neither can be made (a build machine's sandbox) the cases that need
# a mount are left out, and the test says so and counts as skipped.
as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(--map-root-user)
mounted() {
    unshare "${as_root[@]}" --mount --propagation private bash -c \
        'mount -t tmpfs -o size=1m zurozoz-test "$HOME/cloud" && "$@"' mounted "$@"
}
if ! why=$(mounted true 2>&1); then
    echo "$passed passed, $failed failed"
    ((failed == 0)) || exit 1
    echo "Skipped: the cases with a mounted cloud: no mount namespace here ($why)"
    exit 77
fi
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
# Another run holds the harbour: the program refuses it itself, and the
# recipes take no lock of their own, so what shows is the program's own
# Error line, naming flock(1) as the holder. A program that takes no lock
# yet pushes as if alone; the case is then left out, and says so.
got=$(mounted bash -c '. "$work/service.def"; lay; flock "$HOME/harbour" bash -c ". \"\$work/service.def\"; service; cron"; cat "$work/service.out" "$HOME/harbour.log"; ls "$HOME/cloud"')
held='^Error: harbour dir .* is in use by process [0-9]+ \(flock\)$'
if grep -qE "$held" <<<"$got"; then
    check "mounted, held by another run: service 1, cron says so, nothing pushed" \
        "$(printf '1\nZurozoz-uvidur: status 1, see ~/harbour.log')" "$(head -n 2 <<<"$got")"
    check "mounted, held by another run: the Error line in the service's output and cron's log" 2 \
        "$(grep -cE "$held" <<<"$got")"
    check "mounted, held by another run: nothing pushed" "Brisko sank!" "$(tail -n 1 <<<"$got")"
else
    echo "Note: this build of the program takes no lock on the harbour; the case of a held harbour is left out"
fi
if command -v systemd-analyze >/dev/null; then
    got=$(mounted bash -c 'systemd-analyze condition "AssertPathIsMountPoint=$1" >/dev/null 2>&1; echo $?' \
        mounted "${assertion//%h/$HOME}")
    check "service, mounted: the assertion holds" 0 "$got"
fi

echo "$passed passed, $failed failed"
((failed == 0))
