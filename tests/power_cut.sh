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
#                 place, frame 500 not yet), past the cut's wait below.
# The default is every file system with empty, over and exit0, and the three
# pulls on vfat, exfat and ext4 (see default_trials). Settings:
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
#
# What it checks: after a cut or a pull at any moment every frame file is
# this run's whole frame, the earlier export's whole frame, or absent; over
# an earlier export none is absent; after exit 0 all 1000 are this run's,
# whole. Anything else in the folder but frame files and ramkaNNN.bin.part
# files is damage. The file system must also come back clean. A tool whose
# stick is pulled out mid-run must end with status 1 and one line on
# standard error, "Cannot open output file." or "Cannot write output
# file."; one that had exited with 0 before the pull keeps it. It prints a
# table and exits non-zero if any trial fails, with the reason.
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
# status and last line, and then the host kills QEMU. A mid-run trial slows
# the run with cgroup v2's cpu.max so that the file systems commit while it
# runs. Killing QEMU or pulling the stick loses what the guest had not yet
# handed to its disk: its page cache, and the journal or log that it had
# not written. What it had handed over stays, as on a disk that loses
# nothing it has taken: the leg tests what the tool has the kernel write and
# when, not a disk's cache.
#
# The host's kernel may lack FAT and exFAT (this machine's has neither), so
# the host reads those disks in user space: mtools copies the FAT folder
# out, and exfat-fuse mounts an exFAT disk read-only.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)

fail() {
  echo "power_cut: $*" >&2
  exit 1
}
[ $# -ge 1 ] && [ $# -le 2 ] || {
  echo "usage: bash tests/power_cut.sh TOOL_BUILD_DIR [WORK_DIR]" >&2
  exit 2
}
[ "$(id -u)" -eq 0 ] || fail "needs root: it mounts the guest's disk images through loop devices"
[ -d "$1" ] || fail "no build folder $1"
tool_dir=$(cd "$1" && pwd)
for program in frame_export sample_image; do
  [ -x "$tool_dir/$program" ] || fail "$tool_dir/$program is missing: build the tool first"
