#!/usr/bin/env bash
# Fuzzing beyond the test command: runs every fuzz target (fuzz/*_fuzzer.cc)
# for a chosen time on the cores given, merges what the runs found into the
# committed corpora (fuzz/corpus/<target>/, minimized with -merge=1: only
# inputs that add coverage go in), and prints per target the executions, the
# coverage before and after and the findings (crashes, leaks, timeouts,
# out-of-memory inputs, kept with the log under the campaign folder).
#
# Usage: tools/fuzz_campaign.sh [--seconds N] [--cores LIST] [--workers N]
#                               [--only PATTERN] [--no-merge] [--out DIR] [--jobs N]
#   --seconds  wall time each target runs (default 600)
#   --cores    CPUs to run on, as taskset takes them ("0-7", "2,4-6"; default:
#              every CPU this process may use)
#   --workers  parallel fuzzing processes per target (default: the cores
#              shared out over the targets, at least 1); targets that do not
#              all fit on the cores at once run one after another
#   --only     only the targets whose name matches PATTERN (a shell pattern)
#   --no-merge leave the committed corpora as they are
#   --out      the campaign folder: the fuzz build, scratch corpora, findings
#              and logs (default build-campaign)
#   --jobs     ninja's -j for the fuzz build (default: CORVANE_JOBS, else the cores)
# Each target runs in libFuzzer's fork mode (-fork=workers), going on after a
# finding (-ignore_crashes=1), from its committed corpus and the scratch one
# of earlier campaigns, each process in a private network namespace (root).
# CPU time per target is seconds x workers. Exit status 1 when a target found
# something or did not run.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)

seconds=600
cores=
workers=
only='*'
merge=1
out=build-campaign
jobs=${CORVANE_JOBS:-}
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --no-merge) merge=0; shift ;;
    --out) out=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    *) sed -n '/^# Usage/,/^# CPU time/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done

