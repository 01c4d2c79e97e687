#!/usr/bin/env bash
# Makes the packages of build/native and build/mingw, as
# `cmake --build DIR --target package` does, and checks them as a user of
# each platform would:
#   - the .deb: lintian, its listing and dependencies, its manual page
#     (mandoc);
#   - the ZIP: one folder with the exe and two CR LF text files, the guide
#     in plain ASCII; the exe stripped, self-contained and carrying its
#     version resource and manifest;
#   - the checksum file beside each package.
# Both builds must be configured and built already (scripts/check.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "check_packages: $*" >&2
  exit 1
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/native/CMakeCache.txt)
copyright=$(grep '^Copyright ' LICENSE)

# expect_lines WHAT TEXT LINE...: every LINE is a line of TEXT.
expect_lines() {
  local what=$1 text=$2 want
  shift 2
  for want in "$@"; do
    grep -qxF -- "$want" <<<"$text" || fail "$what lacks $want; it has:"$'\n'"$text"
  done
}

package() {
  rm -rf "$1/packages"
  cmake --build "$1" --target package >/dev/null
  (cd "$1/packages" && sha256sum --check --quiet ./*.sha256) || fail "$1: checksum does not match"
}

echo "== Debian package"
package build/native
deb=build/native/packages/frame-export_${version}_amd64.deb
[ -f "$deb" ] || fail "no $deb"
lintian --no-override --fail-on error,warning "$deb" 2> >(grep -v 'root privileges' >&2)
echo "lintian: no errors or warnings"
expect_lines "$deb" "$(dpkg-deb -c "$deb" | awk '{ print $NF }')" \
  ./usr/bin/frame_export ./usr/share/man/man1/frame_export.1.gz \
  ./usr/share/doc/frame-export/copyright ./usr/share/doc/frame-export/changelog.gz \
  ./usr/share/doc/frame-export/README.md
# The .deb installs on Debian 12 and Ubuntu 22.04 and later: the tool may
# need no newer C library than Ubuntu 22.04's glibc 2.35, neither in the
# symbol versions it binds to nor in the libc6 it depends on, which
# dpkg-shlibdeps takes from those.
oldest_glibc=2.35
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/frame_export >"$scratch/frame_export"
symbols=$(objdump -T "$scratch/frame_export")
glibc=$(grep -o 'GLIBC_[0-9.]*' <<<"$symbols" | sed 's/^GLIBC_//' | sort -uV | tail -n 1)
[ -n "$glibc" ] || fail "the packaged tool binds to no GLIBC_ symbol version"
dpkg --compare-versions "$glibc" le "$oldest_glibc" ||
  fail "the packaged tool needs glibc $glibc, newer than $oldest_glibc:" \
    "$(grep -F "GLIBC_$glibc)" <<<"$symbols")"
echo "glibc: $glibc at most"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends =~ ^libc6\ \(\>=\ ([0-9.]+)\) ]] ||
  fail "$deb depends on '$depends', not on the shared C library"
dpkg --compare-versions "${BASH_REMATCH[1]}" le "$oldest_glibc" ||
  fail "$deb depends on '$depends': it does not install where libc6 is $oldest_glibc"
echo "depends: $depends"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/frame_export.1.gz | gunzip \
  >"$scratch/frame_export.1"
lint=$(mandoc -T lint -W warning "$scratch/frame_export.1" 2>&1) || fail "mandoc: $lint"
[ -z "$lint" ] || fail "mandoc: $lint"
echo "mandoc: nothing above style level"
# As `man frame_export` shows it (groff): whole at 72 and 80 columns, and
# the tool and its version in the footer.
for width in 72 80; do
  page=$(MANWIDTH=$width man -l "$scratch/frame_export.1" 2>/dev/null) || fail "man cannot render the page"
  while IFS= read -r line; do
    [ "${#line}" -le "$width" ] || fail "man at $width columns: a line of ${#line}: $line"
  done < <(LC_ALL=C.UTF-8 sed 's/\x1b\[[0-9;]*m//g' <<<"$page")
  footer=$(tail -n 1 <<<"$page")
  [[ $footer == "frame_export $version "*"frame_export $version" ]] ||
    fail "man at $width columns: the footer '$footer' does not name frame_export $version"
done
echo "man: whole at 72 and 80 columns; footer: frame_export $version"

# The shipped tool as Debian hardens a binary. Control flow protection is
# built into every object of the tool's own, but the linker cannot mark
# the tool as protected: Debian 12's C library start files (Scrt1.o,
# crti.o, crtn.o) carry no such mark, so hardening-check looks at the
# objects for that one.
hardening=$(hardening-check --nocfprotection "$scratch/frame_export") || fail "hardening-check: $hardening"
! grep ': no' <<<"$hardening" | grep -qv '(ignored)$' || fail "hardening-check: $hardening"
unmarked=$(readelf -n build/native/libframe_export_core.a \
  build/native/CMakeFiles/frame_export.dir/src/run.cpp.o |
  awk '/^File:/ { if (file != "" && !marked) print file; file = $2; marked = 0 }
       /x86 feature: IBT, SHSTK/ { marked = 1 }
       END { if (file != "" && !marked) print file }')
[ -z "$unmarked" ] || fail "objects built without control flow protection: $unmarked"
echo "hardening-check: no check says no; every object of the tool's is built with IBT and SHSTK"

echo "== Windows ZIP"
package build/mingw
zip=build/mingw/packages/frame_export-${version}-win32.zip
[ -f "$zip" ] || fail "no $zip"
mkdir "$scratch/zip"
(cd "$scratch/zip" && cmake -E tar xf "$OLDPWD/$zip")
top=$scratch/zip/frame_export-${version}-win32
[ "$(ls "$scratch/zip")" = "frame_export-${version}-win32" ] ||
  fail "$zip holds more than its one top folder: $(ls "$scratch/zip" | tr '\n' ' ')"
[ "$(ls "$top" | tr '\n' ' ')" = "LICENSE.txt README.txt frame_export.exe " ] ||
  fail "$zip's folder holds: $(ls "$top" | tr '\n' ' ')"
for text in README.txt LICENSE.txt; do
  [ "$(grep -c $'\r$' "$top/$text")" -eq "$(wc -l <"$top/$text")" ] ||
    fail "$text has lines that do not end in CR LF"
done
# The user's guide: plain ASCII, as every Notepad shows it, and the two
# things a Windows user must get right.
! LC_ALL=C grep -q '[^[:print:][:space:]]' "$top/README.txt" || fail "README.txt is not plain ASCII"
readme=$(tr -d '\r' <"$top/README.txt")
grep -qF 'D:\Ksiazka\v22_50_1i.img' <<<"$readme" || fail "README.txt does not say where the image goes"
grep -qx ' *echo %ERRORLEVEL%' <<<"$readme" || fail "README.txt has no 'echo %ERRORLEVEL%' line of its own"
exe=$top/frame_export.exe
objdump=i686-w64-mingw32-objdump
! "$objdump" -h "$exe" | grep -q '\.debug' || fail "the shipped exe has debug sections"
"$objdump" -t "$exe" | grep -q 'no symbols' || fail "the shipped exe has a symbol table"
sh tests/check_windows_exe.sh "$objdump" "$exe" pei-i386 x86 "$version" "$copyright"
echo "$zip: the exe (stripped, $(wc -c <"$exe") bytes), README.txt and LICENSE.txt"
