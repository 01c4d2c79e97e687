#!/usr/bin/env bash
# Installs whatever is missing, then builds and runs every test:
#   1. the Linux build (the benchmarks are built, not run), and the same
#      tests under AddressSanitizer and UBSan;
#   2. the 32-bit Windows build, its tests under Wine;
#   3. the .deb of the Linux build and the ZIP of the Windows one.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_i386_architecture
ensure_packages cmake make g++ googletest libbenchmark-dev clang-format dpkg-dev \
  g++-mingw-w64-i686 wine wine32:i386

echo "== formatting"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

for preset in native sanitize mingw; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
  ctest --preset "$preset"
done

echo "== packages"
# expect_listing WHAT LISTING PATTERN...: every pattern matches a line.
expect_listing() {
  local what=$1 listing=$2 pattern
  shift 2
  for pattern in "$@"; do
    grep -Eq "$pattern" <<<"$listing" || { echo "$what lacks $pattern"; echo "$listing"; exit 1; }
  done
  echo "$what holds:" $(grep -Eo '[^ ]*(frame_export(\.exe)?|README\.md)$' <<<"$listing")
}
rm -rf build/native/packages build/mingw/packages
(cd build/native && cpack -G DEB >/dev/null)
deb=$(ls build/native/packages/*.deb)
expect_listing "$deb" "$(dpkg-deb -c "$deb")" \
  ' \./usr/bin/frame_export$' ' \./usr/share/doc/frame_export/README\.md$'
(cd build/mingw && cpack -G ZIP >/dev/null)
zip=$(ls build/mingw/packages/*.zip)
expect_listing "$zip" "$(cmake -E tar tf "$zip")" \
  '/bin/frame_export\.exe$' '/share/doc/frame_export/README\.md$'
echo "all checks passed"
