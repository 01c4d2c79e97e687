#!/bin/busybox sh
# The /init of the guest that tests/power_cut.sh boots under QEMU: it makes
# one trial's exports on the guest's disk and tells the host, on the serial
# console, when to cut the power. tests/power_cut.sh builds it into the
# initramfs with busybox, the tool, its libraries, the kernel modules and two
# images; it is not run by hand.
#
# The trial comes from the kernel command line:
#   pc_fs=FS               the file system on the disk, made by the host:
#                          ext4, xfs, btrfs, vfat (FAT32) or exfat
#   pc_moment=MOMENT       empty: a run into an empty folder, cut mid-run;
#                          over: a run over an earlier export, cut mid-run;
#                          exit0: a run over an earlier export, cut right
#                            after it exits with status 0;
#                          exit0-empty: a run into an empty folder, cut right
#                            after it exits with status 0;
#                          pull-MOMENT: the disk is a USB stick (/dev/sda),
#                            pulled out over an earlier export, while the
#                            guest goes on: pull-exit0 right after the run
#                            exits with status 0, pull-renames while it
#                            renames its first batch (once frame 0 is in
#                            place, before frame 499 is), pull-between once
#                            the first batch is in place and pc_cut_after
#                            seconds have passed since frame 0, before
#                            frame 500 is in place
#                          abort-renames: over an earlier export, on a
#                            virtio disk seen through a device-mapper
#                            device; the tool (the waiting copy) is held at
#                            its end's flush, once frame 999 is in place,
#                            while another program's sync commits the
#                            renames to a journal whose writes fail for that
#                            moment, so that the journal aborts; then the
#                            tool goes on to its end
#   pc_token=TOKEN         names this boot's lines, so that the host never
#                          takes another line for one of them
#   pc_cut_after=SECONDS   a mid-run cut or pull-between comes this long
#                          after the first frames are in place; a
#                          pull-renames run is slowed as for a cut this long
#                          after them
#   pc_log=START+SECTORS   (abort-renames) the journal's log area, in
#                          512-byte sectors of the disk, whose writes fail
#                          while the other program syncs
#   pc_trace=1             a pull or abort trial traces what reaches the
#                          disk from the earlier export's sync on, and
#                          prints the trace before its "ended" line
#                          (guest_init.sh's trace_start and trace_dump)
# and /power_cut.conf gives the tool's drive root (DRIVE_ROOT) and that of
# its waiting copy (TEST_DRIVE_ROOT).
#
# The folder checked is /disk/frames. The earlier export is made from
# /images/earlier.img, the cut run from /images/new.img.
#
# The host reads only lines "power-cut TOKEN WORD ...":
#   step ...  progress, for the trial's log
#   cut ...   cut the power now; the guest then idles and touches nothing.
#             "cut frame=N at=S": S s into the cut run, pc_cut_after s after
#             frame N was in place; "cut exit0 run=S": the run exited with 0
#             after S s
#   pull ...  pull the stick out now (the same words follow as for a cut);
#             the guest waits for the stick to go, lets the tool end, then
#             says "ended status=N lines=L err=LINE": the tool's exit
#             status, how many lines it printed on standard error and the
#             last of them, and idles
#   abort ... "abort frame=999 at=S": the journal has aborted, S s into the
#             run, while the tool was held with frame 999 in place; the
#             guest lets the tool end, says "ended ..." as after a pull, and
#             idles
#   fail ...  the trial cannot go on (the guest then powers off)
# Times are the guest's own clock (/proc/uptime), never the host's.
set -eu
export PATH=/bin
. /guest_init.sh
guest_start

fs='' moment='' token='' cut_after='' log_area=''
for arg in $(cat /proc/cmdline); do
  case $arg in
  pc_fs=*) fs=${arg#*=} ;;
  pc_moment=*) moment=${arg#*=} ;;
  pc_token=*) token=${arg#*=} ;;
  pc_cut_after=*) cut_after=${arg#*=} ;;
  pc_log=*) log_area=${arg#*=} ;;
  esac
done
. /power_cut.conf

# For the trial's console log, which the host keeps.
guest_logs='/tmp/tool.out /tmp/tool.err'

[ -n "$token" ] || fail "no pc_token on the kernel command line"
case $fs in ext4 | xfs | btrfs | vfat | exfat) ;; *) fail "unknown file system '$fs'" ;; esac
case $moment in
empty | over | exit0 | exit0-empty) disk=vda bus=virtio ;;
pull-exit0 | pull-renames | pull-between) disk=sda bus=usb ;;
abort-renames) disk=vda bus=virtio ;;
*) fail "unknown moment '$moment'" ;;
esac

