#!/usr/bin/env bash
# Crash-state test: records every write and flush that a guest's run of the
# tool sends its disk, a virtio disk that shows the guest a write-back
# cache, through QEMU's blklogwrites driver; then rebuilds on the host the
# states that such a disk may be left in by a power cut, and checks each one
# as the power-cut leg (tests/power_cut.sh) checks a disk after a cut.
#
#   bash tests/crash_states.sh TOOL_BUILD_DIR [WORK_DIR]
#
# TOOL_BUILD_DIR is a CMake build folder that holds frame_export,
# sample_image, log_writes_replay and crash_peer; its CMakeCache.txt gives
# the tool's drive root. WORK_DIR (default TOOL_BUILD_DIR/crash-states)
# holds one folder per run, removed when every row passed; the kernel is the
# power-cut leg's, kept in TOOL_BUILD_DIR/power-cut/kernel. Needs root: it
# installs what is missing and mounts the states through loop devices.
#
# A row is FS:CASE:PROGRAM: FS ext4, vfat (FAT32, mkfs.vfat -F 32) or exfat;
# CASE empty (a run into an empty folder) or over (a run over an earlier
# export of another image, made and made durable before the recording's
# start mark); PROGRAM tool, or a mode of crash_peer (tests/crash_peer.cpp),
# a copy of the tool's calls with a flush left out or moved, which must
# show damage. The default is the tool on all three file systems in both
# cases, four copies that prove the leg sees what it is there for, and two
# that show exFAT's known damage (known_damage) to come of any growth of
# the folder and of any rename over a frame, whatever the tool does:
#   vfat:over:no-flush       no syncfs or fsync at all
#   vfat:over:let-go-early   the replaced frames let go before the cache flush
#   vfat:over:no-fsync       syncfs alone: the disk's cache is never emptied,
#                            which no cut or pull can show (on exFAT syncfs
#                            itself flushes the cache: Linux clears the
#                            volume's dirty flag with a write that carries a
#                            flush, so there it is no fault)
#   vfat:over:1.3.1          release 1.3.1's FAT path: a syncfs after each
#                            rename, the replaced frame let go after it
#   exfat:over:make-empty    500 empty files made and flushed over an
#                            earlier export: some states leave the folder
#                            unlistable
#   exfat:over:rename-one    one frame renamed over an earlier one: some
#                            states lose the earlier frame, the new one
#                            left as .part alone
# One more mode is no default: exfat:over:empty-first, judged as a tool
# row, shows that growing the folder in a flushed step of its own before
# any frame's data does not avoid that damage.
# Settings:
#   CRASH_STATES_ROWS="vfat:over:tool ..."  the rows to run
#   CRASH_STATES_COUNT=N    states checked per tool row (default 300) and
#                           per demonstration of exFAT's known damage, the
#                           other copies' rows CRASH_STATES_COPY_COUNT
#                           (default 40);
#                           sampled with the seed
#                           from every flush state, every in-order prefix of
#                           the writes after a flush and random subsets of
#                           them (log_writes_replay says how)
#   CRASH_STATES_ALL=1      every state instead: every flush, every prefix,
#                           and CRASH_STATES_SUBSETS (default 16) random
#                           subsets of the writes after each flush
#   CRASH_STATES_SEED=S     the seed (default 1)
#   CRASH_STATES_JOBS=N     recordings and states checked at once (default:
#                           one per core)
#   CRASH_STATES_TIMEOUT=S  the most one recording's boot may take (600)
#   CRASH_STATES_DRIVE_ROOT=DIR  the tool's drive root, if no CMakeCache.txt
# The full run of every state of the tool's rows, which takes hours:
#   CRASH_STATES_ALL=1 CRASH_STATES_ROWS="vfat:empty:tool vfat:over:tool \
#     exfat:empty:tool exfat:over:tool ext4:empty:tool ext4:over:tool" \
#     bash tests/crash_states.sh build/native
#
# A state is named by log_writes_replay: fK (every write up to flush K),
# fKpM (and the first M writes after it) or fKrJ (and random subset J of
# them). Each is checked as a restart sees it, as read and as repaired:
#   - as read: ext4 with its journal replayed, as Linux mounts it; FAT read
#     by mtools, exFAT mounted by exfat-fuse, as they stand (mtools stops a
#     copy at a file whose cluster chain it cannot follow: fat_copy copies
#     such files one by one, and a frame that it cannot read is damaged);
#   - the file system's check (-n), after which it may pass over, mid-run,
#     what the power-cut leg passes over (tests/common/fat.sh, exfat.sh);
#   - repaired: where the check found anything, the file system's own repair
#     (fsck.fat -a, fsck.exfat -y, e2fsck -fy), and the disk read again.
# In each reading every ramkaNNN.bin must be this run's whole frame, the
# earlier export's whole frame, or absent, with nothing else in the folder
# but .part files; over an earlier export none absent (an earlier frame is
# lost only where its new frame is whole at its name); and in a state that
# keeps every write before the last flush ahead of the tool's exit with
# status 0, all 1000 this run's. A finding of the file system's check
# alone breaks no promise: the table counts those states apart. A tool row
# fails if any state is damaged; a copy's row fails unless some state shows
# the damage that its calls leave room for (copy_damage). The table names
# the damage, and the damaged states with the command that rebuilds one.
#
# What it passes over: writes are kept or lost whole, as the disk took
# them (a disk that tears a write inside a request is not modelled); and
# QEMU logs a write when it has ended, so that a write that the guest sent
# while a flush was under way may be logged before the flush.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
rc_name=crash_states
. "$repo/tests/common/rc.sh"

