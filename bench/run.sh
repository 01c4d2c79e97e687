#!/usr/bin/env bash
# Builds the benchmarks in build/bench and prints their figures:
#   - full runs of frame_export against two floors, on tmpfs and on the
#     working disk: floor (the least I/O that makes the files) and
#     contract_floor (the least I/O that the tool's contract allows), and
#     against the tool linked wholly statically (ROUNDS=N sets the number
#     of rounds, 31 by default);
#   - the system calls of one full run of the tool and of each floor, from
#     strace -c;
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
echo "== full runs: the tool against the floors and its static build"
for folder in "${folders[@]}"; do
  "$b/compare" "$image" "${ROUNDS:-31}" "$folder" \
    "$b/frame_export" "$b/floor" "$b/contract_floor" "$b/frame_export_static"
done

scratch=$(mktemp -d "${folders[0]}/frame_export_bench.XXXXXX")
trap 'rm -rf "$scratch" "$scratch".*.strace' EXIT
echo "== system calls of one full run (strace -c)"
for program in frame_export contract_floor floor; do
  (cd "$scratch" && strace -f -c -o "$scratch.$program.strace" \
    "$OLDPWD/$b/$program" "$OLDPWD/$image" >/dev/null)
  rm -f "$scratch"/ramka*
done
calls() { awk '$NF != "syscall" && $1 !~ /^-/ && NF >= 5 { print $NF, $4 }' "$1" | sort; }
{
  echo "call frame_export contract_floor floor"
  join -a1 -a2 -e0 -o 0,1.2,2.2 <(calls "$scratch.frame_export.strace") \
    <(calls "$scratch.contract_floor.strace") |
    join -a1 -a2 -e0 -o 0,1.2,1.3,2.2 - <(calls "$scratch.floor.strace") | sort -k2,2nr
} | column -t

echo "== peak resident memory of a full run (/usr/bin/time -v)"
(cd "$scratch" && /usr/bin/time -v "$OLDPWD/$b/frame_export" 2>&1 >/dev/null |
  grep 'Maximum resident set size')

echo "== byte reversal of one 4096-byte payload"
"$b/reverse_bench" --benchmark_min_time=0.2 2>/dev/null | grep -E 'reverse|Benchmark'