done
work_dir=${2:-$tool_dir/power-cut}
mkdir -p "$work_dir"
work_dir=$(cd "$work_dir" && pwd)
# QEMU's options separate their fields with commas.
case $work_dir in *,*) fail "the work folder's path must hold no comma: $work_dir" ;; esac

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
# cost a TCG boot. The trials run at once, the longest first (run_order),
# so that the leg takes about as long as its longest trial and a short one.
default_trials() {
  local fs moment
  for fs in ext4 xfs btrfs vfat exfat; do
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
  done
}
read -r -a trials <<<"${POWER_CUT_TRIALS:-$(default_trials | tr '\n' ' ')}"
[ ${#trials[@]} -gt 0 ] || fail "POWER_CUT_TRIALS names no trial"
for trial in "${trials[@]}"; do
  [[ $trial =~ ^(ext4|xfs|btrfs|vfat|exfat):(empty|over|exit0|exit0-empty|pull-exit0|pull-renames|pull-between)$ ]] ||
    fail "unknown trial '$trial': FS:MOMENT with FS ext4, xfs, btrfs, vfat or exfat and MOMENT empty, over, exit0, exit0-empty, pull-exit0, pull-renames or pull-between"
done
cut_after=${POWER_CUT_CUT_AFTER:-35}  # the longest; each trial's is below
boot_timeout=${POWER_CUT_TIMEOUT:-300}
jobs=${POWER_CUT_JOBS:-$(nproc)}
for setting in cut_after boot_timeout jobs; do
  [[ ${!setting} =~ ^[1-9][0-9]*$ ]] || fail "$setting must be a whole number of 1 or more, not '${!setting}'"
done
[ "$boot_timeout" -gt $((cut_after * 5)) ] ||
  fail "POWER_CUT_TIMEOUT ($boot_timeout s) leaves no room for a cut $cut_after s into a run"

drive_root=${POWER_CUT_DRIVE_ROOT:-}
if [ -z "$drive_root" ]; then
  [ -f "$tool_dir/CMakeCache.txt" ] ||
    fail "$tool_dir has no CMakeCache.txt to give the tool's drive root; set POWER_CUT_DRIVE_ROOT"
  drive_root=$(sed -n 's/^FRAME_EXPORT_DRIVE_ROOT:[A-Z]*=//p' "$tool_dir/CMakeCache.txt")
fi
# The guest's /init sources it. The image must lie in the guest's memory,
# not on the disk under test nor where the guest mounts a file system.
[[ $drive_root =~ ^/[A-Za-z0-9/._-]*$ ]] || fail "the drive root '$drive_root' is not a plain absolute path"
case ${drive_root%/}/ in
/disk/* | /proc/* | /sys/* | /dev/*)
  fail "the drive root '$drive_root' lies where the guest mounts a file system" ;;
esac

. "$repo/scripts/packages.sh"
# dosfstools and exfatprogs make and check FAT32 and exFAT, mtools and
# exfat-fuse read them, socat talks to QEMU's QMP socket.
ensure_packages busybox-static e2fsprogs xfsprogs btrfs-progs kmod xz-utils \
  dosfstools exfatprogs mtools exfat-fuse socat
ensure_packages_without_recommends qemu-system-x86
[ -c /dev/fuse ] || fail "no /dev/fuse: exfat-fuse cannot read the exFAT disks"

# --- The kernel: Debian's, unpacked, never installed ---------------------------

# extract_vmlinux BZIMAGE OUT: the uncompressed kernel inside a bzImage.
# QEMU boots it through its PVH entry without the firmware's real-mode
# start and without the kernel unpacking itself, which under TCG takes
# seconds. Tries every place where a compressed stream seems to start.
extract_vmlinux() {
  local magic program offset
  for magic in '\xfd7zXZ\x00:xz' '\x28\xb5\x2f\xfd:zstd' '\x1f\x8b\x08:gzip'; do
    program=${magic#*:}
    command -v "$program" >/dev/null || continue
    for offset in $(LC_ALL=C grep -obUaP "${magic%:*}" "$1" | cut -d: -f1); do
      # The stream is followed by more of the bzImage, which the
      # decompressor reports as an error after writing the whole stream.
      tail -c +$((offset + 1)) "$1" | "$program" -dc >"$2" 2>/dev/null || true
      [ "$(head -c 4 "$2" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] && return 0
    done
  done
  rm -f "$2"
  return 1
}

# Prints linux-image-amd64's versioned package and its version.
resolve_kernel_package() {
  local package
  package=$(apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-.*-amd64(-unsigned)?$/ { print $2; exit }')
  [ -n "$package" ] || return 1
  echo "$package $(apt-cache show --no-all-versions "$package" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)"
}

# download_kernel PACKAGE VERSION DIR: DIR/download/*.deb; false if apt
# cannot download it.
download_kernel() {
  rm -rf "$3" && mkdir -p "$3/download" || return 1
  # root's folders are closed to apt's sandbox user; apt downloads as root.
  (cd "$3/download" && apt-get download -q -o APT::Sandbox::User=root "$1=$2" >/dev/null)
}

# unpack_kernel DIR: unpacks the package that download_kernel put in
# DIR.new into DIR: root/ (the package's files, and modules.dep made by
# depmod), release, and vmlinux where one can be had.
unpack_kernel() {
  local dir=$1 deb release
  rm -rf "$dir"
  deb=$(echo "$dir.new"/download/*.deb)
  [ -f "$deb" ] || fail "apt-get download left no .deb in $dir.new/download"
  dpkg-deb -x "$deb" "$dir.new/root"
  rm -rf "$dir.new/download"
  # Kernels of merged-/usr packages keep their modules in /usr/lib.
  if [ ! -d "$dir.new/root/lib/modules" ] && [ -d "$dir.new/root/usr/lib/modules" ]; then
    ln -s usr/lib "$dir.new/root/lib"
  fi
  release=$(ls "$dir.new/root/lib/modules")
  if [ -z "$release" ] || [ "$(wc -w <<<"$release")" -ne 1 ]; then
    fail "$deb holds not one module folder: $release"
  fi
  [ -f "$dir.new/root/boot/vmlinuz-$release" ] || fail "$deb holds no boot/vmlinuz-$release"
  # The package leaves modules.dep to its install; depmod makes it here.
  depmod -b "$dir.new/root" "$release"
  echo "$release" >"$dir.new/release"
  if ! grep -qx 'CONFIG_PVH=y' "$dir.new/root/boot/config-$release" ||
    ! extract_vmlinux "$dir.new/root/boot/vmlinuz-$release" "$dir.new/vmlinux"; then
    echo "== kernel: no PVH entry, or no kernel found inside the bzImage: booting the bzImage (slower)"
  fi
  touch "$dir.new/complete"
  mv "$dir.new" "$dir"
}

# Sets kernel_dir: WORK_DIR/kernel/PACKAGE_VERSION, made by unpack_kernel
# unless an earlier run left it. A lock keeps two runs that share WORK_DIR
# from unpacking at once; only the kernel in use is kept.
prepare_kernel() {
  local cache=$work_dir/kernel package version lock attempt old
  mkdir -p "$cache"
  exec {lock}>"$cache/lock"
  flock -w 900 "$lock" || fail "another run has held $cache/lock for 15 minutes"
  for attempt in 1 2; do
    package='' version=''
    read -r package version < <(resolve_kernel_package) || true
    if [ -n "$version" ]; then
      kernel_dir=$cache/${package}_$version
      [ ! -e "$kernel_dir/complete" ] || break
      echo "== kernel: downloading and unpacking $package $version"
      if download_kernel "$package" "$version" "$kernel_dir.new"; then
        unpack_kernel "$kernel_dir"
        break
      fi
    fi
    # Package lists that are missing, or older than the archive, name no
    # kernel or one that it no longer has.
    [ $attempt -eq 1 ] || fail "cannot download Debian's kernel: apt names ${package:-no package for linux-image-amd64} ${version}"
    apt_get_update >/dev/null || fail "apt-get update failed"
  done
  for old in "$cache"/*/; do
    [ "${old%/}" = "$kernel_dir" ] || rm -rf "$old"
  done
  exec {lock}>&-
}

# --- The initramfs ---------------------------------------------------------------

# load_order MODULES_DIR NAME...: prints the module files (relative to
# MODULES_DIR) that NAMEs need, each after those it depends on, from
# modules.dep. A module built into the kernel needs no file.
load_order() {
  local modules=$1 line path name
  shift
  declare -A path_of=() deps_of=() seen=()
  while IFS= read -r line; do
    path=${line%%:*}
    name=${path##*/}
    name=${name%%.ko*}
    path_of[${name//-/_}]=$path
    deps_of[$path]=${line#*:}
  done <"$modules/modules.dep"
  visit() {
    local dep
    [ -z "${seen[$1]:-}" ] || return 0
    seen[$1]=1
    for dep in ${deps_of[$1]}; do
      visit "$dep"
    done
    echo "$1"
  }
  for name in "$@"; do
    if [ -n "${path_of[$name]:-}" ]; then
      visit "${path_of[$name]}"
    elif ! grep -qE "/${name//_/[-_]}\.ko$" "$modules/modules.builtin"; then
      fail "the kernel has no module $name"
    fi
  done
}

# charset_modules FS: the character-set modules that a mount of FS with
# the kernel's defaults loads on demand, which the guest, without modprobe,
# must load first: FAT's codepage and iocharset, exFAT's iocharset, as the
# kernel's configuration names them (437 and ascii, utf8 in Debian's).
charset_modules() {
  local config key value
  config=$kernel_dir/root/boot/config-$(cat "$kernel_dir/release")
  case $1 in
  vfat) set -- CONFIG_FAT_DEFAULT_CODEPAGE CONFIG_FAT_DEFAULT_IOCHARSET ;;
  exfat) set -- CONFIG_EXFAT_DEFAULT_IOCHARSET ;;
  *) return 0 ;;
  esac
  for key in "$@"; do
    value=$(sed -n "s/^$key=//p" "$config" | tr -d '"')
    [ -n "$value" ] || fail "the kernel's configuration names no $key"
    # A codepage is a number (nls_cp437); a charset a name (nls_iso8859-1,
    # which modules.dep gives as nls_iso8859_1).
    case $value in
    *[!0-9]*) echo "nls_${value//-/_}" ;;
    *) echo "nls_cp$value" ;;
    esac
  done
}

