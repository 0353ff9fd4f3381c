#!/usr/bin/env bash
# Ingest benchmark against a peer measured in the same run: GStreamer's RTSP
# server (tests/support/rtsp_server.py) plays a camera, and two clients take
# the same shared stream side by side for the same time: the plug-in's
# receive path (bench/rtsp_ingest_driver: the manager loop with one RTSP
# input, frames handed to a counting host callback) and
# `ffmpeg -rtsp_transport udp|tcp -i URL -c copy -f null -`.
# Streams: H.264 1280x960 30 fps about 8 Mbit/s, MJPEG 1280x960 30 fps about
# 28 Mbit/s; each over UDP and over TCP.
# Beside them a third client, the floor (rtsp_ingest_driver --floor): a bare
# poll + recvmmsg(2) loop over UDP, poll + recv(2) over TCP, with the plug-in's
# batch sizes, that reads the same stream and does nothing with it.
# All three take the same number of frames (seconds x 30) and stop there.
# Prints per run, for each of the three: CPU seconds (user + system from
# getrusage through GNU time, and perf's task-clock), CPU per frame,
# voluntary context switches (wake-ups) per frame, peak resident memory;
# the plug-in's ratios to FFmpeg and to the floor by both measures; and the
# plug-in's latency from the last packet of a frame to the host callback
# (p50, p99; over TCP also from the frame's first bytes, p50 and p95). After
# the runs, the median of each ratio over the runs.
#
#   bash bench/rtsp_ingest_bench.sh [BUILD_DIR]      (default: build)
#   CORVANE_BENCH_SECONDS=30 (each run)  CORVANE_BENCH_RUNS=1 (rounds of the four)
#   CORVANE_BENCH_CPUS=a,b,c  pins the plug-in, FFmpeg and the floor to one
#   core each (a quiet core set), the camera to the others
#   CORVANE_BENCH_ONLY=tcp  runs only the rows whose name (h264-udp,
#   h264-tcp, mjpeg-udp, mjpeg-tcp) contains it
# net.core.rmem_max is left as the system has it: it is one value for the
# whole machine (a namespace cannot set its own), and the plug-in paces these
# streams with Debian's default (212992) as well.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${CORVANE_BENCH_SECONDS:-30}
# Ports of slot 50 of tests/e2e/stream_env.h, which no test takes, so the
# benchmark may run while the tests do.
address=127.0.24.250          # the benchmark's camera
server_ports=47980-47999      # the camera's own RTP/RTCP ports, on its address
plugin_first_port=46980       # the plug-in's port pairs

driver=$build/bench/rtsp_ingest_driver
[ -x "$driver" ] || ninja -C "$build" rtsp_ingest_driver >/dev/null
runs=${CORVANE_BENCH_RUNS:-1}
only=${CORVANE_BENCH_ONLY:-}
frames_wanted=$((seconds * 30))
cpus=${CORVANE_BENCH_CPUS:-}
pin_plugin=() pin_ffmpeg=() pin_floor=() pin_server=()
if [ -n "$cpus" ]; then
  IFS=, read -r cpu_plugin cpu_ffmpeg cpu_floor <<<"$cpus"
  pin_plugin=(taskset -c "$cpu_plugin") pin_ffmpeg=(taskset -c "$cpu_ffmpeg") pin_floor=(taskset -c "$cpu_floor")
  others=$(python3 -c "import os; c=sorted(os.sched_getaffinity(0)-{$cpus}); print(','.join(map(str,c)))")
  pin_server=(taskset -c "$others")
fi
for tool in /usr/bin/python3 /usr/bin/time ffmpeg perf; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (tools/install_deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/corvane-ingest-bench-XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

start_server() {
  "${pin_server[@]}" /usr/bin/python3 tests/support/rtsp_server.py --address "$address" --udp-ports "$server_ports" \
    --width 1280 --height 960 --fps 30 --gop 30 --h264-kbps 8000 --jpeg-quality 95 \
    --pattern "smpte horizontal-speed=4" --cleanup-interval 0 >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q '^ready ' "$work/server.out" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }
    sleep 0.2
  done
  grep -q '^ready ' "$work/server.out" || { echo "the RTSP server did not start" >&2; exit 1; }
}
start_server

# The driver process with nothing to ingest: what the process costs alone.
idle_rss=$("$driver" --idle | awk '/^rusage/ {print $9}')

printf '%s\n' "RTSP ingest: plug-in, FFmpeg -c copy and the floor (bare receive loop) on the same stream at the same time," \
  "${frames_wanted} frames each; cpu = user+system (rusage) / perf task-clock; cs = voluntary context switches"
