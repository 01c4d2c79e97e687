#!/usr/bin/env bash
# Builds the benchmarks in build/bench and prints their figures:
#   - full runs of frame_export against two floors, on tmpfs and on the
#     working disk: floor (the least I/O that makes the files) and
#     contract_floor (the least I/O that the tool's contract allows, each
#     frame written under a temporary name and renamed), against
#     contract_floor --durable (the same with the fewest flushes that keep
#     every frame whole across a power cut and make exit status 0 mean on
#     the disk), against contract_floor --plain (each frame file written in
#     place: what the rename costs), and against the tool linked wholly
#     statically (ROUNDS=N sets the number of rounds, 31 by default); with
#     BEFORE=DIR, a bench build folder of another release (made there by
#     `cmake --preset bench && cmake --build --preset bench`), also against
#     that release's tool and durable floor;
#   - on the working disk, the tool against the durable floor with a wait
#     for the disk every N frames (--batch N): what the size of a batch
#     costs;
#   - the system calls of one full run of the tool and of each floor, the
#     durable one too, from strace -c, with their total;
#   - the tool's peak resident memory, from /usr/bin/time -v;
#   - the byte reversal of one payload, from Google Benchmark;
#   - on a terminal: full runs of the tool on a pseudo-terminal that is read
#     as fast as it can be, against the console floor (contract_floor
#     --console, each line one write, and the same --durable), for the
#     Linux tool and for the
#     Windows exe under Wine (WINE_ROUNDS=N rounds, 11 by default; the exe
#     also with its standard output to a file); WINE=0 leaves Wine out. The
#     exe is the shipped 32-bit one, or where the kernel runs no 32-bit
#     programs the 64-bit build of the same sources;
#   - the same into a pipe that is read as fast as it can be, with the
#     number of reads that took the progress of a full run, for both.
# It measures and prints; it passes or fails nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages cmake make g++ libbenchmark-dev time strace
if [ "${WINE:-1}" != 0 ]; then
  ensure_i386_architecture
  ensure_packages g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64
fi

cmake --preset bench >/dev/null
cmake --build --preset bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null

b=build/bench
image=$b/drives/d/Ksiazka/v22_50_1i.img
mkdir -p "$(dirname "$image")"
"$b/sample_image" make "$image" >/dev/null

folders=()
[ -d /dev/shm ] && [ -w /dev/shm ] && folders+=(/dev/shm)
folders+=("$b")  # the working disk
echo "== full runs: the tool against the floors and its static build"
before=()
if [ -n "${BEFORE:-}" ]; then
  [ -x "$BEFORE/frame_export" ] && [ -x "$BEFORE/contract_floor" ] ||
    { echo "BEFORE=$BEFORE holds no bench build (frame_export, contract_floor)" >&2; exit 1; }
  # That build reads its image under its own drive root.
  mkdir -p "$BEFORE/drives/d/Ksiazka"
  cp "$image" "$BEFORE/drives/d/Ksiazka/"
  before=("$BEFORE/frame_export" "$BEFORE/contract_floor --durable")
fi
for folder in "${folders[@]}"; do
  "$b/compare" "$image" "${ROUNDS:-31}" "$folder" \
    "$b/frame_export" "$b/floor" "$b/contract_floor" "$b/contract_floor --durable" \
    "$b/contract_floor --plain" \
    "$b/frame_export_static" ${before[@]+"${before[@]}"}
done

echo "== what a batch size costs on the working disk: the durable floor waiting every N frames"
"$b/compare" "$image" "${ROUNDS:-31}" "$b" "$b/frame_export" "$b/contract_floor --durable" \
  "$b/contract_floor --durable --batch 500" "$b/contract_floor --durable --batch 200" \
  "$b/contract_floor --durable --batch 50" "$b/contract_floor --durable --batch 1"

scratch=$(mktemp -d "${folders[0]}/frame_export_bench.XXXXXX")
trap 'rm -rf "$scratch" "$scratch".*' EXIT
echo "== system calls of one full run (strace -c)"
# Each program's trace is named after its column: durable is
# contract_floor --durable.
traced=(frame_export:frame_export durable:"contract_floor --durable" contract_floor:contract_floor
  floor:floor)