# copy_module SOURCE DEST: busybox insmod takes plain .ko files only.
copy_module() {
  case $1 in
  *.ko) cp "$1" "$2" ;;
  *.ko.xz) xz -dc "$1" >"$2" ;;
  *.ko.gz) gzip -dc "$1" >"$2" ;;
  *.ko.zst)
    ensure_packages zstd
    zstd -qdc "$1" >"$2"
    ;;
  *) fail "unknown module file $1" ;;
  esac
}

# build_initramfs DIR: DIR/initrd.cpio, and DIR/new.img and DIR/earlier.img.
build_initramfs() {
  local dir=$1 stage=$1/initramfs release modules fs path lib
  release=$(cat "$kernel_dir/release")
  modules=$kernel_dir/root/lib/modules/$release
  mkdir -p "$stage"/{bin,dev,proc,sys,tmp,images,lib/modules/power_cut}
  cp /bin/busybox "$stage/bin/busybox"
  if ldd /bin/busybox >/dev/null 2>&1; then
    fail "/bin/busybox is not static; busybox-static provides one"
  fi
  install -m 755 "$repo/tests/power_cut_init.sh" "$stage/init"
  install -m 755 "$tool_dir/frame_export" "$stage/bin/frame_export"
  # The tool's shared libraries and the dynamic loader, at the paths that
  # ldd finds them.
  for lib in $(ldd "$tool_dir/frame_export" | grep -oE '/[^ ]+'); do
    mkdir -p "$stage$(dirname "$lib")"
    cp -L "$lib" "$stage$lib"
  done
  printf "DRIVE_ROOT='%s'\n" "$drive_root" >"$stage/power_cut.conf"

  # FS.BUS.list: the modules that a trial on FS over BUS loads, in order.
  # crc32c_generic first: libcrc32c, ext4 and btrfs take the crc32c
  # algorithm when they load or mount, and no modprobe in the guest could
  # bring it in on demand; so do FAT and exFAT their character sets.
  local bus fs_modules bus_modules
  for fs in ext4 xfs btrfs vfat exfat; do
    fs_modules="crc32c_generic $(charset_modules "$fs") $fs"
    for bus in virtio usb; do
      case $bus in
      virtio) bus_modules="virtio_pci virtio_blk" ;;
      # QEMU's usb-storage is a bulk-only device: usb_storage, no uas.
      usb) bus_modules="xhci_pci usb_storage sd_mod" ;;
      esac
      load_order "$modules" $bus_modules $fs_modules >"$dir/$fs.$bus.modules"
      while read -r path; do
        name=${path##*/}
        name=${name%%.ko*}.ko
        [ -e "$stage/lib/modules/power_cut/$name" ] || copy_module "$modules/$path" "$stage/lib/modules/power_cut/$name"
        echo "$name"
      done <"$dir/$fs.$bus.modules" >"$stage/lib/modules/power_cut/$fs.$bus.list"
    done
  done

  # Two images whose frames all differ: the cut run's, and the earlier
  # export's, which is an image of 1001 records without its first record,
  # so that its frame N is frame N+1 of the other.
  "$tool_dir/sample_image" make "$dir/new.img" >/dev/null
  "$tool_dir/sample_image" make "$dir/shifted.img" 1001 >/dev/null
  local lead=8 record=$((8 + 4096))
  { head -c $lead "$dir/shifted.img" && tail -c +$((lead + record + 1)) "$dir/shifted.img"; } >"$dir/earlier.img"
  rm "$dir/shifted.img"
  [ "$(stat -c %s "$dir/earlier.img")" -eq "$(stat -c %s "$dir/new.img")" ] || fail "the earlier image came out of the wrong size"
  cp "$dir/new.img" "$dir/earlier.img" "$stage/images/"

  # The kernel unpacks an uncompressed archive at once; under TCG it would
  # take a while to inflate one.
  (cd "$stage" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null) >"$dir/initrd.cpio"
}

# --- A trial ---------------------------------------------------------------------

