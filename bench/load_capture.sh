#!/bin/bash
# Encodes the RTP captures the load driver (bench/load_driver.cc) replays, once:
# 640x480 at 25 frames/s, four seconds (100 frames), JPEG through jpegenc and
# rtpjpegpay, MPEG-4 through avenc_mpeg4 (a key frame every second) and
# rtpmp4vpay with VOS and VOL in front of every key frame. Each file is the
# payloader's packets framed as RFC 4571 section 2 frames (a 16-bit big-endian
# length, then the RTP packet), written by rtpstreampay. Beside each capture
# the encoder's own output (.mjpeg, .m4v) is kept, from the same run, so that
# a test can compare the pictures a client decodes with the encoder's.
#
#   bench/load_capture.sh OUTDIR      prints the two capture names, jpeg first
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
encode() {  # capture file, encoder's file, encoder, then payloader
  local file=$1 elementary=$2 encoder=$3 payloader=$4
  [ -s "$file" ] && [ -s "$elementary" ] && return 0
  # Written beside the final names and renamed, so an interrupted run leaves no partial capture.
  gst-launch-1.0 -q $source ! $encoder ! tee name=t \
    t. ! queue ! $payloader ! rtpstreampay ! filesink location="$file.part" \
    t. ! queue ! filesink location="$elementary.part" >&2
  mv "$elementary.part" "$elementary"
  mv "$file.part" "$file"
}
# Quality 35 on this picture gives about 3 Mbit/s; the MPEG-4 rate limit gives about 1.1 (the picture is easy).
encode "$jpeg" "${jpeg%.rtp}.mjpeg" "jpegenc quality=35" "rtpjpegpay pt=26 mtu=1400"
# max-ptime of one frame (40 ms): one VOP per packet group with its marker set.
encode "$mpeg4" "${mpeg4%.rtp}.m4v" "avenc_mpeg4 bitrate=2000000 gop-size=25" \
  "rtpmp4vpay pt=96 mtu=1400 config-interval=-1 max-ptime=40000000"
echo "$jpeg"
echo "$mpeg4"