say "step init $(seconds "$(now_cs)") s after boot"

attach_disk "$fs" "$bus" "$disk"
device=/dev/$disk
if [ $moment = abort-renames ]; then
  # The file system is mounted through a device-mapper device "pc", all of
  # it linear onto the disk, whose log area another program's moment later
  # swaps for dm-flakey's writes that fail (log_area_table).
  case $log_area in
  *+*) log_start=${log_area%+*} log_sectors=${log_area#*+} ;;
  *) fail "no pc_log=START+SECTORS on the kernel command line" ;;
  esac
  read -r disk_sectors </sys/block/$disk/size
  log_end=$((log_start + log_sectors))
  [ "$log_start" -gt 0 ] && [ "$log_sectors" -gt 0 ] && [ $log_end -lt "$disk_sectors" ] ||
    fail "the log area $log_area does not lie inside the disk's $disk_sectors sectors"
  # log_area_table TARGET...: the table of "pc", the log area mapped by
  # TARGET (its type and arguments, the device and offset last).
  log_area_table() {
    echo "0 $log_start linear /dev/$disk 0"
    echo "$log_start $log_sectors $*"
    echo "$log_end $((disk_sectors - log_end)) linear /dev/$disk $log_end"
  }
  # No udev here: libdevmapper makes /dev/mapper/pc itself.
  export DM_DISABLE_UDEV=1
  load_modules dm
  log_area_table linear /dev/$disk "$log_start" | dmsetup create pc --noudevsync ||
    fail "dmsetup could not make the device over the disk"
  device=/dev/mapper/pc
  [ -b $device ] || fail "dmsetup made no $device"
fi
mkdir -p /disk
# ext4's own commit, every 5 s, must not commit the renames before the
# other program's sync does: in this run only the syncs commit.
options=''
[ $moment != abort-renames ] || [ "$fs" != ext4 ] || options='-o commit=600'
mount -t "$fs" $options $device /disk || fail "cannot mount the $fs disk"
say "step mounted $(seconds "$(now_cs)") s after boot"

# The tool runs in a cgroup of its own, whose cpu.max slows a mid-run trial
# so that the file systems commit (ext4 every 5 s, XFS and btrfs every 30 s)
# while it runs.
cgroup=/sys/fs/cgroup
mount -t cgroup2 cgroup2 $cgroup
echo +cpu >$cgroup/cgroup.subtree_control
mkdir $cgroup/tool

# abort-renames runs the waiting copy of the tool (tests/wait_call.cpp),
# which finds its drive d: elsewhere.
program=/bin/frame_export
drive_root=$DRIVE_ROOT
if [ $moment = abort-renames ]; then
  program=/bin/frame_export_waiting_call
  drive_root=$TEST_DRIVE_ROOT
fi
image_path=$drive_root/d/Ksiazka/v22_50_1i.img
mkdir -p "${image_path%/*}"

usage_us() {
  while read -r key value; do
    if [ "$key" = usage_usec ]; then
      echo "$value"
      return
    fi
  done <$cgroup/tool/cpu.stat
}
# start_tool DIR IMAGE: starts the tool in DIR on /images/IMAGE.img, in the
# background; sets tool_pid. The shell joins the cgroup before it becomes
# the tool, so that all of the tool's time counts there.
start_tool() {
  cp "/images/$2.img" "$image_path"
  sh -c 'echo $$ >/sys/fs/cgroup/tool/cgroup.procs && cd "$1" && exec "$2"' \
    tool "$1" "$program" >/tmp/tool.out 2>/tmp/tool.err &
  tool_pid=$!
}
# True while the tool runs. A child that has ended stays a zombie until it
# is waited for, and kill -0 still reaches a zombie, so its state is read.
tool_running() {
  [ -r /proc/$tool_pid/stat ] || return 1
  read -r stat </proc/$tool_pid/stat
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
# run_tool DIR IMAGE: a whole run; fails the trial unless it exits with 0.
run_tool() {
  start_tool "$1" "$2"
  status=0
  wait "$tool_pid" || status=$?
  [ "$status" -eq 0 ] || fail "the run in $1 on $2.img exited with $status"
}

frames=/disk/frames
mkdir "$frames"
case $moment in
empty | over | pull-renames | pull-between)
  # A whole export at full speed measures the tool's CPU time in this
  # guest; it is the earlier export of all but an "empty" trial.
  case $moment in empty) calibration=/disk/calibration && mkdir $calibration ;; *) calibration=$frames ;; esac
  before=$(usage_us)
  run_tool "$calibration" earlier
  cpu_us=$(($(usage_us) - before))
  ;;
