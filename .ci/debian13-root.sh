#!/usr/bin/env bash
# A Debian 13 (trixie) root of its own, for trying the README's commands on the current stable
# release from a Debian 12 machine.
#
#   .ci/debian13-root.sh make DIR          debootstrap a fresh root into DIR, from the mirror apt
#                                          is set up with on this machine
#   .ci/debian13-root.sh run DIR [--net] CMD...
#                                          run CMD as root inside DIR, in mount, PID, IPC and UTS
#                                          namespaces of its own (private /tmp, /run, /dev/shm);
#                                          without --net also in a network namespace with loopback
#                                          only (and a default route that leads nowhere). When CMD
#                                          ends, so does every process it started.
#
#   .ci/debian13-root.sh ci SRC            CI's Debian 13 phase: a fresh root, SRC's checked-out
#                                          commit cloned into it, scripts/install-deps.sh with the
#                                          network, then scripts/test.sh and scripts/run.sh
#                                          --version with loopback only; the root is removed at
#                                          the end, and the phase fails when any step does.
#
# Folders named by KESTRO_ROOT_BINDS (host:inside, space separated) are bind-mounted in, e.g. a
# compiler cache shared between runs.
#
# `ci` keeps what a next run on this machine can use under KESTRO_DEBIAN13_CACHE (default
# /var/cache/kestro-debian13): the root as debootstrap left it (made again once it is a week old,
# or when KESTRO_DEBIAN13_FRESH=1), the packages apt downloaded and the compiler cache. The root
# itself is made under KESTRO_DEBIAN13_WORK (default /var/tmp/kestro-debian13).
set -euo pipefail

suite=trixie
self=$(realpath "${BASH_SOURCE[0]}")

mirror() {  # the first Debian mirror apt uses here (deb822 or one-line sources)
  local uri
  uri=$(grep -h -E '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' \
        | grep -v -- '-security' | head -n 1 || true)
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list)
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

make_root() {  # <dir>
  local dir=$1 url
  url=$(mirror)
  command -v debootstrap >/dev/null || {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  }
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "debian13-root: debootstrap $suite from $url"
  debootstrap --include=git,ca-certificates,sudo,iproute2,procps "$suite" "$dir" "$url" >"$dir.debootstrap.log" 2>&1 || {
    tail -n 20 "$dir.debootstrap.log" >&2
    return 1
  }
  rm -f "$dir.debootstrap.log"
  # The root's apt uses the same mirror, with the release's updates and security fixes.
  local security=${url%/debian}/debian-security
  cat >"$dir/etc/apt/sources.list" <<SRC
deb $url $suite main
deb $url $suite-updates main
deb $security $suite-security main
SRC
  echo "kestro-debian13" >"$dir/etc/hostname"
}

