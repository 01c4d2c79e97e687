#!/usr/bin/env bash
# Installs whatever is missing, then builds and runs every test:
#   1. the Linux build (the benchmarks are built, not run), and the same
#      tests under AddressSanitizer and UBSan; then power cuts and pulled
#      USB sticks: the tool runs in a virtual machine on ext4, XFS, btrfs,
#      FAT32 and exFAT, whose power is cut, or whose stick is pulled out,
#      mid-run and right after exit status 0, and every frame is checked
#      (tests/power_cut.sh); then crash states: a run's writes and flushes
#      recorded on a disk with a write-back cache, and the states that such
#      a disk may keep rebuilt and checked on FAT32, exFAT and ext4
#      (tests/crash_states.sh);
#   2. the Windows tests under Wine: those of the shipped 32-bit exe where
#      the kernel runs 32-bit programs; where it does not, the same sources
#      and tests built for 64-bit Windows under 64-bit Wine, and the checks
#      of the 32-bit exe that need no Wine. It says which run it made, and
#      fails where it can make neither;
#   3. the .deb of the Linux build and the ZIP of the Windows one, with the
#      checks of each platform (lintian, mandoc and man, hardening-check, the
#      ZIP's layout, guide, exe and manifest);
#   4. that two builds of the same sources ship the same binaries.
#
# As a user who is not root it installs nothing: it names every package
# that is missing (and the i386 architecture, if it is not enabled) and
# stops with status 1. With nothing missing it runs every leg but the
# power cuts and crash states, which need root, and then ends with status 1
# all the same, saying those legs did not run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
packages=(git cmake make g++ googletest libbenchmark-dev clang-format dpkg-dev strace
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64 lintian mandoc man-db
  groff-base procps tmux)
if [ "$(id -u)" -eq 0 ]; then
  ensure_i386_architecture
  ensure_packages "${packages[@]}"
  ensure_packages_without_recommends devscripts  # for hardening-check
else
  report_missing "${packages[@]}" devscripts
fi

echo "== formatting"
# safe.directory for this call only: a copy owned by another user, as a
# checkout shared with a container, is still this user's to check.
git -c safe.directory="$PWD" ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

# Wine runs the 32-bit exe with a 32-bit loader, which needs a kernel that
# runs 32-bit x86 programs. Some kernels are built or booted without that
# (ia32_emulation=off): every 32-bit program then fails with "Exec format
# error", Wine's own loader among them, and only 64-bit Wine runs. Each
# loader is asked for its version, which needs no prefix.
runs_32_bit_wine() {
  /lib/ld-linux.so.2 --help >/dev/null 2>&1 && /usr/lib/wine/wine --version >/dev/null 2>&1
}
runs_64_bit_wine() {
  /usr/lib/wine/wine64 --version >/dev/null 2>&1
}

build() {
  echo "== $1"
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
}

for preset in native sanitize; do
  build "$preset"
  ctest --preset "$preset"
done

echo "== power cuts"
if [ "$(id -u)" -eq 0 ]; then
  bash tests/power_cut.sh build/native
  echo "== crash states"
  bash tests/crash_states.sh build/native
else
  echo "not run: the power-cut and crash-state legs need root (they mount disk images through loop devices)"
fi

build mingw
if runs_32_bit_wine; then
  windows_run="the shipped 32-bit exe and its tests under 32-bit Wine"
  echo "== Windows tests: $windows_run"
  ctest --preset mingw
elif runs_64_bit_wine; then
  windows_run="the same sources and tests built for 64-bit Windows, under 64-bit Wine"
  echo "== Windows tests: this kernel runs no 32-bit programs (the 32-bit loader fails"
  echo "   with \"Exec format error\"), so Wine cannot start the shipped 32-bit exe."
  echo "   Of the 32-bit exe, the checks that need no Wine:"
  ctest --preset mingw -R '^windows_exe_is_self_contained$'
  build mingw64
  echo "== Windows tests: $windows_run"
  ctest --preset mingw64
else
  echo "FAILED: no Windows test can run here: neither the 32-bit Wine loader" >&2
  echo "(/usr/lib/wine/wine) nor the 64-bit one (/usr/lib/wine/wine64) starts." >&2
  exit 1
fi

echo "== packages"
bash scripts/check_packages.sh

echo "== reproducible builds"
bash scripts/check_reproducible.sh
if [ "$(id -u)" -ne 0 ]; then
  echo "FAILED: the power-cut and crash-state legs did not run, as they need root; the other checks passed" \
    "(Windows tests: $windows_run)" >&2
  exit 1
fi
echo "all checks passed; Windows tests: $windows_run"
