#!/usr/bin/env bash
# The main job: installs what is missing, builds the plug-in and the reference
# host in build/, starts the camera simulator with two cameras (127.0.0.2
# streams JPEG, 127.0.0.3 MPEG-4 with audio, both sending motion and sensor
# events), then lets the reference host load build/libCorvanePI.so, send it a
# configuration naming both cameras (and, once they are identified, turn on
# the second camera's audio) and run it for a few seconds in a fresh working
# directory. Prints the module announcement, the log, the device list, frames
# and reports, then each camera with its streams, rates, motion and sensor
# reports and the path of a snapshot of each stream's last picture.
# Extra arguments go to refhost (for example --seconds 20, --dump DIR, or
# --workdir DIR to run in, and keep, a folder of your choice).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh
build=${CORVANE_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" ${CORVANE_JOBS:+-j"$CORVANE_JOBS"} CorvanePI refhost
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
echo "working directory (settings file CorvanePI.xml): $workdir"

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

status=0
"$build/tools/refhost" --module "$build/libCorvanePI.so" --config "$config" --when-identified "$later" \
  --snapshots "$run" --seconds "${CORVANE_MAIN_SECONDS:-12}" "$@" || status=$?

# An MPEG-4 snapshot holds the frames from the last key frame on; FFmpeg
# decodes them and keeps the last picture.
for m4v in "$run"/*-last.m4v; do
  [ -f "$m4v" ] || continue
  jpg=${m4v%.m4v}.jpg
  if ffmpeg -nostdin -v error -f m4v -i "$m4v" -update 1 -q:v 3 -y "$jpg" && [ -s "$jpg" ]; then
    echo "      last MPEG-4 picture decoded: $jpg"
  else
    echo "      could not decode $m4v" >&2
  fi
done
if [ -f "$workdir/CorvanePI.xml" ]; then
  echo
  echo "== settings file the plug-in saved (it holds camera passwords: owner-only)"
  ls -l "$workdir/CorvanePI.xml"
fi
exit "$status"
