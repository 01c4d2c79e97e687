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

# install_missing APT_OPTION PACKAGE...
install_missing() {
  local option=$1 missing=() p
  shift
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing ${missing[*]}"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q $option "${missing[@]}"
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
