#!/usr/bin/env bash
# scripts/stall.sh run as a program. <case> is one of:
#   held_up: the command runs in a group of its own with the quota asked for and the busy loops
#     beside it, and is held up there; its status is passed on; the group and the loops are gone
#     afterwards, after a ^C too, and a process the command left behind is moved out of the group
#     (for the test run's leftover check to find), not killed. Skips (77) without root and a cpu
#     controller.
#   refused: what cannot stall (a quota that is no number of CPUs, a user who may not make a
#     cgroup) says why, fails and runs nothing.
set -uo pipefail
stall=$1
case_name=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-stall-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# The group a run's first line names ("stall: cgroup vN group <path>: ...").
group_of() { sed -n 's/^stall: cgroup v[12] group \(.*\): .*/\1/p' "$1" | head -1; }

# Fails unless <group> is gone and none of the busy loops it held is left.
expect_gone() {  # <what> <group> <loop pids...>
  local what=$1 group=$2 pid
  shift 2
  [ -n "$group" ] || { fail "$what: no group was named"; return; }
  [ -e "$group" ] && fail "$what: the group $group is still there"
  for pid in "$@"; do
    for _ in $(seq 20); do [ -d "/proc/$pid" ] || break; sleep 0.05; done
    [ -d "/proc/$pid" ] && { fail "$what: busy loop $pid still runs"; kill "$pid"; }
  done
}

held_up() {
  local can=0 line mount type options
  if [ "$(id -u)" -eq 0 ]; then
    while read -r _ mount type options _; do
      [ "$type" = cgroup ] && [[ ",$options," == *,cpu,* ]] && can=1
      [ "$type" = cgroup2 ] && grep -qw cpu "$mount/cgroup.controllers" 2>/dev/null && can=1
    done </proc/self/mounts
  fi
  [ "$can" = 1 ] || { echo "no root or no cgroup to stall in: skipped"; exit 77; }

  # The command reports from inside: its group (named in the run's first line, already written),
  # the group's quota, and who runs in it.
  # shellcheck disable=SC2016
  local inside='
    group=$(sed -n "s/^stall: cgroup v[12] group \(.*\): .*/\1/p" "$1")
    echo "path $(grep -E "^0::|[:,]cpu[,:]" /proc/self/cgroup | grep kestro-stall | head -1)"
    if [ -e "$group/cpu.max" ]; then echo "quota $(cat "$group/cpu.max")"
    else echo "quota $(cat "$group/cpu.cfs_quota_us") $(cat "$group/cpu.cfs_period_us")"; fi
    for pid in $(cat "$group/cgroup.procs"); do
      tr "\0" "\n" <"/proc/$pid/cmdline" 2>/dev/null | grep -qx kestro-busy-loop && echo "loop $pid"
    done
    exit 3'
  bash "$stall" 2:3 bash -c "$inside" inside "$work/run.out" >"$work/run.out" 2>&1
  local status=$? out
  out=$(cat "$work/run.out")
  [ "$status" -eq 3 ] || fail "the command's status 3 is not passed on ($status): $out"
  local group
  group=$(group_of "$work/run.out")
  grep -q "^path .*:/kestro-stall-[0-9]*$" <<<"$out" || fail "the command did not run in a group of its own: $out"
  grep -qx "quota 200000 100000" <<<"$out" || fail "the quota is not 2 CPUs per 100 ms: $out"
  local loops
  mapfile -t loops < <(sed -n 's/^loop //p' <<<"$out")
  [ "${#loops[@]}" -eq 3 ] || fail "3 busy loops were asked for, ${#loops[@]} ran in the group: $out"
  line=$(grep "^stall: the group was held up in" <<<"$out")
  if ! [[ "$line" =~ held\ up\ in\ ([1-9][0-9]*)\ of ]]; then fail "the group was never held up: $out"; fi
  expect_gone "a command that ended" "$group" "${loops[@]}"

  # ^C reaches the whole foreground job: the command, the script and its loops. A job of its own
  # (job control), as a background job of a script would ignore it.
  set -m
  bash "$stall" 1 sleep 60 >"$work/interrupted.out" 2>&1 &
  local leader=$!
  set +m
  for _ in $(seq 50); do grep -q "^stall: cgroup" "$work/interrupted.out" && break; sleep 0.1; done
  group=$(group_of "$work/interrupted.out")
  mapfile -t loops < <(for pid in $(cat "$group/cgroup.procs" 2>/dev/null); do
    tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qx kestro-busy-loop && echo "$pid"; done)
  [ "${#loops[@]}" -eq 2 ] || fail "no busy loops before the ^C: $(cat "$work/interrupted.out")"
  kill -INT -- "-$leader"
  wait "$leader"
  status=$?
  [ "$status" -eq 130 ] || fail "an interrupted run ends with status $status, not 130"
  expect_gone "an interrupted run" "$group" "${loops[@]}"

  # shellcheck disable=SC2016
  bash "$stall" 1 bash -c 'setsid sleep 300 </dev/null >/dev/null 2>&1 & echo "left $!"' >"$work/left.out" 2>&1 ||
    fail "a command that left a process behind failed: $(cat "$work/left.out")"
  local left
  left=$(sed -n 's/^left //p' "$work/left.out")
  group=$(group_of "$work/left.out")
  expect_gone "a command that left a process behind" "$group"
  if [ -d "/proc/$left" ]; then
    grep -q "/${group##*/}$" "/proc/$left/cgroup" && fail "the process left behind is still in the group"
    kill "$left"
  else
    fail "the process left behind was killed by the stall"
  fi
}

refused() {
  local spec
  for spec in 0 2x 1:0 -1; do
    if bash "$stall" "$spec" echo RAN >"$work/spec.out" 2>&1; then fail "\"$spec\" was taken as a stall"; fi
    grep -q "^stall: .*not \"$spec\" (nothing was run)$" "$work/spec.out" || fail "\"$spec\": $(cat "$work/spec.out")"
    grep -q RAN "$work/spec.out" && fail "\"$spec\": the command ran"
  done
  if bash "$stall" 1 >"$work/usage.out" 2>&1; then fail "no command was taken"; fi
  grep -q "^usage: scripts/stall.sh" "$work/usage.out" || fail "no usage: $(cat "$work/usage.out")"

  # A user who may not make a cgroup: this one, or nobody when this is root. The script comes on
  # standard input, as nobody may not read the test's folders.
  local as=()
  [ "$(id -u)" -eq 0 ] && as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  local status
  "${as[@]}" bash /dev/stdin 1 echo RAN <"$stall" >"$work/user.out" 2>&1
  status=$?
  [ "$status" -eq 1 ] || fail "a user who may not stall: status $status: $(cat "$work/user.out")"
  grep -q "^stall: .*(nothing was run)$" "$work/user.out" || fail "no reason given: $(cat "$work/user.out")"
  grep -q RAN "$work/user.out" && fail "the command ran unstalled: $(cat "$work/user.out")"
}

"$case_name"
[ "$failures" -eq 0 ] && echo "passed"
exit $((failures > 0))
