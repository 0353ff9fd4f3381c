#!/usr/bin/env bash
# Runs the keep-alive proof against GStreamer's RTSP server with its 10-second
# Session timeout for ten timeouts (about 105 s of real time, too long for the
# test run). Installs what is missing (tools/install_deps.sh), configures the
# build folder when it has no build yet (RelWithDebInfo, as the test command's
# normal build) and builds what the test loads: e2e_tests, the module and
# refhost. Run as root (the servers listen on port 554 of 127.0.31.23 to .25).
# Usage: tests/e2e/run_long_keepalive.sh [build-dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$PWD/$build ;; esac
cd "$root"
bash tools/install_deps.sh
if [ ! -f "$build/build.ninja" ]; then
  echo "run_long_keepalive: configuring $build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
echo "run_long_keepalive: ninja -C $build e2e_tests CorvanePI refhost"
if ! ninja -C "$build" ${CORVANE_JOBS:+-j"$CORVANE_JOBS"} e2e_tests CorvanePI refhost \
     >"$build/run_long_keepalive.build.log" 2>&1; then
  tail -40 "$build/run_long_keepalive.build.log"
  echo "run_long_keepalive: build failed (log: $build/run_long_keepalive.build.log)" >&2
  exit 1
fi
exec "$build/tests/e2e_tests" --gtest_also_run_disabled_tests \
  --gtest_filter='KeepAliveEnv.DISABLED_LongKeepAliveHoldsSessionsThroughTenTenSecondTimeouts'
