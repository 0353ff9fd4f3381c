#!/usr/bin/env bash
# The planted-fault table: applies each patch under tests/planted/ in turn (a
# small, realistic fault), builds that variant, runs the fuzz targets and the
# tests its header names, reverts it, and prints one table: the fault, whether
# the tests caught it, whether a fuzz target caught it and how fast.
#
# A patch begins with header lines, then the diff (git apply skips them):
#   fault: what is wrong, in a few words
#   fuzz:  fuzz target names or shell patterns (event_*_fuzzer), or nothing
#   tests: <program>=<gtest filter> ... (stream_tests=SdpTest.*:RtspSessionTest.*)
#   files: the files the diff touches
#
# Usage: tools/planted_faults.sh [--seconds N] [--jobs N] [--only PATTERN] [--builds DIR]
#   --seconds  longest run of each fuzz target per fault (default 60)
#   --jobs     ninja's -j (default: CORVANE_JOBS, else the number of cores)
#   --only     only the patches whose file name matches PATTERN (a shell pattern)
#   --builds   where the two build folders and the logs go (default build-planted)
# Needs root (the tests run in a private network namespace) and the packages
# of tools/install_deps.sh. The two builds (the fuzz build: clang, ASan+UBSan,
# libFuzzer; the test build: clang, ASan+UBSan, Debug) are incremental: the
# first run builds everything, each fault then rebuilds the files it touches.
# The tree is patched only while a variant builds; an interruption reverts the
# patch. Exit status 1 when a fault was caught by neither the tests nor a fuzz
# target, or a patch no longer applies or builds.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)

seconds=60
jobs=${CORVANE_JOBS:-$(nproc)}
only='*'
builds=build-planted
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --builds) builds=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--jobs N] [--only PATTERN] [--builds DIR]" >&2; exit 2 ;;
  esac
done
mkdir -p "$builds"
builds=$(cd "$builds" && pwd)
fdir=$builds/fuzz
tdir=$builds/tests
logs=$builds/logs
rm -rf "$logs"
mkdir -p "$logs"

applied=
children=()
# A process and everything it started, by process id.
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill "$1" 2>/dev/null
}
cleanup() {
  local pid
  for pid in "${children[@]}"; do kill_tree "$pid"; done
  if [ -n "$applied" ]; then
    git apply -R "$applied" && echo "reverted $(basename "$applied")"
    applied=
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '%s %s\n' "$(date -u +%H:%M:%S)" "$*"; }

# Header field of a patch.
field() { sed -n "s/^$2: *//p" "$1" | head -1; }

