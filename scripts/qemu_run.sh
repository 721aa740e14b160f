#!/usr/bin/env bash
# Runs a command with aarch64 programs executable through qemu-user, inside
# a user and mount namespace of its own: binfmt_misc is mounted there (a
# kernel of 6.7 or later keeps one per user namespace), so that the tests'
# child processes run as they would on the machine itself, and nothing
# outside the namespace changes.
# Usage: scripts/qemu_run.sh SYSROOT COMMAND...
set -euo pipefail
if [ "${ZDIAG_QEMU_NAMESPACE:-}" != 1 ]; then
  exec env ZDIAG_QEMU_NAMESPACE=1 unshare --user --map-root-user --mount --fork "$0" "$@"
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
export QEMU_LD_PREFIX=$sysroot
exec "$@"
