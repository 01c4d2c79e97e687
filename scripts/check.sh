#!/usr/bin/env bash
# Installs whatever is missing, then builds and runs every test:
#   1. the Linux build (the benchmarks are built, not run), and the same
#      tests under AddressSanitizer and UBSan;
#   2. the 32-bit Windows build, its tests under Wine (where the kernel runs
#      no 32-bit programs, Wine cannot start, and only the checks of the exe
#      that need no Wine run, after a SKIPPED line that says so);
#   3. the .deb of the Linux build and the ZIP of the Windows one, with the
#      checks of each platform (lintian, mandoc and man, hardening-check, the
#      ZIP's layout, guide, exe and manifest);
#   4. that two builds of the same sources ship the same binaries.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_i386_architecture
ensure_packages git cmake make g++ googletest libbenchmark-dev clang-format dpkg-dev \
  g++-mingw-w64-i686 wine wine32:i386 lintian mandoc man-db groff-base procps tmux
ensure_packages_without_recommends devscripts  # for hardening-check

echo "== formatting"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

# Wine runs the 32-bit exe with a 32-bit loader, which needs a kernel that
# runs 32-bit x86 programs. Some kernels are built or booted without that
# (ia32_emulation=off): every 32-bit program then fails with "Exec format
# error", Wine's own loader among them.
runs_32_bit_programs() {
  /lib/ld-linux.so.2 --help >/dev/null 2>&1
}

for preset in native sanitize mingw; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
  if [ "$preset" = mingw ] && ! runs_32_bit_programs; then
    echo "SKIPPED: the Windows tests under Wine. This kernel does not run 32-bit x86 programs"
    echo "(the 32-bit loader fails with \"Exec format error\"), so Wine cannot start the exe."
    echo "Only the checks of the exe that need no Wine run here."
    ctest --preset "$preset" -R '^windows_exe_is_self_contained$'
  else
    ctest --preset "$preset"
  fi
done

echo "== packages"
bash scripts/check_packages.sh

echo "== reproducible builds"
bash scripts/check_reproducible.sh
echo "all checks passed"
