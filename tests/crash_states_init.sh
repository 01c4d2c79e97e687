#!/bin/busybox sh
# The /init of the guest that tests/crash_states.sh boots under QEMU to
# record one run's writes: its disk is a virtio disk with a write-back
# cache, behind QEMU's blklogwrites driver, which logs every write and
# flush that reaches it. The guest makes the earlier export where the case
# needs it, makes it durable, marks the log "start", runs the program under
# test, and marks the log "exit" once it has exited with status 0. A mark is
# a write of one sector past the end of the file system (cs_mark_sector),
# which the host's replayer takes for a mark; it is written with O_DIRECT,
# so that no other write of the page cache goes with it.
#
# The case comes from the kernel command line:
#   cs_fs=FS               ext4, vfat (FAT32) or exfat, made by the host
#   cs_case=CASE           empty: the run in an empty folder; over: over an
#                          earlier export of another image
#   cs_program=PROGRAM     tool: the tool; or a mode of crash_peer
#                          (tests/crash_peer.cpp), the copy of its calls
#   cs_mark_sector=S       the sector of the marks
#   pc_token=TOKEN         names this boot's lines
# and /power_cut.conf gives the tool's drive root (DRIVE_ROOT).
#
# The host reads only lines "power-cut TOKEN WORD ...":
#   step ...    progress, for the log
#   done ...    "done run=S": the run exited with 0 after S s, the log is
#               marked and the disk unmounted; the guest idles
#   fail ...    the recording cannot go on (the guest then powers off)
set -eu
export PATH=/bin
. /guest_init.sh
guest_start

fs='' case='' program='' mark_sector='' token=''
for arg in $(cat /proc/cmdline); do
  case $arg in
  cs_fs=*) fs=${arg#*=} ;;
  cs_case=*) case=${arg#*=} ;;
  cs_program=*) program=${arg#*=} ;;
  cs_mark_sector=*) mark_sector=${arg#*=} ;;
  pc_token=*) token=${arg#*=} ;;
  esac
done
. /power_cut.conf

guest_logs='/tmp/run.err /tmp/run.out'

[ -n "$token" ] || fail "no pc_token on the kernel command line"
case $fs in ext4 | vfat | exfat) ;; *) fail "unknown file system '$fs'" ;; esac
case $case in empty | over) ;; *) fail "unknown case '$case'" ;; esac
case $program in tool | batched | let-go-early | no-fsync | no-flush | 1.3.1 | empty-first | make-empty | rename-one) ;; *) fail "unknown program '$program'" ;; esac
[ -n "$mark_sector" ] || fail "no cs_mark_sector on the kernel command line"

attach_disk "$fs" virtio vda
# The states that the host rebuilds are those of a disk that may lose what
# is in its cache: the guest must see a cache, and so send the flushes.
cache=$(cat /sys/block/vda/queue/write_cache)
[ "$cache" = "write back" ] || fail "the disk shows the guest no write-back cache: write_cache is '$cache'"
say "step write_cache $cache"
mkdir -p /disk
mount -t "$fs" /dev/vda /disk || fail "cannot mount the $fs disk"
say "step mounted"

image_path=$DRIVE_ROOT/d/Ksiazka/v22_50_1i.img
mkdir -p "${image_path%/*}"
# run DIR IMAGE WHO: runs WHO (tool or a crash_peer mode) in DIR on
# /images/IMAGE.img; fails the recording unless it exits with 0.
run() {
  status=0
  if [ "$3" = tool ]; then
    cp "/images/$2.img" "$image_path"
    (cd "$1" && exec /bin/frame_export) >/tmp/run.out 2>/tmp/run.err || status=$?
  else
    (cd "$1" && exec /bin/crash_peer "$3" "/images/$2.img") >/tmp/run.out 2>/tmp/run.err || status=$?
  fi
  [ $status -eq 0 ] || fail "$3 in $1 on $2.img exited with $status"
}
# mark NAME: the log's mark NAME, one sector, on the disk before it returns.
# busybox dd falls back to the page cache where its buffer does not suit
# O_DIRECT; the fsync of the disk then writes it (and anything else of the
# disk's own page cache, which at these marks holds nothing of the run's)
# and flushes the disk's cache.
mark() {
  printf '%s\n' "$1" | dd of=/tmp/mark bs=512 conv=sync status=none
  dd if=/tmp/mark of=/dev/vda bs=512 seek="$mark_sector" count=1 oflag=direct conv=fsync,notrunc \
    status=none || fail "cannot write the mark $1"
}

frames=/disk/frames
mkdir "$frames"
# The earlier export is made by the tool in every case: it is what a user's
# stick holds, whatever program the recorded run is.
[ "$case" = empty ] || run "$frames" earlier tool
# What the run starts from is on the disk, past the disk's cache: sync
# writes it, and an fsync of the disk itself has the disk empty its cache
# (on FAT and exFAT sync sends no flush).
sync
dd if=/dev/null of=/dev/vda conv=fsync,notrunc status=none || fail "cannot flush the disk's cache"
mark start
say "step start marked"

start=$(now_cs)
run "$frames" new "$program"
end=$(now_cs)
mark exit
umount /disk || fail "cannot unmount the disk after the run"
elapsed=$((end - start))
say "done run=$((elapsed / 100)).$(printf '%02d' $((elapsed % 100)))"
trap - EXIT
while :; do sleep 3600; done
