#!/usr/bin/env bash
# Runs COMMAND as on a machine whose kernel runs no 32-bit x86 programs
# (ia32_emulation=off), to try the test command's 64-bit Windows run on a
# machine that runs both:
#   sudo bash scripts/without_32_bit.sh bash scripts/check.sh
# In a mount namespace of its own, which goes with COMMAND, the 32-bit
# loaders (the C library's and Wine's) are covered with a program for
# another processor, so that starting one fails with "Exec format error",
# as a 32-bit program does there. Needs root, for the namespace.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: without_32_bit.sh COMMAND [ARG...]" >&2; exit 2; }
if [ "${FRAME_EXPORT_WITHOUT_32_BIT:-}" != inside ]; then
  FRAME_EXPORT_WITHOUT_32_BIT=inside exec unshare --mount --propagation private "$0" "$@"
fi
unset FRAME_EXPORT_WITHOUT_32_BIT

refused=$(mktemp)
trap 'rm -f "$refused"' EXIT
# A copy of a program of this machine, its ELF machine field (two bytes at
# offset 18) set to ARM's, 40.
cp /bin/true "$refused"
printf '\050\000' | dd of="$refused" bs=1 seek=18 conv=notrunc status=none
chmod 755 "$refused"
for loader in /lib/ld-linux.so.2 /usr/lib/wine/wine /usr/lib/wine/wine-preloader \
  /usr/lib/wine/wineserver32; do
  [ -e "$loader" ] && mount --bind "$refused" "$loader"
done
if /lib/ld-linux.so.2 --help >/dev/null 2>&1; then
  echo "without_32_bit: the 32-bit loader still runs" >&2
  exit 1
fi
"$@"
