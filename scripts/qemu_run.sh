#!/usr/bin/env bash
# Runs a command with aarch64 programs executable through qemu-user, inside
# a user and mount namespace of its own: binfmt_misc is mounted there (a
# kernel of 6.7 or later keeps one per user namespace), so that the tests'
# child processes run as they would on the machine itself, and nothing
# outside the namespace changes. The namespace maps the first 65536 users
# and groups onto themselves, so that tests can make files of other users.
# Usage: scripts/qemu_run.sh SYSROOT COMMAND...
set -euo pipefail
if [ "${ZDIAG_QEMU_NAMESPACE:-}" != 1 ]; then
  gate=$(mktemp -u)
  mkfifo "$gate"
  ZDIAG_QEMU_NAMESPACE=1 unshare --user --mount sh -c 'read _ <"$0"; exec "$@"' "$gate" "$0" "$@" &
  child=$!
  # The maps are written from outside, once the child is in its namespace.
  while [ "$(readlink /proc/$child/ns/user)" = "$(readlink /proc/self/ns/user)" ]; do sleep 0.01; done
  echo "0 0 65536" >/proc/$child/uid_map
  echo "0 0 65536" >/proc/$child/gid_map
  echo >"$gate"
  rm -f "$gate"
  status=0
  wait "$child" || status=$?
  exit "$status"
fi
sysroot=$1
shift
qemu=$(command -v qemu-aarch64)
mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
# The ELF header of an aarch64 executable or shared object; F opens the
# interpreter now, so that it is found whatever the namespace sees later.
magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
echo ":qemu-aarch64:M::$magic:$mask:$qemu:F" >/proc/sys/fs/binfmt_misc/register
# The libraries by LD_LIBRARY_PATH, not qemu's -L prefix, under which every
# absolute path a program opens ("/" included) would be looked for in the
# sysroot first. The host's own programs that the tests start pass over
# these libraries of another processor.
export LD_LIBRARY_PATH=$sysroot/lib:$sysroot/lib/aarch64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
exec "$@"