# The CPU list as single numbers.
expand_cpus() {
  local part a b
  local -a parts
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      a=${part%-*}; b=${part#*-}
      seq "$a" "$b"
    else
      echo "$part"
    fi
  done
}
[ -n "$cores" ] || cores=$(taskset -pc $$ | sed 's/.*: *//')
mapfile -t cpus < <(expand_cpus "$cores")
[ ${#cpus[@]} -gt 0 ] || { echo "no CPU in '$cores'"; exit 2; }
[ -n "$jobs" ] || jobs=${#cpus[@]}

mkdir -p "$out"
out=$(cd "$out" && pwd)
fdir=$out/fuzz
stamp=$(date -u +%Y%m%d-%H%M%S)
run=$out/runs/$stamp
mkdir -p "$run"

children=()
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill "$1" 2>/dev/null
}
cleanup() {
  local pid
  for pid in "${children[@]}"; do kill_tree "$pid"; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '%s %s\n' "$(date -u +%H:%M:%S)" "$*"; }

isolated() {
  unshare -n bash -c 'ip link set lo up; exec "$@"' isolated "$@"
}

shopt -s nullglob
targets=()
for src in fuzz/*_fuzzer.cc; do
  name=$(basename "$src" .cc)
  # shellcheck disable=SC2254
  case $name in $only) targets+=("$name") ;; esac
done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz target matches '$only'"; exit 1; }

say "building the fuzz targets in $fdir"
if ! { [ -f "$fdir/build.ninja" ] ||
       cmake -S . -B "$fdir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=address -DCORVANE_FUZZ=ON \
         -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
         >"$run/configure.log" 2>&1; } ||
   ! cmake "$fdir" >>"$run/configure.log" 2>&1 ||
   ! ninja -C "$fdir" -j"$jobs" "${targets[@]}" >"$run/build.log" 2>&1; then
  tail -40 "$run/configure.log" "$run/build.log" 2>/dev/null
  echo "the fuzz build failed"
  exit 1
fi

ncpu=${#cpus[@]}
ntargets=${#targets[@]}
if [ -z "$workers" ]; then
  workers=$((ncpu / ntargets))
  [ "$workers" -ge 1 ] || workers=1
fi
[ "$workers" -le "$ncpu" ] || workers=$ncpu
lanes=$((ncpu / workers))
[ "$lanes" -le "$ntargets" ] || lanes=$ntargets
waves=$(((ntargets + lanes - 1) / lanes))
say "${ntargets} targets, ${seconds} s each with ${workers} worker(s) on CPUs ${cores}: ${lanes} at a time, about $((waves * seconds)) s"

# Coverage of corpus folders as the target counts it: "cov ft files".
coverage() {
  local bin=$1 log=$2 line cov ft
  shift 2
  (cd "$run" && isolated "$bin" -runs=0 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$run/corpus-" "$@") >"$log" 2>&1
  line=$(grep -E 'INITED|DONE' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")
  printf '%s %s %s\n' "${cov:-?}" "${ft:-?}" "$(find "$@" -type f | wc -l)"
}

# One target on the CPUs given: fork mode for $seconds from the committed
# corpus and the scratch corpus, then the merge. Writes $run/<name>.result.
fuzz_one() {
  local name=$1 cpulist=$2 bin=$fdir/fuzz/$1 scratch=$out/corpus/$1 findings=$run/findings/$1
  local committed=$root/fuzz/corpus/$1 log=$run/$1.log before after execs status line found merged
  mkdir -p "$scratch" "$findings" "$committed"
  read -r -a before <<<"$(coverage "$bin" "$run/$name.before.log" "$committed")"
  taskset -c "$cpulist" unshare -n bash -c 'ip link set lo up; exec "$@"' isolated \
    "$bin" -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$scratch" "$committed" >"$log" 2>&1
  status=$?
  # Fork mode reports "#<executions>: cov: ... exec/s: ... oom/timeout/crash: a/b/c time: ...".
  line=$(grep -E '^#[0-9]+: cov:' "$log" | tail -1)
  execs=$(sed -n 's/^#\([0-9]*\):.*/\1/p' <<<"$line")
  if [ -z "$execs" ]; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  fi
  found=$(find "$findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \
          -o -name 'slow-unit-*' \) | wc -l)
  merged=0
  if [ "$merge" = 1 ]; then
    local count
    count=$(find "$committed" -type f | wc -l)
    (cd "$run" && isolated "$bin" -merge=1 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$findings/" \
      "$committed" "$scratch") >"$run/$name.merge.log" 2>&1
    merged=$(($(find "$committed" -type f | wc -l) - count))
  fi
  # Without the merge, "after" is the committed and the scratch corpus together.
  if [ "$merge" = 1 ]; then
    read -r -a after <<<"$(coverage "$bin" "$run/$name.after.log" "$committed")"
  else
    read -r -a after <<<"$(coverage "$bin" "$run/$name.after.log" "$committed" "$scratch")"
  fi
  [ -n "$execs" ] || execs="?"
  printf '%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s\n' "$name" "$status" "$execs" "${before[0]:-?}" "${after[0]:-?}" \
    "${before[1]:-?}" "${after[1]:-?}" "${before[2]:-?}" "${after[2]:-?}" "$merged" "$found" >"$run/$name.result"
}

# Lane i runs targets i, i + lanes, ... one after another on its CPUs.
for ((lane = 0; lane < lanes; lane++)); do
  lane_cpus=$(printf '%s,' "${cpus[@]:lane*workers:workers}")
  lane_cpus=${lane_cpus%,}
  (
    for ((t = lane; t < ntargets; t += lanes)); do
      say "fuzzing ${targets[t]} on CPUs $lane_cpus"
      fuzz_one "${targets[t]}" "$lane_cpus"
    done
  ) &
  children+=($!)
done
wait "${children[@]}"
children=()

echo
echo "== fuzz campaign $stamp: ${seconds} s x ${workers} worker(s) per target (findings and logs: $run)"
printf '%-28s %12s %9s %15s %15s %15s %7s %9s\n' target executions exec/s "cov before>after" "ft before>after" \
  "corpus" added findings
any=0
total_execs=0
for name in "${targets[@]}"; do
  if [ ! -f "$run/$name.result" ]; then
    printf '%-28s did not run (%s)\n' "$name" "$run/$name.log"
    any=1
    continue
  fi
  IFS='|' read -r _ status execs cov0 cov1 ft0 ft1 files0 files1 merged found <"$run/$name.result"
  rate="?"
  [[ $execs =~ ^[0-9]+$ ]] && { rate=$((execs / seconds)); total_execs=$((total_execs + execs)); }
  printf '%-28s %12s %9s %15s %15s %15s %7s %9s\n' "$name" "$execs" "$rate" "$cov0>$cov1" "$ft0>$ft1" \
    "$files0>$files1" "+$merged" "$found"
  [ "$found" = 0 ] || any=1
  [ "$status" = 0 ] || [ "$found" != 0 ] || { echo "  $name exited $status with no finding: $run/$name.log"; any=1; }
done
# What was found, by kind as the sanitizer or libFuzzer named it (a deadly
# signal is a target's invariant failing), and a few of the inputs.
for dir in "$run"/findings/*/; do
  name=$(basename "$dir")
  files=("$dir"*)
  [ ${#files[@]} -gt 0 ] || continue
  kinds=$(grep -oh 'ERROR: AddressSanitizer: [a-z-]*\|ERROR: LeakSanitizer\|runtime error: [a-z ]*\|ERROR: libFuzzer: deadly signal\|ERROR: libFuzzer: [a-z-]*' \
            "$run/$name.log" | sed 's/ERROR: AddressSanitizer: //; s/ERROR: libFuzzer: //; s/ERROR: //' |
          sort | uniq -c | awk '{ n = $1; $1 = ""; printf "%s%s x%d", sep, substr($0, 2), n; sep = ", " }')
  echo "findings of $name: ${#files[@]} input(s); ${kinds:-see $run/$name.log}"
  for f in "${files[@]:0:3}"; do echo "  $f"; done
  [ ${#files[@]} -le 3 ] || echo "  ... and $((${#files[@]} - 3)) more in $dir"
done
echo "total: $total_execs executions, $((seconds * workers * ntargets)) CPU-seconds"
if [ "$merge" = 1 ]; then
  echo "corpora merged into fuzz/corpus/ (git status fuzz/corpus shows what was added)"
fi
[ $any = 0 ]
