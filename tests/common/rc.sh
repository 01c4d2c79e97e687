# shellcheck shell=bash
# Sourced: what every leg and benchmark that boots a guest needs first.
#   fail MESSAGE          says "$rc_name: MESSAGE" on standard error, exits 1
#   need_root REASON      fails unless run as root
#   whole_number NAME...  fails unless each named variable is 1 or more
#   no_comma PATH WHAT    fails if PATH holds a comma, which QEMU's options
#                         take as a field's end
#   note MESSAGE          adds a reason why the trial or state fails to the
#                         array notes, which the caller resets and reads
#   run_folder PARENT     prints a new folder PARENT/run.XXXXXX for one run
#   drive_root_of BUILD_DIR [GIVEN SETTING]
#                         prints GIVEN, or else the drive root that the
#                         build's CMakeCache.txt gives (SETTING names the
#                         setting that would give it), where the guest puts
#                         the image for that build's tool
#   stop_jobs             ends the background jobs whose process ids the
#                         array pids holds (SIGTERM), and waits for them: an
#                         interrupt's trap
# rc_name names the caller in its messages; set it before sourcing.

: "${rc_name:=power_cut}"

fail() {
  echo "$rc_name: $*" >&2
  exit 1
}

need_root() {
  [ "$(id -u)" -eq 0 ] || fail "needs root: $1"
}

whole_number() {
  local setting
  for setting in "$@"; do
    [[ ${!setting} =~ ^[1-9][0-9]*$ ]] || fail "$setting must be a whole number of 1 or more, not '${!setting}'"
  done
}

no_comma() {
  case $1 in *,*) fail "$2 must hold no comma: $1" ;; esac
}

note() {
  notes+=("$*")
}

run_folder() {
  mktemp -d "$1/run.XXXXXX"
}

# The guest's /init sources the drive root, and the image must lie in the
# guest's memory, not on the disk under test nor where the guest keeps
# something else.
drive_root_of() {
  local root=${2:-}
  if [ -z "$root" ]; then
    [ -f "$1/CMakeCache.txt" ] ||
      fail "$1 has no CMakeCache.txt to give the tool's drive root${3:+; set $3}"
    root=$(sed -n 's/^FRAME_EXPORT_DRIVE_ROOT:[A-Z]*=//p' "$1/CMakeCache.txt")
  fi
  [[ $root =~ ^/[A-Za-z0-9/._-]*$ ]] || fail "the drive root '$root' of $1 is not a plain absolute path"
  case ${root%/}/ in
  /disk/* | /proc/* | /sys/* | /dev/* | /images/* | /bin/*)
    fail "the drive root '$root' of $1 lies where the guest keeps something else" ;;
  esac
  echo "$root"
}

stop_jobs() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  wait
}
