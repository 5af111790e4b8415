# shellcheck shell=bash
# Shared by the integration tests, each a whole harbour run of the built
# binary against a real cloud client or mount. Sourced by the case scripts
# after they set ZU (the binary).
#
# What is here:
#   - a temporary directory per test, with HOME and the clients' settings
#     pointed into it, and clean-up steps run in reverse order at exit,
#     whatever happened (servers stopped, mounts unmounted, files removed);
#   - the harbour: six files, one per kind of road, records built byte by
#     byte, and the expected end state of harbour, cloud and console, all
#     written out by hand;
#   - a local S3 server (moto_server) with signed requests by curl, which
#     is much faster than a client for laying out and checking objects;
#   - FUSE mounts started as our own children and unmounted by us.
#
# A case script says where its cloud keeps the far copies: ZU_CLOUD_DIR, a
# local directory, or the local S3 server below (the default). It sets
# ZU_MODE to "mounted" or "client"; in client mode it loads its syntax file
# with zu_load_syntax and sets ZU_RM_MISSING_FAILS (1 when the client's
# removal of a missing object ends with a non-zero status).

set -u -o pipefail

ZU_FAILURES=0
ZU_CLEANUPS=()

# Starts the test: T is its temporary directory.
zu_begin() {
  local name=$1
  T=$(mktemp -d "${TMPDIR:-/tmp}/zu-$name.XXXXXX") || exit 1
  mkdir -p "$T/home" "$T/want" "$T/got" "$T/bin"
  # Nothing of ours may land in the real home directory: every client
  # below gets its settings from here or from the environment.
  export HOME=$T/home XDG_CONFIG_HOME=$T/home/.config XDG_CACHE_HOME=$T/home/.cache
  export RCLONE_CONFIG=/dev/null RCLONE_CACHE_DIR=$T/rclone-cache
  export AWS_CONFIG_FILE=$T/aws-config AWS_SHARED_CREDENTIALS_FILE=$T/aws-credentials
  export AWS_ACCESS_KEY_ID=zu-test-key AWS_SECRET_ACCESS_KEY=zu-test-secret AWS_DEFAULT_REGION=us-east-1
  unset AWS_PROFILE AWS_SESSION_TOKEN AWS_ENDPOINT_URL
  trap zu_end EXIT
  trap 'exit 130' INT TERM HUP PIPE
  H=$T/harbour
}

# Runs the command (one string, evaluated) at exit, before the steps
# registered earlier.
zu_on_exit() { ZU_CLEANUPS+=("$1"); }