# classify FOLDER: sets new earlier absent damaged parts, adds to notes.
classify() {
  local folder=$1 type size name n image rc line damage
  declare -A frame_size=() entry=() bad_new=() bad_earlier=() damage_of=()
  new=0 earlier=0 absent=0 damaged=0 parts=0
  if [ ! -d "$folder" ]; then
    notes+=("the folder is gone")
    damaged=1000
    return
  fi
  # A listing that fails before its end (a read error) would leave entries
  # out.
  if ! find "$folder" -mindepth 1 -maxdepth 1 -printf '%y %s %f\0' >"$dir/listing" 2>>"$dir/log"; then
    notes+=("the folder cannot be listed whole")
    damaged=1000
    return
  fi
  while IFS=' ' read -r -d '' type size name; do
    entry[$name]=1
    if [[ $type == f && $name =~ ^ramka[0-9]{3}\.bin$ ]]; then
      frame_size[$name]=$size
    elif [[ $type == f && $name =~ ^ramka[0-9]{3}\.bin\.part$ ]]; then
      parts=$((parts + 1))
    else
      damaged=$((damaged + 1))
      notes+=("an entry that is no frame file: '$name' (type $type)")
    fi
  done <"$dir/listing"
  # sample_image compares each frame file byte for byte with the frame that
  # an export of the image must give, and names those that differ.
  for image in new earlier; do
    rc=0
    timeout 300 "$tool_dir/sample_image" check "$run_dir/$image.img" "$folder" >"$dir/check-$image.txt" || rc=$?
    [ $rc -le 1 ] || {
      notes+=("sample_image check failed ($rc)")
      damaged=1000
      return
    }
    while IFS= read -r line; do
      [[ $line =~ ^(ramka[0-9]{3}\.bin):\  ]] || continue
      if [ $image = new ]; then bad_new[${BASH_REMATCH[1]}]=1; else bad_earlier[${BASH_REMATCH[1]}]=1; fi
    done <"$dir/check-$image.txt"
  done
  for n in $(seq 0 999); do
    printf -v name 'ramka%03d.bin' "$n"
    if [ -z "${frame_size[$name]:-}" ]; then
      [ -n "${entry[$name]:-}" ] || absent=$((absent + 1))  # else counted above
    elif [ -z "${bad_new[$name]:-}" ]; then
      if [ -z "${bad_earlier[$name]:-}" ]; then
        notes+=("$name matches both images: the test's images are wrong")
        damaged=$((damaged + 1))
      else
        new=$((new + 1))
      fi
    elif [ -z "${bad_earlier[$name]:-}" ]; then
      earlier=$((earlier + 1))
    else
      damaged=$((damaged + 1))
      if [ "${frame_size[$name]}" -ne 4096 ]; then
        damage="of ${frame_size[$name]} bytes"
      else
        damage="of 4096 bytes that are neither image's frame"
      fi
      damage_of[$damage]+=" $name"
    fi
  done
  # One line for each kind of damage, naming the first frames and the last.
  local names
  for damage in "${!damage_of[@]}"; do
    read -r -a names <<<"${damage_of[$damage]}"
    if [ ${#names[@]} -le 4 ]; then
      notes+=("${#names[@]} frame files $damage: ${names[*]}")
    else
      notes+=("${#names[@]} frame files $damage: ${names[*]:0:3} ... ${names[-1]}")
    fi
  done
}

# clear_fat_dirty_bit: Linux's FAT driver sets a bit in the boot sector
# (byte 0x41 on FAT32) while the volume is mounted and clears it at the
# unmount, so every cut and pull leaves it set, and fsck.fat counts it, and
# the backup boot sector's difference with it, as errors. A restart's check
# clears it (fsck.fat -a does); here that bit alone is cleared, so that the
# check then finds any other error.
clear_fat_dirty_bit() {
  local state
  state=$(od -An -tu1 -j65 -N1 "$disk" | tr -d ' ')
  [ $((state & 1)) -eq 1 ] || return 0
  echo "the FAT volume's dirty bit is set, as Linux leaves it while mounted: cleared for the check" >>"$dir/log"
  printf "\\$(printf '%03o' $((state & ~1 & 255)))" | dd of="$disk" bs=1 seek=65 count=1 conv=notrunc status=none
}

# pull_stick: removes the USB stick through QMP, as one pulls it out: no
# word to the guest first. True once QEMU reports the device deleted; says
# why not otherwise. Each read waits 10 s at most.
pull_stick() {
  local reply deleted='' returned='' n
  # The socket and socat end with QEMU; timeout ends socat in any case.
  coproc qmp { exec timeout 30 socat - "UNIX-CONNECT:$dir/qmp.sock" 2>>"$dir/qmp.err"; }
  qmp_read() {
    IFS= read -r -t 10 -u "${qmp[0]}" reply || return 1
    reply=${reply%$'\r'}
    echo "qmp: < $reply" >>"$dir/log"
  }
  qmp_send() {
    echo "qmp: > $1" >>"$dir/log"
    echo "$1" >&"${qmp[1]}"
  }
  qmp_read && [[ $reply == *'"QMP"'* ]] || {
    echo "no QMP greeting on $dir/qmp.sock: $(cat "$dir/qmp.err" 2>/dev/null)"
    return 1
  }
  qmp_send '{"execute":"qmp_capabilities"}'
  qmp_read && [[ $reply == '{"return": {}}' ]] || {
    echo "QMP refused qmp_capabilities: ${reply:-no answer}"
    return 1
  }
  qmp_send '{"execute":"device_del","arguments":{"id":"stickdev"}}'
  # The answer and the event come in either order; a few other events may
  # come between them.
  for n in $(seq 20); do
    qmp_read || break
    case $reply in
    '{"return": {}}') returned=1 ;;
    *'"error"'*)
      echo "QMP refused device_del: $reply"
      return 1
      ;;
    *'"DEVICE_DELETED"'*'"stickdev"'*) deleted=1 ;;
    esac
    [ -z "$returned" ] || [ -z "$deleted" ] || break
  done
  exec {qmp[1]}>&-
  wait "$qmp_PID" 2>/dev/null || true
  [ -n "$returned" ] || {
    echo "QMP did not answer device_del"
    return 1
  }
  [ -n "$deleted" ] || {
    echo "QEMU did not report the stick deleted within 10 s"
    return 1
  }
}

