#!/bin/sh
# Sets up and tears down the Wine prefix of one test run.
#   wine_prefix.sh start PREFIX DRIVE_D   makes the prefix once, maps its d:
#                                         to DRIVE_D, keeps a wineserver up
#   wine_prefix.sh stop PREFIX            stops that wineserver
# WINELOADER names the loader that runs the tests, and WINEARCH the
# prefix's architecture to match (win32, win64); without them, "wine" and
# its choice.
set -eu
command=$1
WINEPREFIX=$2
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=${WINELOADER:-wine}

# Runs "$@" for at most $1 seconds, its streams closed, so that CTest,
# which waits for them, does not wait for what it leaves running; says
# what did not end in time.
bounded() {
  seconds=$1
  shift
  status=0
  timeout "$seconds" "$@" </dev/null >/dev/null 2>&1 || status=$?
  if [ "$status" -eq 124 ]; then
    echo "wine_prefix.sh: '$*' did not end within $seconds s" >&2
  fi
  return "$status"
}

# Making a prefix takes some 10 s, and a few times that with every core
# busy; the bounds are for a Wine that hangs. Its files are written as it
# goes, with no still second on a quiet machine: one that writes nothing
# for 90 s has hung.
. "$(dirname "$0")/watched.sh"
case $command in
start)
  drive_d=$3
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    watched -c 240 90 'find "$WINEPREFIX" -printf "%p %s %T@\n" | cksum' "$wine" wineboot --init
    bounded 240 wineserver -w
  fi
  mkdir -p "$drive_d"
  ln -sfn "$drive_d" "$WINEPREFIX/dosdevices/d:"
  # One server for the whole run saves every Wine process its start-up.
  # It goes on in the background; its streams are closed so that CTest,
  # which waits for them, does not wait for the server. A server that an
  # earlier run left up refuses to start a second one; it serves as well.
  wineserver -p </dev/null >/dev/null 2>&1 || true
  # The first Wine process also starts Wine's own services, which stay. Start
  # them here, detached from CTest's streams for the same reason.
  bounded 240 "$wine" wineboot
  ;;
stop)
  wineserver -k || true
  ;;
*)
  echo "usage: wine_prefix.sh start PREFIX DRIVE_D | stop PREFIX" >&2
  exit 2
  ;;
esac