printf '%s\n' "driver process alone (no stream): peak RSS ${idle_rss} kB"
[ -n "$cpus" ] && printf '%s\n' "cores: plug-in $cpu_plugin, FFmpeg $cpu_ffmpeg, floor $cpu_floor, camera $others"

# Runs a client under perf stat: NAME then the command. The plug-in's driver
# and the floor print their own rusage (to the microsecond); FFmpeg's comes
# from GNU time, inside perf so that perf's own work is not counted.
measured() {
  local name=$1
  shift
  perf stat -x, -e task-clock -o "$work/$name.perf" -- "$@"
}
task_of() { awk -F, '$3 == "task-clock" {printf "%.4f", $1 / 1000}' "$work/$1.perf"; }
# CPU seconds, voluntary context switches, peak RSS kB: from the driver's
# rusage line, or from GNU time's '%U %S %M %w'.
usage_of() {
  if [ "$1" = ffmpeg ]; then
    awk '{printf "%.4f %s %s", $1 + $2, $4, $3}' "$work/ffmpeg.time"
  else
    awk '/^rusage/ {printf "%.4f %s %s", ($3 + $5) / 1e6, $7, $9}' "$work/$1.out"
  fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }
per() { awk -v a="$1" -v b="$2" -v k="$3" 'BEGIN {if (b > 0) printf "%.*f", k, a / b; else print "-"}'; }

