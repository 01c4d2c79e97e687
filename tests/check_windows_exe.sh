#!/bin/sh
# Checks that EXE is a Windows console program of the object format FORMAT
# (pei-i386 for 32-bit x86, pei-x86-64) whose header names Windows Vista as
# the oldest it runs on, that needs no DLL beyond those Windows ships, so
# that it runs when copied to a plain PC, and that it carries the version
# resource that Explorer shows under Properties, and a manifest for the
# architecture ARCH (x86, amd64).
#   check_windows_exe.sh OBJDUMP EXE FORMAT ARCH VERSION COPYRIGHT
set -eu
objdump=$1
exe=$2
expected_format=$3
arch=$4
version=$5
copyright=$6
strings=${objdump%objdump}strings

format=$("$objdump" -f "$exe")
echo "$format" | grep -q "file format $expected_format\$" || { echo "not $expected_format: $format"; exit 1; }
headers=$("$objdump" -p "$exe")
echo "$headers" | grep -q 'Subsystem.*(Windows CUI)' || { echo "not a console program"; exit 1; }
# The exe calls what Windows Vista (6.0) first had, so its header must name
# that as the oldest Windows it runs on: an older one refuses it before it
# starts, rather than failing on a missing call.
for field in MajorOSystemVersion=6 MinorOSystemVersion=0 MajorSubsystemVersion=6 \
  MinorSubsystemVersion=0; do
  value=$(echo "$headers" | awk -v name="${field%=*}" '$1 == name { print $2 }')
  [ "$value" = "${field#*=}" ] || { echo "header: ${field%=*} is '$value', not ${field#*=}"; exit 1; }
done
echo "header: Windows 6.0 (Vista) and later"

dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
echo "imports:" $dlls
for dll in $dlls; do
  case $dll in
  advapi32.dll | kernel32.dll | msvcrt.dll | ws2_32.dll) ;;
  *) echo "needs $dll, which Windows does not ship"; exit 1 ;;
  esac
done

# The resource's strings are UTF-16; each name is followed by its value.
resource=$("$strings" -el "$exe" | tr '\n' '|')
for pair in "FileVersion|$version" "ProductVersion|$version" "ProductName|frame_export" \
  "LegalCopyright|$copyright" "FileDescription|[^|]"; do
  echo "$resource" | grep -q "|$pair" || { echo "version resource lacks $pair"; exit 1; }
done
echo "version resource: $version, $copyright"

# The manifest is resource type 24 (RT_MANIFEST) with id 1, in UTF-8.
"$objdump" -p "$exe" | awk '/Entry: ID: 0x000018,/ { type = 1; next }
  type && /Entry: ID:/ { print ($0 ~ /ID: 0x000001,/) ? "found" : "wrong id"; exit }' |
  grep -qx found || { echo "no manifest resource (type 24, id 1)"; exit 1; }
manifest=$("$strings" "$exe")
for want in "processorArchitecture=\"$arch\"/>" '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>' \
  '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>' \
  '<supportedOS Id="{e2011457-1546-43c5-a5fe-008deee3d3f0}"/>'; do
  echo "$manifest" | grep -qF -- "$want" || { echo "manifest lacks $want"; exit 1; }
done
echo "manifest: $arch, asInvoker, Windows Vista to Windows 10 and 11"
