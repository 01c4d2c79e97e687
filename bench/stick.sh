#!/usr/bin/env bash
# The stick benchmark: full runs of the tool on a USB stick in a guest under
# QEMU, side by side in the same boot with a copy of release 1.3.0's system
# calls (bench/peers/calls_1_3_0.cpp), on FAT32 (mkfs.vfat -F 32), exFAT and
# ext4, with the stick throttled to three profiles of real sticks:
#   cheap     25 write requests a second,  4 MB/s
#   typical  100 write requests a second, 10 MB/s
#   good     400 write requests a second, 20 MB/s
# (QEMU's -drive throttling.iops-write and throttling.bps-write; MB is
# 10^6 bytes). For each profile and file system it prints, for each
# program, the seconds of a full run of 1000 frames by the guest's clock and
# the write and flush requests that the stick completed meanwhile (the
# guest's /sys/block/sda/stat, fields 5 and 16), the median of the rounds,
# and then the ratio of the tool's seconds and writes to 1.3.0's.
#
#   bash bench/stick.sh BUILD_DIR [WORK_DIR]
#
# BUILD_DIR holds frame_export, sample_image and calls_1_3_0 (a build with
# FRAME_EXPORT_BENCHMARKS, as the native and bench presets make); its
# CMakeCache.txt gives the tool's drive root. With BEFORE=DIR, the
# frame_export of that build folder runs as a third program ("before").
# WORK_DIR (default BUILD_DIR/stick) keeps the unpacked kernel and one
# folder per run, removed when every boot ended well. Settings:
#   STICK_PROFILES="cheap typical good"   STICK_FS="vfat exfat ext4"
#   STICK_ROUNDS=N    runs of each program in a boot (default 2), the order
#                     turned about every round
#   STICK_JOBS=N      boots at once (default: all); each takes a core
#   STICK_TIMEOUT=S   the most one boot may take (default 3600)
# Each boot's stick is a new image: ext4 is made with its inode tables and
# journal written at once, so that no lazy initialisation writes during the
# runs. The guest's disk shows a write-back cache (cache=writeback), so the
# flushes reach the stick as they would a real one. The guest's clock is
# the host's: the figures of a loaded machine are slower, mostly where the
# processor, not the stick, sets the pace (ext4, the good profile); the
# ratios of a boot share its conditions. It measures and prints; it passes
# or fails nothing.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
rc_name=stick
for lib in rc kernel guest pull disk fat exfat; do
  . "$repo/tests/common/$lib.sh"
done

[ $# -ge 1 ] && [ $# -le 2 ] || {
  echo "usage: bash bench/stick.sh BUILD_DIR [WORK_DIR]" >&2
  exit 2
}
[ -d "$1" ] || fail "no build folder $1"
tool_dir=$(cd "$1" && pwd)
for program in frame_export sample_image calls_1_3_0; do
  [ -x "$tool_dir/$program" ] ||
    fail "$tool_dir/$program is missing: build with FRAME_EXPORT_BENCHMARKS (cmake --preset native)"
done
work_dir=${2:-$tool_dir/stick}
mkdir -p "$work_dir"
work_dir=$(cd "$work_dir" && pwd)
no_comma "$work_dir" "the work folder's path"

# The programs: the name in the guest, its label, its arguments (IMAGE:
# the image's path) and drive root.
programs=("frame_export tool - $(drive_root_of "$tool_dir")" "calls_1_3_0 1.3.0 IMAGE -")
if [ -n "${BEFORE:-}" ]; then
  [ -x "$BEFORE/frame_export" ] || fail "BEFORE=$BEFORE holds no frame_export"
  before_dir=$(cd "$BEFORE" && pwd)
  programs+=("frame_export_before before - $(drive_root_of "$before_dir")")
fi