for entry in "${traced[@]}"; do
  read -r -a words <<<"${entry#*:}"
  (cd "$scratch" && strace -f -c -o "$scratch.${entry%%:*}.strace" \
    "$OLDPWD/$b/${words[0]}" "${words[@]:1}" "$OLDPWD/$image" >/dev/null)
  rm -f "$scratch"/ramka*
done
calls() { awk '$NF != "syscall" && $1 !~ /^-/ && NF >= 5 { print $NF, $4 }' "$1" | sort; }
{
  echo "call frame_export durable contract_floor floor"
  join -a1 -a2 -e0 -o 0,1.2,2.2 <(calls "$scratch.frame_export.strace") \
    <(calls "$scratch.durable.strace") |
    join -a1 -a2 -e0 -o 0,1.2,1.3,2.2 - <(calls "$scratch.contract_floor.strace") |
    join -a1 -a2 -e0 -o 0,1.2,1.3,1.4,2.2 - <(calls "$scratch.floor.strace") | sort -k2,2nr
} | column -t

echo "== peak resident memory of a full run (/usr/bin/time -v)"
(cd "$scratch" && /usr/bin/time -v "$OLDPWD/$b/frame_export" 2>&1 >/dev/null |
  grep 'Maximum resident set size')

echo "== byte reversal of one 4096-byte payload"
"$b/reverse_bench" --benchmark_min_time=0.2 2>/dev/null | grep -E 'reverse|Benchmark'

echo "== the Linux tool on a terminal and into a pipe"
"$b/compare" --console "$image" "${ROUNDS:-31}" "${folders[0]}" "$b/frame_export" \
  "$b/contract_floor --console" "$b/contract_floor --console --durable"
"$b/compare" --pipe "$image" "${ROUNDS:-31}" "${folders[0]}" "$b/frame_export" "$b/contract_floor"

[ "${WINE:-1}" != 0 ] || exit 0
# The shipped 32-bit exe under 32-bit Wine; where the kernel runs no 32-bit
# programs, the same sources built for 64-bit Windows under 64-bit Wine.
if /lib/ld-linux.so.2 --help >/dev/null 2>&1 && /usr/lib/wine/wine --version >/dev/null 2>&1; then
  w=build/bench-mingw toolchain=cmake/mingw-w64-i686.cmake wine=/usr/lib/wine/wine arch=win32
  echo "== Windows figures: the 32-bit exe under 32-bit Wine"
else
  w=build/bench-mingw64 toolchain=cmake/mingw-w64-x86_64.cmake wine=/usr/lib/wine/wine64 arch=win64
  echo "== Windows figures: this kernel runs no 32-bit programs; the 64-bit build under 64-bit Wine"
fi
[ -f "$w/CMakeCache.txt" ] || cmake -S . -B "$w" --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DFRAME_EXPORT_BENCHMARKS=ON >/dev/null
cmake --build "$w" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
# One prefix whose d: is the Linux tool's drive d:, and one wineserver kept
# up throughout, or Wine's start-up would swamp the figures.
export WINEPREFIX=$PWD/$w/wine-prefix WINEARCH=$arch WINELOADER=$wine WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml="
sh tests/wine_prefix.sh start "$WINEPREFIX" "$PWD/$b/drives/d"
trap 'wineserver -k || true; rm -rf "$scratch" "$scratch".*' EXIT
echo "== the Windows exe under Wine, on a terminal"
"$b/compare" --console "$image" "${WINE_ROUNDS:-11}" "${folders[0]}" "$wine $PWD/$w/frame_export.exe" \
  "$wine $PWD/$w/contract_floor.exe --console" "$wine $PWD/$w/contract_floor.exe --console --durable"
echo "== the Windows exe under Wine, standard output to a file and into a pipe"
"$b/compare" "$image" "${WINE_ROUNDS:-11}" "${folders[0]}" "$wine $PWD/$w/frame_export.exe" \
  "$wine $PWD/$w/contract_floor.exe" "$wine $PWD/$w/contract_floor.exe --durable"
"$b/compare" --pipe "$image" "${WINE_ROUNDS:-11}" "${folders[0]}" "$wine $PWD/$w/frame_export.exe" \
  "$wine $PWD/$w/contract_floor.exe"
