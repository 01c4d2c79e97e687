#!/bin/sh
# Checks that EXE is a 32-bit x86 Windows program that needs no DLL beyond
# those Windows ships, so that it runs when copied to a plain PC.
#   check_windows_exe.sh OBJDUMP EXE
set -eu
objdump=$1
exe=$2

format=$("$objdump" -f "$exe")
echo "$format" | grep -q 'file format pei-i386' || { echo "not PE32 i386: $format"; exit 1; }
"$objdump" -p "$exe" | grep -q 'Subsystem.*(Windows CUI)' || { echo "not a console program"; exit 1; }

dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
echo "imports:" $dlls
for dll in $dlls; do
  case $dll in
  kernel32.dll | msvcrt.dll | ws2_32.dll) ;;
  *) echo "needs $dll, which Windows does not ship"; exit 1 ;;
  esac
done
