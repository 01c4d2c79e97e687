# shellcheck shell=bash
# Sourced: one boot of a guest under QEMU (TCG, which boots any kernel here;
# the machine's KVM boots only its own) and the lines it prints on its serial
# console. The guest script (the initramfs's /init) prints only lines
# "power-cut TOKEN WORD ...", TOKEN from pc_token= on its command line, so
# that the host never takes another line for one of them; "fail REASON"
# means the guest cannot go on and powers off; "step mounted" that its disk
# is mounted.
#   guest_boot DIR CPIO TIMEOUT APPEND [QEMU_OPTION...]
#                   starts QEMU on kernel_image and CPIO, with the disks
#                   that the QEMU_OPTIONs give, its console in
#                   DIR/serial.log; APPEND goes on the kernel command line
#                   after pc_token=. Sets guest_pid; the boot may last
#                   TIMEOUT s in all.
#   guest_wait WORD WHAT
#                   waits for the guest's whole line WORD ...: true with
#                   guest_said set to what follows WORD. Else false, with
#                   guest_said set to why ("fail REASON" from the guest,
#                   "qemu: ..." if QEMU ended, "timeout: ..."); WHAT names
#                   the line for those ("asked for the cut"). Sets
#                   guest_boot_s, host seconds until "step mounted".
#   guest_kill      kills QEMU (the power cut) and waits for it
#   guest_lines     the guest's lines, "guest: WORD ...", for a log
#   guest_failure_notes
#                   notes for a boot that failed: the guest's report or
#                   QEMU's errors, and the console's last lines
#   guest_trace DIR DIR/trace.txt: the trace that the guest printed on its
#                   console (guest_init.sh's trace_dump), if it printed one;
#                   says so in DIR/log if it cannot be read
# Needs rc.sh and kernel.sh (kernel_image).

guest_boot() {
  local dir=$1 cpio=$2 timeout=$3 append=$4
  shift 4
  guest_dir=$dir
  guest_token=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  guest_deadline=$((SECONDS + timeout)) guest_timeout=$timeout
  guest_boot_s=- guest_said=''
  : >"$dir/serial.log"
  guest_start=$(date +%s%N)
  # no_timer_check: at boot the kernel gives the timer's interrupt a few
  # milliseconds to tick, and under TCG on a loaded machine it may not,
  # which panics the guest ("IO-APIC + timer doesn't work!"). QEMU's timer
  # works; the check is of hardware.
  qemu-system-x86_64 -accel tcg -cpu max -m 512M -smp 1 \
    -nodefaults -no-user-config -display none -no-reboot \
    -chardev "file,id=console,path=$dir/serial.log" -serial chardev:console \
    "$@" \
    -kernel "$(kernel_image)" -initrd "$cpio" \
    -append "console=ttyS0 quiet panic=-1 no_timer_check pc_token=$guest_token $append" \
    </dev/null >"$dir/qemu.out" 2>"$dir/qemu.err" &
  guest_pid=$!
}

# guest_line WORD: the first whole line "power-cut TOKEN WORD ...", less its
# prefix. A line counts once it is whole: the console ends each with CR LF,
# and the file may hold the start of one.
guest_line() {
  local line
  line=$(grep -a -m1 -E "^power-cut $guest_token $1( .*)?"$'\r$' "$guest_dir/serial.log") || return 1
  line=${line%$'\r'}
  echo "${line#"power-cut $guest_token "}"
}

guest_wait() {
  local word=$1 what=$2 line now boot
  while :; do
    if line=$(guest_line "$word"); then
      guest_said=${line#"$word"}
      guest_said=${guest_said# }
      return 0
    fi
    if line=$(guest_line fail); then
      # A failing guest prints what it knows, then powers off.
      for _ in $(seq 100); do
        kill -0 "$guest_pid" 2>/dev/null || break
        sleep 0.1
      done
      guest_kill
      guest_said=$line
      return 1
    fi
    if [ "$guest_boot_s" = - ] && guest_line 'step mounted' >/dev/null; then
      now=$(date +%s%N)
      boot=$(((now - guest_start) / 10000000))
      guest_boot_s=$((boot / 100)).$(printf '%02d' $((boot % 100)))
    fi
    if ! kill -0 "$guest_pid" 2>/dev/null; then
      guest_kill
      # A guest that failed may have powered off between two looks at its
      # console.
      guest_said=$(guest_line fail) || guest_said="qemu: QEMU ended before the guest $what"
      return 1
    fi
    if [ $SECONDS -ge $guest_deadline ]; then
      guest_kill
      guest_said="timeout: the guest had not $what within $guest_timeout s of its start"
      return 1
    fi
    sleep 0.02
  done
}

guest_kill() {
  [ -n "${guest_pid:-}" ] || return 0
  kill -KILL "$guest_pid" 2>/dev/null || true
  wait "$guest_pid" 2>/dev/null || true
  guest_pid=
}

guest_lines() {
  tr -d '\r' <"$guest_dir/serial.log" | grep -a "^power-cut $guest_token " | sed "s/^power-cut $guest_token /guest: /" || true
}

guest_failure_notes() {
  if [[ $guest_said == fail* ]]; then
    note "${guest_said#fail }"
    note "the tool's last lines: $(tr -d '\r' <"$guest_dir/serial.log" | sed -n 's/^  tool: //p' | tr '\n' '|')"
  else
    note "$guest_said"
    note "QEMU's errors: $(tail -n 5 "$guest_dir/qemu.err" | tr '\n' ' ')"
    note "the console's last lines: $(tr -d '\r' <"$guest_dir/serial.log" | tail -n 8 | tr '\n' '|')"
  fi
}

guest_trace() {
  local blob=$1/trace.b64
  # Only the base64 lines: a kernel message printed meanwhile has spaces.
  tr -d '\r' <"$guest_dir/serial.log" |
    sed -n "/^power-cut $guest_token trace-begin\$/,/^power-cut $guest_token trace-end\$/p" |
    grep -E '^[A-Za-z0-9+/=]+$' >"$blob" || true
  if [ -s "$blob" ] && ! base64 -d "$blob" | gunzip >"$1/trace.txt"; then
    echo "the guest's trace could not be read whole; what could is in $1/trace.txt" >>"$1/log"
  fi
  rm -f "$blob"
}