[ $# -ge 1 ] && [ $# -le 2 ] || {
  echo "usage: bash tests/crash_states.sh TOOL_BUILD_DIR [WORK_DIR]" >&2
  exit 2
}
need_root "it mounts the states' disk images through loop devices"
[ -d "$1" ] || fail "no build folder $1"
tool_dir=$(cd "$1" && pwd)
for program in frame_export sample_image log_writes_replay crash_peer; do
  [ -x "$tool_dir/$program" ] || fail "$tool_dir/$program is missing: build the tests first"
done
replayer=$tool_dir/log_writes_replay
work_dir=${2:-$tool_dir/crash-states}
mkdir -p "$work_dir"
work_dir=$(cd "$work_dir" && pwd)
no_comma "$work_dir" "the work folder's path"

default_rows() {
  local fs
  for fs in vfat exfat ext4; do
    echo "$fs:empty:tool $fs:over:tool"
  done
  echo vfat:over:no-flush vfat:over:let-go-early vfat:over:no-fsync vfat:over:1.3.1
  echo exfat:over:make-empty exfat:over:rename-one
}
read -r -a rows <<<"${CRASH_STATES_ROWS:-$(default_rows | tr '\n' ' ')}"
[ ${#rows[@]} -gt 0 ] || fail "CRASH_STATES_ROWS names no row"
for row in "${rows[@]}"; do
  [[ $row =~ ^(ext4|vfat|exfat):(empty|over):(tool|no-flush|let-go-early|no-fsync|1\.3\.1|batched|empty-first|make-empty|rename-one)$ ]] ||
    fail "unknown row '$row': FS:CASE:PROGRAM, FS ext4, vfat or exfat, CASE empty or over, PROGRAM tool or a crash_peer mode"
done
count=${CRASH_STATES_COUNT:-300}
copy_count=${CRASH_STATES_COPY_COUNT:-40}
subsets=${CRASH_STATES_SUBSETS:-16}
seed=${CRASH_STATES_SEED:-1}
jobs=${CRASH_STATES_JOBS:-$(nproc)}
boot_timeout=${CRASH_STATES_TIMEOUT:-600}
whole_number count copy_count subsets seed jobs boot_timeout
all=${CRASH_STATES_ALL:-}

drive_root=$(drive_root_of "$tool_dir" "${CRASH_STATES_DRIVE_ROOT:-}" CRASH_STATES_DRIVE_ROOT)

. "$repo/scripts/packages.sh"
. "$repo/tests/common/kernel.sh"
. "$repo/tests/common/guest.sh"
. "$repo/tests/common/fat.sh"
. "$repo/tests/common/exfat.sh"
. "$repo/tests/common/disk.sh"
. "$repo/tests/common/check.sh"
# The power-cut leg's packages; blklogwrites is part of QEMU.
ensure_packages busybox-static e2fsprogs kmod xz-utils dosfstools exfatprogs mtools exfat-fuse
ensure_packages_without_recommends qemu-system-x86
[ -c /dev/fuse ] || fail "no /dev/fuse: exfat-fuse cannot read the exFAT disks"

# The file system takes the first 512 MiB of the disk; the guest marks the
# log in the sector right after it, which no state replays.
fs_bytes=$((512 * 1024 * 1024))
mark_sector=$((fs_bytes / 512))
replay_options=(--mark-sector "$mark_sector" --from-mark start --seed "$seed")

# --- A recording -------------------------------------------------------------------

# record DIR FS CASE PROGRAM: one boot that runs PROGRAM on FS in CASE with
# its writes logged; leaves DIR/base.img (the disk before the boot),
# DIR/log.bin and DIR/plan (the states to check), or DIR/failed.
record() {
  local dir=$1 fs=$2 case=$3 program=$4 states=$count
  notes=()
  trap 'guest_kill' EXIT
  disk_make "$dir/base.img" "$fs" "$fs_bytes"
  truncate -s $((fs_bytes + 1024 * 1024)) "$dir/base.img"
  cp --sparse=always "$dir/base.img" "$dir/disk.img"
  : >"$dir/log.bin"
  # The disk and the log are written to the host's page cache, never
  # flushed there: the log is all that counts, and a host flush for each of
  # the guest's would only slow the run.
  guest_boot "$dir" "$run_dir/initrd.cpio" "$boot_timeout" \
    "cs_fs=$fs cs_case=$case cs_program=$program cs_mark_sector=$mark_sector" \
    -blockdev "driver=file,node-name=disk,filename=$dir/disk.img,cache.no-flush=on" \
    -blockdev "driver=file,node-name=log,filename=$dir/log.bin,cache.no-flush=on" \
    -blockdev "driver=blklogwrites,node-name=logged,file=disk,log=log,log-sector-size=512,log-super-update-interval=1" \
    -device virtio-blk-pci,drive=logged,write-cache=on
  if ! guest_wait "done" "ended its run"; then
    guest_lines >>"$dir/log"
    guest_failure_notes
    printf '%s\n' "${notes[@]}" >"$dir/failed"
    return
  fi
  guest_kill
  guest_lines >>"$dir/log"
  echo "${guest_said#run=}" >"$dir/run_s"
  rm "$dir/disk.img"
  # A demonstration of exFAT's known damage shows it in some states of a
  # few hundred: it gets as many as a tool row, the other copies fewer.
  case $program in
  tool | make-empty | rename-one) ;;
  *) states=$copy_count ;;
  esac
  if [ -n "$all" ]; then
    set -- --all --subsets "$subsets"
  else
    set -- --count "$states"
  fi
  if ! "$replayer" plan "$dir/log.bin" "${replay_options[@]}" "$@" >"$dir/plan" 2>>"$dir/log"; then
    echo "the log cannot be replayed; see $dir/log" >"$dir/failed"
  elif ! grep -q ' exit$' "$dir/plan"; then
    echo "the log holds no exit mark after its start" >"$dir/failed"
  fi
}

