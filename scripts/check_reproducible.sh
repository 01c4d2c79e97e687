#!/usr/bin/env bash
# Builds the shipped binaries twice, from two copies of the sources in
# folders of different names, and checks that the Linux tool in the .deb and
# the exe in the ZIP come out the same byte for byte, and so do the packages
# themselves. The copies are of the working tree, so uncommitted changes are
# checked too. KEEP=1 keeps the two builds in build/reproducible to compare.
set -euo pipefail
cd "$(dirname "$0")/.."

root=$PWD/build/reproducible
[ "${KEEP:-}" ] || rm -rf "$root"
copies=("$root/one" "$root/a-second-copy")
for copy in "${copies[@]}"; do
  mkdir -p "$copy"
  # Tracked and new files as they stand; not those deleted but not yet
  # committed. safe.directory for this call only, as in scripts/check.sh.
  git -c safe.directory="$PWD" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    xargs -0 cp --parents -t "$copy"
  for build in linux windows; do
    options=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF)
    [ "$build" = windows ] && options+=(--toolchain "$copy/cmake/mingw-w64-i686.cmake")
    cmake -S "$copy" -B "$copy/build/$build" "${options[@]}" >/dev/null
    cmake --build "$copy/build/$build" --target package -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null 2>&1 ||
      { echo "check_reproducible: the $build build in $copy failed" >&2; exit 1; }
  done
  mkdir "$copy/shipped"
  dpkg-deb -x "$copy"/build/linux/packages/*.deb "$copy/shipped/deb"
  mkdir "$copy/shipped/zip"
  (cd "$copy/shipped/zip" && cmake -E tar xf "$copy"/build/windows/packages/*.zip)
done

status=0
for file in shipped/deb/usr/bin/frame_export shipped/zip/frame_export-*-win32/frame_export.exe \
  build/linux/packages/*.deb build/windows/packages/*.zip; do
  a=$(echo "${copies[0]}/"$file)
  b=$(echo "${copies[1]}/"$file)
  if cmp -s "$a" "$b"; then
    echo "reproducible: ${a##*/} (sha256 $(sha256sum <"$a" | cut -c1-16)...)"
  else
    echo "NOT reproducible: ${a##*/} differs between $a and $b" >&2
    status=1
  fi
done
[ "${KEEP:-}" ] || rm -rf "$root"
exit $status