exit0 | pull-exit0 | abort-renames)
  run_tool "$frames" earlier
  ;;
esac
# What the cut run starts from is on the disk, so that no frame of the
# earlier export, and not the folder itself, can be lost to the cut.
sync
say "step earlier export made and synced $(seconds "$(now_cs)") s after boot"
# With pc_trace=1, a pull or abort trial's trace of what reaches the disk
# from here on (guest_init.sh); a cut leaves no guest to print it.
case $moment in pull-* | abort-*) trace_start ;; esac

# Copies of the earlier export's frames that the guest looks at: a frame
# whose bytes differ from its copy is one that the cut run has put in
# place. (Inode numbers would not tell on FAT and exFAT, which number an
# inode each time they read it, as they do again once the stick's removal
# has dropped the cached ones.)
cd "$frames"
earlier_export=''
if [ -e ramka000.bin ]; then
  earlier_export=1
  for n in 0 499 500 999; do
    cp "$(printf 'ramka%03d.bin' $n)" /tmp/earlier-$n
  done
fi
# in_place N: frame N of the cut run is at its name (N is 0, 499, 500 or
# 999).
# A frame that cannot be read, as once the stick has gone, is not.
in_place() {
  name=$(printf 'ramka%03d.bin' "$1")
  [ -e "$name" ] || return 1
  [ -n "$earlier_export" ] || return 0
  differs=0
  cmp -s "$name" "/tmp/earlier-$1" 2>/dev/null || differs=$?
  [ $differs -eq 1 ]
}

# A cut ends the boot; a pull leaves the guest running.
case $moment in abort-*) verb=abort ;; *) case $bus in virtio) verb=cut ;; usb) verb=pull ;; esac ;; esac
# The frame that must not be in place before the stick has gone: the last
# of the first batch while it is renamed, the first of the second between
# the batches (the tool puts its frames in place 500 at a time,
# FRAMES_PER_FLUSH).
watched=''
case $moment in
exit0 | exit0-empty | pull-exit0)
  start=$(now_cs)
  run_tool "$frames" new
  say "$verb exit0 run=$(seconds $(($(now_cs) - start)))"
  ;;
empty | over | pull-renames | pull-between)
  # The tool puts its frames in place in batches. The cut comes cut_after
  # seconds after frame 0, the first of the first batch, is in place, the
  # renames made before the file system's last commit by then in its
  # journal or log, while the run still renames the rest of that batch (as
  # on ext4, XFS and btrfs, where a rename costs about what a frame's write
  # does) or writes the next. Aim at a run three times as long as that
  # wait, from the CPU time that a whole export took: the first batch then
  # comes at about half of it, and the cut a good while before the end
  # (and see slow_down). quota/period is the share of a CPU that the tool
  # gets; the kernel takes quotas of 1 ms and more, so a small share gets a
  # longer period. A pull-renames run is slowed the same way, so that its 500
  # renames take seconds and the pull comes while they go on.
  target_us=$((cut_after * 3 * 1000000))
  period=100000
  quota=$((cpu_us * period / target_us))
  if [ $quota -lt 1000 ]; then
    period=1000000
    quota=$((cpu_us * period / target_us))
    [ $quota -ge 1000 ] || quota=1000
  fi
  echo "$quota $period" >$cgroup/tool/cpu.max
  say "step a whole run took $((cpu_us / 1000)) ms of CPU; cpu.max $quota $period"
  start=$(now_cs)
  start_tool "$frames" new
  # ended_before_cut: fails the trial, the run having ended too soon.
  ended_before_cut() {
    status=0
    wait "$tool_pid" || status=$?
    [ "$status" -eq 0 ] || fail "the run exited with $status before the $verb"
    fail "the run ended $(seconds $(($(now_cs) - start))) s in, before the $verb: it was not slowed enough (cpu.max $quota $period)"
  }
  # slow_down: from here on the tool gets a third of its share. The
  # guest's clock is the host's, so the whole run above, measured while
  # the other trials also ran at full speed, may have taken more of it than
  # the same work takes now that they are slowed: the rest of the run must
  # still outlast the wait.
  slow_down() {
    quota=$((quota / 3))
    [ $quota -ge 1000 ] || quota=1000
    echo "$quota $period" >$cgroup/tool/cpu.max
  }
  wait_after_frame_0() {
    while [ $(($(now_cs) - placed)) -lt $((cut_after * 100)) ]; do
      tool_running || ended_before_cut
      sleep 0.05
    done
  }
  while ! in_place 0; do
    tool_running || ended_before_cut
    sleep 0.05
  done
  placed=$(now_cs)
  say "step frame 0 in place $(seconds $((placed - start))) s into the run"
  case $moment in
  pull-renames)
    slow_down
    watched=499
    ! in_place $watched || fail "the whole first batch was in place when frame 0 was seen: its renames went by too fast for a pull among them"
    ;;
  pull-between)
    # After the first batch's renames, before the second's.
    while ! in_place 499; do
      tool_running || ended_before_cut
      sleep 0.05
    done
    slow_down
    wait_after_frame_0
    watched=500
    ! in_place $watched || fail "frame 500 was in place before the pull: the run was not slowed enough to pull between the batches"
    ;;
  *)
    slow_down
    wait_after_frame_0
    ;;
  esac
  say "$verb frame=0 at=$(seconds $(($(now_cs) - start)))"
  ;;