zu_end() {
  local rc=$? i
  for ((i = ${#ZU_CLEANUPS[@]} - 1; i >= 0; i--)); do eval "${ZU_CLEANUPS[i]}"; done
  if { [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; } || [ -n "${ZU_KEEP:-}" ]; then
    echo "Left $T for inspection."
  elif grep -qF " $T/" /proc/self/mounts; then
    # Removing through a mount that is still there would empty its store.
    echo "A mount under $T is still there; not removing $T." >&2
    rc=1
  else
    rm -rf "$T"
  fi
  trap - EXIT
  exit "$rc"
}

zu_skip() {
  echo "Skipped: $*"
  exit 77
}

zu_fail() {
  echo "FAIL: $*"
  ZU_FAILURES=$((ZU_FAILURES + 1))
}

# Setting up went wrong: no use going on.
zu_die() {
  echo "FAIL: $*"
  exit 1
}

zu_finish() {
  [ "$ZU_FAILURES" -eq 0 ] || exit 1
  echo "Passed."
  exit 0
}

zu_need_commands() {
  local cmd
  for cmd in "$@"; do
    command -v "$cmd" > /dev/null || zu_skip "$cmd is not installed"
  done
}

zu_need_fuse() {
  [ -c /dev/fuse ] || zu_skip "no /dev/fuse on this machine"
  { exec 9<> /dev/fuse; } 2> /dev/null || zu_skip "/dev/fuse cannot be opened here"
  exec 9>&-
  command -v fusermount3 > /dev/null || command -v fusermount > /dev/null || zu_skip "no fusermount"
}

# Polls the command until it succeeds, for at most the given seconds.
zu_wait_for() {
  local seconds=$1 i
  shift
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# ---------------------------------------------------------------------------
# Records: 100 bytes, every field put at its offset by hand (format byte,
# IsNear, 32-byte NearSalt, NearTime and NearSize as little-endian int64,
# the same for the far side, then the action byte).

zu_bytes_le64() {
  local value=$1 i hex
  for ((i = 0; i < 8; i++)); do
    printf -v hex %02x $(((value >> (8 * i)) & 0xFF))
    printf "\\x$hex"
  done
}

# 32 bytes counting up from the first, or 32 zero bytes for "-".
zu_bytes_salt() {
  local first=$1 i hex
  for ((i = 0; i < 32; i++)); do
    if [ "$first" = - ]; then
      printf '\x00'
    else
      printf -v hex %02x $(((first + i) & 0xFF))
      printf "\\x$hex"
    fi
  done
}

# One byte of any value from 0 to 255.
zu_byte() {
  local hex
  printf -v hex %02x $(($1 & 0xFF))
  printf "\\x$hex"
}

# zu_record isNear nearSalt nearTime nearSize isFar farSalt farTime farSize action
zu_record() {
  zu_byte 0xc3
  zu_byte "$1"
  zu_bytes_salt "$2"
  zu_bytes_le64 "$3"
  zu_bytes_le64 "$4"
  zu_byte "$5"
  zu_bytes_salt "$6"
  zu_bytes_le64 "$7"
  zu_bytes_le64 "$8"
  zu_byte "$9"
}

# The near and far sides of the sample records: salts that count up from
# different bytes, a negative time and a size whose every byte differs.
ZU_NEAR=(1 0x10 -2 0x0102030405060708)
ZU_FAR=(1 0xA0 1700000000123 513)
ZU_NONE=(0 - 0 0)

# ---------------------------------------------------------------------------
# The harbour, in the order of its records' names: every action, and the
# names that trip clients up (a leading "-", blanks, letters beyond ASCII).
ZU_FILES=("-minus.txt" "big.bin" "empty" "smörgås ÅÄÖ.txt" "with blanks.txt" "zap me.txt")
declare -A ZU_ACTION=(["-minus.txt"]=pull ["big.bin"]=push ["empty"]=push
                      ["smörgås ÅÄÖ.txt"]=pull ["with blanks.txt"]=uncloud ["zap me.txt"]=annihilate)

# Lays out the harbour and the cloud, and writes down the end state that
# a run must leave. Under $T: before/near/NAME and before/far/NAME where
# there is such a copy, before/records/.NAME; want/harbour and want/cloud.
zu_lay_harbour() {
  local b=$T/before wh=$T/want/harbour wc=$T/want/cloud
  mkdir -p "$b/near" "$b/far" "$b/records" "$wh" "$wc" "$H"

  printf 'stale near copy of -minus.txt, longer than the far one\n' > "$b/near/-minus.txt"
  printf 'far copy of -minus.txt\n' > "$b/far/-minus.txt"
  head -c $((3 * 1024 * 1024)) /dev/urandom > "$b/near/big.bin"
  printf 'an older, shorter far copy of big.bin\n' > "$b/far/big.bin"
  : > "$b/near/empty"
  printf 'far copy of smörgås ÅÄÖ.txt\n' > "$b/far/smörgås ÅÄÖ.txt"
  printf 'near copy of with blanks.txt\n' > "$b/near/with blanks.txt"
  printf 'far copy of with blanks.txt\n' > "$b/far/with blanks.txt"
  printf 'near copy of zap me.txt\n' > "$b/near/zap me.txt"
  printf 'far copy of zap me.txt\n' > "$b/far/zap me.txt"
  printf 'not ours: no record names it\n' > "$b/far/unrelated"

  zu_record "${ZU_NEAR[@]}" "${ZU_FAR[@]}" 2 > "$b/records/.-minus.txt"
  zu_record "${ZU_NEAR[@]}" "${ZU_FAR[@]}" 1 > "$b/records/.big.bin"
  zu_record "${ZU_NEAR[@]}" "${ZU_NONE[@]}" 1 > "$b/records/.empty"
  zu_record "${ZU_NONE[@]}" "${ZU_FAR[@]}" 2 > "$b/records/.smörgås ÅÄÖ.txt"
  zu_record "${ZU_NEAR[@]}" "${ZU_FAR[@]}" 3 > "$b/records/.with blanks.txt"
  zu_record "${ZU_NEAR[@]}" "${ZU_FAR[@]}" 4 > "$b/records/.zap me.txt"

  # After the run. Push: the far side takes the near values. Pull: the
  # near side takes the far values. Uncloud: the far side is cleared.
  # Annihilate: the record goes, the near copy stays.
  cp "$b/far/-minus.txt" "$wh/-minus.txt"
  zu_record "${ZU_FAR[@]}" "${ZU_FAR[@]}" 0 > "$wh/.-minus.txt"
  cp "$b/near/big.bin" "$wh/big.bin"
  zu_record "${ZU_NEAR[@]}" "${ZU_NEAR[@]}" 0 > "$wh/.big.bin"
  : > "$wh/empty"
  zu_record "${ZU_NEAR[@]}" "${ZU_NEAR[@]}" 0 > "$wh/.empty"
  cp "$b/far/smörgås ÅÄÖ.txt" "$wh/smörgås ÅÄÖ.txt"
  zu_record "${ZU_FAR[@]}" "${ZU_FAR[@]}" 0 > "$wh/.smörgås ÅÄÖ.txt"
  cp "$b/near/with blanks.txt" "$wh/with blanks.txt"
  zu_record "${ZU_NEAR[@]}" "${ZU_NONE[@]}" 0 > "$wh/.with blanks.txt"
  cp "$b/near/zap me.txt" "$wh/zap me.txt"

  cp "$b/far/-minus.txt" "$b/far/smörgås ÅÄÖ.txt" "$b/far/unrelated" "$wc/"
  cp "$b/near/big.bin" "$b/near/empty" "$wc/"

  local name
  for name in "${ZU_FILES[@]}"; do
    [ -e "$b/near/$name" ] && cp "$b/near/$name" "$H/"
    cp "$b/records/.$name" "$H/"
  done
  zu_cloud_fill "$b/far"
}

# Stores every file of the directory as a far copy of the same name.
zu_cloud_fill() {
  local name
  if [ -n "${ZU_CLOUD_DIR:-}" ]; then
    mkdir -p "$ZU_CLOUD_DIR" && cp -R "$1/." "$ZU_CLOUD_DIR/" || zu_die "cannot lay out the cloud"
    return
  fi
  while IFS= read -r name; do
    s3_put "$name" "$1/$name" || zu_die "cannot store the far copy $name"
  done < <(zu_entries "$1")
}

# The entries of a directory, dot files included, one a line, in byte order.
zu_entries() {
  (cd "$1" && LC_ALL=C ls -A1 --quoting-style=literal)
}

# Quietly: do the two directories hold the same entries with the same bytes?
zu_same_dirs() {
  local want=$1 got=$2 name
  [ "$(zu_entries "$want")" = "$(zu_entries "$got")" ] || return 1
  while IFS= read -r name; do
    cmp -s "$want/$name" "$got/$name" || return 1
  done < <(zu_entries "$want")
}

# Reports every difference between the wanted and the actual directory.
zu_check_dir() {
  local label=$1 want=$2 got=$3 name
  if [ "$(zu_entries "$want")" != "$(zu_entries "$got")" ]; then
    zu_fail "$label: entries differ (- wanted, + found):"
    diff <(zu_entries "$want") <(zu_entries "$got") | sed -n 's/^[<>]/  &/p' | tr '<>' '-+'
  fi
  while IFS= read -r name; do
    [ -e "$got/$name" ] || continue
    if ! cmp -s "$want/$name" "$got/$name"; then
      zu_fail "$label: \"$name\" holds other bytes"
      if [ "$(stat -c %s "$want/$name")" -le 100 ]; then
        echo "  wanted: $(od -An -tx1 -v "$want/$name" | tr -s ' \n' ' ')"
        echo "  found:  $(od -An -tx1 -v "$got/$name" | tr -s ' \n' ' ')"
      fi
    fi
  done < <(zu_entries "$want")
}

zu_check_harbour() { zu_check_dir "$1: harbour" "${2:-$T/want/harbour}" "$H"; }

zu_check_cloud() {
  if [ -n "${ZU_CLOUD_DIR:-}" ]; then
    zu_check_dir "$1: cloud" "${2:-$T/want/cloud}" "$ZU_CLOUD_DIR"
    return
  fi
  rm -rf "$T/got/cloud"
  s3_fetch "$T/got/cloud" || { zu_fail "$1: cannot read the cloud"; return; }
  zu_check_dir "$1: cloud" "${2:-$T/want/cloud}" "$T/got/cloud"
}

# ---------------------------------------------------------------------------
# Runs of the program.

# One member of a syntax file, its escapes decoded; nothing when it is not
# there.
zu_member() { jq -r --arg member "$2" '.[$member] // empty' "$1"; }

# The file's text with every FROM replaced by TO, both taken literally
# (quoted, neither is a pattern, and "&" in TO is only "&"), on standard
# output.
zu_replace() {
  local text
  text=$(< "$1") || return 1
  printf '%s\n' "${text//"$2"/"$3"}"
}

# The program names and templates of the syntax file, for the echo lines.
zu_load_syntax() {
  local app
  app=$(zu_member "$1" AppName)
  ZU_UP_APP=${app:-$(zu_member "$1" UploadAppName)}
  ZU_DOWN_APP=${app:-$(zu_member "$1" DownloadAppName)}
  ZU_RM_APP=${app:-$(zu_member "$1" RemoveAppName)}
  ZU_UP=$(zu_member "$1" UploadCmd)
  ZU_DOWN=$(zu_member "$1" DownloadCmd)
  ZU_RM=$(zu_member "$1" RemoveCmd)
  [ -n "$ZU_UP_APP" ] && [ -n "$ZU_DOWN_APP" ] && [ -n "$ZU_RM_APP" ] && [ -n "$ZU_UP" ] && [ -n "$ZU_DOWN" ] &&
    [ -n "$ZU_RM" ] || zu_die "$1: cannot read its members"
}

# zu_run LABEL ARGS...: the binary's standard output in $T/LABEL.out, its
# standard error (the clients') in $T/LABEL.err; the exit status in ZU_STATUS.
zu_run() {
  local label=$1
  shift
  (cd "$T" && "$ZU" "$@") > "$T/$label.out" 2> "$T/$label.err"
  ZU_STATUS=$?
}

zu_check_status() {
  local label=$1 want=$2
  if [ "$ZU_STATUS" -ne "$want" ]; then
    zu_fail "$label: exit status $ZU_STATUS, wanted $want"
    sed 's/^/  stderr: /' "$T/$label.err" | tail -n 20
  fi
}

# The whole standard output against the wanted text in the file.
zu_check_output() {
  local label=$1 want=$2
  if ! cmp -s "$want" "$T/$label.out"; then
    zu_fail "$label: standard output differs (- wanted, + printed):"
    diff -u "$want" "$T/$label.out" | tail -n +3 | sed 's/^/  /'
  fi
}

# The lines of a client-command run: the echo line of a template with its
# placeholders replaced as the run replaces them.
zu_echo_rm() { local t=${ZU_RM//"<<FILENAME>>"/"$1"}; printf '> %s %s\n' "$ZU_RM_APP" "$t"; }
zu_echo_up() { local t=${ZU_UP//"<<FILEPATH>>"/"$H/$1"}; printf '> %s %s\n' "$ZU_UP_APP" "$t"; }
# A pull downloads into a directory of its own in the harbour.
zu_echo_down() {
  local t=${ZU_DOWN//"<<FILENAME>>"/"$1"}
  t=${t//"<<DIRPATH>>"/"$H/Zurozoz-uvidur-download"}
  printf '> %s %s\n' "$ZU_DOWN_APP" "$t"
}

# The standard output of a run over the named harbour files, all pending
# as laid out, none failing.
zu_want_output() {
  local name near pushNum=0 pullNum=0 uncloudNum=0 annihilateNum=0 pushed=0 pulled=0 unclouded=0 annihilated=0
  for name in "$@"; do
    case ${ZU_ACTION[$name]} in
      push) pushNum=$((pushNum + 1)) ;;
      pull) pullNum=$((pullNum + 1)) ;;
      uncloud) uncloudNum=$((uncloudNum + 1)) ;;
      annihilate) annihilateNum=$((annihilateNum + 1)) ;;
    esac
  done
  printf 'Push %d. Pull %d. Uncloud %d. Annihilate %d.\n' $pushNum $pullNum $uncloudNum $annihilateNum
  for name in "$@"; do
    case ${ZU_MODE}-${ZU_ACTION[$name]} in
      mounted-push) printf '\n"%s": pushing...\nCopying "%s" to mounted dir...\nDone.\n' "$name" "$name" ;;
      mounted-pull) printf '\n"%s": pulling...\nCopying "%s" from mounted dir...\nDone.\n' "$name" "$name" ;;
      mounted-uncloud) printf '\n"%s": unclouding...\nRemoving "%s" from mounted dir...\nDone.\n' "$name" "$name" ;;
      mounted-annihilate) printf '\n"%s": annihilating...\nRemoving "%s" from mounted dir...\nDone.\n' "$name" "$name" ;;
      client-push)
        printf '\n"%s": pushing...\nRemoving old (if any)...\n' "$name"
        zu_echo_rm "$name"
        if [ ! -e "$T/before/far/$name" ] && [ "$ZU_RM_MISSING_FAILS" = 1 ]; then echo 'Old not found.'; fi
        echo 'Uploading new...'
        zu_echo_up "$name"
        ;;
      client-pull)
        printf '\n"%s": pulling...\nRemoving old (if any)...\n' "$name"
        # Printed where nothing, or a directory, stood at the near path.
        near="$T/before/near/$name"
        [ -L "$near" ] || { [ -e "$near" ] && [ ! -d "$near" ]; } || echo 'Old not found.'
        echo 'Downloading new...'
        zu_echo_down "$name"
        ;;
      client-uncloud) printf '\n"%s": unclouding...\n' "$name"; zu_echo_rm "$name" ;;
      client-annihilate) printf '\n"%s": annihilating...\n' "$name"; zu_echo_rm "$name" ;;
    esac
    case ${ZU_ACTION[$name]} in
      push) pushed=$((pushed + 1)) ;;
      pull) pulled=$((pulled + 1)) ;;
      uncloud) unclouded=$((unclouded + 1)) ;;
      annihilate) annihilated=$((annihilated + 1)) ;;
    esac
    printf 'Pushed %d / %d. Pulled %d / %d. Unclouded %d / %d. Annihilated %d / %d.\n' \
      $pushed $pushNum $pulled $pullNum $unclouded $uncloudNum $annihilated $annihilateNum
  done
}

