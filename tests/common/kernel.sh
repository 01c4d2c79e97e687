# shellcheck shell=bash
# Sourced: Debian's kernel, fetched with apt-get download and unpacked (never
# installed), and an initramfs of busybox for a guest that QEMU boots with it.
#   kernel_prepare CACHE   sets kernel_dir: CACHE/PACKAGE_VERSION, unpacked
#                          unless an earlier run left it (root/, release,
#                          vmlinux where the bzImage gives one)
#   kernel_release         the kernel's release (6.1.0-...-amd64)
#   kernel_image           the file QEMU boots: vmlinux, else the bzImage
#   initramfs_stage STAGE INIT
#                          a staging folder: busybox, INIT as /init, and
#                          /lib/modules/power_cut/FS.BUS.list, the modules
#                          that a guest with FS (ext4 xfs btrfs vfat exfat)
#                          on BUS (virtio, usb: usb-storage on xHCI) loads,
#                          in order, with the files
#   initramfs_modules STAGE LIST MODULE...
#                          /lib/modules/power_cut/LIST.list: the MODULEs
#                          (dm_flakey) with what they depend on, in order,
#                          with the files, for the guest's load_modules
#   initramfs_program STAGE PROGRAM [NAME]
#                          PROGRAM as /bin/NAME, with its shared libraries
#   initramfs_pack STAGE CPIO
#                          the archive, uncompressed
# Needs rc.sh and scripts/packages.sh.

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

# A lock keeps two runs that share CACHE from unpacking at once; only the
# kernel in use is kept.
kernel_prepare() {
  local cache=$1 package version lock attempt old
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

kernel_release() {
  cat "$kernel_dir/release"
}

kernel_image() {
  if [ -f "$kernel_dir/vmlinux" ]; then
    echo "$kernel_dir/vmlinux"
  else
    echo "$kernel_dir/root/boot/vmlinuz-$(kernel_release)"
  fi
}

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
  config=$kernel_dir/root/boot/config-$(kernel_release)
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

initramfs_stage() {
  local stage=$1 fs bus fs_modules bus_modules
  mkdir -p "$stage"/{bin,dev,proc,sys,tmp,images,lib/modules/power_cut}
  if ldd /bin/busybox >/dev/null 2>&1; then
    fail "/bin/busybox is not static; busybox-static provides one"
  fi
  cp /bin/busybox "$stage/bin/busybox"
  install -m 755 "$2" "$stage/init"
  install -m 644 "$(dirname "${BASH_SOURCE[0]}")/guest_init.sh" "$stage/guest_init.sh"
  # crc32c_generic first: libcrc32c, ext4 and btrfs take the crc32c
  # algorithm when they load or mount, and no modprobe in the guest could
  # bring it in on demand; so do FAT and exFAT their character sets.
  for fs in ext4 xfs btrfs vfat exfat; do
    fs_modules="crc32c_generic $(charset_modules "$fs") $fs"
    for bus in virtio usb; do
      case $bus in
      virtio) bus_modules="virtio_pci virtio_blk" ;;
      # QEMU's usb-storage is a bulk-only device: usb_storage, no uas.
      usb) bus_modules="xhci_pci usb_storage sd_mod" ;;
      esac
      initramfs_modules "$stage" "$fs.$bus" $bus_modules $fs_modules
    done
  done
}

# stage_modules STAGE MODULE_FILE...: each module file (relative to the
# kernel's module folder) as a plain .ko in the stage, once; prints their
# names in order.
stage_modules() {
  local stage=$1 modules path name
  shift
  modules=$kernel_dir/root/lib/modules/$(kernel_release)
  for path in "$@"; do
    name=${path##*/}
    name=${name%%.ko*}.ko
    [ -e "$stage/lib/modules/power_cut/$name" ] || copy_module "$modules/$path" "$stage/lib/modules/power_cut/$name"
    echo "$name"
  done
}

initramfs_modules() {
  local stage=$1 list=$2 files
  shift 2
  files=$(load_order "$kernel_dir/root/lib/modules/$(kernel_release)" "$@")
  stage_modules "$stage" $files >"$stage/lib/modules/power_cut/$list.list"
}

initramfs_program() {
  local stage=$1 program=$2 name=${3:-${2##*/}} lib
  install -m 755 "$program" "$stage/bin/$name"
  # Its shared libraries and the dynamic loader, at the paths that ldd
  # finds them.
  for lib in $(ldd "$program" | grep -oE '/[^ ]+'); do
    mkdir -p "$stage$(dirname "$lib")"
    cp -L "$lib" "$stage$lib"
  done
}

# The kernel unpacks an uncompressed archive at once; under TCG it would
# take a while to inflate one.
initramfs_pack() {
  (cd "$1" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null) >"$2"
}
