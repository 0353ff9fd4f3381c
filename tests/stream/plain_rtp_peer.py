#!/usr/bin/python3
# A camera that sends RTP and no RTCP at all: GStreamer encodes a test
# picture (H.264) or tone (PCMU), and the payloader's packets go straight to
# a plain udpsink, with no rtpbin, so no sender report is ever sent. The
# packets leave as fast as the encoder makes them; their RTP timestamps
# advance at the stream's own rate (n/30 s a picture, 20 ms a packet of
# tone). Run with Debian's /usr/bin/python3 (it carries gi):
#
#   plain_rtp_peer.py CODEC FROM_ADDR FROM_PORT TO_ADDR TO_PORT
#
# CODEC is h264 or pcmu. Prints "frames N" (the frames the payloader took)
# when done. Exits 77 when GStreamer's Python bindings are not there.
import sys
import time

try:
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst
except (ImportError, ValueError):
    sys.exit(77)

SOURCES = {
    # No B frames: frames leave in the order of their timestamps.
    "h264": ("videotestsrc num-buffers=90 pattern=smpte horizontal-speed=3 "
             "! video/x-raw,format=I420,width=320,height=240,framerate=30/1 "
             "! x264enc tune=zerolatency speed-preset=superfast key-int-max=30 bframes=0 bitrate=500 "
             "! video/x-h264,stream-format=byte-stream,alignment=au "
             "! rtph264pay name=pay pt=96 mtu=1200 config-interval=-1 aggregate-mode=none"),
    # One 20 ms packet of 160 samples a buffer.
    "pcmu": ("audiotestsrc num-buffers=150 samplesperbuffer=160 wave=sine "
             "! audio/x-raw,format=S16LE,rate=8000,channels=1 ! mulawenc "
             "! rtppcmupay name=pay pt=0 min-ptime=20000000 max-ptime=20000000"),
}


def main():
    codec, from_addr, from_port, to_addr, to_port = sys.argv[1:6]
    Gst.init(None)
    pipeline = Gst.parse_launch(
        f"{SOURCES[codec]} ! udpsink host={to_addr} port={to_port} "
        f"bind-address={from_addr} bind-port={from_port} sync=false async=false")
    frames = [0]

    def count(pad, info):
        frames[0] += 1
        return Gst.PadProbeReturn.OK

    pipeline.get_by_name("pay").get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, count)
    pipeline.set_state(Gst.State.PLAYING)
    msg = pipeline.get_bus().timed_pop_filtered(20 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    pipeline.set_state(Gst.State.NULL)
    if msg is None or msg.type == Gst.MessageType.ERROR:
        print("pipeline failed:", msg.parse_error() if msg is not None else "no end of stream", flush=True)
        sys.exit(1)
    # A moment for the receiver to take the last packets.
    time.sleep(0.2)
    print(f"frames {frames[0]}", flush=True)


if __name__ == "__main__":
    main()
