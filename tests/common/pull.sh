# shellcheck shell=bash
# Sourced: the pulled stick. The disk is a usb-storage device on an xHCI
# controller; the guest prints "pull", the host removes the device through
# QEMU's QMP socket at once (a surprise removal: the guest's kernel learns of
# it when it has gone), the guest lets the tool end and prints
# "ended status=N lines=L err=LINE" (the tool's exit status, how many lines
# it printed on standard error and the last of them); then the host kills
# QEMU.
#   pull_drive IMAGE DIR [THROTTLE]
#                   sets drive: the QEMU options of the stick on IMAGE, its
#                   QMP socket DIR/qmp.sock; THROTTLE (",throttling.iops-
#                   write=N,...") is added to the drive's options
#   pull_socket_fits DIR
#                   false if DIR/qmp.sock is too long a path for a socket
#   pull_when_asked DIR
#                   waits for the guest's "pull", pulls, waits for "ended";
#                   sets pulled to the words after "pull" and ended to those
#                   after "ended". False with guest_said set to why if the
#                   boot ended otherwise or QMP failed
#   tool_end_read ENDED
#                   sets tool_status, tool_lines and tool_err from the
#                   guest's words after "ended", and tool, the table's
#                   column (the status and the failure line, shortened);
#                   notes words that it cannot read (the abort trials of
#                   tests/power_cut.sh read their end with it too)
#   pull_tool_end ENDED EXITED
#                   sets tool (the table's column) from ENDED and notes
#                   what breaks the promise on the exit status: EXITED yes
#                   if the tool had exited with 0 before the pull (it keeps
#                   status 0 and printed nothing), no if the stick went
#                   while it ran (status 1 and one failure line)
# Needs rc.sh and guest.sh.

pull_drive() {
  drive=(-device qemu-xhci,id=xhci
    -drive "file=$1,format=raw,if=none,id=stick,cache=writeback${3:-}"
    -device usb-storage,bus=xhci.0,drive=stick,id=stickdev
    -qmp "unix:$2/qmp.sock,server=on,wait=off")
}

# A Unix socket's path holds at most 107 bytes.
pull_socket_fits() {
  local socket=$1/qmp.sock
  [ ${#socket} -le 107 ]
}

# pull_stick DIR: removes the USB stick through QMP, as one pulls it out: no
# word to the guest first. True once QEMU reports the device deleted; says
# why not otherwise. Each read waits 10 s at most.
pull_stick() {
  local dir=$1 reply deleted='' returned='' n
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

pull_when_asked() {
  local error
  guest_wait pull "asked for the pull" || return 1
  pulled=$guest_said
  if ! error=$(pull_stick "$1"); then
    guest_kill
    guest_said="qmp: the stick could not be pulled: $error"
    return 1
  fi
  guest_wait ended "said how the tool ended after the pull" || return 1
  ended=$guest_said
  guest_kill
}

tool_end_read() {
  if [[ $1 =~ ^status=([0-9]+)\ lines=([0-9]+)\ err=(.*)$ ]]; then
    tool_status=${BASH_REMATCH[1]} tool_lines=${BASH_REMATCH[2]} tool_err=${BASH_REMATCH[3]}
  else
    tool_status=- tool_lines=- tool_err=''
    note "the guest's report of the tool's end is garbled: '$1'"
  fi
  case $tool_status in
  0) tool=0 ;;
  *) tool="$tool_status ${tool_err:-(no line)}" ;;
  esac
  tool=${tool/Cannot /}
  tool=${tool/ output file./}
}

pull_tool_end() {
  local status lines err
  tool_end_read "$1"
  status=$tool_status lines=$tool_lines err=$tool_err
  if [ "$2" = yes ]; then
    [ "$status" = 0 ] && [ "$lines" = 0 ] ||
      note "the tool, which had exited with 0 before the pull, reported status $status with $lines line(s) on standard error: '$err'"
  elif [ "$status" = 0 ]; then
    note "the tool exited with 0 although its stick was pulled out before it ended"
  elif [ "$status" != 1 ] || [ "$lines" != 1 ] ||
    { [ "$err" != "Cannot open output file." ] && [ "$err" != "Cannot write output file." ]; }; then
    note "the tool ended with status $status and $lines line(s) on standard error, the last '$err', not status 1 and one failure line"
  fi
}