abort-renames)
  # A run at full speed, held at its end's flush (the waiting copy's
  # folder_flush) once its last rename is done.
  hold=/tmp/hold
  mkdir $hold
  export FRAME_EXPORT_TEST_HOLD=$hold FRAME_EXPORT_TEST_HOLD_AT=folder_flush
  start=$(now_cs)
  start_tool "$frames" new
  unset FRAME_EXPORT_TEST_HOLD FRAME_EXPORT_TEST_HOLD_AT
  while [ ! -e $hold/waiting ]; do
    if ! tool_running; then
      status=0
      wait "$tool_pid" || status=$?
      fail "the run ended with status $status without being held at its end's flush"
    fi
    [ $(($(now_cs) - start)) -lt 12000 ] || fail "the run was not held at its end's flush within 120 s"
    sleep 0.05
  done
  in_place 999 || fail "the run was held at its end's flush with frame 999 not yet in place"
  # log_area_to TARGET...: the log area mapped by TARGET from here on. The
  # suspend leaves the file system as it is (--nolockfs): a freeze would
  # commit the running transaction first.
  log_area_to() {
    dmsetup suspend --nolockfs --noudevsync pc && log_area_table "$@" | dmsetup load pc &&
      dmsetup resume --noudevsync pc || fail "dmsetup could not map the log area to $1"
  }
  # Another program's moment: every write to the log area fails (dm-flakey,
  # never up, error_writes), its sync commits the running transaction,
  # which holds the renames of the second batch, and the area is whole
  # again before the tool goes on.
  log_area_to flakey /dev/$disk "$log_start" 0 600 1 error_writes
  sync
  log_area_to linear /dev/$disk "$log_start"
  case $fs in
  ext4) aborted='Aborting journal' ;;
  xfs) aborted='log I/O error' ;;
  esac
  dmesg | grep -qi "$aborted" || fail "the journal did not abort when the sync's commit of the renames failed"
  say "$verb frame=999 at=$(seconds $(($(now_cs) - start)))"
  touch $hold/go
  ;;
esac
if [ $verb = cut ]; then
  # The host kills QEMU now. Nothing more may reach the disk from here: no
  # sync, no unmount.
  trap - EXIT
  while :; do sleep 3600; done
fi

if [ $verb = pull ]; then
  # The host pulls the stick out now. Once the kernel has dropped the disk
  # (its sysfs entry goes last), the tool runs at full speed to its end.
  asked=$(now_cs)
  while [ -e /sys/block/$disk ]; do
    [ $(($(now_cs) - asked)) -lt 6000 ] || fail "the stick was still there 60 s after the pull was asked for"
    if [ -n "$watched" ] && in_place $watched; then
      fail "frame $watched was in place before the stick went: the pull came too late ($moment)"
    fi
    sleep 0.05
  done
  say "step the stick went $(seconds $(($(now_cs) - asked))) s after the pull was asked for"
  echo "max 100000" >$cgroup/tool/cpu.max
fi
case $moment in
pull-exit0)
  status=0  # run_tool saw it before the pull
  ;;
*)
  gone=$(now_cs)
  while tool_running; do
    [ $(($(now_cs) - gone)) -lt 12000 ] || fail "the tool still ran 120 s after the $verb"
    sleep 0.1
  done
  status=0
  wait "$tool_pid" || status=$?
  ;;
esac
# For the trial's console log, which the host keeps.
dmesg | tail -n 12 | sed 's/^/  kernel: /'
tail -n 3 /tmp/tool.err | sed 's/^/  tool: /'
trace_dump
say "ended status=$status lines=$(wc -l </tmp/tool.err) err=$(tail -n 1 /tmp/tool.err)"
# The host kills QEMU now.
trap - EXIT
while :; do sleep 3600; done