# The usual test, on the harbour laid out: run, check everything, run
# again and find nothing to do. ZU_SETTLE, when set, names a command that
# waits until the cloud shows what the run did (a mount that writes back
# later).
zu_whole_run() {
  local modePath=$1
  zu_want_output "${ZU_FILES[@]}" > "$T/want/first.out"
  printf 'Push 0. Pull 0. Uncloud 0. Annihilate 0.\n' > "$T/want/second.out"

  # Halting, where the default retries, turns a failing action into a
  # failing test rather than one that runs until its time-out.
  zu_run first "$modePath" "$H" --on-error-halt
  zu_check_status first 0
  zu_check_output first "$T/want/first.out"
  zu_check_harbour "first run"
  [ -z "${ZU_SETTLE:-}" ] || $ZU_SETTLE
  zu_check_cloud "first run"

  zu_run second "$modePath" "$H" --on-error-halt
  zu_check_status second 0
  zu_check_output second "$T/want/second.out"
  zu_check_harbour "second run"
  zu_check_cloud "second run"
}

# ---------------------------------------------------------------------------
# A run whose far copies are already gone: an uncloud and an annihilate of
# records that still name a far copy that the cloud no longer holds (removed
# elsewhere). With a remove command that forgives a
# missing object (ZU_RM_MISSING_FAILS=0) both complete; with one that does
# not, both fail, are skipped, and their records stay as they were.
zu_gone_far_run() {
  local modePath=$1 name
  local gh=$T/gone-harbour want=$T/want/gone-harbour
  local b=${ZU_BLANK:- }
  local gone=("gone${b}annihilate.txt" "gone${b}uncloud.txt")
  mkdir -p "$gh" "$want"
  for name in "${gone[@]}"; do printf 'near copy of %s\n' "$name" > "$gh/$name"; done
  zu_record "${ZU_NEAR[@]}" "${ZU_FAR[@]}" 4 > "$gh/.${gone[0]}"
  zu_record "${ZU_NEAR[@]}" "${ZU_FAR[@]}" 3 > "$gh/.${gone[1]}"
  cp -R "$gh/." "$want/"
  local -A heading=(["${gone[0]}"]=annihilating ["${gone[1]}"]=unclouding)
  local -A progress=(["${gone[0]}"]="Pushed 0 / 0. Pulled 0 / 0. Unclouded 0 / 1. Annihilated 1 / 1."
                     ["${gone[1]}"]="Pushed 0 / 0. Pulled 0 / 0. Unclouded 1 / 1. Annihilated 1 / 1.")
  {
    echo 'Push 0. Pull 0. Uncloud 1. Annihilate 1.'
    for name in "${gone[@]}"; do
      printf '\n"%s": %s...\n' "$name" "${heading[$name]}"
      zu_echo_rm "$name"
      if [ "$ZU_RM_MISSING_FAILS" = 1 ]; then
        echo "Error: run $ZU_RM_APP: exit status N"
      else
        echo "${progress[$name]}"
      fi
    done
  } > "$T/want/gone.out"
  if [ "$ZU_RM_MISSING_FAILS" = 0 ]; then
    rm "$want/.${gone[0]}"
    zu_record "${ZU_NEAR[@]}" "${ZU_NONE[@]}" 0 > "$want/.${gone[1]}"
  fi

  zu_run gone "$modePath" "$gh" --on-error-skip
  zu_check_status gone 0
  # Which non-zero status a client gives is its own business.
  sed -i 's/^\(Error: run .*: exit status \)[1-9][0-9]*$/\1N/' "$T/gone.out"
  zu_check_output gone "$T/want/gone.out"
  zu_check_dir "far copies already gone: harbour" "$want" "$gh"
}

