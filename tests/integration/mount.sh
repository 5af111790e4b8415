#!/bin/bash
# A whole harbour run in mounted-directory mode over a FUSE mount of a
# real cloud client.
#
#   mount.sh BINARY CASE
#     rclone          rclone mount of its local backend, no cache
#     rclone-writes   the same with --vfs-cache-mode writes, which sends
#                     what is written to the store some seconds later
#     s3fs            s3fs on a local S3 server
#     s3fs-fault      the S3 server stops in the middle of a run
ZU=$1
CASE=$2
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
zu_begin "$CASE"

ZU_MODE=mounted
ZU_MOUNT_DIR=$T/mnt
mkdir -p "$ZU_MOUNT_DIR"
case $CASE in
  rclone | rclone-writes)
    zu_need_fuse
    zu_need_commands rclone
    # The store behind the mount; laid out before mounting, so that the
    # mount's directory cache has nothing to catch up with.
    ZU_CLOUD_DIR=$T/cloud
    zu_lay_harbour
    cacheMode=off
    if [ "$CASE" = rclone-writes ]; then
      cacheMode=writes
      # Written files reach the store after the write-back delay (5 s).
      zu_written_back() { zu_same_dirs "$T/want/cloud" "$ZU_CLOUD_DIR"; }
      zu_settle() { zu_wait_for 60 zu_written_back; }
      ZU_SETTLE=zu_settle
    fi
    rclone mount ":local:$ZU_CLOUD_DIR" "$ZU_MOUNT_DIR" --cache-dir "$T/rclone-cache" \
      --vfs-cache-mode "$cacheMode" > "$T/mount.log" 2>&1 &
    zu_mount_started $!
    ;;
  s3fs | s3fs-fault)
    zu_need_fuse
    zu_need_commands s3fs moto_server curl
    s3_start
    s3_make_bucket
    # The whole bucket is mounted: the far copies are its top-level objects.
    ZU_S3_PREFIX=
    zu_lay_harbour
    printf '%s:%s\n' "$AWS_ACCESS_KEY_ID" "$AWS_SECRET_ACCESS_KEY" > "$T/s3fs-passwd"
    chmod 600 "$T/s3fs-passwd"
    # s3fs waits 4 s after every refused connection, whatever its retries;
    # without the checks for directory objects a lookup makes two requests
    # instead of four, which halves the time a dead server costs.
    s3fs bucket "$ZU_MOUNT_DIR" -f -o url="$ZU_S3_URL" -o use_path_request_style \
      -o passwd_file="$T/s3fs-passwd" -o retries=1 -o notsup_compat_dir > "$T/mount.log" 2>&1 &
    zu_mount_started $!
    ;;
  *) zu_die "unknown case $CASE" ;;
esac

case $CASE in
  *-fault)
    # The gate: the copy of "empty", the third file and the first push
    # after the pull of "-minus.txt" and the push of "big.bin", is held
    # back in the open of its near copy for 8 s (strace delays that one
    # system call); the server is stopped meanwhile. The line before the
    # copy tells that the gate is reached. The near copy is opened by its
    # name relative to the harbour's descriptor, which strace matches by the
    # name as given.
    zu_need_commands strace
    ZU_GATE_PREFIX=(strace -f -o /dev/null -P "$H/empty" -P empty -e trace=open,openat
                    -e inject=open,openat:delay_enter=8000000)
    zu_gate_reached() { grep -qxF 'Copying "empty" to mounted dir...' "$T/stopped.out"; }
    zu_gate_open() { :; }
    zu_gate_remove() { :; }
    zu_fault_run "$ZU_MOUNT_DIR" "$ZU_MOUNT_DIR"
    ;;
  *) zu_whole_run "$ZU_MOUNT_DIR" ;;
esac
zu_finish