# --- A state -------------------------------------------------------------------------

# tag_notes FROM WORDS: puts WORDS before the notes from index FROM on.
tag_notes() {
  local i
  for ((i = $1; i < ${#notes[@]}; i++)); do
    notes[i]="$2: ${notes[i]}"
  done
}

# read_state DIR IMAGE FS CASE END WORDS: the folder of IMAGE read and its
# promises checked; notes tagged WORDS.
read_state() {
  local from=${#notes[@]} opened=0
  if [ "$3" = vfat ]; then
    fat_copy "$1" "$2" && opened=1
  else
    disk_open "$1" "$2" "$3" frames && opened=1
  fi
  if [ $opened -eq 1 ]; then
    check_folder "$1" "$disk_folder" "$run_dir"
    disk_close
    check_promises "$4" "$5"
  fi
  tag_notes "$from" "$6"
}

# fat_copy DIR IMAGE: the frame folder of the FAT disk IMAGE copied by
# mtools to DIR/copy/frames (disk_folder), each entry as a file of the size
# that its directory entry gives. mtools stops a copy at the first file whose
# cluster chain it cannot follow (one that names a cluster that the FAT marks
# free, or that ends short), which a state may leave in a temporary file
# whatever the tool does, as it may leave the file's entry on the disk
# before its clusters are marked. Where the folder's copy stops, the files
# that fsck.fat's report (DIR/fsck.txt, of the same state) names are left
# out of it: a frame file among them is copied alone, and noted if mtools
# cannot read it; a .part file breaks no promise; any other entry is noted.
# False, with a note, if the folder cannot be listed or copied even so.
fat_copy() {
  local dir=$1 image=$2 path name unread=()
  declare -A named=()
  rm -rf "$dir/copy"
  mkdir -p "$dir/copy"
  disk_folder=$dir/copy/frames
  timeout 300 mdir -i "$image" -b ::/ >"$dir/fat-root.txt" 2>>"$dir/log" || {
    note "mtools cannot read the FAT disk's root folder"
    return 1
  }
  grep -qx '::/frames/\?' "$dir/fat-root.txt" || return 0  # check_folder reports it gone
  timeout 300 mcopy -i "$image" -s -Q ::frames "$dir/copy/" </dev/null >>"$dir/log" 2>&1 && return 0
  rm -rf "$disk_folder"
  timeout 300 mdir -i "$image" -b ::frames >"$dir/fat-names.txt" 2>>"$dir/log" || {
    note "mtools cannot list the frame folder"
    return 1
  }
  mkdir "$disk_folder"
  while IFS= read -r path; do
    [[ ! $path =~ ^/frames/([^ /]+)( |$) ]] || named[${BASH_REMATCH[1]}]=1
  done <"$dir/fsck.txt"
  while IFS= read -r path; do
    name=${path##*/}
    [ -n "${named[$name]:-}" ] || echo "::frames/$name"
  done <"$dir/fat-names.txt" >"$dir/fat-copy.txt"
  if [ -s "$dir/fat-copy.txt" ] && ! DEST=$disk_folder timeout 300 xargs -a "$dir/fat-copy.txt" -d '\n' \
    sh -c 'mcopy -i "$0" -n "$@" "$DEST/"' "$image" </dev/null >>"$dir/log" 2>&1; then
    note "mtools cannot copy the frame folder off the FAT disk, past the files that fsck.fat names"
    return 1
  fi
  for name in "${!named[@]}"; do
    grep -qx "::/frames/$name" "$dir/fat-names.txt" || continue
    if [[ $name =~ ^ramka[0-9]{3}\.bin$ ]]; then
      timeout 60 mcopy -i "$image" -n "::frames/$name" "$disk_folder/" </dev/null >>"$dir/log" 2>&1 || {
        rm -f "$disk_folder/$name"
        unread+=("$name")
      }
    elif [[ ! $name =~ ^ramka[0-9]{3}\.bin\.part$ && $name != ramka.part ]]; then
      note "an entry that is no frame file: '$name'"
    fi
  done
  [ ${#unread[@]} -eq 0 ] || note "${#unread[@]} frame files mtools cannot read: ${unread[*]:0:4}"
}

# check_state REC STATE COVERS: rebuilds STATE of the recording in REC and
# checks it; appends "STATE fsck=... notes" to REC/results.
check_state() {
  local rec=$1 state=$2 covers=$3 fs case end dir image from
  IFS=: read -r fs case _ <"$rec/row"
  dir=$rec/states/$state image=$rec/states/$state/$state.img
  end=midrun
  [[ ,$covers, != *,exit,* ]] || end=exit0
  notes=() fsck=-
  mkdir -p "$dir"
  if "$replayer" make "$rec/log.bin" "$rec/base.img" "$dir" "${replay_options[@]}" "$state" 2>>"$dir/log"; then
    cp --sparse=always "$image" "$image.repaired"
    # The check first, on the copy that it may repair: its report of the
    # state names the files that fat_copy copies one by one.
    from=${#notes[@]}
    disk_check "$dir" "$image.repaired" "$fs" "$end"
    tag_notes "$from" check
    # As Linux mounts it: ext4's journal replayed (FAT's dirty bit, which
    # disk_replay also clears, changes nothing that mtools reads).
    from=${#notes[@]}
    disk_replay "$dir" "$image" "$fs"
    tag_notes "$from" "as read"
    read_state "$dir" "$image" "$fs" "$case" "$end" "as read"
    if [ "$fsck" != clean ]; then
      from=${#notes[@]}
      disk_repair "$dir" "$image.repaired" "$fs" || note "the repair leaves errors"
      tag_notes "$from" repaired
      read_state "$dir" "$image.repaired" "$fs" "$case" "$end" repaired
    fi
  else
    note "log_writes_replay cannot rebuild the state; see $dir/log"
  fi
  rm -f "$image" "$image.repaired"
  {
    printf '%s %q' "$state" "$fsck"
    [ ${#notes[@]} -eq 0 ] || printf ' %q' "${notes[@]}"
    printf '\n'
  } >>"$rec/results.$BASHPID"
  [ ${#notes[@]} -gt 0 ] || rm -rf "$dir"
}

# check_shard N: the states of every recording whose place in the list of
# all of them is N modulo jobs.
check_shard() {
  local i=0 rec state covers
  trap 'disk_release' EXIT
  while read -r rec state covers; do
    [ $((i++ % jobs)) -eq "$1" ] || continue
    check_state "$rec" "$state" "$covers"
  done <"$run_dir/states"
}

# damage_kind NOTE: a short name for the broken promise that a note
# reports, for the table; nothing for a finding of the file system's check
# alone, which breaks none. A state is damaged if any note has a kind.
damage_kind() {
  local where=${1%%: *}
  case $1 in
  check:*) ;;
  *"frame files of "*) echo "$where: damaged frames" ;;
  *"frame files mtools cannot read"*) echo "$where: unreadable frames" ;;
  *"frames absent that the earlier export"*) echo "$where: earlier frames lost" ;;
  *"of 1000 frames are this run's after exit 0"*) echo "$where: not all new after exit" ;;
  *"frames of the earlier image in a folder"*) echo "$where: earlier frames in an empty folder" ;;
  *"entry that is no frame file"*) echo "$where: stray entries" ;;
  *"repair leaves errors"*) echo "repaired: errors left" ;;
  *) echo "$where: unreadable" ;;
  esac
}

# known_damage FS KIND: whether damage of KIND is what FAT32 or exFAT is
# known to leave in some states whatever the order of the tool's calls (the
# README's "Power cuts and USB sticks" names each): on FAT32 a .part file
# whose long name was torn off shows under its short name; on exFAT a
# folder caught taking new entries cannot be listed (entry sets past its
# end mark, some torn across two sectors, which exfat-fuse refuses even
# after fsck.exfat -y; or a cluster that the folder's size counts and its
# FAT chain does not yet link, which Linux refuses too), and a rename over
# a frame caught halfway (the target's entries removed on the disk, the
# .part's not yet renamed) leaves the new frame as .part alone. A tool row
# with such damage alone is shown as known, not as passed, and fails
# nothing; any other damage fails it. On FAT32 a rename caught halfway
# leaves the frame and its .part naming one cluster, and the repair cuts
# the one later in the folder: that must be the .part (the tool's
# ramka.part sees to it), so a frame cut by the repair fails.
known_damage() {
  case $1:$2 in
  "vfat:as read: stray entries" | "vfat:repaired: stray entries") return 0 ;;
  "exfat:as read: unreadable" | "exfat:repaired: unreadable") return 0 ;;
  "exfat:as read: earlier frames lost" | "exfat:repaired: earlier frames lost") return 0 ;;
  *) return 1 ;;
  esac
}

# copy_damage PROGRAM: the damage that crash_peer's PROGRAM must show, and
# in how many frames of one state at least. A frame let go before the cache
# flush frees its clusters in a write that may reach the disk before the
# entry of its new frame: the repair then cuts tens to hundreds of earlier
# frames at once. On exFAT, 500 empty files made and flushed over an
# earlier export (make-empty) leave the folder unlistable in some states,
# and one rename over a frame (rename-one) the earlier frame gone with the
# new one as .part alone.
copy_damage() {
  case $1 in
  no-flush | no-fsync) echo "as read: not all new after exit|1" ;;
  let-go-early | 1.3.1) echo "repaired: damaged frames|10" ;;
  make-empty) echo "as read: unreadable|1" ;;
  rename-one) echo "as read: earlier frames lost|1" ;;
  *) fail "no damage known for crash_peer's $1" ;;
  esac
}