# Fuzz targets (fuzz/*_fuzzer.cc) matching the patterns of a patch's header.
fuzz_targets() {
  local pattern src name found=() patterns=()
  read -ra patterns <<<"$1"
  for pattern in "${patterns[@]}"; do
    for src in fuzz/*_fuzzer.cc; do
      name=$(basename "$src" .cc)
      # shellcheck disable=SC2254
      case $name in $pattern) [[ " ${found[*]} " == *" $name "* ]] || found+=("$name") ;; esac
    done
  done
  echo "${found[*]}"
}

# Test programs (the part before "=") of a tests field.
test_programs() {
  local item found=() items=()
  read -ra items <<<"$1"
  for item in "${items[@]}"; do found+=("${item%%=*}"); done
  echo "${found[*]}"
}

configure() {
  if [ ! -f "$fdir/build.ninja" ]; then
    cmake -S . -B "$fdir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=address -DCORVANE_FUZZ=ON \
      -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      >"$logs/fuzz.configure.log" 2>&1 || { cat "$logs/fuzz.configure.log"; return 1; }
  fi
  if [ ! -f "$tdir/build.ninja" ]; then
    cmake -S . -B "$tdir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=address -DCORVANE_BENCH=OFF \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      >"$logs/tests.configure.log" 2>&1 || { cat "$logs/tests.configure.log"; return 1; }
  fi
  # New fuzz targets or tests since the last run are picked up.
  cmake "$fdir" >/dev/null 2>&1
  cmake "$tdir" >/dev/null 2>&1
  return 0
}

# build LOG FUZZ_TARGETS TEST_PROGRAMS
build() {
  local log=$1 ok=0
  : >"$log"
  if [ -n "$2" ]; then ninja -C "$fdir" -j"$jobs" $2 >>"$log" 2>&1 || ok=1; fi
  if [ $ok = 0 ] && [ -n "$3" ]; then ninja -C "$tdir" -j"$jobs" $3 >>"$log" 2>&1 || ok=1; fi
  return $ok
}

# Runs a command in a private network namespace with loopback up, as the
# tests expect (they bind fixed loopback addresses and ports).
isolated() {
  unshare -n bash -c 'ip link set lo up; echo "57000 65535" >/proc/sys/net/ipv4/ip_local_port_range; exec "$@"' isolated "$@"
}

# run_tests OUTDIR TESTS_FIELD: each program with its filter; writes
# OUTDIR/tests.result "caught|missed|broken <text>".
run_tests() {
  local out=$1 item program filter log status failed total any=0 caught=0 names=() counts=() items=()
  read -ra items <<<"$2"
  for item in "${items[@]}"; do
    program=${item%%=*}
    filter=${item#*=}
    [ "$filter" = "$item" ] && filter='*'
    log=$out/$program.log
    any=1
    if [ ! -x "$tdir/tests/$program" ]; then
      echo "broken no program $program" >"$out/tests.result"
      return
    fi
    (cd "$tdir/tests" && isolated timeout 900 "./$program" --gtest_filter="$filter" --gtest_color=no) >"$log" 2>&1
    status=$?
    total=$(sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran.*/\1/p' "$log" | tail -1)
    failed=$(grep -c '^\[  FAILED  \] [A-Za-z_0-9/.]* (' "$log")
    if [ $status != 0 ]; then
      caught=1
      if [ "$failed" -gt 0 ]; then
        names+=("$(grep '^\[  FAILED  \] [A-Za-z_0-9/.]* (' "$log" | sed 's/^\[  FAILED  \] \([^ ]*\).*/\1/' |
                   head -2 | paste -sd, | sed 's/,/, /')$([ "$failed" -gt 2 ] && echo ", ...")")
        counts+=("$failed of ${total:-?} failed")
      elif grep -q 'ERROR: AddressSanitizer\|runtime error:' "$log"; then
        names+=("$(grep -m1 -o 'ERROR: AddressSanitizer: [a-z-]*\|runtime error: .\{0,60\}' "$log" | sed 's/ERROR: //')")
        counts+=("crashed")
      else
        names+=("exit $status")
        counts+=("?")
      fi
    else
      counts+=("0 of ${total:-?} failed")
    fi
  done
  if [ $any = 0 ]; then
    echo "none" >"$out/tests.result"
  elif [ $caught = 1 ]; then
    echo "caught: ${counts[*]} (${names[*]})" >"$out/tests.result"
  else
    echo "missed: ${counts[*]}" >"$out/tests.result"
  fi
}

# run_fuzz OUTDIR TARGET: one target from its seed corpus for $seconds, new
# inputs into a scratch corpus (the committed one is left as it is); writes
# OUTDIR/TARGET.result "caught|missed <text>".
run_fuzz() {
  local out=$1 name=$2 bin=$fdir/fuzz/$2 log=$1/$2.log corpus=$1/corpus-$2 seeds=() start end status runs kind
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  start=$(date +%s.%N)
  isolated "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/$name-" "$corpus" "${seeds[@]}" >"$log" 2>&1
  status=$?
  end=$(date +%s.%N)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$runs" ] || runs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  if [ $status != 0 ]; then
    kind=$(grep -m1 -o 'ERROR: AddressSanitizer: [a-z-]*\|runtime error: .\{0,60\}\|ERROR: libFuzzer: deadly signal\|ERROR: libFuzzer: [a-z-]*\|ERROR: LeakSanitizer' "$log" |
           sed 's/ERROR: AddressSanitizer: //; s/ERROR: libFuzzer: //; s/ERROR: //')
    # A deadly signal from abort() is the target's own check failing.
    [ "$kind" = "deadly signal" ] && grep -q 'in abort' "$log" && kind="its check failed"
    printf 'caught: %s in %.1f s, %s runs (%s)\n' "$name" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "${runs:-?}" "${kind:-exit $status}" \
      >"$out/$name.result"
  else
    printf 'missed: %s, %s s, %s runs\n' "$name" "$seconds" "${runs:-?}" >"$out/$name.result"
  fi
}

configure || exit 1

