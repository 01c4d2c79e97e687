# shellcheck shell=bash
# Shell functions for the guest's own /init scripts (tests/power_cut_init.sh,
# tests/crash_states_init.sh, bench/stick_init.sh), run by busybox sh as PID
# 1. initramfs_stage (kernel.sh) puts this file at /guest_init.sh; an /init
# sources it right after it sets PATH=/bin. Nothing here runs on the host.
#
#   guest_start          mounts /proc, /sys and /dev and installs busybox's
#                        applets in /bin
#   say WORDS            a line "power-cut TOKEN WORDS" for the host
#                        (guest.sh's guest_wait), TOKEN from $token
#   power_off            ends the guest at once, syncing nothing: PID 1
#                        must not exit, or the kernel panics
#   fail REASON          says "fail REASON", shows the last lines of each
#                        file in $guest_logs and of the kernel's log, and
#                        powers off; also the end of a script that stops at
#                        an unchecked error (set -e)
#   now_cs, seconds CS   hundredths of a second since boot; "12.34" of them
#   load_modules LIST    loads the modules of LIST (initramfs_modules in
#                        kernel.sh) in the order that the host worked out
#   attach_disk FS BUS DISK
#                        loads the modules for FS on BUS (virtio or usb),
#                        and waits for /dev/DISK
#   trace_start          where the kernel command line says pc_trace=1,
#                        traces from here on what reaches the disk and who
#                        sent it (ftrace, in a ring of 4 MiB: the last few
#                        seconds): each request and its result, each flush
#                        sent with the stack that sent it, jbd2's commits,
#                        ext4's syncs and errors, each syncfs and its
#                        result, each process's end, the kernel's messages
#   trace_dump           ends that trace and prints it on the console,
#                        gzip'd and in base64, between the lines
#                        "power-cut TOKEN trace-begin" and "trace-end"
#                        (guest.sh's guest_trace reads it)

token='' guest_logs=''

guest_start() {
  /bin/busybox mount -t proc proc /proc
  /bin/busybox --install -s /bin
  mount -t sysfs sysfs /sys
  mount -t devtmpfs devtmpfs /dev
  trap 'say "fail the guest script stopped at an unexpected error"; power_off' EXIT
}

say() {
  echo "power-cut $token $*"
}

power_off() {
  sleep 1 # the console's last lines are still on their way out
  poweroff -f
  while :; do sleep 3600; done
}

fail() {
  local f
  say "fail $*"
  for f in $guest_logs; do
    if [ -s "$f" ]; then
      tail -n 5 "$f" | sed 's/^/  tool: /'
    fi
  done
  dmesg | tail -n 10 | sed 's/^/  kernel: /'
  power_off
}

# From "12.34 ..." in /proc/uptime; a leading 0 of the hundredths would
# make them octal.
now_cs() {
  local up hundredths
  read -r up _ </proc/uptime
  hundredths=${up#*.}
  echo $((${up%.*} * 100 + ${hundredths#0}))
}

seconds() {
  printf '%d.%02d' $(($1 / 100)) $(($1 % 100))
}

load_modules() {
  local module
  while read -r module; do
    insmod "/lib/modules/power_cut/$module" || fail "insmod $module failed"
  done <"/lib/modules/power_cut/$1.list"
}

# A USB stick is found by the hub's scan and usb-storage's settling delay
# (1 s) before the SCSI scan names it, which takes a while under TCG.
attach_disk() {
  local wait_ds n=0
  load_modules "$1.$2"
  case $2 in virtio) wait_ds=100 ;; *) wait_ds=600 ;; esac
  while [ ! -b "/dev/$3" ]; do
    [ $n -lt $wait_ds ] || fail "no /dev/$3 $((wait_ds / 10)) s after the $2 modules were loaded"
    n=$((n + 1))
    sleep 0.1
  done
}

trace_on=''
trace_dir=/sys/kernel/tracing

trace_start() {
  local cmdline arg event
  read -r cmdline </proc/cmdline
  for arg in $cmdline; do
    [ "$arg" != pc_trace=1 ] || trace_on=1
  done
  [ -n "$trace_on" ] || return 0
  mount -t tracefs nodev $trace_dir || fail "cannot mount tracefs"
  echo 4096 >$trace_dir/buffer_size_kb
  for event in block/block_bio_queue block/block_rq_issue block/block_rq_complete \
    block/block_rq_error jbd2/jbd2_start_commit jbd2/jbd2_commit_flushing \
    jbd2/jbd2_commit_logging jbd2/jbd2_end_commit jbd2/jbd2_write_superblock \
    ext4/ext4_sync_fs ext4/ext4_error syscalls/sys_enter_syncfs \
    syscalls/sys_exit_syncfs syscalls/sys_enter_exit_group printk/console; do
    # Modules not loaded (jbd2 and ext4 on FAT and exFAT) have no events.
    [ ! -d $trace_dir/events/$event ] || echo 1 >$trace_dir/events/$event/enable
  done
  # F is a flush before the write (PREFLUSH) or the write's FUA: who sent
  # it says whose flush a failure was.
  echo 'stacktrace if rwbs ~ "*F*"' >$trace_dir/events/block/block_bio_queue/trigger
  echo 1 >$trace_dir/tracing_on
}

trace_dump() {
  [ -n "$trace_on" ] || return 0
  echo 0 >$trace_dir/tracing_on
  say trace-begin
  gzip -c $trace_dir/trace | base64
  say trace-end
}
