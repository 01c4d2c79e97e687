# Sourced by the scripts: makes sure Debian packages are installed.
# As root it installs what is missing; otherwise it names it and stops.

# ensure_packages PACKAGE...
ensure_packages() {
  install_missing "" "$@"
}

# ensure_packages_without_recommends PACKAGE...: for a package whose
# recommendations are many and not needed here (devscripts).
ensure_packages_without_recommends() {
  install_missing --no-install-recommends "$@"
}

# missing_packages PACKAGE...: prints those of them that are not installed,
# on one line.
missing_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  echo "${missing[*]}"
}

# report_missing PACKAGE...: installs nothing; names every package that is
# missing, with the i386 architecture if one of them needs it and it is not
# enabled, and then stops with status 1.
report_missing() {
  local missing
  missing=$(missing_packages "$@")
  [ -z "$missing" ] && return 0
  echo "Missing packages: $missing" >&2
  if [[ " $missing " == *:i386\ * ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "Enable 32-bit packages first: sudo dpkg --add-architecture i386 && sudo apt-get update" >&2
  fi
  echo "Install them with: sudo apt-get install $missing" >&2
  exit 1
}

# install_missing APT_OPTION PACKAGE...
install_missing() {
  local option=$1 missing
  shift
  if [ "$(id -u)" -ne 0 ]; then
    report_missing "$@"
    return 0
  fi
  missing=$(missing_packages "$@")
  [ -z "$missing" ] && return 0
  echo "Installing $missing"
  apt_get_update
  # shellcheck disable=SC2086 # the names, one word each
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$APT_LOCK_WAIT \
    install -y -q $option $missing
}

# On a fresh machine another package manager may still hold apt's locks,
# as unattended upgrades do at first boot: apt waits this many seconds for
# them instead of failing at once with "Could not get lock".
APT_LOCK_WAIT=1200

# apt-get update. DPkg::Lock::Timeout waits for dpkg's locks, not for the
# package lists' own, so a lock held there is waited for here, as long.
apt_get_update() {
  local deadline=$((SECONDS + APT_LOCK_WAIT)) out said=''
  until out=$(apt-get -o DPkg::Lock::Timeout=$APT_LOCK_WAIT update -q 2>&1); do
    if ! grep -q 'Could not get lock' <<<"$out" || [ $SECONDS -ge $deadline ]; then
      echo "$out" >&2
      return 1
    fi
    if [ -z "$said" ]; then
      echo "Waiting for another package manager to release apt's lock (${APT_LOCK_WAIT} s at most)"
      said=1
    fi
    sleep 5
  done
  echo "$out" | tail -n 1
}

# Lets apt install 32-bit packages (wine32 needs them).
ensure_i386_architecture() {
  dpkg --print-foreign-architectures | grep -qx i386 && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Enable 32-bit packages with: sudo dpkg --add-architecture i386" >&2
    exit 1
  fi
  dpkg --add-architecture i386
}
