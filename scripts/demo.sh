#!/usr/bin/env bash
# Builds the tool and runs it on a generated sample image, all inside
# build/demo: this build reads drive d: at build/demo/drives/d, and the frame
# files land in build/demo/out. First, as root, it installs cmake, make and
# g++ where they are missing; as another user it names them and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages cmake make g++

cmake --preset demo >/dev/null
cmake --build --preset demo -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null

demo=build/demo
image=$demo/drives/d/Ksiazka/v22_50_1i.img
mkdir -p "$(dirname "$image")" "$demo/out"
"$demo/sample_image" make "$image"

echo "Running frame_export in $demo/out (progress in $demo/progress.txt)"
status=0
(cd "$demo/out" && ../frame_export >../progress.txt) || status=$?
head -n 6 "$demo/progress.txt"
echo "..."
tail -n 3 "$demo/progress.txt"
echo "exit status: $status"
[ "$status" -eq 0 ] || exit 1

echo "Checking the frame files against the image:"
"$demo/sample_image" check "$image" "$demo/out"
