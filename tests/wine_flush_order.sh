#!/bin/sh
# Checks what the Windows exe's flushes become under Wine, in the order
# Linux sees them, over one full run: each frame's data is flushed (an
# fsync of ramkaNNN.bin.part) before the rename that puts it at its name,
# and the working folder is flushed after the last rename, before the exit.
# A power cut cannot be staged for Windows here; this is what can be seen
# of the promise that it keeps.
#   wine_flush_order.sh PREFIX EXE SAMPLE_IMAGE_EXE
# WINELOADER names the loader. Under Wine the wineserver makes the renames,
# so the run has a server of its own, which strace follows from its start:
# it runs in a prefix of its own, hard-linked from PREFIX (Wine replaces
# the files it writes there, and leaves PREFIX's alone), with its drive d:
# a folder of its own.
set -eu
prefix=$1
exe=$2
sample_image=$3
wine=${WINELOADER:-wine}
command -v strace >/dev/null || { echo "no strace here (the test command installs it)"; exit 1; }

scratch=$(mktemp -d)
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
cp -al "$prefix" "$WINEPREFIX"
mkdir -p "$scratch/d/Ksiazka" "$scratch/work"
ln -sfn "$scratch/d" "$WINEPREFIX/dosdevices/d:"
# Each step takes seconds, the traced run some 10 s, a few times that with
# every core busy; the bounds, within CTest's 300 s, are for a hang. The
# traced run adds to the trace and the folder with every frame: one that
# adds nothing for 40 s has hung.
. "$(dirname "$0")/watched.sh"
# Runs "$@" for at most $1 seconds; says what did not end in time.
bounded() {
  seconds=$1
  shift
  status=0
  timeout "$seconds" "$@" || status=$?
  if [ "$status" -eq 124 ]; then
    echo "'$*' did not end within $seconds s" >&2
  fi
  return "$status"
}
bounded 60 "$wine" "$sample_image" make d:/Ksiazka/v22_50_1i.img >/dev/null
# The run must start its own server, under strace.
wineserver -k 2>/dev/null || true
bounded 60 wineserver -w

status=0
(cd "$scratch/work" && watched 180 40 'ls -f . | wc -l; wc -c <"$scratch/trace"' \
  strace -f --seccomp-bpf -qq -y -o "$scratch/trace" \
  -e trace=fsync,fdatasync,rename,renameat,renameat2 "$wine" "$exe" >/dev/null) || status=$?
[ "$status" -eq 0 ] || { echo "the run under strace ended with status $status"; exit 1; }

# fsync(13</.../work/ramka000.bin.part>) = 0 flushes a frame's data,
# fsync(14</.../work>) = 0 the folder; rename("/.../ramka000.bin.part",
# "/.../ramka000.bin") = 0 puts the frame in place.
awk -v work="$scratch/work" '
  function base(path) { sub(/.*\//, "", path); return path }
  /(fsync|fdatasync)\([0-9]+<.*>\) += 0/ {
    path = $0
    sub(/^[^<]*</, "", path)
    sub(/>.*$/, "", path)
    if (path == work) folder_flushed = NR
    else flushed[base(path)] = 1
  }
  /rename[a-z0-9]*\(.*\.part", / && / = 0$/ {
    from = $0
    sub(/^[^"]*"/, "", from)
    sub(/".*$/, "", from)
    if (!(base(from) in flushed)) {
      print base(from) " was renamed before its data was flushed"
      bad = 1
    }
    renamed++
    last_rename = NR
  }
  END {
    if (renamed != 1000) { print renamed + 0 " of 1000 frames renamed into place"; bad = 1 }
    if (folder_flushed <= last_rename) { print "the folder was not flushed after the last rename"; bad = 1 }
    if (!bad) print "each of the 1000 frames flushed before its rename; the folder flushed after the last"
    exit bad
  }' "$scratch/trace"
