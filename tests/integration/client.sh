#!/bin/bash
# A whole harbour run in client-command mode, with a syntax file from
# examples/ whose endpoint or remote is filled in for this machine.
#
#   client.sh BINARY CASE [names]
#     names: instead of the whole run, which names the example carries
#     (names.sh)
#     cp-rm            cp and rm on a local directory
#     rclone-local     rclone on its local backend
#     aws              the aws CLI on a local S3 server
#     rclone-s3        rclone's S3 backend on a local S3 server
#     aws-fault, rclone-s3-fault
#                      the S3 server stops in the middle of a run
#     curl-webdav      curl on Apache's WebDAV server on 127.0.0.1, through
#                      the script examples/curl-webdav
#     scp, rsync-ssh   scp, and rsync with RSYNC_RSH, and ssh for the
#                      removal, on an sshd on 127.0.0.1 with a key made for
#                      the test
ZU=$1
CASE=$2
HERE=$(cd "$(dirname "$0")" && pwd)
EXAMPLES=$(cd "$HERE/../../examples" && pwd)
. "$HERE/lib.sh"
zu_begin "$CASE"

ZU_MODE=client
# rclone has no removal of one object by its exact name that forgives a
# missing one: deletefile ends with status 1 then.
ZU_RM_MISSING_FAILS=1
case $CASE in
  cp-rm)
    # rm -f forgives a missing file.
    ZU_RM_MISSING_FAILS=0
    ZU_CLOUD_DIR=$T/cloud
    zu_replace "$EXAMPLES/cp-rm.json" /srv/cloud/ "$ZU_CLOUD_DIR/" > "$T/syntax.json"
    ;;
  rclone-local)
    zu_need_commands rclone
    ZU_CLOUD_DIR=$T/cloud
    zu_replace "$EXAMPLES/rclone.json" remote:harbour/ ":local:$ZU_CLOUD_DIR/" > "$T/syntax.json"
    ;;
  aws | aws-fault)
    zu_need_commands moto_server aws curl
    # Otherwise a dead server costs some ten seconds of retries a call.
    export AWS_MAX_ATTEMPTS=1
    # "aws s3 rm" of a missing object ends with status 0.
    ZU_RM_MISSING_FAILS=0
    s3_start
    s3_make_bucket
    zu_replace "$EXAMPLES/aws.json" https://s3.example.com "$ZU_S3_URL" > "$T/syntax.json"
    ;;
  rclone-s3 | rclone-s3-fault)
    zu_need_commands moto_server rclone curl
    # rclone cannot use a CA bundle with its own HTTP transport: it fails
    # with LoadCustomCABundleError before it sends anything.
    unset AWS_CA_BUNDLE
    # The example reads no configuration file by its own flag.
    unset RCLONE_CONFIG
    s3_start
    s3_make_bucket
    zu_replace "$EXAMPLES/rclone-s3.json" https://s3.example.com "$ZU_S3_URL" > "$T/syntax.json"
    ;;
  curl-webdav)
    zu_need_commands curl
    # The script's removal forgives a missing object.
    ZU_RM_MISSING_FAILS=0
    ZU_CLOUD_DIR=$T/cloud
    dav_start
    zu_replace "$EXAMPLES/curl-webdav.json" https://dav.example.com/harbour/ "$ZU_DAV_URL/" |
      sed "s|/usr/libexec/zurozoz-uvidur/curl-webdav|$EXAMPLES/curl-webdav|" > "$T/syntax.json"
    ;;
  scp | rsync-ssh)
    zu_need_commands "${CASE%-ssh}"
    # rm -f forgives a missing file.
    ZU_RM_MISSING_FAILS=0
    ZU_CLOUD_DIR=$T/cloud
    mkdir -p "$ZU_CLOUD_DIR"
    sshd_start
    # The ssh options of the test's server, where a user has them in
    # ~/.ssh/config; rsync takes its ssh command line from RSYNC_RSH.
    export RSYNC_RSH="ssh -F $ZU_SSH_CONFIG"
    zu_replace "$EXAMPLES/$CASE.json" /srv/cloud/ "$ZU_CLOUD_DIR/" |
      sed -e "s|-o BatchMode=yes|-F $ZU_SSH_CONFIG -o BatchMode=yes|g" -e 's|cloud\.example\.com|zu-cloud|g' > "$T/syntax.json"
    ;;
  *) zu_die "unknown case $CASE" ;;
