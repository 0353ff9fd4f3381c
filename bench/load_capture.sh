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
# With the class "recorder" the captures are what a recording server meets
# in the field instead: 1280x960 at 25 frames/s, JPEG at about 5 Mbit/s and
# MPEG-4 at about 4 Mbit/s.
#
#   bench/load_capture.sh OUTDIR [recorder]   prints the two capture names, jpeg first
#
# Files already in OUTDIR are kept (delete them to encode again).
set -euo pipefail
out=${1:?usage: load_capture.sh OUTDIR [recorder]}
class=${2:-}
mkdir -p "$out"
frames=100
if [ "$class" = recorder ]; then
  size=1280x960 width=1280 height=960
  # Quality 30 on this picture gives about 5 Mbit/s, the lowest its noise
  # bars allow; the moving picture makes MPEG-4 reach its 4 Mbit/s (a still
  # one stays under 1).
  jpeg_pattern=smpte75 jpeg_quality=30
  mpeg4_pattern="smpte horizontal-speed=8" mpeg4_bitrate=4000000
else
  size=640x480 width=640 height=480
  # Quality 35 on this picture gives about 3 Mbit/s; the MPEG-4 rate limit
  # gives about 1.1 (the picture is easy).
  jpeg_pattern=smpte jpeg_quality=35
  mpeg4_pattern=smpte mpeg4_bitrate=2000000
fi
jpeg=$out/load_jpeg_${size}_25.rtp
mpeg4=$out/load_mpeg4_${size}_25.rtp
source() { echo "videotestsrc num-buffers=$frames pattern=$1 ! video/x-raw,format=I420,width=$width,height=$height,framerate=25/1"; }

if ! command -v gst-launch-1.0 >/dev/null; then
  echo "load_capture: gst-launch-1.0 is missing (tools/install_deps.sh installs GStreamer)" >&2
  exit 2
fi
encode() {  # capture file, encoder's file, picture, encoder, then payloader
  local file=$1 elementary=$2 picture=$3 encoder=$4 payloader=$5
  [ -s "$file" ] && [ -s "$elementary" ] && return 0
  # Written beside the final names and renamed, so an interrupted run leaves no partial capture.
  gst-launch-1.0 -q $(source "$picture") ! $encoder ! tee name=t \
    t. ! queue ! $payloader ! rtpstreampay ! filesink location="$file.part" \
    t. ! queue ! filesink location="$elementary.part" >&2
  mv "$elementary.part" "$elementary"
  mv "$file.part" "$file"
}
encode "$jpeg" "${jpeg%.rtp}.mjpeg" "$jpeg_pattern" "jpegenc quality=$jpeg_quality" "rtpjpegpay pt=26 mtu=1400"
# max-ptime of one frame (40 ms): one VOP per packet group with its marker set.
encode "$mpeg4" "${mpeg4%.rtp}.m4v" "$mpeg4_pattern" "avenc_mpeg4 bitrate=$mpeg4_bitrate gop-size=25" \
  "rtpmp4vpay pt=96 mtu=1400 config-interval=-1 max-ptime=40000000"
echo "$jpeg"
echo "$mpeg4"
