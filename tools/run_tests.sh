#!/usr/bin/env bash
# Runs every test: installs what is missing, then builds and runs the suite in
# the normal build, under ASan+UBSan and under TSan, and runs each fuzz target
# for a short fixed time. Prints one closing line "N passed, N failed".
# Each long stage (a build, a test run, the fuzzing) prints a line when it
# starts and how long it took. A failed test is shown with its failure text
# (the assertion and its values, or the sanitizer's report) and the path of
# the log that holds its whole output. Environment: CORVANE_FUZZ_SECONDS (seconds per
# fuzz target, default 20); CI=true makes peer-backed tests fail instead of
# skipping when GStreamer's bindings are missing.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash tools/install_deps.sh || exit 1

# Tests bind UDP ports by number (39000-56999: peers, relays, the plug-in's
# pairs), while GStreamer clients and servers bind port 0; the kernel must
# not hand those out as ephemeral ports meanwhile. For this run the ephemeral
# range is 57000-65535 (a range, not reserved ports: the kernel would then
# hand out the first port after the reserved block to nearly every caller),
# given back at the end.
port_range=/proc/sys/net/ipv4/ip_local_port_range
port_range_before=$(cat "$port_range" 2>/dev/null || true)
if echo "57000 65535" 2>/dev/null >"$port_range"; then
  trap 'echo "$port_range_before" >"$port_range"' EXIT
else
  echo "note: could not set the ephemeral port range ($port_range); a test may meet a port the kernel handed out"
fi

jobs=$(nproc)
fuzz_seconds=${CORVANE_FUZZ_SECONDS:-20}
passed=0
failed=0
failures=()

step() { printf '\n==== %s\n' "$*"; }
# A stage: its start line now, and how long it took when stage_done is called.
stage_name=
stage_start=0
stage() {
  stage_name=$*
  stage_start=$SECONDS
  printf '\n==== %s (started %s)\n' "$stage_name" "$(date -u +%H:%M:%S)"
}
stage_done() { printf '==== %s: %ds\n' "$stage_name" $((SECONDS - stage_start)); }

# The failure text of every failed test in a ctest log (run with
# --output-on-failure): the assertions with their values, or the sanitizer's
# report, at most 40 lines a test; the last lines of its output when neither
# is found (a timeout, a crash without a report).
failure_text() {
  awk '
    function flush(   i, n, shown) {
      if (name == "") return
      printf "---- %s (%s)\n", name, status
      shown = 0
      for (i = 1; i <= count && shown < 40; i++) {
        if (lines[i] ~ /: Failure$|ERROR: (Address|Thread|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:|^SUMMARY: |Check failed|Assertion .* failed/) {
          for (n = i; n <= count && shown < 40; n++) {
            if (n > i && lines[n] ~ /^\[ *(RUN|OK|FAILED) *\]|^\[----------\]/) break
            print "  " lines[n]; shown++
          }
          i = n - 1
        }
      }
      if (shown == 0) for (i = (count > 15 ? count - 14 : 1); i <= count; i++) print "  " lines[i]
      name = ""; count = 0
    }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      flush()
      if ($0 ~ /\*\*\*/) {
        name = $0; sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "", name); sub(/ .*/, "", name)
        status = $0; sub(/^.*\.\.+ */, "", status); sub(/ +[0-9.]+ sec.*/, "", status)
        gsub(/\*+/, " ", status); sub(/^ +/, "", status); sub(/:$/, "", status)
      }
      next
    }
    /^ +Start +[0-9]+: |^[0-9]+% tests passed/ { flush(); next }
    name != "" { lines[++count] = $0 }
    END { flush() }
  ' "$1"
}

# Configures, builds and runs ctest in one build folder; counts the results.
suite() {
  local name=$1 dir=$2
  shift 2
  stage "build $name"
  if ! cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1; then
    stage_done; cat "$dir.configure.log"; failed=$((failed + 1)); failures+=("$name: configure"); return
  fi
  if ! ninja -C "$dir" >"$dir.build.log" 2>&1; then
    stage_done; tail -50 "$dir.build.log"; failed=$((failed + 1)); failures+=("$name: build"); return
  fi
  stage_done
  stage "test $name"
  local log="$dir.ctest.log"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 600) >"$log" 2>&1
  stage_done
  grep -E 'tests passed|\*\*\*(Failed|Timeout|Exception)|Total Test time' "$log" | tail -40
  local total fail
  total=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$log" | tail -1)
  fail=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
  if [ -z "$total" ]; then
    failed=$((failed + 1)); failures+=("$name: no test result"); tail -30 "$log"; return
  fi
  passed=$((passed + total - fail))
  failed=$((failed + fail))
  if [ "$fail" != 0 ]; then
    failures+=("$name: $fail failed (their output: $log)")
    sed -n '/The following tests FAILED/,$p' "$log"
    failure_text "$log"
    echo "the whole output of the failed tests: $log"
  fi
}

mkdir -p build-ci
suite normal build-ci/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The normal build's ctest ran the short fault matrix (label "faults"); its rows.
step "fault matrix (short form)"
bash tools/fault_matrix.sh --table build-ci/normal/tests/fault_matrix || true
suite asan build-ci/asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=address -DCORVANE_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
suite tsan build-ci/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=thread -DCORVANE_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

# Fuzz targets: clang, ASan+UBSan, each for a fixed time from its seed corpus.
stage "build fuzz"
fdir=build-ci/fuzz
if cmake -S . -B "$fdir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=address -DCORVANE_FUZZ=ON \
     -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
     >"$fdir.configure.log" 2>&1 && ninja -C "$fdir" >"$fdir.build.log" 2>&1; then
  stage_done
  stage "fuzz ${fuzz_seconds}s each, $jobs at a time"
  shopt -s nullglob
  # Each target is one process on one core: as many run side by side as
  # there are cores (the targets that listen pick a free loopback address of
  # their own). The results are read in the targets' order.
  bins=("$fdir"/fuzz/*_fuzzer)
  fuzz_one() {
    local bin=$1 name
    name=$(basename "$bin")
    local corpus="$fdir/corpus/$name" seeds=()
    mkdir -p "$corpus"
    [ -d "fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
    "$bin" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$fdir/$name-" "$corpus" "${seeds[@]}" >"$fdir/$name.log" 2>&1
    echo $? >"$fdir/$name.status"
  }
  running=0
  for bin in "${bins[@]}"; do
    rm -f "$fdir/$(basename "$bin").status"
    fuzz_one "$bin" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
  done
  wait
  for bin in "${bins[@]}"; do
    name=$(basename "$bin")
    if [ "$(cat "$fdir/$name.status" 2>/dev/null)" = 0 ]; then
      runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$fdir/$name.log")
      echo "fuzz $name: clean, ${runs:-?} runs in ${fuzz_seconds}s"
      passed=$((passed + 1))
    else
      echo "fuzz $name: FAILED (log: $fdir/$name.log)"; tail -40 "$fdir/$name.log"
      failed=$((failed + 1)); failures+=("fuzz $name (log: $fdir/$name.log)")
    fi
  done
  stage_done
else
  stage_done
  tail -50 "$fdir.configure.log" "$fdir.build.log" 2>/dev/null
  failed=$((failed + 1)); failures+=("fuzz: build")
fi

step "summary"
for f in "${failures[@]}"; do echo "FAILED: $f"; done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