esac
zu_load_syntax "$T/syntax.json"
# Which names the example carries: a test of its own.
if [ "${3:-}" = names ]; then
  . "$HERE/names.sh"
  zu_names_run "$T/syntax.json"
  zu_finish
fi
zu_lay_harbour
case $CASE in
  curl-webdav)
    # The far copies are the server's to replace and remove.
    [ "$(id -u)" -ne 0 ] || chown -R www-data "$ZU_CLOUD_DIR"
    ;;
esac

case $CASE in
  *-fault)
    # The gate stands in front of the client, in the gated syntax file: the
    # fourth call, the removal that begins the push of "empty" (after the
    # pull of "-minus.txt" and the push of "big.bin"), waits there until
    # the server is gone.
    cat > "$T/bin/gate" << EOF
#!/bin/bash
calls=\$((\$(cat '$T/calls' 2> /dev/null || echo 0) + 1))
echo "\$calls" > '$T/calls'
if [ "\$calls" -eq 4 ]; then
  : > '$T/at-gate'
  for ((i = 0; i < 1200; i++)); do [ -e '$T/gate-open' ] && break; sleep 0.1; done
fi
exec '$(command -v "$ZU_UP_APP")' "\$@"
EOF
    chmod +x "$T/bin/gate"
    jq --arg gate "$T/bin/gate" '.AppName = $gate' "$T/syntax.json" > "$T/gated.json"
    zu_gate_reached() { [ -e "$T/at-gate" ]; }
    zu_gate_open() { : > "$T/gate-open"; }
    zu_gate_remove() { :; }
    zu_fault_run "$T/gated.json" "$T/syntax.json"
    ;;
  *)
    zu_whole_run "$T/syntax.json"
    # The clients print nothing on a clean run, the removals of far copies
    # not there yet (every push of a new file) among them.
    [ ! -s "$T/first.err" ] || zu_fail "the clients printed on a clean run: $(head -n 5 "$T/first.err")"
    zu_gone_far_run "$T/syntax.json"
    ;;
esac

# The traps of clients scripted by hand, each in a harbour of its own with
# one record: what the example's flags keep from the record.
trap_harbour() { # ACTION NAME: a harbour holding NAME with both copies
  rm -rf "$T/trap" && mkdir -p "$T/trap"
  printf 'near copy of %s\n' "$2" > "$T/trap/$2"
  zu_record "${ZU_NEAR[@]}" "${ZU_FAR[@]}" "$1" > "$T/trap/.$2"
}
case $CASE in
  curl-webdav)
    # A pull of a far copy that is gone: without -f the server's 404 page
    # would become the near copy and the record would vouch for it.
    trap_harbour 2 vanished.txt
    cp "$T/trap/vanished.txt" "$T/trap-near"
    zu_run trap-pull "$T/syntax.json" "$T/trap" --on-error-skip
    grep -qxF "Error: run $EXAMPLES/curl-webdav: exit status 22" "$T/trap-pull.out" ||
      zu_fail "pull of a gone far copy: no error line: $(cat "$T/trap-pull.out")"
    cmp -s "$T/trap-near" "$T/trap/vanished.txt" || zu_fail "pull of a gone far copy: the near copy changed"
    [ "$(zu_byte_at "$T/trap/.vanished.txt" 99)" = 2 ] || zu_fail "pull of a gone far copy: the record lost its pull"
    ;;
  scp | rsync-ssh)
    # An uncloud of a name with a blank and a wildcard, beside files named
    # by its parts: the server's shell must see the name as one word.
    trap_harbour 3 'part *.txt'
    for name in 'part *.txt' part '*.txt' partial.txt; do echo "far $name" > "$ZU_CLOUD_DIR/$name"; done
    zu_run trap-uncloud "$T/syntax.json" "$T/trap" --on-error-halt
    zu_check_status trap-uncloud 0
    [ "$(zu_entries "$ZU_CLOUD_DIR" | grep -c -e '^part$' -e '^\*\.txt$' -e '^partial\.txt$')" = 3 ] ||
      zu_fail "uncloud of 'part *.txt' removed other files: $(zu_entries "$ZU_CLOUD_DIR" | tr '\n' '|')"
    [ ! -e "$ZU_CLOUD_DIR/part *.txt" ] || zu_fail "uncloud of 'part *.txt' left it"
    ;;
esac
zu_finish
