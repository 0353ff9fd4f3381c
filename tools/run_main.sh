#!/usr/bin/env bash
# The main job: installs what is missing, builds the plug-in and the reference
# host in build/, then lets the reference host load build/libCorvanePI.so, send
# it the sample configuration and run it for a few seconds in a fresh working
# directory. Prints the module announcement, the device list and the log.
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
echo "working directory (settings file CorvanePI.xml): $workdir"
status=0
"$build/tools/refhost" --module "$build/libCorvanePI.so" --config tools/refhost/sample_config.xml \
  --seconds "${CORVANE_MAIN_SECONDS:-5}" "$@" || status=$?
if [ -f "$workdir/CorvanePI.xml" ]; then
  echo
  echo "== settings file the plug-in saved (it holds camera passwords: owner-only)"
  ls -l "$workdir/CorvanePI.xml"
fi
exit "$status"
