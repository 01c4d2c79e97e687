# A bounded wait that gives up early on a step that has stopped moving; for
# the test scripts that run Wine (sourced, POSIX sh).
#
#   watched [-c] SECONDS QUIET 'LOOK' COMMAND...
# runs COMMAND for at most SECONDS seconds, as `timeout` does, and stops it
# sooner once what the shell command LOOK prints, looked at once a second,
# has not changed for QUIET seconds: a step that writes as it goes and then
# stands still has hung, and need not wait out a bound that is set for a
# busy machine. With -c, COMMAND's streams are closed, so that CTest, which
# waits for them, does not wait for what it leaves running. Says which
# bound stopped it. Returns COMMAND's status, or 124 if a bound stopped it.
watched() {
  watched_closed=false
  if [ "$1" = -c ]; then
    watched_closed=true
    shift
  fi
  watched_seconds=$1
  watched_quiet=$2
  watched_look=$3
  shift 3
  if $watched_closed; then
    timeout "$watched_seconds" "$@" </dev/null >/dev/null 2>&1 &
  else
    timeout "$watched_seconds" "$@" &
  fi
  watched_pid=$!
  watched_seen=$(eval "$watched_look" 2>/dev/null || :)
  watched_still=0
  # A command that has ended stays a zombie until the wait below: its
  # state in /proc says so.
  while watched_state=$(sed 's/.*) //' "/proc/$watched_pid/stat" 2>/dev/null) &&
    [ "${watched_state%% *}" != Z ]; do
    sleep 1
    watched_now=$(eval "$watched_look" 2>/dev/null || :)
    if [ "$watched_now" = "$watched_seen" ]; then
      watched_still=$((watched_still + 1))
    else
      watched_still=0
      watched_seen=$watched_now
    fi
    if [ "$watched_still" -ge "$watched_quiet" ]; then
      kill "$watched_pid" 2>/dev/null || :  # timeout hands the signal on
      wait "$watched_pid" 2>/dev/null || :  # no word of the signal from the shell
      echo "'$*' made no progress for $watched_quiet s" >&2
      return 124
    fi
  done
  watched_status=0
  wait "$watched_pid" || watched_status=$?
  if [ "$watched_status" -eq 124 ]; then
    echo "'$*' did not end within $watched_seconds s" >&2
  fi
  return "$watched_status"
}