# ---------------------------------------------------------------------------
# A run in which the S3 server goes away: the files before the gate are
# done, then the server is stopped by its process id and the rest fail
# under --on-error-skip. With the server back and the objects restored as
# they stood when it stopped (moto keeps them in memory only), a rerun
# finishes the job, with the end state of an undisturbed run.
#
# The case script arms the gate before calling and defines
#   zu_gate_reached  true once the program waits at the gate
#   zu_gate_open     lets it through
#   zu_gate_remove   puts the harbour back as an undisturbed run has it
ZU_BEFORE_GATE=("-minus.txt" "big.bin")
ZU_AFTER_GATE=("empty" "smörgås ÅÄÖ.txt" "with blanks.txt" "zap me.txt")
# A command put before the program in the run that meets the gate (none
# unless a case needs one to hold the program at its gate).
ZU_GATE_PREFIX=()

zu_program_ended() { ! kill -0 "$ZU_PROGRAM_PID" 2> /dev/null; }
zu_gate_or_end() { zu_gate_reached || zu_program_ended; }

zu_stop_program() {
  if [ -n "${ZU_PROGRAM_PID:-}" ] && kill -0 "$ZU_PROGRAM_PID" 2> /dev/null; then
    kill "$ZU_PROGRAM_PID"
    wait "$ZU_PROGRAM_PID" 2> /dev/null
  fi
  ZU_PROGRAM_PID=
}