# --- The run -------------------------------------------------------------------------

kernel_prepare "$tool_dir/power-cut/kernel"
run_dir=$(run_folder "$work_dir")
stage=$run_dir/initramfs
initramfs_stage "$stage" "$repo/tests/crash_states_init.sh"
initramfs_program "$stage" "$tool_dir/frame_export"
initramfs_program "$stage" "$tool_dir/crash_peer"
printf "DRIVE_ROOT='%s'\n" "$drive_root" >"$stage/power_cut.conf"
check_images "$run_dir" "$tool_dir/sample_image"
cp "$run_dir/new.img" "$run_dir/earlier.img" "$stage/images/"
initramfs_pack "$stage" "$run_dir/initrd.cpio"
rm -rf "$stage"
if [ -n "$all" ]; then
  sampling="every state ($subsets random subsets after each flush)"
else
  sampling="$count states a tool row or a demonstration's, $copy_count another copy's row"
fi
echo "== crash states: ${#rows[@]} rows, $sampling, seed $seed, $jobs at once, kernel $(kernel_release) under TCG; work in $run_dir"

pids=()
trap 'stop_jobs; exit 130' INT TERM
started=$SECONDS
running=0
for row in "${rows[@]}"; do
  if [ $running -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  rec=$run_dir/${row//[:.]/-}
  mkdir -p "$rec"
  echo "$row" >"$rec/row"
  IFS=: read -r fs case program <<<"$row"
  (record "$rec" "$fs" "$case" "$program" >>"$rec/log" 2>&1) &
  pids+=($!)
  running=$((running + 1))
done
wait || true
recorded=$SECONDS

# Every state of every recording, interleaved, so that each shard gets its
# share of each.
for row in "${rows[@]}"; do
  rec=$run_dir/${row//[:.]/-}
  [ ! -e "$rec/failed" ] && [ -f "$rec/plan" ] || continue
  grep -v '^#' "$rec/plan" | awk -v rec="$rec" '{ print NR, rec, $1, $3 }'
done | sort -s -n -k1,1 | cut -d' ' -f2- >"$run_dir/states"
pids=()
for ((shard = 0; shard < jobs; shard++)); do
  (check_shard "$shard" >>"$run_dir/shard.$shard.log" 2>&1) &
  pids+=($!)
done
wait || true
trap - INT TERM

passed=0 known=0 failed=0 reasons=()
printf '\n%-6s %-6s %-13s %6s %7s %7s %7s  %-6s %s\n' fs case program states damaged "check" "run s" result \
  "what damage (states)"
for row in "${rows[@]}"; do
  rec=$run_dir/${row//[:.]/-}
  IFS=: read -r fs case program <<<"$row"
  checked=0 damaged=0 found=0 what='' verdict=fail run_s=- examples=()
  [ ! -f "$rec/run_s" ] || run_s=$(cat "$rec/run_s")
  declare -A kinds=() most=()
  if [ -e "$rec/failed" ]; then
    what="the recording failed"
    while IFS= read -r line; do reasons+=("$row: $line"); done <"$rec/failed"
  else
    cat "$rec"/results.* 2>/dev/null | sort -V >"$rec/results" || true
    while IFS= read -r line; do
      fields=()
      eval "fields=($line)"
      checked=$((checked + 1))
      [ "${fields[1]}" = clean ] || found=$((found + 1))
      declare -A seen=()
      for note in "${fields[@]:2}"; do
        kind=$(damage_kind "$note")
        [ -n "$kind" ] || continue
        [ -n "${seen[$kind]:-}" ] || kinds[$kind]=$((${kinds[$kind]:-0} + 1))
        seen[$kind]=1
        frames=1
        [[ ! $note =~ ([0-9]+)\ frame\ files\  ]] || frames=${BASH_REMATCH[1]}
        [ "$frames" -le "${most[$kind]:-0}" ] || most[$kind]=$frames
      done
      if [ ${#seen[@]} -gt 0 ]; then
        damaged=$((damaged + 1))
        [ ${#examples[@]} -ge 6 ] || examples+=("${fields[0]} (check: ${fields[1]}): ${fields[*]:2}")
      fi
      unset seen
    done <"$rec/results"
    for kind in "${!kinds[@]}"; do
      what+="${what:+, }$kind ${kinds[$kind]}"
      [ "${most[$kind]}" -le 1 ] || what+=" (up to ${most[$kind]} frames)"
    done
    if [ "$program" = tool ] || [ "$program" = batched ] || [ "$program" = empty-first ]; then
      [ "$damaged" -eq 0 ] && [ "$checked" -gt 0 ] && verdict=pass
      if [ "$damaged" -gt 0 ]; then
        verdict=known
        for kind in "${!kinds[@]}"; do
          known_damage "$fs" "$kind" || verdict=fail
        done
      fi
      for example in "${examples[@]}"; do
        reasons+=("$row: state $example")
      done
      [ "$damaged" -eq 0 ] ||
        reasons+=("$row: rebuild a state with: $replayer make $rec/log.bin $rec/base.img DIR ${replay_options[*]} STATE")
      [ "$checked" -gt 0 ] || reasons+=("$row: no state was checked")
    else
      # A copy with a flush left out or moved must show the damage that
      # its calls leave room for.
      IFS='|' read -r expected least <<<"$(copy_damage "$program")"
      if [ "${most[$expected]:-0}" -ge "$least" ]; then
        verdict=pass
      else
        reasons+=("$row: no state of $checked shows $expected in $least frames or more, though this copy's calls leave room for it")
      fi
    fi
  fi
  unset kinds most
  printf '%-6s %-6s %-13s %6s %7s %7s %7s  %-6s %s\n' "$fs" "$case" "$program" "$checked" "$damaged" "$found" \
    "$run_s" "$verdict" "${what:--}"
  case $verdict in
  pass) passed=$((passed + 1)) ;;
  known) known=$((known + 1)) ;;
  *) failed=$((failed + 1)) ;;
  esac
done
echo "(states: checked, each as read and, where its check found anything, repaired; damaged: a frame's"
echo " promise broken in either reading; check: states whose file system check found anything, which"
echo " alone breaks no promise; run s: the recorded run's seconds in the guest; a copy's row passes when"
echo " it shows the damage that its calls leave room for; known: a tool row whose only damage is what"
echo " FAT32 or exFAT leaves whatever the tool does, see known_damage)"
echo "the recordings took $((recorded - started)) s, the states $((SECONDS - recorded)) s"
if [ $failed -eq 0 ] && [ $known -eq 0 ]; then
  rm -rf "$run_dir"
else
  echo
  printf '%s\n' "${reasons[@]}" | head -n 60
  echo "the recordings' logs and the states' reports are in $run_dir"
fi
echo "crash_states: $passed passed, $known with known damage only, $failed failed"
[ $failed -eq 0 ]
