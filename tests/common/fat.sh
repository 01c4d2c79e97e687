# shellcheck shell=bash
# Sourced: FAT32 on the host, whose kernel may lack FAT (this machine's has
# no driver): dosfstools checks the image, mtools reads it in user space.
#   fat_clear_dirty_bit IMAGE LOG
#                   clears the bit that Linux leaves set while mounted
#   fat_findings REPORT WHEN
#                   the lines of fsck.fat's report that are findings after
#                   a cut or pull at WHEN: midrun (the tool still ran) or
#                   exit0 (it had exited with 0)
#   fat_passed_over REPORT
#                   what the check passed over mid-run, for the table:
#                   "N lost", "N halfway", "FATs differ"
#   fat_read_folder IMAGE FOLDER DEST LOG
#                   copies FOLDER off the image into DEST/FOLDER; false,
#                   with a note, if mtools cannot

# Linux's FAT driver sets a bit in the boot sector (byte 0x41 on FAT32)
# while the volume is mounted and clears it at the unmount, so every cut and
# pull leaves it set, and fsck.fat counts it, and the backup boot sector's
# difference with it, as errors. A restart's check clears it (fsck.fat -a
# does); here that bit alone is cleared, so that the check then finds any
# other error.
fat_clear_dirty_bit() {
  local state
  state=$(od -An -tu1 -j65 -N1 "$1" | tr -d ' ')
  [ $((state & 1)) -eq 1 ] || return 0
  echo "the FAT volume's dirty bit is set, as Linux leaves it while mounted: cleared for the check" >>"$2"
  printf "\\$(printf '%03o' $((state & ~1 & 255)))" | dd of="$1" bs=1 seek=65 count=1 conv=notrunc status=none
}

# Left out: FAT32's count of free clusters (in its FSInfo sector) out of
# date, as it is until Linux writes it back or unmounts, a hint that no
# driver trusts for its allocations. After a mid-run cut or pull, also what
# FAT, which has no journal, leaves of the step under way whatever the tool
# does:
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
  [ "$2" != midrun ] || midrun=1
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

fat_passed_over() {
  local lost halfway fats=''
  lost=$(sed -n 's/^Reclaimed \([0-9]*\) unused clusters\{0,1\} .*/\1/p' "$1")
  halfway=$(grep -c '^  share clusters\.$' "$1" || true)
  [ "$halfway" != 0 ] || halfway=''
  ! grep -q '^FATs differ but appear to be intact\.$' "$1" || fats='FATs differ'
  echo "${lost:+$lost lost }${halfway:+$halfway halfway }$fats"
}

# Each directory entry comes out as a file of the size that the entry
# gives, which is what a mount would show; a folder as a folder. An absent
# FOLDER is left absent, for the caller to report.
fat_read_folder() {
  local image=$1 folder=$2 dest=$3 log=$4 rc=0
  mkdir -p "$dest"
  timeout 300 mdir -i "$image" -b ::/ >"$dest.root.txt" 2>>"$log" || rc=$?
  [ $rc -eq 0 ] || {
    note "mtools cannot read the FAT disk's root folder ($rc)"
    return 1
  }
  grep -qx "::/$folder/\\?" "$dest.root.txt" || return 0
  timeout 300 mcopy -i "$image" -s -Q "::$folder" "$dest/" </dev/null >>"$log" 2>&1 || rc=$?
  [ $rc -eq 0 ] || {
    note "mtools cannot copy the frame folder off the FAT disk ($rc)"
    return 1
  }
}