# fat_findings FILE MOMENT: the lines of fsck.fat's report in FILE that
# are findings after a trial at MOMENT. Left out: FAT32's count of free
# clusters (in its FSInfo sector) out of date, as it is until Linux writes
# it back or unmounts, a hint that no driver trusts for its allocations.
# After a mid-run cut or pull, also what FAT, which has no journal, leaves
# of the step under way whatever the tool does:
# - clusters that no entry names, which fsck.fat reclaims: a file that was
#   being made can have its clusters marked used in the FAT and no entry
#   yet that names them;
# - the two copies of the FAT that differ, each whole: the first written,
#   the second not yet (fsck.fat takes the first, as Linux does);
# - a frame file and its own temporary file that share their clusters,
#   one of which fsck.fat would truncate: a rename caught halfway, its new
#   entry on the disk and the old one not yet gone. Both name the frame's
#   whole data, as the frames' check, which reads the disk unrepaired,
#   still sees.
# After exit 0 nothing may be left out but the count: all that the tool
# made is on the disk.
fat_findings() {
  local midrun=0
  case $2 in *exit0*) ;; *) midrun=1 ;; esac
  awk -v midrun=$midrun '
    # The frame file that a line of the report names, itself or through
    # its temporary name: "ramka007.bin" for "/frames/ramka007.bin.part".
    function frame_of(line) {
      return line ~ /^\/frames\/ramka[0-9][0-9][0-9]\.bin/ ? substr(line, 9, 12) : ""
    }
    /^fsck\.fat [0-9]/ || /^Leaving filesystem unchanged\.$/ || /: [0-9]+ files, [0-9]+\/[0-9]+ clusters$/ || /^$/ { next }
    /^Free cluster summary wrong \([0-9]+ vs\. really [0-9]+\)$/ { free = 1; next }
    free && /^  Auto-correcting\.$/ { free = 0; next }
    { free = 0 }
    midrun && /^Reclaimed [0-9]+ unused clusters? \([0-9]+ bytes\)\.$/ { next }
    midrun && /^FATs differ but appear to be intact\.$/ { fats = 1; next }
    fats && /^  Using first FAT\.$/ { fats = 0; next }
    { fats = 0 }
    # "/frames/A  and", "/frames/B", "  share clusters.", "  Truncating
    # second to 0 bytes.", where A and B are a frame file and its
    # temporary file, in either order.
    midrun && /^\/frames\/ramka[0-9][0-9][0-9]\.bin(\.part)?  and$/ {
      first = $0
      a = substr($0, 9, length($0) - 13)
      second = shared = cut = ""
      if ((getline second) > 0 && frame_of(second) == frame_of(first) && second != "/frames/" a &&
          second ~ /^\/frames\/ramka[0-9][0-9][0-9]\.bin(\.part)?$/ &&
          (getline shared) > 0 && shared == "  share clusters." &&
          (getline cut) > 0 && cut == "  Truncating second to 0 bytes.") {
        truncated[second] = 1
        next
      }
      print first
      if (second != "") print second
      if (shared != "") print shared
      if (cut != "") print cut
      next
    }
    # What fsck.fat then finds of the one it truncated.
    ($0 in truncated) {
      first = $0
      size = cut = ""
      if ((getline size) > 0 && size ~ /^  File size is [0-9]+ bytes, cluster chain length is 0 bytes\.$/ &&
          (getline cut) > 0 && cut == "  Truncating file to 0 bytes.") {
        delete truncated[first]
        next
      }
      print first
      if (size != "") print size
      if (cut != "") print cut
      next
    }
    { print }
  ' "$1"
}

# exfat_findings FILE MOMENT: the lines of fsck.exfat's report in FILE
# that are findings after a trial at MOMENT. Left out after a mid-run cut or
# pull: a file or folder with more clusters allocated than its size takes,
# which fsck.exfat truncates. exFAT has no journal either, so a folder that
# grew by a cluster for the entries of new files (or a file that grew) can
# have its allocation on the disk and not yet its new size, whatever the
# tool does; what lies past the size is what the cut lost. After exit 0
# nothing may be left out.
exfat_findings() {
  local grown=0
  case $2 in *exit0*) ;; *) grown=1 ;; esac
  awk -v grown=$grown '
    /^exfatprogs version : / || /: corrupted\. directories [0-9]+, files [0-9]+$/ || /: files corrupted [0-9]+, files fixed [0-9]+$/ || /^$/ { next }
    grown && /^ERROR: .*: more clusters are allocated\. truncate to [0-9]+ bytes at 0x[0-9a-f]+\. Truncate \(y\/N\)\? n$/ { next }
    { print }
  ' "$1"
}