zu_fault_run() {
  local gatedModePath=$1 modePath=$2 name
  # The harbour and the cloud when the server stops.
  local mh=$T/want/harbour-at-stop mc=$T/want/cloud-at-stop
  mkdir -p "$mh" "$mc"
  for name in "${ZU_BEFORE_GATE[@]}"; do
    cp "$T/want/harbour/.$name" "$mh/"
    [ -e "$T/want/harbour/$name" ] && cp "$T/want/harbour/$name" "$mh/"
    [ -e "$T/want/cloud/$name" ] && cp "$T/want/cloud/$name" "$mc/"
  done
  for name in "${ZU_AFTER_GATE[@]}"; do
    cp "$T/before/records/.$name" "$mh/"
    [ -e "$T/before/near/$name" ] && cp "$T/before/near/$name" "$mh/"
    [ -e "$T/before/far/$name" ] && cp "$T/before/far/$name" "$mc/"
  done
  cp "$T/before/far/unrelated" "$mc/"

  (cd "$T" && exec "${ZU_GATE_PREFIX[@]}" "$ZU" "$gatedModePath" "$H" --on-error-skip) > "$T/stopped.out" 2> "$T/stopped.err" &
  ZU_PROGRAM_PID=$!
  zu_on_exit zu_stop_program
  zu_wait_for 120 zu_gate_or_end || zu_die "the run neither reached the gate nor ended"
  zu_gate_reached || zu_die "the run ended before the gate: $(tail -n 5 "$T/stopped.out")"
  s3_stop
  zu_gate_open
  zu_wait_for 120 zu_program_ended || zu_die "the run did not end after the server stopped"
  wait "$ZU_PROGRAM_PID"
  ZU_STATUS=$?
  ZU_PROGRAM_PID=
  zu_gate_remove

  # Every action after the gate failed and was skipped; the run still ends
  # well, with the progress of the two files before the gate.
  zu_check_status stopped 0
  local first last errors
  first=$(head -n 1 "$T/stopped.out")
  [ "$first" = "Push 2. Pull 2. Uncloud 1. Annihilate 1." ] || zu_fail "run with the server stopped: first line \"$first\""
  last=$(grep '^Pushed ' "$T/stopped.out" | tail -n 1)
  [ "$last" = "Pushed 1 / 2. Pulled 1 / 2. Unclouded 0 / 1. Annihilated 0 / 1." ] ||
    zu_fail "run with the server stopped: last progress line \"$last\""
  errors=$(grep -c '^Error: ' "$T/stopped.out")
  [ "$errors" -eq ${#ZU_AFTER_GATE[@]} ] || zu_fail "run with the server stopped: $errors error lines"
  zu_check_harbour "run with the server stopped" "$mh"

  s3_start "$ZU_S3_PORT"
  s3_make_bucket
  zu_cloud_fill "$mc"

  zu_want_output "${ZU_AFTER_GATE[@]}" > "$T/want/rerun.out"
  printf 'Push 0. Pull 0. Uncloud 0. Annihilate 0.\n' > "$T/want/last.out"
  zu_run rerun "$modePath" "$H" --on-error-skip
  zu_check_status rerun 0
  zu_check_output rerun "$T/want/rerun.out"
  zu_check_harbour rerun
  zu_check_cloud rerun

  zu_run last "$modePath" "$H" --on-error-skip
  zu_check_status last 0
  zu_check_output last "$T/want/last.out"
}

# ---------------------------------------------------------------------------
# A local S3 server: moto_server on a free loopback port, our child, with
# the fake credentials of zu_begin in its environment. ZU_S3_URL is its
# address; the bucket is "bucket", the far copies are under ZU_S3_PREFIX.
ZU_S3_PID=
ZU_S3_PORT=
ZU_S3_PREFIX=harbour/

zu_port_taken() { (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; }

s3_answers() { curl -s -o /dev/null --max-time 2 "$ZU_S3_URL/"; }
s3_gone() { ! kill -0 "$ZU_S3_PID" 2> /dev/null; }
s3_up_or_gone() { s3_answers || s3_gone; }
s3_port_free() { ! zu_port_taken "$1"; }

# s3_start [PORT]: a fresh server, on the port given or a free one.
s3_start() {
  local port=${1:-} attempt
  [ -n "$ZU_S3_PORT" ] || zu_on_exit s3_stop
  for ((attempt = 0; attempt < 5; attempt++)); do
    if [ -z "${1:-}" ]; then
      port=$((20000 + RANDOM % 40000))
      zu_port_taken "$port" && continue
    else
      # The port of a server stopped a moment ago: on a busy machine its
      # socket may not be free yet.
      zu_wait_for 30 s3_port_free "$port" || true
    fi
    ZU_S3_PORT=$port
    ZU_S3_URL=http://127.0.0.1:$port
    moto_server -H 127.0.0.1 -p "$port" >> "$T/moto.log" 2>&1 &
    ZU_S3_PID=$!
    zu_wait_for 60 s3_up_or_gone || zu_die "moto_server did not answer within 60 s"
    s3_answers && return 0
    wait "$ZU_S3_PID"
    ZU_S3_PID=
    # Another program took the port in the meantime: try another one,
    # or, where this one was asked for, the same one a moment later.
    [ -z "${1:-}" ] || sleep 1
  done
  zu_die "moto_server did not start: $(tail -n 3 "$T/moto.log")"
}

s3_stop() {
  if [ -n "$ZU_S3_PID" ]; then
    kill "$ZU_S3_PID" 2> /dev/null
    wait "$ZU_S3_PID" 2> /dev/null
    ZU_S3_PID=
  fi
}

# A key as it stands in a URL path.
zu_urlencode() {
  local LC_ALL=C s=$1 out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case $c in
      [A-Za-z0-9._~/-]) out+=$c ;;
      *) out+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  printf '%s' "$out"
}

s3_curl() {
  curl -fsS --max-time 60 --aws-sigv4 "aws:amz:$AWS_DEFAULT_REGION:s3" \
    --user "$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY" "$@"
}

s3_make_bucket() { s3_curl -o /dev/null -X PUT "$ZU_S3_URL/bucket" || zu_die "cannot make the bucket"; }

s3_put() { s3_curl -o /dev/null -T "$2" "$ZU_S3_URL/bucket/$(zu_urlencode "$ZU_S3_PREFIX$1")"; }

s3_fetch() {
  local dir=$1 listing key
  mkdir -p "$dir"
  listing=$(s3_curl "$ZU_S3_URL/bucket?list-type=2&prefix=$(zu_urlencode "$ZU_S3_PREFIX")") || return 1
  while IFS= read -r key; do
    [ -n "$key" ] || continue
    s3_curl -o "$dir/${key#"$ZU_S3_PREFIX"}" "$ZU_S3_URL/bucket/$(zu_urlencode "$key")" || return 1
  done < <(printf '%s' "$listing" | grep -o '<Key>[^<]*</Key>' | sed 's/^<Key>//; s/<\/Key>$//')
}

# ---------------------------------------------------------------------------
# FUSE mounts, started by the case as our child (ZU_MOUNT_PID) on
# ZU_MOUNT_DIR.

zu_mounted() { mountpoint -q "$ZU_MOUNT_DIR"; }
zu_mount_gone() { ! kill -0 "$ZU_MOUNT_PID" 2> /dev/null; }
zu_mounted_or_gone() { zu_mounted || zu_mount_gone; }

# Waits for the mount that the case has just started in the background.
zu_mount_started() {
  ZU_MOUNT_PID=$1
  zu_on_exit zu_unmount
  zu_wait_for 30 zu_mounted_or_gone || zu_die "the mount did not come up within 30 s"
  zu_mounted || zu_die "the mount failed: $(tail -n 5 "$T/mount.log")"
}

# A clean unmount, which lets the mount finish its writes; if that fails,
# a lazy one and the end of the process.
zu_unmount() {
  [ -n "${ZU_MOUNT_PID:-}" ] || return 0
  local fm=fusermount3
  command -v $fm > /dev/null || fm=fusermount
  if zu_mounted; then
    $fm -u "$ZU_MOUNT_DIR" || { sleep 1; $fm -u "$ZU_MOUNT_DIR"; } || $fm -uz "$ZU_MOUNT_DIR"
  fi
  zu_wait_for 30 zu_mount_gone || kill "$ZU_MOUNT_PID" 2> /dev/null
  wait "$ZU_MOUNT_PID" 2> /dev/null
  ZU_MOUNT_PID=
}

# ---------------------------------------------------------------------------
# Names the client cannot carry: every FROM in the harbour's names becomes
# TO, everywhere the harbour, the cloud and the wanted end state hold them
# (after zu_lay_harbour). The order of the records stays as it was.
zu_rename_names() {
  local from=$1 to=$2 name new dir i
  for ((i = 0; i < ${#ZU_FILES[@]}; i++)); do
    name=${ZU_FILES[i]}
    new=${name//"$from"/"$to"}
    [ "$new" = "$name" ] && continue
    for dir in "$H" "$T/before/near" "$T/before/far" "$T/before/records" "$T/want/harbour" \
      "$T/want/cloud" "${ZU_CLOUD_DIR:-}"; do
      [ -n "$dir" ] || continue
      [ ! -e "$dir/$name" ] || mv "$dir/$name" "$dir/$new"
      [ ! -e "$dir/.$name" ] || mv "$dir/.$name" "$dir/.$new"
    done
    ZU_ACTION[$new]=${ZU_ACTION[$name]}
    unset "ZU_ACTION[$name]"
    ZU_FILES[i]=$new
  done
  ZU_BLANK=${ZU_BLANK:- }
  [ "$from" != " " ] || ZU_BLANK=$to
}

# The byte at the offset of the file, as a decimal number.
zu_byte_at() { od -An -tu1 -j"$2" -N1 "$1" | tr -d ' '; }

# A free port on 127.0.0.1, for a server started by the test.
zu_free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    zu_port_taken "$port" || break
  done
  echo "$port"
}

# ---------------------------------------------------------------------------
# A WebDAV server: Apache with mod_dav_fs on 127.0.0.1, serving
# ZU_CLOUD_DIR, with a configuration of the test's own. As root it runs as
# www-data, which then owns the directory; ZU_DAV_URL is its address.
dav_start() {
  zu_need_commands /usr/sbin/apache2
  local modules=/usr/lib/apache2/modules m conf=$T/dav/apache.conf user=""
  for m in mpm_event authz_core dav dav_fs; do
    [ -r "$modules/mod_$m.so" ] || zu_skip "Apache's module $m is not installed (Debian package apache2)"
  done
  mkdir -p "$T/dav/run" "$ZU_CLOUD_DIR"
  if [ "$(id -u)" -eq 0 ]; then
    id www-data > /dev/null 2>&1 || zu_skip "Apache runs as www-data under root, and there is no such user"
    user="User www-data
Group www-data"
    # The server's user reaches the cloud through the test's directory.
    chmod 755 "$T"
    chown -R www-data "$ZU_CLOUD_DIR" "$T/dav/run"
  fi
  ZU_DAV_PORT=$(zu_free_port)
  ZU_DAV_URL=http://127.0.0.1:$ZU_DAV_PORT
  cat > "$conf" << EOF
ServerRoot $T/dav
ServerName 127.0.0.1
Listen 127.0.0.1:$ZU_DAV_PORT
PidFile $T/dav/run/apache.pid
DefaultRuntimeDir $T/dav/run
Mutex file:$T/dav/run default
ErrorLog $T/dav/error.log
LogLevel warn
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule dav_module $modules/mod_dav.so
LoadModule dav_fs_module $modules/mod_dav_fs.so
$user
DocumentRoot $ZU_CLOUD_DIR
DavLockDB $T/dav/run/davlock
<Directory $ZU_CLOUD_DIR>
  Dav On
  Require all granted
</Directory>
EOF
  zu_on_exit dav_stop
  # -X: one process in the foreground, our own child, stopped by its id.
  /usr/sbin/apache2 -f "$conf" -X >> "$T/dav/stdout.log" 2>&1 &
  ZU_DAV_PID=$!
  zu_wait_for 30 dav_up_or_gone || zu_die "Apache did not answer within 30 s"
  curl -fsS -o /dev/null -X OPTIONS "$ZU_DAV_URL/" 2> /dev/null ||
    zu_skip "Apache with mod_dav cannot run here: $(tail -n 3 "$T/dav/error.log" "$T/dav/stdout.log" 2> /dev/null)"
}

dav_up_or_gone() {
  curl -s -o /dev/null "$ZU_DAV_URL/" || ! kill -0 "$ZU_DAV_PID" 2> /dev/null
}

dav_stop() {
  if [ -n "${ZU_DAV_PID:-}" ]; then
    kill "$ZU_DAV_PID" 2> /dev/null
    wait "$ZU_DAV_PID" 2> /dev/null
    ZU_DAV_PID=
  fi
}

# ---------------------------------------------------------------------------
# An sshd on 127.0.0.1 with a host key and a user key made for the test,
# and an ssh configuration naming it zu-cloud (ZU_SSH_CONFIG): the clients
# get "-F $ZU_SSH_CONFIG" where the examples say "-o BatchMode=yes". The
# user is the one running the test; the key is the only way in.
sshd_start() {
  zu_need_commands /usr/sbin/sshd ssh ssh-keygen
  local dir=$T/ssh
  mkdir -p "$dir"
  chmod 700 "$dir"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key" || zu_die "ssh-keygen failed"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/user_key" || zu_die "ssh-keygen failed"
  cp "$dir/user_key.pub" "$dir/authorized_keys"
  ZU_SSH_PORT=$(zu_free_port)
  cat > "$dir/sshd_config" << EOF
ListenAddress 127.0.0.1
Port $ZU_SSH_PORT
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
PidFile $dir/sshd.pid
Subsystem sftp internal-sftp
EOF
  echo "[127.0.0.1]:$ZU_SSH_PORT $(cat "$dir/host_key.pub")" > "$dir/known_hosts"
  ZU_SSH_CONFIG=$dir/ssh_config
  cat > "$ZU_SSH_CONFIG" << EOF
Host zu-cloud
  HostName 127.0.0.1
  Port $ZU_SSH_PORT
  User $(id -un)
  IdentityFile $dir/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $dir/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
EOF
  # sshd as root wants its privilege separation directory.
  [ "$(id -u)" -ne 0 ] || mkdir -p /run/sshd
  zu_on_exit sshd_stop
  # -D: in the foreground, our own child, stopped by its id.
  /usr/sbin/sshd -D -f "$dir/sshd_config" -E "$dir/sshd.log" &
  ZU_SSHD_PID=$!
  zu_wait_for 30 sshd_up_or_gone || zu_die "sshd did not answer within 30 s"
  ssh -F "$ZU_SSH_CONFIG" zu-cloud true < /dev/null 2> "$dir/first.err" ||
    zu_skip "sshd cannot run here, or lets no key in: $(cat "$dir/first.err") $(tail -n 3 "$dir/sshd.log")"
}

sshd_up_or_gone() {
  ssh -F "$ZU_SSH_CONFIG" -o ConnectTimeout=1 zu-cloud true < /dev/null 2> /dev/null ||
    ! kill -0 "$ZU_SSHD_PID" 2> /dev/null
}

sshd_stop() {
  if [ -n "${ZU_SSHD_PID:-}" ]; then
    kill "$ZU_SSHD_PID" 2> /dev/null
    wait "$ZU_SSHD_PID" 2> /dev/null
    ZU_SSHD_PID=
  fi
}
