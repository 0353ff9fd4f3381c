#!/usr/bin/env bash
# The fault matrix: every fault scenario (tests/faults, ctest label "faults")
# against the camera simulator, GStreamer's RTSP server and scripted peers,
# then one table of what each did and how the plug-in came back.
#
#   tools/fault_matrix.sh [--short] [--build DIR]
#
# The long form streams longer around each fault (CORVANE_FAULT_LONG=1);
# --short is what the test command runs. --table DIR only prints the rows
# already written in DIR. Needs the packages of tools/install_deps.sh; run as
# root (the simulated cameras listen on port 554 of their own 127.0.x.N).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=build
long=1
table_only=
while [ $# -gt 0 ]; do
  case $1 in
    --short) long=0 ;;
    --build) build=$2; shift ;;
    --table) table_only=$2; shift ;;
    *) echo "usage: $0 [--short] [--build DIR] [--table DIR]" >&2; exit 2 ;;
  esac
  shift
done

# Prints the rows in DIR as an aligned table; false when a row is missing a
# recovery or shows a corrupted frame.
print_table() {
  local dir=$1 bad=0
  shopt -s nullglob
  local rows=("$dir"/*.tsv)
  if [ ${#rows[@]} = 0 ]; then echo "fault matrix: no rows in $dir"; return 1; fi
  {
    printf 'scenario\tfault\trecovered\trecovery\thost saw\tframes\tffmpeg ok\tcorrupt\tRSS growth KiB\tfds\tnote\n'
    cat "${rows[@]}"
  } | awk -F'\t' '{ for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) }
                      if (NF > nf) nf = NF }
              END { for (r = 1; r <= NR; r++) { line = ""
                      for (i = 1; i <= nf; i++) line = line (i < nf ? sprintf("%-" w[i] "s | ", cell[r, i]) : cell[r, i])
                      print line } }'
  awk -F'\t' '$3 != "yes" || $8 != 0 { bad = 1 } END { exit bad }' "${rows[@]}" || bad=1
  return $bad
}

if [ -n "$table_only" ]; then print_table "$table_only"; exit; fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
fi
ninja -C "$build" faults_tests CorvanePI refhost >/dev/null || { echo "fault matrix: build failed" >&2; exit 1; }
dir="$root/$build/tests/fault_matrix"
rm -rf "$dir"
(cd "$build" && CORVANE_FAULT_LONG=$long CORVANE_FAULT_TABLE_DIR="$dir" \
   ctest -L faults -j"$(nproc)" --output-on-failure --timeout 900)
status=$?
echo
print_table "$dir" || status=1
exit $status
