#!/bin/busybox sh
# The /init of the guest that bench/stick.sh boots under QEMU: full runs of
# each program on a USB stick (/dev/sda), each into a new empty folder,
# timed by the guest's clock and counted in the stick's write requests.
# bench/stick.sh builds it into the initramfs; it is not run by hand.
#
# From the kernel command line:
#   pc_token=TOKEN        names this boot's lines (tests/common/guest.sh)
#   st_fs=FS              the stick's file system, made by the host
#   st_rounds=N           runs of each program, their order turned about
#                         every round so that neither always comes first
#   st_programs=A,B,...   the programs, /bin/A ...; /stick.conf gives each
#                         one's line "NAME ARGUMENTS DRIVE_ROOT": the
#                         arguments it takes ("-" for none; "IMAGE" for the
#                         image's path) and the drive root under which it
#                         finds the image ("-" if none)
# It prints "power-cut TOKEN run NAME ROUND seconds=S writes=W flushes=F"
# for each run: S the run's time from its start to its exit, W and F the
# write and flush requests that the stick completed meanwhile (fields 5 and
# 16 of /sys/block/sda/stat); then "power-cut TOKEN done", or "fail REASON".
set -eu
export PATH=/bin
. /guest_init.sh
guest_start

token='' fs='' rounds='' programs=''
for arg in $(cat /proc/cmdline); do
  case $arg in
  pc_token=*) token=${arg#*=} ;;
  st_fs=*) fs=${arg#*=} ;;
  st_rounds=*) rounds=${arg#*=} ;;
  st_programs=*) programs=$(echo "${arg#*=}" | tr ',' ' ') ;;
  esac
done

[ -n "$token" ] && [ -n "$fs" ] && [ -n "$rounds" ] && [ -n "$programs" ] ||
  fail "pc_token, st_fs, st_rounds and st_programs must all be on the kernel command line"

attach_disk "$fs" usb sda
mkdir -p /disk
mount -t "$fs" /dev/sda /disk || fail "cannot mount the $fs stick"
say "step mounted; write cache: $(cat /sys/block/sda/queue/write_cache)"

# Each program's image under its drive root.
while read -r name arguments root; do
  [ "$root" = - ] && continue
  mkdir -p "$root/d/Ksiazka"
  cp /images/bench.img "$root/d/Ksiazka/v22_50_1i.img"
done </stick.conf

# stat_field N: field N of the stick's stat.
stat_field() {
  set -- "$1" $(cat /sys/block/sda/stat)
  shift "$1"
  echo "$1"
}

# run_once NAME ROUND: one full run of NAME in a new folder, after the
# last run's folder has gone and the caches are dropped, so that each run
# starts from the same state.
run=0
run_once() {
  arguments=$(sed -n "s/^$1 \([^ ]*\) .*/\1/p" /stick.conf)
  case $arguments in -) arguments='' ;; IMAGE) arguments=/images/bench.img ;; esac
  rm -rf /disk/run
  sync
  echo 3 >/proc/sys/vm/drop_caches
  mkdir /disk/run
  sync
  writes=$(stat_field 5) flushes=$(stat_field 16)
  start=$(now_cs)
  status=0
  (cd /disk/run && exec "/bin/$1" $arguments) >/tmp/out 2>/tmp/err || status=$?
  end=$(now_cs)
  writes=$(($(stat_field 5) - writes)) flushes=$(($(stat_field 16) - flushes))
  [ $status -eq 0 ] || fail "$1 exited with $status: $(tail -n 1 /tmp/err)"
  made=$(ls /disk/run | grep -c '^ramka[0-9][0-9][0-9]\.bin$' || true)
  left=$(ls /disk/run | grep -vc '^ramka[0-9][0-9][0-9]\.bin$' || true)
  [ "$made" -eq 1000 ] && [ "$left" -eq 0 ] || fail "$1 left $made frame files and $left other entries"
  elapsed=$((end - start))
  say "run $1 $2 seconds=$((elapsed / 100)).$(printf '%02d' $((elapsed % 100))) writes=$writes flushes=$flushes"
}

round=1
while [ $round -le "$rounds" ]; do
  if [ $((round % 2)) -eq 1 ]; then
    order=$programs
  else
    order=$(echo $programs | tr ' ' '\n' | tac)
  fi
  for p in $order; do
    run_once "$p" $round
  done
  round=$((round + 1))
done
say done
trap - EXIT
while :; do sleep 3600; done
