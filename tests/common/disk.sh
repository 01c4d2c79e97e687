# shellcheck shell=bash
# Sourced: a disk image and its file system, one row per file system in
# disk_table. Each function that looks at an image writes its reports to
# DIR (fsck.txt, log) and mounts under DIR/mnt.
#   disk_make IMAGE FS [SIZE [OPTION...]]
#                   a new image of SIZE (512M), made as FS, the OPTIONs
#                   given to its mkfs
#   disk_check DIR IMAGE FS WHEN
#                   what a restart does to the image, in the order FS needs:
#                   its journal or log replayed, its own check (-n), and
#                   where that found errors its repair, as the restart's
#                   check would make it, so that the frames can still be
#                   counted. WHEN is midrun (the tool still ran: what a file
#                   system without a journal leaves of the step under way
#                   is passed over, fat.sh and exfat.sh say what and why) or
#                   exit0. Sets fsck (the table's column: clean, errors (RC),
#                   or clean but for what it passed over); notes errors
#   disk_repair DIR IMAGE FS    the restart's repair only (fsck -a or -y);
#                   false if it leaves errors. Run it on a copy to keep the
#                   image as the check found it
#   disk_open DIR IMAGE FS FOLDER
#                   makes FOLDER of the image readable at disk_folder: FAT
#                   copied off by mtools, the others mounted read-only
#                   through a loop device; false with a note if it cannot
#   disk_close      unmounts and detaches what disk_open and disk_check left
#   disk_release    the same, for an EXIT trap: never fails
# Needs rc.sh, fat.sh and exfat.sh.

# fs | mkfs | replay at restart | check | check's status for findings that
#   may be passed over, and the filter | repair at restart | repair before
#   reading when | how the host reads it
# e2fsck replays ext4's journal as a boot does; its second pass then checks
# the whole file system and changes nothing. Only a mount replays XFS's log
# (xfs_repair refuses a dirty one) and btrfs's log tree (btrfs check reads
# the committed trees), and a restart runs no repair of them. FAT's dirty
# bit is cleared alone first (fat.sh says why). An exFAT disk with findings
# is read after fsck.exfat -y, as it would be through Linux after a
# restart's check; FAT as it is.
disk_table() {
  cat <<'EOF_TABLE'
ext4  | mkfs.ext4 -q    | e2fsck-journal | e2fsck -fn             | -        | e2fsck -fy    | errors   | mount ext4
xfs   | mkfs.xfs -q     | mount          | xfs_repair -n          | -        | -             | never    | mount xfs
btrfs | mkfs.btrfs -q   | mount          | btrfs check --readonly | -        | -             | never    | mount btrfs
vfat  | mkfs.vfat -F 32 | fat-dirty-bit  | fsck.fat -n            | 1 fat    | fsck.fat -a   | errors   | mtools
exfat | mkfs.exfat      | -              | fsck.exfat -n          | 4 exfat  | fsck.exfat -y | findings | mount exfat-fuse
EOF_TABLE
}

# disk_row FS: sets row_mkfs row_replay row_check row_passes row_repair
# row_repair_when row_read from FS's row.
disk_row() {
  local fs field
  while IFS='|' read -r fs row_mkfs row_replay row_check row_passes row_repair row_repair_when row_read; do
    fs=$(echo $fs)
    [ "$fs" = "$1" ] || continue
    for field in row_mkfs row_replay row_check row_passes row_repair row_repair_when row_read; do
      printf -v "$field" '%s' "$(echo ${!field})"
    done
    return 0
  done < <(disk_table)
  fail "no file system $1 in disk_table"
}

# The file systems of the table.
disk_file_systems() {
  disk_table | cut -d'|' -f1 | tr -d ' '
}

disk_make() {
  disk_row "$2"
  truncate -s "${3:-512M}" "$1"
  $row_mkfs "${@:4}" "$1" >/dev/null
}

