# shellcheck shell=bash
# Sourced: exFAT on the host, whose kernel may lack exFAT (this machine's
# has no driver): exfatprogs checks the image, and exfat-fuse mounts it
# read-only through a loop device (mount runs it as mount.exfat-fuse; see
# disk.sh).
#   exfat_findings REPORT WHEN
#                   the lines of fsck.exfat's report that are findings after
#                   a cut or pull at WHEN: midrun or exit0
#   exfat_passed_over REPORT
#                   what the check passed over mid-run, for the table:
#                   "N grown"
# fsck.exfat passes over the volume's dirty flag itself, which Linux sets
# while the volume is mounted.

# Left out after a mid-run cut or pull: a file or folder with more clusters
# allocated than its size takes, which fsck.exfat truncates. exFAT has no
# journal either, so a folder that grew by a cluster for the entries of new
# files (or a file that grew) can have its allocation on the disk and not
# yet its new size, whatever the tool does; what lies past the size is what
# the cut lost. After exit 0 nothing may be left out.
exfat_findings() {
  local grown=0
  [ "$2" != midrun ] || grown=1
  awk -v grown=$grown '
    /^exfatprogs version : / || /: corrupted\. directories [0-9]+, files [0-9]+$/ || /: files corrupted [0-9]+, files fixed [0-9]+$/ || /^$/ { next }
    grown && /^ERROR: .*: more clusters are allocated\. truncate to [0-9]+ bytes at 0x[0-9a-f]+\. Truncate \(y\/N\)\? n$/ { next }
    { print }
  ' "$1"
}

exfat_passed_over() {
  local grown
  grown=$(grep -c 'more clusters are allocated' "$1" || true)
  [ "$grown" = 0 ] || echo "$grown grown"
}
