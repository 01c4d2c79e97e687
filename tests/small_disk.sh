#!/bin/sh
# Mounts and unmounts the tests' small disk: a 32 KiB tmpfs, room for eight
# frame files, on which a run of the tool fills the disk. Mounting needs root;
# without it the tests that need the disk say that they were skipped.
#   small_disk.sh mount DIR | unmount DIR
set -eu
command=$1
dir=$2

case $command in
mount)
  mkdir -p "$dir"
  if mountpoint -q "$dir"; then
    exit 0  # left by an earlier run that was cut short
  fi
  if [ "$(id -u)" -ne 0 ] || ! mount -t tmpfs -o size=32k,mode=0755 frame_export_small_disk "$dir"; then
    echo "small_disk: cannot mount a tmpfs at $dir (needs root); the full-disk tests will be skipped"
  fi
  ;;
unmount)
  if mountpoint -q "$dir"; then
    umount "$dir"
  fi
  ;;
*)
  echo "usage: small_disk.sh mount DIR | unmount DIR" >&2
  exit 2
  ;;
esac