shopt -s nullglob
patches=()
for p in tests/planted/*.patch; do
  # shellcheck disable=SC2254
  case $(basename "$p") in $only) patches+=("$p") ;; esac
done
[ ${#patches[@]} -gt 0 ] || { echo "no patch under tests/planted matches '$only'"; exit 1; }

# Everything the patches name, built once on the tree as it is, and the
# tests run there: a test that fails without any fault catches nothing.
all_fuzz=
all_programs=
declare -A baseline_items=()
for p in "${patches[@]}"; do
  all_fuzz="$all_fuzz $(fuzz_targets "$(field "$p" fuzz)")"
  all_programs="$all_programs $(test_programs "$(field "$p" tests)")"
  read -ra items <<<"$(field "$p" tests)"
  for item in "${items[@]}"; do baseline_items[$item]=1; done
done
all_fuzz=$(echo "$all_fuzz" | tr ' ' '\n' | sort -u | tr '\n' ' ')
all_programs=$(echo "$all_programs" | tr ' ' '\n' | sort -u | tr '\n' ' ')
say "building the unpatched tree ($builds; fuzz: $all_fuzz; tests: $all_programs)"
if ! build "$logs/baseline.build.log" "$all_fuzz" "$all_programs"; then
  tail -40 "$logs/baseline.build.log"
  echo "the unpatched tree does not build"
  exit 1
fi
say "running the tests the patches name on the unpatched tree"
mkdir -p "$logs/baseline"
baseline_bad=()
for item in "${!baseline_items[@]}"; do
  run_tests "$logs/baseline" "$item"
  read -r verdict rest <"$logs/baseline/tests.result"
  [ "$verdict" = missed: ] || baseline_bad+=("$item: $verdict $rest")
done
for b in "${baseline_bad[@]}"; do echo "without any fault: $b"; done

rows=()
neither=0
broken=0
by_tests=0
by_fuzz=0
for p in "${patches[@]}"; do
  name=$(basename "$p" .patch)
  out=$logs/$name
  mkdir -p "$out"
  fault=$(field "$p" fault)
  files=$(field "$p" files)
  tests=$(field "$p" tests)
  targets=$(fuzz_targets "$(field "$p" fuzz)")
  programs=$(test_programs "$tests")
  say "$name: $fault"
  if ! git apply --check "$p" 2>"$out/apply.log"; then
    rows+=("| $name | $fault | $files | does not apply | does not apply |")
    broken=$((broken + 1))
    continue
  fi
  git apply "$p" && applied=$p
  build "$out/build.log" "$targets" "$programs"
  built=$?
  git apply -R "$p" && applied=
  if [ $built != 0 ]; then
    rows+=("| $name | $fault | $files | build failed ($out/build.log) | build failed |")
    broken=$((broken + 1))
    continue
  fi
  children=()
  for t in $targets; do
    run_fuzz "$out" "$t" &
    children+=($!)
  done
  run_tests "$out" "$tests"
  wait "${children[@]}" 2>/dev/null
  children=()
  tests_result=$(cat "$out/tests.result")
  fuzz_result=
  fuzz_caught=0
  for t in $targets; do
    r=$(cat "$out/$t.result" 2>/dev/null || echo "missed: $t, no result")
    [[ $r == caught* ]] && fuzz_caught=1
    fuzz_result="${fuzz_result:+$fuzz_result; }$r"
  done
  [ -n "$targets" ] || fuzz_result="no target (fuzz: $(field "$p" fuzz))"
  tests_caught=0
  [[ $tests_result == caught* ]] && tests_caught=1
  [ $tests_caught = 1 ] && by_tests=$((by_tests + 1))
  [ $fuzz_caught = 1 ] && by_fuzz=$((by_fuzz + 1))
  [ $tests_caught = 0 ] && [ $fuzz_caught = 0 ] && neither=$((neither + 1))
  say "  tests: $tests_result"
  say "  fuzz: $fuzz_result"
  rows+=("| $name | $fault | $files | $tests_result | $fuzz_result |")
done

echo
echo "== planted faults (fuzz targets up to ${seconds} s each; logs in $logs)"
echo "| patch | fault | files | tests | fuzz targets |"
echo "|---|---|---|---|---|"
for r in "${rows[@]}"; do echo "$r"; done
for b in "${baseline_bad[@]}"; do echo "note: without any fault, $b"; done
echo "${#rows[@]} faults: $by_tests caught by the tests, $by_fuzz by a fuzz target, $neither by neither, $broken not applied or not built"
[ $neither = 0 ] && [ $broken = 0 ]
