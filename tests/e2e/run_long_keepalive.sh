#!/bin/sh
# Runs the keep-alive proof against GStreamer's RTSP server with its 10-second
# Session timeout for ten timeouts (about 105 s of real time, too long for the
# test run). Usage: tests/e2e/run_long_keepalive.sh [build-dir]
set -e
build="${1:-build}"
exec "$build/tests/e2e_tests" --gtest_also_run_disabled_tests \
  --gtest_filter='KeepAliveEnv.DISABLED_LongKeepAliveHoldsSessionsThroughTenTenSecondTimeouts'