#  profile  writes/s  MB/s
profile_table() {
  cat <<'EOF_TABLE'
  cheap       25     4
  typical    100    10
  good       400    20
EOF_TABLE
}
read -r -a profiles <<<"${STICK_PROFILES:-cheap typical good}"
read -r -a file_systems <<<"${STICK_FS:-vfat exfat ext4}"
rounds=${STICK_ROUNDS:-2}
jobs=${STICK_JOBS:-$((${#profiles[@]} * ${#file_systems[@]}))}
boot_timeout=${STICK_TIMEOUT:-3600}
whole_number rounds jobs boot_timeout
for profile in "${profiles[@]}"; do
  profile_table | awk -v p="$profile" '$1 == p { found = 1 } END { exit !found }' ||
    fail "unknown profile '$profile': one of $(profile_table | awk '{ print $1 }' | tr '\n' ' ')"
done
for fs in "${file_systems[@]}"; do
  case $fs in vfat | exfat | ext4) ;; *) fail "unknown file system '$fs': vfat, exfat or ext4" ;; esac
done

. "$repo/scripts/packages.sh"
ensure_packages busybox-static kmod xz-utils e2fsprogs dosfstools exfatprogs
ensure_packages_without_recommends qemu-system-x86

kernel_prepare "$work_dir/kernel"
run_dir=$(run_folder "$work_dir")
stage=$run_dir/initramfs
initramfs_stage "$stage" "$repo/bench/stick_init.sh"
initramfs_program "$stage" "$tool_dir/frame_export"
initramfs_program "$stage" "$tool_dir/calls_1_3_0"
[ -z "${before_dir:-}" ] || initramfs_program "$stage" "$before_dir/frame_export" frame_export_before
"$tool_dir/sample_image" make "$stage/images/bench.img" >/dev/null
for program in "${programs[@]}"; do
  read -r name _ arguments root <<<"$program"
  echo "$name $arguments $root"
done >"$stage/stick.conf"
initramfs_pack "$stage" "$run_dir/initrd.cpio"
rm -rf "$stage"
guest_programs=$(for program in "${programs[@]}"; do echo "${program%% *}"; done | paste -sd,)

# bench_boot PROFILE FS DIR: one boot's runs; DIR/result holds a line
# "NAME ROUND SECONDS WRITES FLUSHES" for each run, DIR/failed why the boot
# failed.
bench_boot() {
  local profile=$1 fs=$2 dir=$3 iops mbps options=()
  trap 'guest_kill' EXIT
  trap 'exit 130' INT TERM
  read -r _ iops mbps < <(profile_table | awk -v p="$profile" '$1 == p')
  [ "$fs" != ext4 ] || options=(-E lazy_itable_init=0,lazy_journal_init=0)
  disk_make "$dir/stick.img" "$fs" 512M "${options[@]}"
  pull_drive "$dir/stick.img" "$dir" ",throttling.iops-write=$iops,throttling.bps-write=$((mbps * 1000000))"
  guest_boot "$dir" "$run_dir/initrd.cpio" "$boot_timeout" \
    "st_fs=$fs st_rounds=$rounds st_programs=$guest_programs" "${drive[@]}"
  if ! guest_wait "done" "finished its runs"; then
    notes=()
    guest_failure_notes
    printf '%s\n' "${notes[@]}" >"$dir/failed"
  fi
  guest_kill
  guest_lines >"$dir/guest.txt"
  sed -n 's/^guest: run \([^ ]*\) \([0-9]*\) seconds=\([0-9.]*\) writes=\([0-9]*\) flushes=\([0-9]*\)$/\1 \2 \3 \4 \5/p' \
    "$dir/guest.txt" >"$dir/result"
  sed -n 's/^guest: step mounted; write cache: //p' "$dir/guest.txt" >"$dir/write_cache"
}

echo "== stick benchmark: ${#profiles[@]} profiles x ${#file_systems[@]} file systems, $rounds rounds, $jobs boots at once, kernel $(kernel_release) under TCG"
echo "load before: $(uptime)"
pids=()
trap 'stop_jobs; exit 130' INT TERM
running=0
started=$SECONDS
for profile in "${profiles[@]}"; do
  for fs in "${file_systems[@]}"; do
    if [ $running -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    mkdir -p "$run_dir/$profile-$fs"
    pull_socket_fits "$run_dir/$profile-$fs" || fail "the QMP socket's path is too long; give a shorter WORK_DIR"
    (bench_boot "$profile" "$fs" "$run_dir/$profile-$fs" >>"$run_dir/$profile-$fs/log" 2>&1) &
    pids+=($!)
    running=$((running + 1))
  done
done
wait || true
trap - INT TERM
echo "load after:  $(uptime)"
echo "the boots took $((SECONDS - started)) s; the stick's write cache as the guest saw it: $(cat "$run_dir"/*/write_cache 2>/dev/null | sort -u | paste -sd/)"

# The median of the rounds for each program, then the ratios to 1.3.0's.
failed=0
printf '\n%-8s %-6s %-13s %8s %7s %8s  %s\n' profile fs program seconds writes flushes "each run's seconds"
for profile in "${profiles[@]}"; do
  for fs in "${file_systems[@]}"; do
    dir=$run_dir/$profile-$fs
    if [ -s "$dir/failed" ] || [ ! -s "$dir/result" ]; then
      failed=$((failed + 1))
      printf '%-8s %-6s %s\n' "$profile" "$fs" "no figures: $(head -n 3 "$dir/failed" 2>/dev/null | paste -sd' ')"
      continue
    fi
    for program in "${programs[@]}"; do
      read -r name label _ <<<"$program"
      echo "$label $(awk -v n="$name" '$1 == n' "$dir/result" | sort -k3,3n | awk '
        { s[NR] = $3; w[NR] = $4; f[NR] = $5; all = all " " $3 }
        END {
          # The median: the middle run, or the mean of the two middle ones.
          m = int((NR + 1) / 2); k = int(NR / 2) + 1
          printf "%.2f %d %d%s", (s[m] + s[k]) / 2, (w[m] + w[k]) / 2, (f[m] + f[k]) / 2, all
        }')"
    done >"$dir/medians"
    while read -r label seconds writes flushes each; do
      printf '%-8s %-6s %-13s %8s %7s %8s  %s\n' "$profile" "$fs" "$label" "$seconds" "$writes" "$flushes" "$each"
    done <"$dir/medians"
    read -r _ base_s base_w _ < <(awk '$1 == "1.3.0"' "$dir/medians")
    while read -r label seconds writes _; do
      [ "$label" != 1.3.0 ] || continue
      printf '%-8s %-6s %-13s %8s %7s\n' "$profile" "$fs" "$label/1.3.0" \
        "$(awk -v a="$seconds" -v b="$base_s" 'BEGIN { printf "%.2f", a / b }')" \
        "$(awk -v a="$writes" -v b="$base_w" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
    done <"$dir/medians"
  done
done
echo "(seconds: a full run of 1000 frames into an empty folder by the guest's clock, its final flush"
echo " included; writes, flushes: the requests that the stick completed meanwhile; the median of"
echo " $rounds runs; PROGRAM/1.3.0: the ratios of seconds and of writes to 1.3.0's calls in the same boot)"
if [ $failed -eq 0 ]; then
  rm -rf "$run_dir"
else
  echo "$failed boots gave no figures; their logs and consoles are in $run_dir"
  exit 1
fi
