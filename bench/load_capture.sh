#!/bin/bash
# Encodes the RTP captures the load driver (bench/load_driver.cc) replays, once:
# 640x480 at 25 frames/s, four seconds (100 frames), JPEG through jpegenc and
# rtpjpegpay, MPEG-4 through avenc_mpeg4 (a key frame every second) and
# rtpmp4vpay with VOS and VOL in front of every key frame. Each file is the
# payloader's packets framed as RFC 4571 section 2 frames (a 16-bit big-endian
# length, then the RTP packet), written by rtpstreampay.
#
#   bench/load_capture.sh OUTDIR      prints the two file names, jpeg first
#
# Files already in OUTDIR are kept (delete them to encode again).
set -euo pipefail
out=${1:?usage: load_capture.sh OUTDIR}
mkdir -p "$out"
jpeg=$out/load_jpeg_640x480_25.rtp
mpeg4=$out/load_mpeg4_640x480_25.rtp
frames=100
source="videotestsrc num-buffers=$frames pattern=smpte ! video/x-raw,format=I420,width=640,height=480,framerate=25/1"

if ! command -v gst-launch-1.0 >/dev/null; then
  echo "load_capture: gst-launch-1.0 is missing (tools/install_deps.sh installs GStreamer)" >&2
  exit 2
fi
encode() {  # file, encoder and payloader
  local file=$1; shift
  [ -s "$file" ] && return 0
  # Written beside the final name and renamed, so an interrupted run leaves no partial capture.
  gst-launch-1.0 -q $source ! "$@" ! rtpstreampay ! filesink location="$file.part" >&2
  mv "$file.part" "$file"
}
# Quality 35 on this picture gives about 3 Mbit/s; the MPEG-4 rate limit gives about 1.1 (the picture is easy).
encode "$jpeg" jpegenc quality=35 ! rtpjpegpay pt=26 mtu=1400
# max-ptime of one frame (40 ms): one VOP per packet group with its marker set.
encode "$mpeg4" avenc_mpeg4 bitrate=2000000 gop-size=25 ! \
  rtpmp4vpay pt=96 mtu=1400 config-interval=-1 max-ptime=40000000
echo "$jpeg"
echo "$mpeg4"
