#!/usr/bin/env bash
# Builds the benchmarks in build/bench and prints their figures:
#   - full runs of frame_export against the floor program, on tmpfs and on
#     the working disk (PAIRS=N sets the number of pairs, 31 by default);
#   - the system calls of one full run of each, from strace -c;
#   - the tool's peak resident memory, from /usr/bin/time -v;
#   - the byte reversal of one payload, from Google Benchmark.
# It measures and prints; it passes or fails nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages cmake make g++ libbenchmark-dev time strace

cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" >/dev/null

b=build/bench
image=$b/drives/d/Ksiazka/v22_50_1i.img
mkdir -p "$(dirname "$image")"
"$b/sample_image" make "$image" >/dev/null

folders=()
[ -d /dev/shm ] && [ -w /dev/shm ] && folders+=(/dev/shm)
folders+=("$b")  # the working disk
echo "== full run against the floor, median of ${PAIRS:-31} pairs after a warm-up"
"$b/compare" "$b/frame_export" "$b/floor" "$image" "${PAIRS:-31}" "${folders[@]}"

scratch=$(mktemp -d "${folders[0]}/frame_export_bench.XXXXXX")
trap 'rm -rf "$scratch" "$scratch".*.strace' EXIT
echo "== system calls of one full run (strace -c): tool, floor"
(cd "$scratch" && strace -f -c -o "$scratch.tool.strace" "$OLDPWD/$b/frame_export" >/dev/null)
rm -f "$scratch"/ramka*
(cd "$scratch" && strace -f -c -o "$scratch.floor.strace" "$OLDPWD/$b/floor" "$OLDPWD/$image")
calls() { awk '$NF != "syscall" && $1 !~ /^-/ && NF >= 5 { print $NF, $4 }' "$1"; }
join -a1 -a2 -e0 -o 0,1.2,2.2 <(calls "$scratch.tool.strace" | sort) \
  <(calls "$scratch.floor.strace" | sort) | sort -k2,2nr | column -t
rm -f "$scratch.tool.strace" "$scratch.floor.strace" "$scratch"/ramka*

echo "== peak resident memory of a full run (/usr/bin/time -v)"
(cd "$scratch" && /usr/bin/time -v "$OLDPWD/$b/frame_export" 2>&1 >/dev/null |
  grep 'Maximum resident set size')

echo "== byte reversal of one 4096-byte payload"
"$b/reverse_bench" --benchmark_min_time=0.2 2>/dev/null | grep -E 'reverse|Benchmark'
