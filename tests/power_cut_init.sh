#!/bin/busybox sh
# The /init of the guest that tests/power_cut.sh boots under QEMU: it makes
# one trial's exports on the guest's disk and tells the host, on the serial
# console, when to cut the power. tests/power_cut.sh builds it into the
# initramfs with busybox, the tool, its libraries, the kernel modules and two
# images; it is not run by hand.
#
# The trial comes from the kernel command line:
#   pc_fs=ext4|xfs|btrfs   the file system on /dev/vda, made by the host
#   pc_moment=MOMENT       empty: a run into an empty folder, cut mid-run;
#                          over: a run over an earlier export, cut mid-run;
#                          exit0: a run over an earlier export, cut right
#                            after it exits with status 0;
#                          exit0-empty: a run into an empty folder, cut right
#                            after it exits with status 0
#   pc_token=TOKEN         names this boot's lines, so that the host never
#                          takes another line for one of them
#   pc_cut_after=SECONDS   a mid-run cut comes this long after the first
#                          frames are in place
# and /power_cut.conf gives the tool's drive root (DRIVE_ROOT).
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
#   fail ...  the trial cannot go on (the guest then powers off)
# Times are the guest's own clock (/proc/uptime), never the host's.
set -eu
export PATH=/bin

/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s /bin
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

fs='' moment='' token='' cut_after=''
for arg in $(cat /proc/cmdline); do
  case $arg in
  pc_fs=*) fs=${arg#*=} ;;
  pc_moment=*) moment=${arg#*=} ;;
  pc_token=*) token=${arg#*=} ;;
  pc_cut_after=*) cut_after=${arg#*=} ;;
  esac
done
. /power_cut.conf

say() {
  echo "power-cut $token $*"
}
# Ends the trial: the host reads the reason. As PID 1 the script must not
# exit (the kernel would panic), so it powers off.
fail() {
  say "fail $*"
  # For the trial's console log, which the host keeps.
  for f in /tmp/tool.out /tmp/tool.err; do
    if [ -s "$f" ]; then
      tail -n 5 "$f" | sed 's/^/  tool: /'
    fi
  done
  dmesg | tail -n 10 | sed 's/^/  kernel: /'
  sync_nothing_and_power_off
}
sync_nothing_and_power_off() {
  sleep 1  # the console's last lines are still on their way out
  poweroff -f
  while :; do sleep 3600; done
}
# Any command that fails unchecked ends the script through set -e; say so.
trap 'say "fail the guest script stopped at an unexpected error"; sync_nothing_and_power_off' EXIT

[ -n "$token" ] || fail "no pc_token on the kernel command line"
case $fs in ext4 | xfs | btrfs) ;; *) fail "unknown file system '$fs'" ;; esac
case $moment in empty | over | exit0 | exit0-empty) ;; *) fail "unknown moment '$moment'" ;; esac

# Hundredths of a second since boot, from "12.34 ..." (a leading 0 of the
# hundredths would make them octal).
now_cs() {
  read -r up _ </proc/uptime
  hundredths=${up#*.}
  echo $((${up%.*} * 100 + ${hundredths#0}))
}
# "12.34" from hundredths.
seconds() {
  printf '%d.%02d' $(($1 / 100)) $(($1 % 100))
}
say "step init $(seconds "$(now_cs)") s after boot"

# The modules in the order the host worked out from modules.dep.
while read -r module; do
  insmod "/lib/modules/power_cut/$module" || fail "insmod $module failed"
done <"/lib/modules/power_cut/$fs.list"
n=0
while [ ! -b /dev/vda ]; do
  [ $n -lt 100 ] || fail "no /dev/vda 10 s after virtio_blk was loaded"
  n=$((n + 1))
  sleep 0.1
done
mkdir -p /disk
mount -t "$fs" /dev/vda /disk || fail "cannot mount the $fs disk"
say "step mounted $(seconds "$(now_cs)") s after boot"

# The tool runs in a cgroup of its own, whose cpu.max slows a mid-run trial
# so that the file systems commit (ext4 every 5 s, XFS and btrfs every 30 s)
# while it runs.
cgroup=/sys/fs/cgroup
mount -t cgroup2 cgroup2 $cgroup
echo +cpu >$cgroup/cgroup.subtree_control
mkdir $cgroup/tool

image_path=$DRIVE_ROOT/d/Ksiazka/v22_50_1i.img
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
  sh -c 'echo $$ >/sys/fs/cgroup/tool/cgroup.procs && cd "$1" && exec /bin/frame_export' \
    tool "$1" >/tmp/tool.out 2>/tmp/tool.err &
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
empty | over)
  # A whole export at full speed measures the tool's CPU time in this
  # guest; it is the earlier export of an "over" trial.
  case $moment in empty) calibration=/disk/calibration && mkdir $calibration ;; *) calibration=$frames ;; esac
  before=$(usage_us)
  run_tool "$calibration" earlier
  cpu_us=$(($(usage_us) - before))
  ;;
exit0)
  run_tool "$frames" earlier
  ;;
esac
# What the cut run starts from is on the disk, so that no frame of the
# earlier export, and not the folder itself, can be lost to the cut.
sync
say "step earlier export made and synced $(seconds "$(now_cs)") s after boot"

# The earlier export's inode numbers: a frame whose inode differs is one that
# the cut run has put in place.
cd "$frames"
if [ -e ramka000.bin ]; then
  stat -c '%i %n' ramka*.bin >/tmp/before
else
  : >/tmp/before
fi
# in_place N: frame N of the cut run is at its name.
in_place() {
  name=$(printf 'ramka%03d.bin' "$1")
  [ -e "$name" ] || return 1
  [ -s /tmp/before ] || return 0
  now=$(stat -c %i "$name") || return 1
  was=$(grep " $name\$" /tmp/before) || return 0
  [ "$now" != "${was%% *}" ]
}

case $moment in
exit0 | exit0-empty)
  start=$(now_cs)
  run_tool "$frames" new
  say "cut exit0 run=$(seconds $(($(now_cs) - start)))"
  ;;
empty | over)
  # The tool puts its frames in place in batches. The cut comes cut_after
  # seconds after the first batch is in place, by then in the file system's
  # journal or log, while the run writes the next. Aim at a run three times
  # as long as that wait, from the CPU time that a whole export took: the
  # first batch then comes at about half of it, and the cut a good while
  # before the end. quota/period is the share of a CPU that the tool gets;
  # the kernel takes quotas of 1 ms and more, so a small share gets a longer
  # period.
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
    [ "$status" -eq 0 ] || fail "the cut run exited with $status"
    fail "the run ended $(seconds $(($(now_cs) - start))) s in, before the cut: it was not slowed enough (cpu.max $quota $period)"
  }
  while ! in_place 0; do
    tool_running || ended_before_cut
    sleep 0.05
  done
  placed=$(now_cs)
  say "step frame 0 in place $(seconds $((placed - start))) s into the run"
  while [ $(($(now_cs) - placed)) -lt $((cut_after * 100)) ]; do
    tool_running || ended_before_cut
    sleep 0.05
  done
  say "cut frame=0 at=$(seconds $(($(now_cs) - start)))"
  ;;
esac
# The host kills QEMU now. Nothing more may reach the disk from here: no
# sync, no unmount.
trap - EXIT
while :; do sleep 3600; done