disk_loop='' disk_mounted=''
disk_attach() {
  disk_loop=$(losetup --find --show "${@:2}" "$1")
}
disk_mount() {
  local dir=$1 type=$2
  shift 2
  mkdir -p "$dir/mnt"
  timeout 300 mount -t "$type" "$@" "$disk_loop" "$dir/mnt" && disk_mounted=$dir/mnt
}
disk_close() {
  if [ -n "$disk_mounted" ]; then
    timeout 300 umount "$disk_mounted"
    disk_mounted=
  fi
  if [ -n "$disk_loop" ]; then
    losetup -d "$disk_loop"
    disk_loop=
  fi
}
disk_release() {
  [ -z "$disk_mounted" ] || umount "$disk_mounted" || true
  [ -z "$disk_loop" ] || losetup -d "$disk_loop" || true
  disk_mounted='' disk_loop=''
}

# disk_replay DIR IMAGE FS: what a restart does before its check.
disk_replay() {
  local dir=$1 image=$2 rc=0
  disk_row "$3"
  case $row_replay in
  e2fsck-journal)
    timeout 300 e2fsck -E journal_only -y "$image" >>"$dir/log" 2>&1 || rc=$?
    [ $rc -le 1 ] || note "e2fsck could not replay the journal ($rc)"
    ;;
  mount)
    disk_attach "$image"
    if disk_mount "$dir" "${row_read#mount }"; then
      disk_close
    else
      note "the disk does not mount to replay its log"
      disk_close
    fi
    ;;
  fat-dirty-bit) fat_clear_dirty_bit "$image" "$dir/log" ;;
  -) ;;
  *) fail "unknown replay '$row_replay' in disk_table" ;;
  esac
}

disk_check() {
  local dir=$1 image=$2 fs=$3 when=$4 rc=0 passed='' status filter
  disk_replay "$dir" "$image" "$fs"
  disk_row "$fs"
  timeout 300 $row_check "$image" >"$dir/fsck.txt" 2>&1 || rc=$?
  cat "$dir/fsck.txt" >>"$dir/log"
  if [ $rc -ne 0 ] && [ "$row_passes" != - ]; then
    read -r status filter <<<"$row_passes"
    if [ $rc -eq "$status" ] && [ -z "$("${filter}_findings" "$dir/fsck.txt" "$when")" ]; then
      echo "$row_check found only what a cut leaves of the step under way" >>"$dir/log"
      passed=$("${filter}_passed_over" "$dir/fsck.txt")
      passed=${passed% }
      [ -n "$passed" ] || passed=clean
      [ "$row_repair_when" != findings ] || disk_repair "$dir" "$image" "$fs" || true
      rc=0
    fi
  fi
  if [ $rc -ne 0 ]; then
    fsck="errors ($rc)"
    note "the file system check found errors ($rc); see $dir/log"
    [ "$row_repair_when" = never ] || disk_repair "$dir" "$image" "$fs" || true
  else
    fsck=${passed:-clean}
  fi
}

disk_repair() {
  local rc=0
  disk_row "$3"
  [ "$row_repair" != - ] || return 0
  timeout 300 $row_repair "$2" >>"$1/log" 2>&1 || rc=$?
  # fsck's status 1 is "errors corrected".
  [ $rc -le 1 ]
}

disk_open() {
  local dir=$1 image=$2 fs=$3 folder=$4
  disk_row "$fs"
  case $row_read in
  mtools)
    rm -rf "$dir/copy"
    fat_read_folder "$image" "$folder" "$dir/copy" "$dir/log" || return 1
    disk_folder=$dir/copy/$folder
    ;;
  mount\ *)
    disk_attach "$image" --read-only
    if ! disk_mount "$dir" "${row_read#mount }" -o ro; then
      note "the disk does not mount read-only after the check"
      disk_close
      return 1
    fi
    disk_folder=$dir/mnt/$folder
    ;;
  *) fail "unknown reading '$row_read' in disk_table" ;;
  esac
}
