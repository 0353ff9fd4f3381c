#!/usr/bin/env bash
# Installs what the build, the tests and the peers need on Debian 12 (run as root).
# Only packages that are missing are installed, so a prepared machine starts at once.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libtinyxml-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-gi gir1.2-gst-rtsp-server-1.0 python3-gst-1.0 gir1.2-gstreamer-1.0
  gir1.2-gst-plugins-base-1.0 gstreamer1.0-tools gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  gstreamer1.0-libav ffmpeg binutils procps
  libcpp-httplib-dev chromium
  time linux-perf  # GNU time's rusage and perf's task-clock: bench/rtsp_ingest_bench.sh
)
# The locks apt and dpkg take (fcntl locks, listed in /proc/locks by inode).
lock_files=${CORVANE_APT_LOCK_FILES:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock}
locks_held() {
  local file inode
  for file in $lock_files; do
    inode=$(stat -c %i "$file" 2>/dev/null) || continue
    grep -qE "^[0-9]+: (POSIX|OFDLCK|FLOCK) +[A-Z]+ +(READ|WRITE) +[-0-9]+ +[0-9a-f]+:[0-9a-f]+:${inode} " /proc/locks \
      && return 0
  done
  return 1
}

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # On a freshly booted machine another apt or dpkg (unattended upgrades, a
  # first-boot job) often holds the package locks: wait for them instead of
  # failing at once.
  wait_option=(-o DPkg::Lock::Timeout=600)
  if locks_held; then
    echo "install_deps: another apt or dpkg holds the package lock; waiting for it (at most 10 minutes)" >&2
  fi
  apt-get "${wait_option[@]}" update -q
  if locks_held; then
    echo "install_deps: another apt or dpkg holds the package lock; waiting for it (at most 10 minutes)" >&2
  fi
  apt-get "${wait_option[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi
