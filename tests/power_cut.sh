#!/usr/bin/env bash
# Power-cut test: boots a Debian kernel under QEMU with the tool on a virtio
# disk, cuts the power (SIGKILL of QEMU) while the tool runs or right after
# it exits, and checks on the host what the disk then holds; and with the
# tool on a USB stick, pulls the stick out (QMP device_del) while the guest
# goes on, and checks the tool's exit status and failure line as well.
#
#   bash tests/power_cut.sh TOOL_BUILD_DIR [WORK_DIR]
#
# TOOL_BUILD_DIR is a CMake build folder that holds frame_export and
# sample_image; its CMakeCache.txt gives the tool's drive root
# (FRAME_EXPORT_DRIVE_ROOT), where the guest puts the image. WORK_DIR
# (default TOOL_BUILD_DIR/power-cut) holds the unpacked kernel, kept for
# later runs, and one folder per run, removed when every trial passed.
# Needs root: it installs what is missing, and it mounts the disk images
# through loop devices. Without root it fails; it never skips.
#
# A trial is FS:MOMENT, FS one of ext4, xfs, btrfs, vfat (FAT32, as
# mkfs.vfat -F 32 makes it) and exfat, MOMENT one of
#   empty         a run into an empty folder, cut mid-run;
#   over          a run over an earlier export of another image, cut mid-run;
#   exit0         a run over an earlier export, cut right after it exits
#                 with status 0;
#   exit0-empty   a run into an empty folder, cut right after exit 0;
#   pull-exit0    a run over an earlier export on a USB stick, pulled out
#                 right after it exits with status 0;
#   pull-renames  the same, pulled out while the run renames its first batch
#                 (frame 0 in place, frame 499 not yet);
#   pull-between  the same, pulled out between the batches (the first all in
#                 place, frame 500 not yet), past the cut's wait below;
#   abort-renames a run over an earlier export on a virtio disk, held after
#                 its last rename, before its end's flush, while another
#                 program's sync commits the renames to a journal whose log
#                 area fails its writes for that moment (dm-flakey), so that
#                 the journal aborts; then the tool goes on to its end (ext4
#                 and xfs only). This trial runs the waiting copy of the tool,
#                 TOOL_BUILD_DIR/test-build/frame_export_waiting_call
#                 (tests/wait_call.cpp, its hold folder_flush), the same
#                 sources as frame_export with its file calls hooked.
# The default is every file system with empty, over and exit0, the three
# pulls on vfat, exfat and ext4, and abort-renames on ext4 and xfs (see
# default_trials). Settings:
#   POWER_CUT_TRIALS="ext4:exit0 vfat:pull-renames"  the trials to run
#   POWER_CUT_JOBS=N         trials at once (default: one per core)
#   POWER_CUT_CUT_AFTER=S    a mid-run cut, or pull-between, comes S s after
#                            the run's first frames are in place (default:
#                            10 s for a cut on ext4, past its 5 s commit
#                            interval; 35 s elsewhere, past the 30 s of XFS
#                            and btrfs and the 30 s after which Linux writes
#                            back what is dirty, which is all that FAT and
#                            exFAT have); a pull-renames run is slowed as for
#                            a cut on ext4
#   POWER_CUT_TIMEOUT=S      the most one boot may take (default 300)
#   POWER_CUT_DRIVE_ROOT=DIR the tool's drive root, if no CMakeCache.txt
#   POWER_CUT_TRACE=1        each pull or abort trial traces in the guest
#                            what reaches the disk, and who sent it, from
#                            the earlier export's sync to the tool's end
#                            and the stick's removal (ftrace: requests and
#                            their results, flushes with the stack that
#                            sent them, jbd2's
#                            commits, syncfs and its result); the trace is
#                            the trial folder's trace.txt, and the run's
#                            folder is kept
#
# What it checks: after a cut or a pull at any moment every frame file is
# this run's whole frame, the earlier export's whole frame, or absent; over
# an earlier export none is absent; after exit 0 all 1000 are this run's,
# whole. Anything else in the folder but frame files, ramkaNNN.bin.part
# files and an empty ramka.part is damage. The file system must also come
# back clean. A tool whose stick is pulled out mid-run must end with status
# 1 and one line on standard error, "Cannot open output file." or "Cannot
# write output file."; one that had exited with 0 before the pull keeps it.
# A tool whose journal aborted before its end's flush must end with status
# 1 and the one line "Cannot write output file.": its last batch's renames
# are lost, so that status 0 would be a lie (and is judged as one: all 1000
# frames this run's).
# It prints a table and exits non-zero if any trial fails, with the reason.
#
# How a trial goes: the host formats a disk image and boots QEMU (TCG,
# which boots any kernel here; the machine's KVM boots only its own) with
# an initramfs of busybox, the tool, its libraries, the modules for virtio,
# USB storage and the five file systems, and two images
# (tests/power_cut_init.sh is its /init). The guest makes the earlier
# export and syncs it, then makes the cut run and prints "cut" on the
# serial console at the chosen moment; the host kills QEMU as soon as it
# reads that line. A pull trial's disk is a usb-storage device on an xHCI
# controller; the guest prints "pull", the host removes the device through
# QEMU's QMP socket at once (a surprise removal: the guest's kernel learns
# of it when it has gone), the guest lets the tool end and prints its exit
# status and last line, and then the host kills QEMU. An abort trial's disk
# is a virtio disk that the guest mounts through a device-mapper device
# (dmsetup, dm-mod and dm-flakey), whose table maps the journal's log area,
# found by the host in the new image, to dm-flakey for the other program's
# sync; the guest says "abort" once the journal has aborted, lets the tool
# end and prints its exit status and last line, as after a pull. A mid-run
# trial slows the run with cgroup v2's cpu.max so that the file systems
# commit while it runs. Killing QEMU or pulling the stick loses what the guest had not yet
# handed to its disk: its page cache, and the journal or log that it had
# not written. What it had handed over stays, as on a disk that loses
# nothing it has taken: the leg tests what the tool has the kernel write and
# when, not a disk's cache.
#
# The host's kernel may lack FAT and exFAT, so the host reads FAT disks with
# mtools and exFAT disks through exfat-fuse (tests/common/fat.sh, exfat.sh).
#
# The functions it shares with other legs and benchmarks are in
# tests/common/ (see its README); a trial here is a row of moment_table and
# a few lines of run_trial.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
rc_name=power_cut
for lib in rc kernel guest cut pull disk fat exfat check; do
  . "$repo/tests/common/$lib.sh"
done

[ $# -ge 1 ] && [ $# -le 2 ] || {
  echo "usage: bash tests/power_cut.sh TOOL_BUILD_DIR [WORK_DIR]" >&2
  exit 2
}
need_root "it mounts the guest's disk images through loop devices"
[ -d "$1" ] || fail "no build folder $1"
tool_dir=$(cd "$1" && pwd)
for program in frame_export sample_image; do
  [ -x "$tool_dir/$program" ] || fail "$tool_dir/$program is missing: build the tool first"
done
work_dir=${2:-$tool_dir/power-cut}
mkdir -p "$work_dir"
work_dir=$(cd "$work_dir" && pwd)
no_comma "$work_dir" "the work folder's path"

# The moments. how: cut (a virtio disk, the power cut), pull (a USB stick,
# pulled out) or abort (a virtio disk whose journal aborts before the
# tool's end); start: empty (an empty folder) or over (over an
# earlier export); end: midrun (the cut or pull comes while the tool runs)
# or exit0 (right after it exits with status 0). The guest's side of each is
# in tests/power_cut_init.sh.
#  moment        how   start  end
moment_table() {
  cat <<'EOF_TABLE'
  empty          cut   empty  midrun
  over           cut   over   midrun
  exit0          cut   over   exit0
  exit0-empty    cut   empty  exit0
  pull-exit0     pull  over   exit0
  pull-renames   pull  over   midrun
  pull-between   pull  over   midrun
  abort-renames  abort over   midrun
EOF_TABLE
}
# moment_row MOMENT: sets how start end.
moment_row() {
  local moment
  while read -r moment how start end; do
    [ "$moment" != "$1" ] || return 0
  done < <(moment_table)
  fail "no moment $1 in moment_table"
}

# cut_after_on FS MOMENT: how long after the first frames are in place a
# mid-run cut or pull-between comes on FS: past its commit interval, so
# that the renames of the first batch are in its journal or log by then,
# or past the 30 s after which Linux writes back a dirty inode, which is
# all that FAT and exFAT have. A pull-renames run is slowed as for ext4's
# cut, which spreads its 500 renames over seconds.
cut_after_on() {
  if [ -n "${POWER_CUT_CUT_AFTER:-}" ]; then
    echo "$POWER_CUT_CUT_AFTER"
  elif [ "$2" = pull-renames ] || { [ "$1" = ext4 ] && [ "$2" != pull-between ]; }; then
    echo 10
  else
    echo 35
  fi
}

# The default trials. Every file system gets the three cuts that the leg
# has always made: mid-run in an empty folder and over an earlier export,
# and right after exit 0. The pulls go to the file systems that USB sticks
# carry: FAT32 and exFAT, which have no journal, so that what reaches the
# stick is what the tool has flushed and what writeback has written, and
# ext4, whose journal keeps its promises on the same path, for contrast.
# Each gets all three moments: right after exit 0 (the tool said the frames
# are on the disk), during a batch's renames (the tool is between two
# flushes), and between batches past 30 s (writeback has written some of
# what the renames left dirty, and not the rest). XFS and btrfs add nothing
# there that their cuts do not already test, and each pull on them would
# cost a TCG boot. ext4 and XFS also get abort-renames: a journal or log
# that another program's failed commit of the last batch's renames has
# aborted must end the run with status 1. On ext4 the end's flush alone
# does not tell (it finds nothing left to commit and returns 0), the tool's
# look at whether the file system still takes changes does; on XFS the
# end's syncfs fails once the log has shut down. The trials run
# at once, the longest first (run_order),
# so that the leg takes about as long as its longest trial and a short one.
default_trials() {
  local fs moment
  for fs in $(disk_file_systems); do
    for moment in empty over exit0; do
      echo "$fs:$moment"
    done
    case $fs in
    ext4 | vfat | exfat)
      for moment in pull-exit0 pull-renames pull-between; do
        echo "$fs:$moment"
      done
      ;;
    esac
    case $fs in ext4 | xfs) echo "$fs:abort-renames" ;; esac
  done
}
aborts=''
read -r -a trials <<<"${POWER_CUT_TRIALS:-$(default_trials | tr '\n' ' ')}"
[ ${#trials[@]} -gt 0 ] || fail "POWER_CUT_TRIALS names no trial"
file_systems=$(disk_file_systems | tr '\n' ' ') moments=$(moment_table | awk '{ print $1 }' | tr '\n' ' ')
for trial in "${trials[@]}"; do
  [[ " $file_systems " == *" ${trial%%:*} "* && " $moments " == *" ${trial#*:} "* && $trial == *:* ]] ||
    fail "unknown trial '$trial': FS:MOMENT with FS one of ${file_systems% } and MOMENT one of ${moments% }"
  case $trial in
  ext4:abort-* | xfs:abort-*) aborts=1 ;;
  *:abort-*) fail "unknown trial '$trial': abort-renames is a trial of ext4 and xfs only" ;;
  esac
done
cut_after=${POWER_CUT_CUT_AFTER:-35}  # the longest; each trial's is below
boot_timeout=${POWER_CUT_TIMEOUT:-300}
trace=${POWER_CUT_TRACE:-0}
case $trace in 0 | 1) ;; *) fail "POWER_CUT_TRACE must be 0 or 1, not '$trace'" ;; esac
jobs=${POWER_CUT_JOBS:-$(nproc)}
whole_number cut_after boot_timeout jobs
[ "$boot_timeout" -gt $((cut_after * 5)) ] ||
  fail "POWER_CUT_TIMEOUT ($boot_timeout s) leaves no room for a cut $cut_after s into a run"

drive_root=$(drive_root_of "$tool_dir" "${POWER_CUT_DRIVE_ROOT:-}" POWER_CUT_DRIVE_ROOT)
# The test copies find drive d: in the build folder's test-drives.
waiting_tool=$tool_dir/test-build/frame_export_waiting_call test_drive_root=-
if [ -n "$aborts" ]; then
  [ -x "$waiting_tool" ] || fail "$waiting_tool is missing: build the tool with its tests first"
  build_folder=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$tool_dir/CMakeCache.txt" 2>/dev/null) || true
  test_drive_root=$(drive_root_of "$tool_dir" "${build_folder:-$tool_dir}/test-drives")
fi

. "$repo/scripts/packages.sh"
# dosfstools and exfatprogs make and check FAT32 and exFAT, mtools and
# exfat-fuse read them, socat talks to QEMU's QMP socket, dmsetup maps the
# abort trial's disk in the guest.
ensure_packages busybox-static e2fsprogs xfsprogs btrfs-progs kmod xz-utils \
  dosfstools exfatprogs mtools exfat-fuse socat dmsetup
ensure_packages_without_recommends qemu-system-x86
[ -c /dev/fuse ] || fail "no /dev/fuse: exfat-fuse cannot read the exFAT disks"

# build_initramfs DIR: DIR/initrd.cpio, with the tool and the two images,
# which check_images makes in DIR; for an abort trial also the waiting copy
# of the tool, dmsetup, and dm-flakey with what it needs.
build_initramfs() {
  local dir=$1 stage=$1/initramfs
  initramfs_stage "$stage" "$repo/tests/power_cut_init.sh"
  initramfs_program "$stage" "$tool_dir/frame_export"
  if [ -n "$aborts" ]; then
    initramfs_program "$stage" "$waiting_tool"
    initramfs_program "$stage" "$(command -v dmsetup)"
    initramfs_modules "$stage" dm dm_flakey
  fi
  printf "DRIVE_ROOT='%s'\nTEST_DRIVE_ROOT='%s'\n" "$drive_root" "$test_drive_root" >"$stage/power_cut.conf"
  check_images "$dir" "$tool_dir/sample_image"
  cp "$dir/new.img" "$dir/earlier.img" "$stage/images/"
  initramfs_pack "$stage" "$dir/initrd.cpio"
}

# --- A trial ---------------------------------------------------------------------

# The abort. Its disk is a virtio disk, as a cut's; the guest says "abort
# frame=999 at=S" once the journal has aborted while the tool was held
# with frame 999 in place, lets the tool end and says "ended status=N
# lines=L err=LINE", as after a pull; then the host kills QEMU.
abort_drive() {
  cut_drive "$1"
}

# abort_when_asked: sets aborted and ended to the words after "abort" and
# "ended"; false with guest_said set to why if the boot ended otherwise.
abort_when_asked() {
  guest_wait abort "said that the journal had aborted" || return 1
  aborted=$guest_said
  guest_wait ended "said how the tool ended after the journal aborted" || return 1
  ended=$guest_said
  guest_kill
}

# abort_tool_end ENDED: sets tool (the table's column) and tool_status from
# the guest's words, and notes an end other than status 1 with the one line
# "Cannot write output file.".
abort_tool_end() {
  local lines err
  tool_end_read "$1"
  lines=$tool_lines err=$tool_err
  if [ "$tool_status" = 0 ]; then
    note "the tool exited with 0 although its journal had aborted before its end's flush, with the last batch's renames not committed"
  elif [ "$tool_status" != 1 ] || [ "$lines" != 1 ] || [ "$err" != "Cannot write output file." ]; then
    note "the tool ended with status $tool_status and $lines line(s) on standard error, the last '$err', not status 1 and 'Cannot write output file.'"
  fi
}

# log_area_of IMAGE FS: the log area of FS's journal in a new IMAGE, as
# START+SECTORS in 512-byte sectors: ext4's journal (inode 8, one extent)
# but its first block, the journal's superblock, so that what fails is the
# commit's writes alone; XFS's internal log, all of it, which holds only
# log records. False where it cannot be found.
log_area_of() {
  local extent block_size start blocks
  case $2 in
  ext4)
    extent=$(debugfs -R 'stat <8>' "$1" 2>/dev/null | sed -n '/^EXTENTS:/{n;p}')
    block_size=$(dumpe2fs -h "$1" 2>/dev/null | sed -n 's/^Block size: *//p')
    # The extent's match last: BASH_REMATCH is that of the last match.
    [[ $block_size =~ ^[0-9]+$ && $extent =~ ^\(0-([0-9]+)\):([0-9]+)-([0-9]+)$ ]] || return 1
    echo "$(((BASH_REMATCH[2] + 1) * block_size / 512))+$((BASH_REMATCH[1] * block_size / 512))"
    ;;
  xfs)
    start=$(xfs_db -r -c 'sb 0' -c 'p logstart' "$1" 2>/dev/null | sed -n 's/^logstart = //p')
    blocks=$(xfs_db -r -c 'sb 0' -c 'p logblocks' "$1" 2>/dev/null | sed -n 's/^logblocks = //p')
    block_size=$(xfs_db -r -c 'sb 0' -c 'p blocksize' "$1" 2>/dev/null | sed -n 's/^blocksize = //p')
    [[ $start =~ ^[1-9][0-9]*$ && $blocks =~ ^[1-9][0-9]*$ && $block_size =~ ^[0-9]+$ ]] || return 1
    # A block number of XFS holds its allocation group's; xfs_db gives the
    # disk address, in 512-byte sectors.
    start=$(xfs_db -r -c 'sb 0' -c "convert fsb $start daddr" "$1" 2>/dev/null | sed -n 's/^0x[0-9a-f]* (\([0-9]*\))$/\1/p')
    [[ $start =~ ^[1-9][0-9]*$ ]] || return 1
    echo "$start+$((blocks * block_size / 512))"
    ;;
  *) return 1 ;;
  esac
}

# write_result VERDICT: the trial's row and notes, for the table.
write_result() {
  {
    printf 'verdict=%q new=%q earlier=%q absent=%q damaged=%q parts=%q fsck=%q cut=%q tool=%q boot=%q\n' \
      "$1" "$new" "$earlier" "$absent" "$damaged" "$parts" "$fsck" "${cut:--}" "$tool" "$guest_boot_s"
    printf 'notes=('
    [ ${#notes[@]} -eq 0 ] || printf '%q ' "${notes[@]}"
    printf ')\n'
  } >"$dir/result"
}

# run_trial FS MOMENT DIR: one boot and its check, in a subshell of its own;
# writes DIR/result.
run_trial() {
  local fs=$1 moment=$2 how start end words append log_area
  dir=$3 notes=() new=- earlier=- absent=- damaged=- parts=- fsck=- cut='' tool=- guest_boot_s=-
  trap 'guest_kill; disk_release' EXIT
  trap 'exit 130' INT TERM
  moment_row "$moment"
  disk_make "$dir/disk.img" "$fs"
  append="pc_fs=$fs pc_moment=$moment pc_cut_after=$(cut_after_on "$fs" "$moment") pc_trace=$trace"
  if [ $how = abort ]; then
    if ! log_area=$(log_area_of "$dir/disk.img" "$fs"); then
      note "the log area of the new $fs image cannot be found"
      write_result fail
      return
    fi
    append+=" pc_log=$log_area"
  fi
  "${how}_drive" "$dir/disk.img" "$dir"
  guest_boot "$dir" "$run_dir/initrd.cpio" "$boot_timeout" "$append" "${drive[@]}"
  if ! "${how}_when_asked" "$dir"; then
    guest_lines >>"$dir/log"
    guest_failure_notes
    write_result fail
    return
  fi
  guest_lines >>"$dir/log"
  [ $how = cut ] || guest_trace "$dir"
  case $how in
  cut) words=$guest_said ;;
  pull) words=$pulled ;;
  abort) words=$aborted ;;
  esac
  cut_column "$words" || {
    note "the guest asked for the $how with words that say no moment: '$words'"
    write_result fail
    return
  }
  if [ $how = pull ]; then
    if [ $end = exit0 ]; then pull_tool_end "$ended" yes; else pull_tool_end "$ended" no; fi
  elif [ $how = abort ]; then
    abort_tool_end "$ended"
    # Status 0 says that all 1000 frames are this run's: it is held to that.
    [ "$tool_status" != 0 ] || end=exit0
  fi
  check_disk "$dir" "$dir/disk.img" "$fs" "$start" "$end" || {
    write_result fail
    return
  }
  if [ ${#notes[@]} -eq 0 ]; then write_result pass; else write_result fail; fi
}

# --- The run -------------------------------------------------------------------------

kernel_prepare "$work_dir/kernel"
run_dir=$(run_folder "$work_dir")
build_initramfs "$run_dir"
for trial in "${trials[@]}"; do
  case $trial in
  *:pull-*)
    pull_socket_fits "$run_dir/${trial/:/-}" ||
      fail "the QMP socket's path is too long for a Unix socket (107 bytes at most): $run_dir/${trial/:/-}/qmp.sock; give a shorter WORK_DIR"
    ;;
  esac
done
echo "== power cut: ${#trials[@]} trials, $jobs at once, kernel $(kernel_release) under TCG; work in $run_dir"

pids=()
trap 'stop_jobs; exit 130' INT TERM
# run_order: the trials, the longest first (a mid-run trial takes about
# three times its wait, an exit0 or abort trial one run at full speed), so
# that the short ones fill the cores while the long ones end.
run_order() {
  local trial moment
  for trial in "${trials[@]}"; do
    moment=${trial#*:}
    case $moment in
    *exit0* | abort-*) echo "0 $trial" ;;
    *) echo "$(cut_after_on "${trial%%:*}" "$moment") $trial" ;;
    esac
  done | sort -s -k1,1nr | cut -d' ' -f2
}
started=$SECONDS
running=0
for trial in $(run_order); do
  if [ $running -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  trial_dir=$run_dir/${trial/:/-}
  mkdir -p "$trial_dir"
  (run_trial "${trial%%:*}" "${trial#*:}" "$trial_dir" >>"$trial_dir/log" 2>&1) &
  pids+=($!)
  running=$((running + 1))
done
wait || true
trap - INT TERM
passed=0 failed=0
printf '\n%-6s %-12s %5s %8s %7s %8s %6s %-11s %-22s %-8s %7s  %s\n' \
  "fs" "moment" "new" "earlier" "absent" "damaged" ".part" "fsck" "cut or pull" "tool" "boot s" "result"
reasons=()
for trial in "${trials[@]}"; do
  trial_dir=$run_dir/${trial/:/-}
  verdict=fail new=- earlier=- absent=- damaged=- parts=- fsck=- cut=- tool=- boot=- notes=("the trial left no result; see $trial_dir/log")
  [ ! -f "$trial_dir/result" ] || . "$trial_dir/result"
  printf '%-6s %-12s %5s %8s %7s %8s %6s %-11s %-22s %-8s %7s  %s\n' \
    "${trial%%:*}" "${trial#*:}" "$new" "$earlier" "$absent" "$damaged" "$parts" "$fsck" "$cut" "$tool" "$boot" "$verdict"
  if [ "$verdict" = pass ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    for note in "${notes[@]}"; do
      reasons+=("$trial: $note")
    done
  fi
done
echo "(new: this run's whole frame; earlier: the earlier export's; fsck: clean, or clean but for what a"
echo " cut mid-run leaves of the step under way: N lost, FAT clusters that no entry names; N halfway, FAT"
echo " renames caught halfway; FATs differ, the second FAT not yet written as the first; N grown, exFAT"
echo " files or folders whose clusters run past their size; tool: its exit status and failure line where"
echo " it ended, - where the cut came first; boot s: host seconds until the guest had mounted its disk)"
echo "the trials took $((SECONDS - started)) s"
if [ $failed -eq 0 ] && [ "$trace" = 1 ]; then
  echo "the pull trials' traces are in $run_dir/*/trace.txt"
elif [ $failed -eq 0 ]; then
  rm -rf "$run_dir"
else
  echo
  printf '%s\n' "${reasons[@]}" | head -n 60
  echo "the trials' logs, consoles and disks are in $run_dir"
fi
echo "power_cut: $passed passed, $failed failed"
[ $failed -eq 0 ]
