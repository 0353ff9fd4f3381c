#!/usr/bin/env bash
# Ingest benchmark against a peer measured in the same run: GStreamer's RTSP
# server (tests/support/rtsp_server.py) plays a camera, and two clients take
# the same shared stream side by side for the same time: the plug-in's
# receive path (bench/rtsp_ingest_driver: the manager loop with one RTSP
# input, frames handed to a counting host callback) and
# `ffmpeg -rtsp_transport udp|tcp -i URL -c copy -f null -`.
# Streams: H.264 1280x960 30 fps about 8 Mbit/s, MJPEG 1280x960 30 fps about
# 28 Mbit/s; each over UDP and over TCP.
# Prints per run the CPU seconds (user + system, from the getrusage of each
# process through GNU time) and the peak resident memory of both, their
# ratios, and the plug-in's latency from the last packet of a frame to the
# host callback (p50, p99).
#
#   bash bench/rtsp_ingest_bench.sh [BUILD_DIR]      (default: build)
#   CORVANE_BENCH_SECONDS=30 (each run)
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
for tool in /usr/bin/python3 /usr/bin/time ffmpeg; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (tools/install_deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/corvane-ingest-bench-XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 tests/support/rtsp_server.py --address "$address" --udp-ports "$server_ports" \
  --width 1280 --height 960 --fps 30 --gop 30 --h264-kbps 8000 --jpeg-quality 95 \
  --pattern "smpte horizontal-speed=4" --cleanup-interval 0 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^ready ' "$work/server.out" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }
  sleep 0.2
done
grep -q '^ready ' "$work/server.out" || { echo "the RTSP server did not start" >&2; exit 1; }

# The driver process with nothing to ingest: what the process costs alone.
/usr/bin/time -f '%U %S %M' -o "$work/idle.time" "$driver" --idle >/dev/null
idle_rss=$(awk '{print $3}' "$work/idle.time")

printf '%s\n' "RTSP ingest, ${seconds} s a run, plug-in and FFmpeg on the same stream at the same time"
printf '%s\n' "driver process alone (no stream): peak RSS ${idle_rss} kB"
printf '%-6s %-4s | %9s %9s %6s | %9s %9s %6s | %8s %8s %8s | %s\n' \
  stream tr "plug cpu" "ff cpu" ratio "plug rss" "ff rss" ratio "frames" "ff frms" "MB" "latency p50/p99 us"

run() {
  local name=$1 path=$2 codec=$3 transport=$4
  /usr/bin/time -f '%U %S %M' -o "$work/plugin.time" "$driver" --host "$address" --path "$path" \
    --codec "$codec" --transport "$transport" --seconds "$seconds" --first-port "$plugin_first_port" \
    >"$work/plugin.out" 2>"$work/plugin.err" &
  local plugin=$!
  /usr/bin/time -f '%U %S %M' -o "$work/ffmpeg.time" ffmpeg -nostdin -hide_banner -v error -stats \
    -rtsp_transport "$transport" -i "rtsp://$address:554$path" -t "$seconds" -c copy -f null - \
    >/dev/null 2>"$work/ffmpeg.err" &
  local peer=$!
  wait "$plugin" || { cat "$work/plugin.err" >&2; return 1; }
  wait "$peer" || { cat "$work/ffmpeg.err" >&2; return 1; }
  local pcpu fcpu prss frss frames ffframes mbytes p50 p99
  pcpu=$(awk '{printf "%.2f", $1 + $2}' "$work/plugin.time")
  fcpu=$(awk '{printf "%.2f", $1 + $2}' "$work/ffmpeg.time")
  prss=$(awk '{print $3}' "$work/plugin.time")
  frss=$(awk '{print $3}' "$work/ffmpeg.time")
  frames=$(awk '/^frames/ {print $2}' "$work/plugin.out")
  mbytes=$(awk '/^frames/ {printf "%.1f", $6 / 1e6}' "$work/plugin.out")
  p50=$(awk '/^frames/ {print $9}' "$work/plugin.out")
  p99=$(awk '/^frames/ {print $11}' "$work/plugin.out")
  ffframes=$(tr '\r' '\n' <"$work/ffmpeg.err" | grep -o 'frame= *[0-9]*' | tail -1 | grep -o '[0-9]*' || echo '?')
  printf '%-6s %-4s | %8ss %8ss %6s | %7skB %7skB %6s | %8s %8s %8s | %s / %s\n' "$name" "$transport" \
    "$pcpu" "$fcpu" "$(awk -v a="$pcpu" -v b="$fcpu" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}')" \
    "$prss" "$frss" "$(awk -v a="$prss" -v b="$frss" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}')" \
    "$frames" "$ffframes" "$mbytes" "$p50" "$p99"
  grep -v '^$' "$work/plugin.err" | head -5 | sed 's/^/  plug-in: /' || true
}

run h264 /h264 h264 udp
run h264 /h264 h264 tcp
run mjpeg /jpeg jpeg udp
run mjpeg /jpeg jpeg tcp
printf '%s\n' "goals: plug-in CPU <= 1/4 of FFmpeg's, resident <= 10 MB, latency p99 < 1000 us (idle loop);" \
  "latency over UDP: kernel receive time of the frame's last datagram to the host callback;" \
  "over TCP: the poll wake-up that brought the bytes to the host callback"