# Runs inside the new namespaces: mounts what a Debian system expects, then makes the root the
# mount namespace's own root (pivot_root, not chroot: the kernel lets no chrooted process make a
# user namespace, and the tests start sway in one).
inside() {  # <dir> <net> <cmd...>
  local dir=$1 net=$2; shift 2
  mount --make-rprivate /
  mount --bind "$dir" "$dir"
  mount -t proc proc "$dir/proc"
  mount -t sysfs sysfs "$dir/sys" 2>/dev/null || mount --rbind /sys "$dir/sys"
  mount --rbind /dev "$dir/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$dir/dev/shm"
  mount -t tmpfs -o mode=1777 tmpfs "$dir/tmp"
  mount -t tmpfs -o mode=0755 tmpfs "$dir/run"
  mkdir -p "$dir/run/lock" "$dir/run/user"
  local bind host target
  for bind in ${KESTRO_ROOT_BINDS:-}; do
    host=${bind%%:*}; target=$dir${bind#*:}
    mkdir -p "$host" "$target"
    mount --bind "$host" "$target"
  done
  if [ "$net" = 1 ]; then
    cp -L /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  else
    ip link set lo up
    # A default route into a link that leads nowhere (its peer is in this namespace too, and
    # nothing answers for the gateway): the app, as it should, starts no call on a machine
    # without one, and the tests of calls need it as much as on a machine with a network.
    ip link add kestro0 type veth peer name kestro1
    ip addr add 192.0.2.1/24 dev kestro0
    ip link set kestro1 up
    ip link set kestro0 up
    ip route add default via 192.0.2.2 dev kestro0
  fi
  hostname kestro-debian13
  cd "$dir"
  pivot_root . .
  umount -l .
  cd /
  exec /usr/bin/env -i HOME=/root USER=root LOGNAME=root TERM="${TERM:-dumb}" \
    LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    CI="${CI:-}" KESTRO_JOBS="${KESTRO_JOBS:-}" KESTRO_PRESET="${KESTRO_PRESET:-}" "$@"
}

run_root() {  # <dir> [--net] <cmd...>
  local dir net=0
  dir=$(cd "$1" && pwd); shift
  if [ "${1:-}" = --net ]; then net=1; shift; fi
  [ -x "$dir/usr/bin/env" ] || { echo "debian13-root: $dir is not a root" >&2; return 1; }
  local flags=(--mount --pid --fork --ipc --uts --kill-child)
  [ "$net" = 1 ] || flags+=(--net)
  exec unshare "${flags[@]}" bash "$self" --inside "$dir" "$net" "$@"
}

# One step of the ci command, timed, ended after `limit` (the root's processes with it).
step() {  # <name> <limit> <command...>
  local name=$1 limit=$2 start=$SECONDS status=0; shift 2
  echo "debian13: --- $name ---"
  timeout --kill-after=30s "$limit" "$@" || status=$?
  [ "$status" -ne 124 ] || echo "debian13: $name did not end within $limit" >&2
  step_times+=("$name $((SECONDS - start)) s")
  return "$status"
}

ci() {  # <src>
  local src cache=${KESTRO_DEBIAN13_CACHE:-/var/cache/kestro-debian13}
  local work=${KESTRO_DEBIAN13_WORK:-/var/tmp/kestro-debian13}
  src=$(cd "$1" && pwd)
  local dir=$work/root status=0
  step_times=()
  mkdir -p "$cache/apt" "$cache/ccache" "$work"
  rm -rf "$dir"
  trap "rm -rf $(printf %q "$dir")" EXIT

  # The debootstrap tree is kept as it was made; each run works on a copy of it.
  local stamp=$cache/base.made
  if [ "${KESTRO_DEBIAN13_FRESH:-0}" = 1 ] || [ ! -f "$stamp" ] || [ -n "$(find "$stamp" -mtime +6)" ]; then
    rm -f "$stamp"
    step "debootstrap" 20m bash "$self" make "$cache/base" || { report; return 1; }
    touch "$stamp"
  fi
  step "copy of the root" 10m cp -a "$cache/base" "$dir" || { report; return 1; }
  mkdir -p "$dir/src"
  git clone --quiet --no-hardlinks "$src" "$dir/src/kestro" || { report; return 1; }
  git -C "$dir/src/kestro" log -1 --format='debian13: testing %h %s'

  local jobs=${KESTRO_JOBS:-$(nproc)}
  local binds="$cache/ccache:/root/.cache/ccache"
  KESTRO_ROOT_BINDS="$binds $cache/apt:/var/cache/apt/archives" \
    step "install-deps" 30m bash "$self" run "$dir" --net bash -c \
    'cd /src/kestro && bash scripts/install-deps.sh && apt-get autoclean -qq' || { report; return 1; }
  # Without the network from here on, as the tests are run anywhere.
  KESTRO_ROOT_BINDS=$binds KESTRO_JOBS=$jobs step "build and tests" 60m bash "$self" run "$dir" bash -c \
    'cd /src/kestro && bash scripts/test.sh' || status=1
  KESTRO_ROOT_BINDS=$binds step "run.sh --version" 20m bash "$self" run "$dir" bash -c \
    'cd /src/kestro && bash scripts/run.sh --version >/tmp/run.log 2>&1; status=$?; tail -n 5 /tmp/run.log
     [ "$status" -eq 0 ] && tail -n 1 /tmp/run.log | grep -qE "^Kestro [0-9]+\.[0-9]+"' || status=1
  report
  return "$status"
}

report() { printf 'debian13: %s\n' "${step_times[@]}"; }

case "${1:-}" in
  make) make_root "$2" ;;
  run) shift; run_root "$@" ;;
  ci) ci "$2" ;;
  --inside) shift; inside "$@" ;;
  *) echo "usage: $0 make DIR | run DIR [--net] CMD... | ci SRC" >&2; exit 2 ;;
esac
