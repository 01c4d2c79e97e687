#!/bin/sh
# Checks log_writes_replay on a small write log made here, whose every
# state is known: which flushes cut it into epochs, what each flush state,
# prefix and random subset holds, the marks, and that a state rebuilt twice
# is the same.
#   sh tests/log_writes_replay_test.sh LOG_WRITES_REPLAY
set -eu
replay=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# le BYTES VALUE: VALUE as BYTES bytes, least significant first.
le() {
  n=0 v=$2
  while [ $n -lt "$1" ]; do
    printf "\\$(printf '%03o' $((v & 255)))"
    v=$((v >> 8))
    n=$((n + 1))
  done
}
# sector TEXT: one 512-byte sector that begins with TEXT, zeros after it.
sector() {
  printf '%s' "$1" | dd bs=512 conv=sync iflag=fullblock status=none
}
# filled CHAR: one sector of CHAR.
filled() {
  head -c 512 /dev/zero | tr '\0' "$1"
}
# entry SECTOR COUNT FLAGS: an entry's header sector.
entry() {
  { le 8 "$1" && le 8 "$2" && le 8 "$3" && le 8 0; } | dd bs=512 conv=sync iflag=fullblock status=none
}

# The log: a mark "start" (a write to sector 3), A at 0, a flush; B then C
# at 1, D at 2, a mark "exit", a flush; E at 0, with no flush after it.
{
  { le 8 0x6a736677736872 && le 8 1 && le 8 9 && le 4 512; } | dd bs=512 conv=sync iflag=fullblock status=none
  entry 3 1 0 && sector start
  entry 0 1 0 && filled A
  entry 0 0 1
  entry 1 1 0 && filled B
  entry 1 1 0 && filled C
  entry 2 1 0 && filled D
  entry 3 1 0 && sector exit
  entry 0 0 1
  entry 0 1 0 && filled E
} >"$dir/log"
head -c 2048 /dev/zero >"$dir/base"
options="--mark-sector 3 --from-mark start --seed 7"

# content STATE: the letters of sectors 0 to 3 of the state's image, 0 for
# a sector of zeros.
content() {
  for s in 0 1 2 3; do
    c=$(dd if="$dir/$1.img" bs=512 skip=$s count=1 status=none | head -c 1 | od -An -c | tr -d ' ')
    case $c in '\0') printf 0 ;; *) printf '%s' "$c" ;; esac
  done
}

# shellcheck disable=SC2086 # the options are words
"$replay" plan "$dir/log" $options --all --subsets 8 >"$dir/plan" || fail "plan --all failed"
expected_plan='f0 1 -
f1 3 exit
f1p1 3 exit
f1p2 3 exit
f2 1 exit
f2p1 1 exit'
[ "$(grep -v '^#' "$dir/plan" | grep -v '^f[0-9]*r')" = "$expected_plan" ] ||
  fail "plan --all names the wrong flush states and prefixes: $(grep -v r "$dir/plan" | tr '\n' '|')"
[ "$(grep -c '^f1r' "$dir/plan")" -eq 8 ] || fail "plan --all does not give the 3 writes after flush 1 8 random subsets"
[ "$(grep -c '^f[0-9]*r' "$dir/plan")" -eq 8 ] || fail "plan --all gives random subsets to an epoch of one write"

# Each state holds what came before its epoch and what it keeps of it; the
# marks' sector is never written.
for row in f0:0000 f1:A000 f1p1:AB00 f1p2:AC00 f2:ACD0 f2p1:ECD0; do
  state=${row%:*}
  # shellcheck disable=SC2086
  "$replay" make "$dir/log" "$dir/base" "$dir" $options "$state" || fail "make $state failed"
  [ "$(content "$state")" = "${row#*:}" ] || fail "$state holds $(content "$state"), not ${row#*:}"
done
seen=''
for j in 1 2 3 4 5 6 7 8; do
  # shellcheck disable=SC2086
  "$replay" make "$dir/log" "$dir/base" "$dir" $options "f1r$j" || fail "make f1r$j failed"
  c=$(content "f1r$j")
  case $c in
  A000 | AB00 | AC00 | A0D0 | ABD0 | ACD0) ;;
  *) fail "f1r$j holds $c, which no subset of B, C and D after A gives" ;;
  esac
  seen="$seen $c"
done
[ "$(echo "$seen" | tr ' ' '\n' | sort -u | grep -c .)" -ge 3 ] || fail "8 random subsets gave only:$seen"
cp "$dir/f1r3.img" "$dir/first.img"
# shellcheck disable=SC2086
"$replay" make "$dir/log" "$dir/base" "$dir" $options f1r3 && cmp -s "$dir/first.img" "$dir/f1r3.img" ||
  fail "f1r3 rebuilt is not the same"

# A sample takes the flush states first.
# shellcheck disable=SC2086
[ "$("$replay" plan "$dir/log" $options --count 3 | grep -v '^#' | cut -d' ' -f1 | tr '\n' ' ')" = "f0 f1 f2 " ] ||
  fail "a sample of 3 is not the three flush states"

# What it refuses: a state that is not there, a log that is not one.
# shellcheck disable=SC2086
for state in f3 f1p3 f0p1 f1r0 g1; do
  ! "$replay" make "$dir/log" "$dir/base" "$dir" $options "$state" 2>/dev/null || fail "make $state did not fail"
done
head -c 512 /dev/zero >"$dir/not-a-log"
! "$replay" plan "$dir/not-a-log" --all 2>/dev/null || fail "a log without the magic was read"

[ $failures -eq 0 ] || exit 1
echo "log_writes_replay: all states as expected"
