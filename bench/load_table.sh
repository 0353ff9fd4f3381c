#!/bin/bash
# Many cameras on one loop: runs the plug-in through the reference host against
# the load driver (bench/load_driver) with 32, 128 and 255 cameras configured
# (127.0.100.1 and up) and prints one table row per run: the Read thread's CPU
# (total and per camera, from /proc/PID/task/TID/stat over the measured
# window), frames delivered to the host against frames the driver sent,
# resident memory per camera, descriptors in use, and the manager's loop
# notice (it writes one per 60-second window: passes and busy time, or the
# count of passes over 32 ms and the longest), and from the pass histogram the
# plug-in writes when CORVANE_LOOP_HISTOGRAM names a file: the 99th-percentile
# and the longest pass and the passes of 32 ms or more, over the whole run;
# and two latencies, over every frame of the run but those held for a
# stream's first sender report:
#   - "send-to-host p99": the plug-in's own latency. From the moment the load
#     driver's sendmmsg that carried a picture's last datagram returned
#     (CLOCK_REALTIME, the driver's --send-log) to refhost's callback for that
#     frame (CLOCK_REALTIME on entry, refhost --frame-log), joined frame by
#     frame by camera, kind and frame time (bench/load_latency.h); the line
#     under the row gives p50, p99 and the longest, how the join held, and how
#     late the driver itself sent the same pictures against their schedule.
#   - "lag p99": refhost's frame lag, from each frame's own time (its RTP
#     timestamp through the driver's sender reports: the time the picture
#     was due to be sent, by the driver's schedule) to the host callback,
#     rounded down to the millisecond. It holds the driver's lateness (the
#     pictures go out on a 1 ms tick, and late when a tick's sending takes
#     long) as well as the plug-in's latency.
#
#   bench/load_table.sh [COUNT...]      default: 32 128 255
#   LOAD_CLASS=recorder bench/load_table.sh 255
#                                       the same rows with recorder-class
#                                       streams: 1280x960, about 4-5 Mbit/s
#                                       each (bench/load_capture.sh recorder)
#
# Reads CORVANE_BUILD_DIR (default build; needs bench/load_driver,
# bench/load_latency, tools/refhost and libCorvanePI.so built there),
# LOAD_SECONDS (how long refhost runs, default 70, so that one loop window
# closes) and LOAD_WARMUP (seconds before the measured window opens, default
# 5) and LOAD_HOLD_FDS (descriptors refhost
# holds open before it loads the module, default 0; 1500 puts the module's
# above 1024) and LOAD_KEEP (a folder: each row's logs, the driver's and
# refhost's output, the send and frame logs and the pass histogram, are kept
# there in a folder named by the row's camera count). Run as root; it uses only loopback
# addresses and stops everything it started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
seconds=${LOAD_SECONDS:-70}
warmup=${LOAD_WARMUP:-5}
hold=${LOAD_HOLD_FDS:-0}
keep=${LOAD_KEEP:-}
counts=("$@")
[ ${#counts[@]} -eq 0 ] && counts=(32 128 255)
driver=$build/bench/load_driver
joiner=$build/bench/load_latency
refhost=$build/tools/refhost
module=$build/libCorvanePI.so
for f in "$driver" "$joiner" "$refhost" "$module"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "load_table: $f is missing (build first)" >&2; exit 2; }
done
class=${LOAD_CLASS:-}
mapfile -t captures < <("$root/bench/load_capture.sh" "$build/load_capture" $class)
work=$(mktemp -d /tmp/load_table.XXXXXX)
driver_pid=
refhost_pid=
cleanup() {
  [ -n "$refhost_pid" ] && kill "$refhost_pid" 2>/dev/null || true
  [ -n "$driver_pid" ] && kill "$driver_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# A fresh login for the run; it goes to the driver by environment and to the plug-in in the configuration.
LOAD_PASSWORD=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
export LOAD_PASSWORD

ticks() {  # utime + stime of one task, in clock ticks
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "$1" 2>/dev/null || echo 0
}
hz=$(getconf CLK_TCK)

printf '%-8s %-10s %-12s %-22s %-12s %-6s %-8s %-8s %-8s %-17s %-9s %s\n' cameras "read cpu" "cpu/camera" \
  "frames host/sent" "rss/camera" fds "p99 ms" "max ms" ">=32 ms" "send-to-host p99" "lag p99" "loop notice"
for n in "${counts[@]}"; do
  dir=$work/$n
  mkdir -p "$dir/work"
  {
    echo '<?xml version="1.0" ?>'
    echo '<Nexo Delta="1"><Devices ID="2686976">'
    for ((i = 1; i <= n; i++)); do
      echo "<Device Number=\"$i\" Enabled=\"1\" ipAddress=\"127.0.100.$i\" Port=\"80\" username=\"admin\" password=\"$LOAD_PASSWORD\" />"
    done
    echo '</Devices></Nexo>'
  } > "$dir/config.xml"
  "$driver" --jpeg "${captures[0]}" --mpeg4 "${captures[1]}" --count "$n" --seconds $((seconds + 60)) \
    --send-log "$dir/sent.txt" > "$dir/driver.txt" 2>&1 &
  driver_pid=$!
  for _ in $(seq 100); do grep -q "load_driver ready" "$dir/driver.txt" && break; sleep 0.1; done
  grep -q "load_driver ready" "$dir/driver.txt" || { cat "$dir/driver.txt" >&2; exit 1; }
  CORVANE_LOOP_HISTOGRAM=$dir/passes.txt "$refhost" --module "$module" --config "$dir/config.xml" \
    --seconds "$seconds" --workdir "$dir/work" --hold-fds "$hold" --frame-log "$dir/frames.txt" --echo \
    > "$dir/refhost.txt" 2>&1 &
  refhost_pid=$!
  sleep "$warmup"
  # The Read thread is the one task of refhost that works: the main thread sleeps between
  # checks and the plug-in's resolver thread waits for names. Take the busiest over the window.
  declare -A before=()
  for t in /proc/$refhost_pid/task/*; do before[$t]=$(ticks "$t/stat"); done
  t0=$(date +%s.%N)
  sleep $((seconds - warmup - 3))
  t1=$(date +%s.%N)
  best=0
  for t in /proc/$refhost_pid/task/*; do
    d=$(( $(ticks "$t/stat") - ${before[$t]:-0} ))
    (( d > best )) && best=$d
  done
  unset before
  rss_kb=$(awk '/^VmRSS/ { print $2 }' /proc/$refhost_pid/status)
  fds=$(ls /proc/$refhost_pid/fd | wc -l)
  # No more frames for the last seconds of the run: every frame the driver
  # counted as sent has had time to reach the host before the module stops.
  kill -USR1 "$driver_pid"
  wait "$refhost_pid" || true
  refhost_pid=
  kill -TERM "$driver_pid"
  wait "$driver_pid" || true
  driver_pid=
  delivered=$(awk '/^== frames/ { on = 1; next } /^== / { on = 0 } on && / frames \(/ { s += $3 } END { print s + 0 }' "$dir/refhost.txt")
  sent=$(sed -n 's/^load_driver summary .* frames=\([0-9]*\) .*/\1/p' "$dir/driver.txt")
  notice=$(grep -o 'The processing loop [^"]*' "$dir/refhost.txt" | tail -1 || true)
  # The histogram's first line: passes=N p50_us=.. p99_us=.. p999_us=.. max_us=.. from32ms=..
  passes=$(head -1 "$dir/passes.txt" 2>/dev/null || true)
  field() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<< " $passes"; }
  p99=$(field p99_us) longest=$(field max_us) over=$(field from32ms)
  # Frame time to host callback over the whole run (refhost's "frame lag").
  lag=$(sed -n 's/^== frame lag .* p99 \([0-9.]*\) ms .*/\1/p' "$dir/refhost.txt")
  rate=$(sed -n 's/^load_driver summary .* mbit\/s=\([0-9.]*\).*/\1/p' "$dir/driver.txt")
  # Last datagram sent to host callback, frame by frame.
  joined=$("$joiner" "$dir/sent.txt" "$dir/frames.txt" || true)
  jfield() { sed -n "s/.* $1=\([0-9-]*\).*/\1/p" <<< " $joined"; }
  s2h=$(jfield p99_us)
  awk -v n="$n" -v ticks="$best" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v rss="$rss_kb" -v fds="$fds" \
      -v delivered="$delivered" -v sent="${sent:-0}" -v notice="${notice:-(none in this run)}" \
      -v p99="${p99:--1}" -v longest="${longest:--1}" -v over="${over:--}" -v lag="${lag:--}" \
      -v s2h="${s2h:--1}" 'BEGIN {
    cpu = 100 * ticks / hz / (t1 - t0)
    printf "%-8d %-10s %-12s %-22s %-12s %-6d %-8s %-8s %-8s %-17s %-9s %s\n", n, sprintf("%.1f%%", cpu),
      sprintf("%.3f%%", cpu / n), delivered "/" sent, sprintf("%.0f KiB", rss / n), fds,
      (p99 < 0 ? "-" : sprintf("%.1f", p99 / 1000)), (longest < 0 ? "-" : sprintf("%.1f", longest / 1000)), over,
      (s2h < 0 ? "-" : sprintf("%.2f ms", s2h / 1000)), lag " ms", notice
  }'
  echo "         the driver sent ${rate:-?} Mbit/s in all"
  if [ -n "$joined" ]; then
    awk -v line=" $joined" 'function f(k,   m) { return match(line, " " k "=-?[0-9]+") ? substr(line, RSTART + length(k) + 2, RLENGTH - length(k) - 2) : "?" }
      BEGIN {
        printf "         send-to-host p50 %.2f ms, p99 %.2f ms, max %.2f ms over %s frames (%s held for a first sender report, %s untimed);", f("p50_us") / 1000, f("p99_us") / 1000, f("max_us") / 1000, f("frames"), f("held"), f("untimed")
        printf " the driver sent them p50 %.2f ms, p99 %.2f ms, max %.2f ms after their schedule\n", f("driver_late_p50_us") / 1000, f("driver_late_p99_us") / 1000, f("driver_late_max_us") / 1000
        printf "         join: %s exact, %s 1 ms off, %s further, %s host frames unmatched, %s duplicates, %s pictures not delivered\n", f("join_exact"), f("join_1ms"), f("join_further"), f("unmatched_host"), f("duplicates"), f("undelivered")
      }'
  else
    echo "         send-to-host: the logs could not be joined"
  fi
  if [ -n "$keep" ]; then
    mkdir -p "$keep/$n"
    cp "$dir"/driver.txt "$dir"/refhost.txt "$dir"/sent.txt "$dir"/frames.txt "$keep/$n/"
    [ -f "$dir/passes.txt" ] && cp "$dir/passes.txt" "$keep/$n/"
  fi
done