: >"$work/ratios"
# One row; when the camera died under it (GStreamer 1.22's server can abort
# on a PLAY for a medium shared by several clients: an assertion in
# gst_rtsp_media_get_rates), it is started again and the row run once more.
run() {
  [[ "$1-$4" == *"$only"* ]] || return 0
  run_once "$@" && return 0
  kill -0 "$server_pid" 2>/dev/null && return 1
  echo "the RTSP server stopped; its last lines:" >&2
  tail -3 "$work/server.err" >&2
  wait "$server_pid" 2>/dev/null || true
  printf '%s\n' "   (the camera stopped during the row: started again, the row runs again)"
  start_server
  run_once "$@"
}
run_once() {
  local name=$1 path=$2 codec=$3 transport=$4
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "the RTSP server has stopped; its last lines:" >&2
    tail -5 "$work/server.err" >&2
    return 1
  fi
  measured plugin "${pin_plugin[@]}" "$driver" --host "$address" --path "$path" --codec "$codec" \
    --transport "$transport" --seconds "$seconds" --frames "$frames_wanted" --first-port "$plugin_first_port" \
    >"$work/plugin.out" 2>"$work/plugin.err" &
  local plugin=$!
  measured ffmpeg "${pin_ffmpeg[@]}" /usr/bin/time -f '%U %S %M %w' -o "$work/ffmpeg.time" ffmpeg -nostdin -hide_banner -v error -stats \
    -rtsp_transport "$transport" -i "rtsp://$address:554$path" -frames:v "$frames_wanted" -c copy -f null - \
    >/dev/null 2>"$work/ffmpeg.err" &
  local peer=$!
  measured floor "${pin_floor[@]}" "$driver" --floor --host "$address" --path "$path" --transport "$transport" \
    --seconds "$seconds" --frames "$frames_wanted" --first-port $((plugin_first_port + 10)) \
    >"$work/floor.out" 2>"$work/floor.err" &
  local floor=$!
  local failed=
  wait "$plugin" || { cat "$work/plugin.err" >&2; failed=1; }
  wait "$peer" || { cat "$work/ffmpeg.err" >&2; failed=1; }
  wait "$floor" || { cat "$work/floor.err" >&2; failed=1; }
  [ -z "$failed" ] || return 1
  local frames ffframes flframes p50 p99 c held loopcs
  frames=$(awk '/^frames/ {print $2}' "$work/plugin.out")
  p50=$(awk '/^frames/ {print $9}' "$work/plugin.out")
  p99=$(awk '/^frames/ {print $11}' "$work/plugin.out")
  ffframes=$(tr '\r' '\n' <"$work/ffmpeg.err" | grep -o 'frame= *[0-9]*' | tail -1 | grep -o '[0-9]*' || echo 0)
  flframes=$(awk '/^floor/ {print $3}' "$work/floor.out")
  declare -A cpu task fr cs rss
  fr[plugin]=$frames fr[ffmpeg]=$ffframes fr[floor]=$flframes
  for c in plugin ffmpeg floor; do
    read -r cpu[$c] cs[$c] rss[$c] <<<"$(usage_of $c)"
    task[$c]=$(task_of $c)
  done
  held=$(awk '/^frames/ {print $17}' "$work/plugin.out")
  local first
  first=$(awk '/^frames/ {for (i = 1; i < NF; ++i) if ($i == "from_first_bytes_us") print $(i + 2), "/", $(i + 4)}' "$work/plugin.out")
  loopcs=$(awk '/^loop nvcsw/ {print $3}' "$work/plugin.out")
  printf '%-5s %-3s | frames plug %s ff %s floor %s | latency p50/p99 %s / %s us (%s frames held for the first sender report not sampled)\n' \
    "$name" "$transport" "$frames" "$ffframes" "$flframes" "$p50" "$p99" "$held"
  [ "$transport" = tcp ] && printf '   latency from the first bytes read after the frame before p50/p95 %s us\n' "$first"
  for c in plugin ffmpeg floor; do
    printf '   %-6s cpu %7ss task %7ss | %6s us/frame | cs/frame %5s | rss %6s kB\n' "$c" "${cpu[$c]}" \
      "${task[$c]}" "$(per "${cpu[$c]}e6" "${fr[$c]}" 0)" "$(per "${cs[$c]}" "${fr[$c]}" 2)" "${rss[$c]}"
  done
  local r_ff t_ff r_fl t_fl cspf
  r_ff=$(ratio "$(per "${cpu[plugin]}" "$frames" 9)" "$(per "${cpu[ffmpeg]}" "$ffframes" 9)")
  t_ff=$(ratio "$(per "${task[plugin]}" "$frames" 9)" "$(per "${task[ffmpeg]}" "$ffframes" 9)")
  r_fl=$(ratio "$(per "${cpu[plugin]}" "$frames" 9)" "$(per "${cpu[floor]}" "$flframes" 9)")
  t_fl=$(ratio "$(per "${task[plugin]}" "$frames" 9)" "$(per "${task[floor]}" "$flframes" 9)")
  cspf=$(per "${cs[plugin]}" "$frames" 2)
  printf '   plug-in/FFmpeg per frame: rusage %s task-clock %s (goal <= 0.25) | plug-in/floor: rusage %s task-clock %s (goal <= 1.3)\n' \
    "$r_ff" "$t_ff" "$r_fl" "$t_fl"
  printf '   plug-in rss above the idle process %s kB (goal: process <= 10240 kB) | wake-ups per frame %s%s, of the loop thread alone %s\n' \
    "$((rss[plugin] - idle_rss))" "$cspf" "$([ "$transport" = udp ] && echo ' (goal <= 1.2)')" "$(per "$loopcs" "$frames" 2)"
  printf '%s %s %s %s %s %s %s %s %s\n' "$name-$transport" "$r_ff" "$t_ff" "$r_fl" "$t_fl" "$cspf" "$p99" \
    "${rss[plugin]}" "$(per "${cpu[plugin]}e6" "$frames" 0)" >>"$work/ratios"
  grep -v '^$' "$work/plugin.err" | head -5 | sed 's/^/  plug-in: /' || true
}

for round in $(seq "$runs"); do
  [ "$runs" -gt 1 ] && printf '%s\n' "-- round $round of $runs"
  run h264 /h264 h264 udp
  run h264 /h264 h264 tcp
  run mjpeg /jpeg jpeg udp
  run mjpeg /jpeg jpeg tcp
done
printf '%s\n' "medians over $runs round(s):" \
  "stream     plug/ff rusage  task | plug/floor rusage  task | wake-ups/frame | p99 us | rss kB | us/frame"
python3 - "$work/ratios" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    rows.setdefault(f[0], []).append(f[1:])
def med(values):
    numbers = [float(v) for v in values if v not in ("-", "")]
    return "%.2f" % statistics.median(numbers) if numbers else "-"
for name, runs in rows.items():
    cols = [med([r[i] for r in runs]) for i in range(8)]
    print("%-10s %14s %5s | %17s %5s | %14s | %6s | %6s | %s" % (name, *cols))
PY
printf '%s\n' "goals: plug-in CPU per frame <= 0.25 of FFmpeg's and <= 1.3 of the floor's, wake-ups <= 1.2 a frame over UDP," \
  "resident <= 10 MB, latency p99 < 1000 us;" \
  "latency over UDP: kernel receive time of the frame's last datagram to the host callback;" \
  "over TCP: kernel receive time of the last bytes read before the host callback"