# read_fat_folder DEST: copies the frame folder off the FAT disk into
# DEST/frames with mtools, which reads the disk image itself; false if it
# cannot. Each directory entry comes out as a file of the size that the
# entry gives, which is what a mount would show; a folder as a folder.
read_fat_folder() {
  local rc=0
  mkdir -p "$1"
  timeout 300 mdir -i "$disk" -b ::/ >"$dir/fat-root.txt" 2>>"$dir/log" || rc=$?
  [ $rc -eq 0 ] || {
    notes+=("mtools cannot read the FAT disk's root folder ($rc)")
    return 1
  }
  # Absent, the folder is gone, which classify reports.
  grep -qx '::/frames/\?' "$dir/fat-root.txt" || return 0
  timeout 300 mcopy -i "$disk" -s -Q ::frames "$1/" </dev/null >>"$dir/log" 2>&1 || rc=$?
  [ $rc -eq 0 ] || {
    notes+=("mtools cannot copy the frame folder off the FAT disk ($rc)")
    return 1
  }
}

# run_trial FS MOMENT DIR: one boot and its check, in a subshell of its own;
# writes DIR/result.
run_trial() {
  local fs=$1 moment=$2 token start now line outcome='' ended='' cut='' boot=- fsck=- rc kernel_image
  local bus event disk_options qmp_error status lines err lost='' halfway='' fats='' grown=''
  # Not local: the EXIT trap and classify read them after this returns.
  dir=$3
  disk=$dir/disk.img mnt=$dir/mnt qemu_pid='' loop='' mounted=''
  notes=()
  new=- earlier=- absent=- damaged=- parts=- tool=-
  cleanup() {
    [ -z "$qemu_pid" ] || kill -KILL "$qemu_pid" 2>/dev/null || true
    [ -z "$mounted" ] || umount "$mnt" || true
    [ -z "$loop" ] || losetup -d "$loop" || true
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  attach() {
    loop=$(losetup --find --show "$@" "$disk")
  }
  detach() {
    losetup -d "$loop"
    loop=
  }
  # exFAT is read through exfat-fuse, which mount runs as mount.exfat-fuse.
  mount_disk() {
    local type=$fs
    [ "$fs" != exfat ] || type=exfat-fuse
    timeout 300 mount -t "$type" "$@" "$loop" "$mnt" && mounted=1
  }
  unmount_disk() {
    timeout 300 umount "$mnt"
    mounted=
  }
  write_result() {
    local verdict=$1
    {
      printf 'verdict=%q new=%q earlier=%q absent=%q damaged=%q parts=%q fsck=%q cut=%q tool=%q boot=%q\n' \
        "$verdict" "$new" "$earlier" "$absent" "$damaged" "$parts" "$fsck" "${cut:--}" "$tool" "$boot"
      printf 'notes=('
      [ ${#notes[@]} -eq 0 ] || printf '%q ' "${notes[@]}"
      printf ')\n'
    } >"$dir/result"
  }

  mkdir -p "$mnt"
  truncate -s 512M "$disk"
  case $fs in
  ext4) mkfs.ext4 -q "$disk" ;;
  xfs) mkfs.xfs -q "$disk" ;;
  btrfs) mkfs.btrfs -q "$disk" >/dev/null ;;
  vfat) mkfs.vfat -F 32 "$disk" >/dev/null ;;
  exfat) mkfs.exfat "$disk" >/dev/null ;;
  esac

  # A cut trial's disk is a virtio disk; a pull trial's a USB stick on an
  # xHCI controller, which QMP can remove.
  case $moment in
  pull-*)
    bus=usb event=pull
    disk_options=(-device qemu-xhci,id=xhci
      -drive "file=$disk,format=raw,if=none,id=stick,cache=writeback"
      -device usb-storage,bus=xhci.0,drive=stick,id=stickdev
      -qmp "unix:$dir/qmp.sock,server=on,wait=off")
    ;;
  *)
    bus=virtio event=cut
    disk_options=(-drive "file=$disk,format=raw,if=virtio,cache=writeback")
    ;;
  esac
  token=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  kernel_image=$kernel_dir/vmlinux
  [ -f "$kernel_image" ] || kernel_image=$kernel_dir/root/boot/vmlinuz-$(cat "$kernel_dir/release")
  : >"$dir/serial.log"
  start=$(date +%s%N)
  qemu-system-x86_64 -accel tcg -cpu max -m 512M -smp 1 \
    -nodefaults -no-user-config -display none -no-reboot \
    -chardev "file,id=console,path=$dir/serial.log" -serial chardev:console \
    "${disk_options[@]}" \
    -kernel "$kernel_image" -initrd "$run_dir/initrd.cpio" \
    -append "console=ttyS0 quiet panic=-1 pc_fs=$fs pc_moment=$moment pc_token=$token pc_cut_after=$(cut_after_on "$fs" "$moment")" \
    </dev/null >"$dir/qemu.out" 2>"$dir/qemu.err" &
  qemu_pid=$!

  # The cut comes the moment the guest asks for it, and so does a pull,
  # after which the guest reports how the tool ended; every other end of
  # the boot fails the trial. A line counts once it is whole: the console
  # ends each with CR LF, and the file may hold the start of one.
  local deadline=$((SECONDS + boot_timeout)) eol=$'\r$'
  while :; do
    if [ -z "$outcome" ] && line=$(grep -a -m1 -E "^power-cut $token (cut|pull) .*$eol" "$dir/serial.log"); then
      if [ $bus = virtio ]; then
        kill -KILL "$qemu_pid" 2>/dev/null || true
      elif ! qmp_error=$(pull_stick); then
        kill -KILL "$qemu_pid" 2>/dev/null || true
        outcome="qmp: the stick could not be pulled: $qmp_error"
        break
      fi
      line=${line%$'\r'}
      outcome=${line#"power-cut $token "}
      [ $bus = usb ] || break
    fi
    if [ -n "$outcome" ] && line=$(grep -a -m1 -E "^power-cut $token ended .*$eol" "$dir/serial.log"); then
      kill -KILL "$qemu_pid" 2>/dev/null || true
      line=${line%$'\r'}
      ended=${line#"power-cut $token ended "}
      break
    fi
    if line=$(grep -a -m1 -E "^power-cut $token fail .*$eol" "$dir/serial.log"); then
      # A failing guest prints what it knows, then powers off.
      for _ in $(seq 100); do
        kill -0 "$qemu_pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -KILL "$qemu_pid" 2>/dev/null || true
      line=${line%$'\r'}
      outcome=${line#"power-cut $token "}
      break
    fi
    if [ "$boot" = - ] && grep -aq "^power-cut $token step mounted" "$dir/serial.log"; then
      now=$(date +%s%N)
      boot=$(((now - start) / 10000000))
      boot=$((boot / 100)).$(printf '%02d' $((boot % 100)))
    fi
    if ! kill -0 "$qemu_pid" 2>/dev/null; then
      if [ -z "$outcome" ]; then
        outcome="qemu: QEMU ended before the guest asked for the $event"
      else
        outcome="qemu: QEMU ended after the pull, before the guest said how the tool ended"
      fi
      break
    fi
    if [ $SECONDS -ge $deadline ]; then
      kill -KILL "$qemu_pid" 2>/dev/null || true
      if [ -z "$outcome" ]; then
        outcome="timeout: the guest asked for no cut or pull within $boot_timeout s"
      else
        outcome="timeout: the guest did not say how the tool ended within $boot_timeout s of its start"
      fi
      break
    fi
    sleep 0.02
  done
  wait "$qemu_pid" 2>/dev/null || true
  qemu_pid=
  # A guest that failed may have powered off between two looks at its console.
  if [[ $outcome == qemu:* ]] && line=$(grep -a -m1 -E "^power-cut $token fail " "$dir/serial.log"); then
    line=${line%$'\r'}
    outcome=${line#"power-cut $token "}
  fi
  tr -d '\r' <"$dir/serial.log" | grep -a "^power-cut $token " | sed "s/^power-cut $token /guest: /" >>"$dir/log" || true
  case $outcome in
  cut\ frame=* | pull\ frame=*)
    cut=$(sed -E 's/^(cut|pull) frame=([0-9]+) at=([0-9.]+)$/frame \2 at \3 s/' <<<"$outcome")
    ;;
  cut\ exit0\ * | pull\ exit0\ *)
    cut="exit 0 (run ${outcome#* exit0 run=} s)"
    tool=0
    ;;
  *)
    notes+=("${outcome#fail }")
    if [[ $outcome == fail* ]]; then
      notes+=("the tool's last lines: $(tr -d '\r' <"$dir/serial.log" | sed -n 's/^  tool: //p' | tr '\n' '|')")
    else
      notes+=("QEMU's errors: $(tail -n 5 "$dir/qemu.err" | tr '\n' ' ')")
      notes+=("the console's last lines: $(tr -d '\r' <"$dir/serial.log" | tail -n 8 | tr '\n' '|')")
    fi
    write_result fail
    return
    ;;
  esac

  # How the tool ended after a pull: "status=N lines=L err=LINE".
  if [ $bus = usb ]; then
    if [[ $ended =~ ^status=([0-9]+)\ lines=([0-9]+)\ err=(.*)$ ]]; then
      status=${BASH_REMATCH[1]} lines=${BASH_REMATCH[2]} err=${BASH_REMATCH[3]}
    else
      status=- lines=- err=''
      notes+=("the guest's report of the tool's end is garbled: '$ended'")
    fi
    case $status in
    0) tool=0 ;;
    1) tool="1 ${err:-(no line)}" ;;
    *) tool="$status ${err:-(no line)}" ;;
    esac
    tool=${tool/Cannot /}
    tool=${tool/ output file./}
    case $moment in
    pull-exit0)
      [ "$status" = 0 ] && [ "$lines" = 0 ] ||
        notes+=("the tool, which had exited with 0 before the pull, reported status $status with $lines line(s) on standard error: '$err'")
      ;;
    *)
      if [ "$status" = 0 ]; then
        notes+=("the tool exited with 0 although its stick was pulled out before it ended")
      elif [ "$status" != 1 ] || [ "$lines" != 1 ] ||
        { [ "$err" != "Cannot open output file." ] && [ "$err" != "Cannot write output file." ]; }; then
        notes+=("the tool ended with status $status and $lines line(s) on standard error, the last '$err', not status 1 and one failure line")
      fi
      ;;
    esac
  fi

  # The checks a restart would make, in the order each file system needs.
  rc=0
  case $fs in
  ext4)
    # e2fsck replays the journal as a boot does; a second pass then checks
    # the whole file system and changes nothing.
    timeout 300 e2fsck -E journal_only -y "$disk" >>"$dir/log" 2>&1 || rc=$?
    [ $rc -le 1 ] || notes+=("e2fsck could not replay the journal ($rc)")
    rc=0
    timeout 300 e2fsck -fn "$disk" >>"$dir/log" 2>&1 || rc=$?
    if [ $rc -ne 0 ]; then
      # Repaired, the frames can still be counted; the trial fails anyway.
      timeout 300 e2fsck -fy "$disk" >>"$dir/log" 2>&1 || true
    fi
    attach --read-only
    ;;
  xfs | btrfs)
    # Only a mount replays XFS's log (xfs_repair refuses a dirty one) and
    # btrfs's log tree (btrfs check reads the committed trees), so the disk
    # is mounted and unmounted first, as a restart would.
    attach
    mount_disk || notes+=("the disk does not mount after the cut")
    if [ -n "$mounted" ]; then
      unmount_disk
    fi
    detach
    if [ "$fs" = xfs ]; then
      timeout 300 xfs_repair -n "$disk" >>"$dir/log" 2>&1 || rc=$?
    else
      timeout 300 btrfs check --readonly "$disk" >>"$dir/log" 2>&1 || rc=$?
    fi
    attach --read-only
    ;;
  vfat)
    clear_fat_dirty_bit
    timeout 300 fsck.fat -n "$disk" >"$dir/fsck.txt" 2>&1 || rc=$?
    cat "$dir/fsck.txt" >>"$dir/log"
    if [ $rc -eq 1 ] && [ -z "$(fat_findings "$dir/fsck.txt" "$moment")" ]; then
      echo "fsck.fat found only what a cut leaves on FAT of the step under way" >>"$dir/log"
      rc=0
      lost=$(sed -n 's/^Reclaimed \([0-9]*\) unused clusters\{0,1\} .*/\1/p' "$dir/fsck.txt")
      halfway=$(grep -c '^  share clusters\.$' "$dir/fsck.txt" || true)
      [ "$halfway" != 0 ] || halfway=''
      ! grep -q '^FATs differ but appear to be intact\.$' "$dir/fsck.txt" || fats='FATs differ'
    fi
    if [ $rc -ne 0 ]; then
      # Repaired as a restart's check would, the frames can still be
      # counted; the trial fails anyway.
      timeout 300 fsck.fat -a "$disk" >>"$dir/log" 2>&1 || true
    fi
    ;;
  exfat)
    # fsck.exfat passes over the volume's dirty flag, which Linux sets while
    # the volume is mounted.
    timeout 300 fsck.exfat -n "$disk" >"$dir/fsck.txt" 2>&1 || rc=$?
    cat "$dir/fsck.txt" >>"$dir/log"
    if [ $rc -ne 0 ]; then
      if [ $rc -eq 4 ] && [ -z "$(exfat_findings "$dir/fsck.txt" "$moment")" ]; then
        echo "fsck.exfat found only what a cut leaves on exFAT while a file or folder grows" >>"$dir/log"
        rc=0
        grown=$(grep -c 'more clusters are allocated' "$dir/fsck.txt" || true)
      fi
      # Repaired as a restart's check would repair it, the disk reads
      # through exfat-fuse as it would through Linux; where the check
      # failed, the frames can still be counted, and the trial fails anyway.
      timeout 300 fsck.exfat -y "$disk" >>"$dir/log" 2>&1 || true
    fi
    attach --read-only
    ;;
  esac
  if [ $rc -ne 0 ]; then
    fsck="errors ($rc)"
  else
    fsck=${lost:+$lost lost }${halfway:+$halfway halfway }${fats:+$fats }${grown:+$grown grown }
    fsck=${fsck% }
    fsck=${fsck:-clean}
  fi
  [ $rc -eq 0 ] || notes+=("the file system check found errors after the $event ($rc); see $dir/log")
  if [ $fs = vfat ]; then
    if ! read_fat_folder "$dir/copy"; then
      write_result fail
      return
    fi
    classify "$dir/copy/frames"
  else
    if ! mount_disk -o ro; then
      notes+=("the disk does not mount read-only after the check")
      write_result fail
      return
    fi
    classify "$mnt/frames"
    unmount_disk
    detach
  fi

  # The promises; classify has named any damage.
  case $moment in
  empty | exit0-empty)
    [ "$earlier" -eq 0 ] || notes+=("$earlier frames of the earlier image in a folder that had none")
    ;;
  *)
    [ "$absent" -eq 0 ] || notes+=("$absent frames absent that the earlier export had made durable")
    ;;
  esac
  case $moment in
  exit0 | exit0-empty | pull-exit0)
    [ "$new" -eq 1000 ] || notes+=("only $new of 1000 frames are this run's after exit 0")
    ;;
  esac
  if [ ${#notes[@]} -eq 0 ]; then write_result pass; else write_result fail; fi
}

# --- The run -------------------------------------------------------------------------

prepare_kernel
run_dir=$(mktemp -d "$work_dir/run.XXXXXX")
build_initramfs "$run_dir"
# A Unix socket's path holds at most 107 bytes.
for trial in "${trials[@]}"; do
  case $trial in
  *:pull-*)
    socket=$run_dir/${trial/:/-}/qmp.sock
    [ ${#socket} -le 107 ] || fail "the QMP socket's path is too long for a Unix socket (${#socket} bytes, 107 at most): $socket; give a shorter WORK_DIR"
    ;;
  esac
done
echo "== power cut: ${#trials[@]} trials, $jobs at once, kernel $(cat "$kernel_dir/release") under TCG; work in $run_dir"

pids=()
stop_trials() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  wait
}
trap 'stop_trials; exit 130' INT TERM
# run_order: the trials, the longest first (a mid-run trial takes about
# three times its wait, an exit0 trial one run at full speed), so that
# the short ones fill the cores while the long ones end.
run_order() {
  local trial moment
  for trial in "${trials[@]}"; do
    moment=${trial#*:}
    case $moment in
    *exit0*) echo "0 $trial" ;;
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
if [ $failed -eq 0 ]; then
  rm -rf "$run_dir"
else
  echo
  printf '%s\n' "${reasons[@]}" | head -n 60
  echo "the trials' logs, consoles and disks are in $run_dir"
fi
echo "power_cut: $passed passed, $failed failed"
[ $failed -eq 0 ]
