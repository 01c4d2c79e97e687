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
#   attach_disk FS BUS DISK
#                        loads the modules for FS on BUS (virtio or usb) in
#                        the order that the host worked out, and waits for
#                        /dev/DISK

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

# A USB stick is found by the hub's scan and usb-storage's settling delay
# (1 s) before the SCSI scan names it, which takes a while under TCG.
attach_disk() {
  local module wait_ds n=0
  while read -r module; do
    insmod "/lib/modules/power_cut/$module" || fail "insmod $module failed"
  done <"/lib/modules/power_cut/$1.$2.list"
  case $2 in virtio) wait_ds=100 ;; *) wait_ds=600 ;; esac
  while [ ! -b "/dev/$3" ]; do
    [ $n -lt $wait_ds ] || fail "no /dev/$3 $((wait_ds / 10)) s after the $2 modules were loaded"
    n=$((n + 1))
    sleep 0.1
  done
}
