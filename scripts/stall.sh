#!/usr/bin/env bash
# A machine that stalls now and then, as a shared virtual machine does: a CPU cgroup with <cpus>
# CPUs' quota per 100 ms period, and busy loops inside it (<cpus> + 1 unless said otherwise) that
# use the quota up early in each period, so that every other thread in the group (test programs,
# sound servers, the clients they start) is held up until the next period now and then.
#
# Sourced by scripts/test.sh when KESTRO_STALL=<cpus>[:<busy loops>] is set: kestro_stall_prepare
# makes the group before the build, kestro_stall_enter moves the shell into it after the build
# (what it starts then, the services and ctest, is in the group too), and kestro_stall_end ends the
# busy loops, moves anything still in the group back where the shell came from and removes it.
# Run as a program, `scripts/stall.sh <cpus>[:<busy loops>] <command...>` runs one command so.
#
# It needs a writable cpu controller: cgroup v1's (cpu.cfs_quota_us) or cgroup v2's (cpu.max),
# which in practice means root. Where there is none it says why and fails: it never runs the
# command without the stall.

kestro_stall_period_us=100000
kestro_stall_group=""        # the group, once made
kestro_stall_version=""      # its cgroup version: 1 or 2
kestro_stall_home=""         # the group the shell came from
kestro_stall_cpus=0
kestro_stall_loop_count=0
kestro_stall_loops=()

kestro_stall_fail() {
  echo "stall: $* (nothing was run)" >&2
  return 1
}

# Writes <value> to the cgroup file <file>; on failure prints why (the error's last part).
kestro_stall_write() {  # <file> <value>
  local error
  if ! error=$({ printf '%s\n' "$2" >"$1"; } 2>&1); then
    echo "${error##*: }"
    return 1
  fi
}

# The cgroup path of this shell in the hierarchy of <version> (1: the one with the cpu controller).
kestro_stall_path_of() {  # <version> <pid>
  local id controllers path
  while IFS=: read -r id controllers path; do
    if [ "$1" = 2 ] && [ "$id" = 0 ] && [ -z "$controllers" ]; then echo "$path"; return; fi
    if [ "$1" = 1 ] && [[ ",$controllers," == *,cpu,* ]]; then echo "$path"; return; fi
  done <"/proc/$2/cgroup"
}

# Makes the group with its quota, or says why it cannot and fails.
kestro_stall_prepare() {  # <cpus>[:<busy loops>]
  if ! [[ "$1" =~ ^([1-9][0-9]*)(:([1-9][0-9]*))?$ ]]; then
    kestro_stall_fail "a stall is <cpus>[:<busy loops>], whole numbers above 0 (the group's quota" \
      "in CPUs per 100 ms, and how many busy loops use it up), not \"$1\""
    return 1
  fi
  kestro_stall_cpus=${BASH_REMATCH[1]}
  kestro_stall_loop_count=${BASH_REMATCH[3]:-$((kestro_stall_cpus + 1))}
  local quota=$((kestro_stall_cpus * kestro_stall_period_us)) v1="" v2="" mount type options _
  while read -r _ mount type options _; do
    if [ "$type" = cgroup ] && [[ ",$options," == *,cpu,* ]]; then v1=$mount; fi
    if [ "$type" = cgroup2 ] && grep -qw cpu "$mount/cgroup.controllers" 2>/dev/null; then v2=$mount; fi
  done </proc/self/mounts
  local root_hint=""
  [ "$(id -u)" -eq 0 ] || root_hint=" (a CPU cgroup is root's to make: run it as root)"

  local pid=$BASHPID reason
  if [ -n "$v1" ]; then
    kestro_stall_version=1
    kestro_stall_home=$v1$(kestro_stall_path_of 1 "$pid")
    kestro_stall_group=$v1/kestro-stall-$pid
  elif [ -n "$v2" ]; then
    kestro_stall_version=2
    kestro_stall_home=$v2$(kestro_stall_path_of 2 "$pid")
    kestro_stall_group=$v2/kestro-stall-$pid
    # A group of the root takes the cpu controller once the root hands it down.
    if ! grep -qw cpu "$v2/cgroup.subtree_control" 2>/dev/null &&
      ! reason=$(kestro_stall_write "$v2/cgroup.subtree_control" +cpu); then
      kestro_stall_group=""
      kestro_stall_fail "cannot enable the cpu controller in $v2/cgroup.subtree_control ($reason)$root_hint"
      return 1
    fi
  else
    kestro_stall_fail "this machine has no cpu controller to stall in: neither cgroup v1's cpu" \
      "nor cgroup v2's is mounted (/proc/self/mounts)"
    return 1
  fi

  # A group of an earlier shell with the same process id, killed before it could remove it.
  rmdir "$kestro_stall_group" 2>/dev/null || true
  if ! reason=$(mkdir "$kestro_stall_group" 2>&1); then
    kestro_stall_fail "cannot make the cgroup $kestro_stall_group (${reason##*: })$root_hint"
    kestro_stall_group=""
    return 1
  fi
  # The group weighs eight times what a group does by default, so that the busy loops get the
  # whole quota early in each period on a machine that other work keeps busy too: with the default
  # weight a machine building beside the run left them short of it, and nothing was held up.
  if [ "$kestro_stall_version" = 1 ]; then
    if reason=$(kestro_stall_write "$kestro_stall_group/cpu.cfs_period_us" "$kestro_stall_period_us") &&
      reason=$(kestro_stall_write "$kestro_stall_group/cpu.cfs_quota_us" "$quota"); then
      reason=$(kestro_stall_write "$kestro_stall_group/cpu.shares" 8192) || true
    fi
  else
    if reason=$(kestro_stall_write "$kestro_stall_group/cpu.max" "$quota $kestro_stall_period_us"); then
      reason=$(kestro_stall_write "$kestro_stall_group/cpu.weight" 800) || true
    fi
  fi
  if [ -n "$reason" ]; then
    kestro_stall_fail "cannot set the quota of $kestro_stall_group ($reason)"
    kestro_stall_end
    return 1
  fi
  echo "stall: cgroup v$kestro_stall_version group $kestro_stall_group: $kestro_stall_cpus CPUs' quota per" \
    "$((kestro_stall_period_us / 1000)) ms, $kestro_stall_loop_count busy loops"
}

