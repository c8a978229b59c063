#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite. Extra arguments go to ctest,
# e.g. `scripts/test.sh -L model`. KESTRO_PRESET picks another preset (asan, tsan); KESTRO_JOBS
# bounds the parallel compiles and tests (default: one per core). KESTRO_STALL=<cpus>[:<busy
# loops>] runs the tests and their services (not the build) on a machine that stalls now and then:
# in a CPU cgroup whose quota busy loops use up early in each period (scripts/stall.sh; root only).
# The run fails when the tests left anything behind (see kestro_check_leftovers in
# scripts/test-services.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# The stall's group is made before the build, so that a machine without one says so at once.
source scripts/stall.sh
trap kestro_stall_end EXIT
stall=${KESTRO_STALL:-}
if [ -n "$stall" ]; then kestro_stall_prepare "$stall"; fi

bash scripts/install-deps.sh

preset=${KESTRO_PRESET:-default}
jobs=${KESTRO_JOBS:-$(nproc)}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"

if [ -n "$stall" ]; then kestro_stall_enter; fi
source scripts/test-services.sh
trap 'kestro_stop_services; kestro_stall_end' EXIT
kestro_start_services

status=0
ctest --preset "$preset" -j "$jobs" "$@" || status=$?
trap - EXIT
kestro_stop_services
if ! kestro_stall_end; then status=1; fi
# A run that left something behind fails, even when every test passed.
if ! kestro_check_leftovers && [ "$status" -eq 0 ]; then status=1; fi
exit "$status"
