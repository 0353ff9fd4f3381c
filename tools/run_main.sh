#!/usr/bin/env bash
# The main job: installs what is missing, builds the plug-in and the reference
# host in build/ (quietly: the build's output goes to build/main-build.log),
# starts the camera simulator with two cameras (127.0.0.2 streams JPEG,
# 127.0.0.3 MPEG-4 with audio, both sending motion and sensor events), then
# lets the reference host load build/libCorvanePI.so, send it a configuration
# naming both cameras (and, once they are identified, turn on the second
# camera's audio) and run it for a few seconds in a fresh working directory.
# Prints a short summary (the log's warnings, one line per report, frames,
# buffers, protocol violations), then each camera with its streams, rates,
# health, motion and sensor reports and its last picture.
# Extra arguments go to refhost (for example --seconds 20, --dump DIR, --echo
# for every log line and document, or --workdir DIR to run in, and keep, a
# folder of your choice); relative paths are taken from where you stand.
# --live: the same with refhost's live page on (CORVANE_LIVE_SERVE, default
# 127.0.0.1:8765), running until interrupted; with --seconds N it runs N
# seconds and writes a screenshot of the page to build/main-run/live-page.png.
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)

# Paths the user gives are taken from where the user stands.
absolute() { case $1 in /*) printf '%s' "$1" ;; *) printf '%s/%s' "$here" "$1" ;; esac; }
live=0
seconds_given=0
echo_build=0
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --live) live=1 ;;
    --dump | --workdir | --snapshots | --config | --when-identified | --module)
      [ $# -ge 2 ] || { echo "run_main.sh: $1 needs a value" >&2; exit 2; }
      args+=("$1" "$(absolute "$2")")
      shift ;;
    --seconds)
      [ $# -ge 2 ] || { echo "run_main.sh: $1 needs a value" >&2; exit 2; }
      seconds_given=1
      args+=("$1" "$2")
      shift ;;
    --echo) echo_build=1; args+=("$1") ;;
    *) args+=("$1") ;;
  esac
  shift
done
set -- ${args[@]+"${args[@]}"}
serve=${CORVANE_LIVE_SERVE:-127.0.0.1:8765}
if [ "$live" = 1 ]; then
  case $serve in *:*) url="http://$serve/" ;; *) url="http://127.0.0.1:$serve/" ;; esac
  echo "live view: $url (once the build is done and the cameras run; Ctrl-C ends the run)"
fi

bash tools/install_deps.sh
build=${CORVANE_BUILD_DIR:-build}
[ -n "${CORVANE_BUILD_DIR:-}" ] && build=$(absolute "$CORVANE_BUILD_DIR")
mkdir -p "$build"
buildlog="$(cd "$build" && pwd)/main-build.log"
if [ "$echo_build" = 1 ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  ninja -C "$build" ${CORVANE_JOBS:+-j"$CORVANE_JOBS"} CorvanePI refhost
elif { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       ninja -C "$build" ${CORVANE_JOBS:+-j"$CORVANE_JOBS"} CorvanePI refhost; } >"$buildlog" 2>&1; then
  echo "build: $build/libCorvanePI.so and $build/tools/refhost (output in $buildlog)"
else
  tail -40 "$buildlog" >&2
  echo "the build failed (the whole output is in $buildlog)" >&2
  exit 2
fi
# A --workdir among the arguments is the folder refhost runs in (it is kept);
# otherwise a fresh one, removed at the end.
workdir=
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  [ "${args[i]}" = --workdir ] && [ $((i + 1)) -lt ${#args[@]} ] && workdir=${args[i + 1]}
done
if [ -z "$workdir" ]; then
  workdir=$(mktemp -d /tmp/corvane-main.XXXXXX)
  trap 'rm -rf "$workdir"' EXIT
  set -- --workdir "$workdir" "$@"
fi
mkdir -p "$workdir"

# The simulated cameras, with a login made up for this run (no built-in
# password). Their log and the snapshots stay in $build/main-run.
run="$(cd "$build" && pwd)/main-run"
rm -rf "$run"
mkdir -p "$run"
cameras=(127.0.0.2 127.0.0.3)
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
CAMSIM_PASSWORD=$password tools/camsim/camsim \
  --camera "${cameras[0]},codec=jpeg,noaudio,model=CVN-2100J,motion-every=4,sensor-every=7" \
  --camera "${cameras[1]},codec=mpeg4,model=CVN-2100M,motion-every=5,sensor-every=9" \
  >"$run/camsim.log" 2>&1 &
sim=$!
cleanup() {
  kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  [ -n "${tempdir:-}" ] && rm -rf "$tempdir"
  return 0
}
[ -n "${workdir:-}" ] && [ "${workdir#/tmp/corvane-main.}" != "$workdir" ] && tempdir=$workdir
trap cleanup EXIT
for _ in $(seq 300); do
  [ "$(grep -c ' ready http=' "$run/camsim.log" 2>/dev/null)" -ge ${#cameras[@]} ] && break
  if ! kill -0 "$sim" 2>/dev/null; then
    echo "the camera simulator did not start:" >&2
    cat "$run/camsim.log" >&2
    exit 2
  fi
  sleep 0.1
done
echo "camera simulator: ${cameras[*]} (log $run/camsim.log)"

# The host's configuration: one device per camera; once both are identified,
# the MPEG-4 camera's audio is turned on. They hold the login: owner-only.
config="$workdir/main_config.xml"
later="$workdir/main_audio_on.xml"
(
  umask 077
  {
    echo '<?xml version="1.0" ?>'
    echo '<Nexo Delta="1"><Devices ID="2686976">'
    for i in "${!cameras[@]}"; do
      echo "  <Device Number=\"$((i + 1))\" Enabled=\"1\" ipAddress=\"${cameras[i]}\" Port=\"80\" username=\"admin\" password=\"$password\" />"
    done
    echo '</Devices></Nexo>'
  } >"$config"
  echo '<Nexo Delta="1"><Devices ID="2686976"><Device Number="2"><Codec><Encoder><AudioChannel Number="0" Enabled="1"/></Encoder></Codec></Device></Devices></Nexo>' >"$later"
)

refhost=("$build/tools/refhost" --module "$build/libCorvanePI.so" --config "$config" --when-identified "$later"
  --snapshots "$run")
status=0
if [ "$live" = 0 ]; then
  "${refhost[@]}" --seconds "${CORVANE_MAIN_SECONDS:-12}" "$@" || status=$?
else
  # With the page: until interrupted (an interrupt, or a TERM to this script,
  # is passed on to refhost, which then prints its summary), or for the
  # seconds given, with a picture of the page taken before the end.
  "${refhost[@]}" --serve "$serve" "$@" &
  ref=$!
  trap 'kill -TERM "$ref" 2>/dev/null' INT TERM
  if [ "$seconds_given" = 1 ]; then
    n=$(printf '%s\n' "$@" | awk 'prev == "--seconds" { print int($1) } { prev = $1 }' | tail -1)
    sleep $((n > 6 ? n - 3 : n / 2))
    if kill -0 "$ref" 2>/dev/null; then
      profile=$(mktemp -d /tmp/corvane-chromium.XXXXXX)
      sandbox=()
      [ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
      if timeout 60 chromium --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
           --disable-component-update --disable-sync --user-data-dir="$profile" "${sandbox[@]}" \
           --window-size=1280,1000 --virtual-time-budget=2500 --screenshot="$run/live-page.png" "$url" \
           >/dev/null 2>"$run/chromium.log"; then
        echo "live view: screenshot of the page in $run/live-page.png"
      else
        echo "live view: Chromium could not take the screenshot (see $run/chromium.log)" >&2
      fi
      rm -rf "$profile"
    fi
  fi
  wait "$ref" || status=$?
  # A wait cut short by the trap: wait again for refhost's own end.
  while kill -0 "$ref" 2>/dev/null; do
    status=0
    wait "$ref" || status=$?
  done
  trap - INT TERM
fi

if [ -f "$workdir/CorvanePI.xml" ]; then
  echo
  echo "== settings file the plug-in saved (it holds camera passwords: owner-only)"
  ls -l "$workdir/CorvanePI.xml"
fi
exit "$status"