# The group's cpu.stat as "<periods> <periods held up>".
kestro_stall_stats() {
  awk '$1 == "nr_periods" {n = $2} $1 == "nr_throttled" {t = $2} END {print n + 0, t + 0}' \
    "$kestro_stall_group/cpu.stat"
}

# Moves this shell into the group and starts the busy loops there; fails unless the group is then
# seen holding its threads up.
kestro_stall_enter() {
  local pid=$BASHPID reason
  if [ -z "$kestro_stall_group" ]; then
    kestro_stall_fail "no group was made (kestro_stall_prepare)"
    return 1
  fi
  if ! reason=$(kestro_stall_write "$kestro_stall_group/cgroup.procs" "$pid"); then
    kestro_stall_fail "cannot move the run into $kestro_stall_group ($reason)"
    return 1
  fi
  if [ "$(kestro_stall_path_of "$kestro_stall_version" "$pid")" != "/${kestro_stall_group##*/}" ]; then
    kestro_stall_fail "the run is not in $kestro_stall_group after moving it there"
    return 1
  fi
  # Each loop ends by itself once this shell is gone, should it be killed before it ends them.
  local _
  for _ in $(seq "$kestro_stall_loop_count"); do
    bash -c 'while [ -d "/proc/$1" ]; do for ((i = 0; i < 20000; i++)); do :; done; done' \
      kestro-busy-loop "$pid" </dev/null >/dev/null 2>&1 &
    kestro_stall_loops+=("$!")
  done
  local stats
  for _ in $(seq 30); do
    stats=$(kestro_stall_stats)
    [ "$(echo "$stats" | cut -d' ' -f2)" -gt 0 ] && return 0
    sleep 0.1
  done
  kestro_stall_fail "the busy loops never used up the quota of $kestro_stall_cpus CPUs in 3 s" \
    "($(nproc) CPUs here; cpu.stat: no period held up)"
  return 1
}

# Ends the busy loops, says how often the group was held up, moves what is still in it (this shell,
# a process a test left behind) back where the shell came from, and removes the group. Safe to
# call more than once, and when nothing was made.
kestro_stall_end() {
  [ -n "$kestro_stall_group" ] || return 0
  local pid loop stats periods held _
  for loop in "${kestro_stall_loops[@]}"; do kill "$loop" 2>/dev/null || true; done
  for loop in "${kestro_stall_loops[@]}"; do wait "$loop" 2>/dev/null || true; done
  kestro_stall_loops=()
  if [ -r "$kestro_stall_group/cpu.stat" ] && stats=$(kestro_stall_stats); then
    read -r periods held <<<"$stats"
    echo "stall: the group was held up in $held of its $periods periods of" \
      "$((kestro_stall_period_us / 1000)) ms"
  fi
  local left
  for _ in $(seq 30); do
    left=$(cat "$kestro_stall_group/cgroup.procs" 2>/dev/null) || break
    [ -n "$left" ] || break
    for pid in $left; do
      kestro_stall_write "$kestro_stall_home/cgroup.procs" "$pid" >/dev/null || true
    done
  done
  local reason
  if ! reason=$(rmdir "$kestro_stall_group" 2>&1); then
    echo "stall: cannot remove $kestro_stall_group (${reason##*: })" >&2
    return 1
  fi
  kestro_stall_group=""
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  if [ $# -lt 2 ]; then
    echo "usage: scripts/stall.sh <cpus>[:<busy loops>] <command...>" >&2
    exit 2
  fi
  stall=$1
  shift
  trap 'kestro_stall_end || exit 1' EXIT
  kestro_stall_prepare "$stall" || exit 1
  kestro_stall_enter || exit 1
  "$@"
  exit $?
fi
