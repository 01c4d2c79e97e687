# shellcheck shell=bash
# Sourced: the power cut. The disk is a virtio disk; the guest prints "cut"
# on its console at the chosen moment and the host kills QEMU at once.
# Killing QEMU loses what the guest had not yet handed to its disk: its page
# cache, and the journal or log that it had not written. What it had handed
# over stays, as on a disk that loses nothing it has taken: the host's page
# cache holds it.
#   cut_drive IMAGE     sets drive: the QEMU options of a virtio disk on IMAGE
#   cut_when_asked      waits for the guest's "cut" and cuts; false with
#                       guest_said set to why if the boot ended otherwise
#   cut_column WORDS    sets cut (the table's column) from the words after
#                       "cut" or "pull": "frame=N at=S" (S s into the run,
#                       the wait after frame N was in place) or "exit0
#                       run=S" (the run exited with 0 after S s), and tool=0
#                       after exit 0; false for other words
# Needs guest.sh.

cut_drive() {
  drive=(-drive "file=$1,format=raw,if=virtio,cache=writeback")
}

cut_when_asked() {
  guest_wait cut "asked for the cut" || return 1
  guest_kill
}

cut_column() {
  case $1 in
  frame=*)
    [[ $1 =~ ^frame=([0-9]+)\ at=([0-9.]+)$ ]] || return 1
    cut="frame ${BASH_REMATCH[1]} at ${BASH_REMATCH[2]} s"
    ;;
  exit0\ run=*)
    cut="exit 0 (run ${1#exit0 run=} s)"
    tool=0
    ;;
  *) return 1 ;;
  esac
}
