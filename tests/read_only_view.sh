#!/bin/sh
# Makes VIEW a read-only view of SOURCE, a folder that the tests write: the
# folder in which the tests' tool finds its image, so that every end-to-end
# run shows that the tool only reads its image, as from a CD or a read-only
# share; and a folder in which no file can be made or removed. Mounting
# needs root; without it VIEW stays writable, and the tests that need the
# read-only view say that they were skipped.
#   read_only_view.sh mount SOURCE VIEW | unmount VIEW
set -eu
command=$1

case $command in
mount)
  source=$2
  view=$3
  mkdir -p "$source" "$view"
  if mountpoint -q "$view"; then
    exit 0  # left by an earlier run that was cut short
  fi
  if [ "$(id -u)" -ne 0 ] || ! mount --bind "$source" "$view" ||
    ! mount -o remount,bind,ro "$view"; then
    mountpoint -q "$view" && umount "$view"
    echo "read_only_view: cannot mount $view read-only (needs root); the tests that need it will be skipped"
  fi
  ;;
unmount)
  view=$2
  if mountpoint -q "$view"; then
    umount "$view"
  fi
  ;;
*)
  echo "usage: read_only_view.sh mount SOURCE VIEW | unmount VIEW" >&2
  exit 2
  ;;
esac
