#!/usr/bin/python3
# A camera's stream through a bad network: GStreamer encodes a moving test
# picture live (x264enc with several slices a picture, or jpegenc), payloads it
# and sends rtpbin's sender reports; a relay loses and reorders the RTP
# packets with a seeded pattern and sends what is left to the receiver under
# test over UDP on loopback. The encoder's own output is written to a file, so
# the test can compare the pictures it delivers with the encoder's.
# Run with Debian's /usr/bin/python3 (it carries gi):
#
#   lossy_peer.py CODEC FROM_ADDR FROM_PORT TO_ADDR TO_PORT SOURCE_FILE
#
# CODEC is h264 or jpeg. RTP goes from FROM_ADDR:FROM_PORT to TO_ADDR:TO_PORT,
# RTCP between the next ports. The relay's pattern, the same on every run for
# a given stream:
#   - every packet is lost with probability LOSS, and otherwise swapped with
#     the next one with probability REORDER (random.Random(SEED));
#   - the marker packet of every 23rd (H.264) or 9th (JPEG) frame is lost, so
#     a frame ends without its marker now and then;
#   - H.264: at every second IDR picture, the frame before it loses its
#     marker packet and the IDR picture everything up to and including its
#     first slice, so a key frame without its leading slice follows a
#     dropped frame.
# (The relay is this program's appsink callback: the packets it lets through
# leave for the receiver the moment the payloader makes them.)
# Prints one summary line when done. Exits 77 when GStreamer's Python
# bindings are not there.
import random
import socket
import sys
import threading
import time

try:
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst
except (ImportError, ValueError):
    sys.exit(77)

FRAMES = 120
FPS = 30
KEY_INTERVAL = 10
# Every this many frames one loses its marker packet.
MARKER_LOSS = {"h264": 23, "jpeg": 9}
SEED = 20261223
RAW = ("videotestsrc is-live=true pattern=smpte horizontal-speed=3 num-buffers={frames} "
       "! video/x-raw,format=I420,width=320,height=240,framerate={fps}/1")
CODECS = {
    # Sliced threads: one slice per thread, as tune=zerolatency gives them.
    "h264": (" ! x264enc tune=zerolatency speed-preset=superfast threads=4 sliced-threads=true key-int-max=" + str(KEY_INTERVAL) +
             " bframes=0 bitrate=800 ! video/x-h264,stream-format=byte-stream,alignment=au",
             "rtph264pay pt=96 mtu=1200 config-interval=-1 aggregate-mode=none", 0.005, 0.02),
    "jpeg": (" ! jpegenc quality=85", "rtpjpegpay pt=26 mtu=1400", 0.05, 0.02),
}


def first_idr_slice(payload):
    """Whether an RTP/H.264 payload begins the first slice of an IDR picture."""
    if len(payload) < 3:
        return False
    kind = payload[0] & 0x1F
    if kind == 5:
        return bool(payload[1] & 0x80)
    if kind == 28:
        return bool(payload[1] & 0x80) and payload[1] & 0x1F == 5 and bool(payload[2] & 0x80)
    return False


class Relay:
    def __init__(self, codec, from_addr, from_port, to_addr, to_port):
        self.codec = codec
        self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtp.bind((from_addr, from_port))
        self.rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtcp.bind((from_addr, from_port + 1))
        self.to_rtp = (to_addr, to_port)
        self.to_rtcp = (to_addr, to_port + 1)
        self.random = random.Random(SEED)
        self.loss, self.reorder = CODECS[codec][2], CODECS[codec][3]
        self.held = None  # a packet held back to go after the next one
        self.cut_frame = -1  # the last IDR picture whose first slice was cut
        self.frames = 0
        self.idr = 0
        self.sent = self.lost = self.swapped = 0
        self.lock = threading.Lock()

    def packet(self, data):
        with self.lock:
            marker = bool(data[1] & 0x80)
            payload = data[12 + 4 * (data[0] & 0x0F):]
            frame = self.frames  # index of the frame this packet belongs to
            drop = False
            if marker:
                self.frames += 1
                # x264enc makes an IDR picture every KEY_INTERVAL frames.
                drop = frame % MARKER_LOSS[self.codec] == MARKER_LOSS[self.codec] - 1 or (
                    self.codec == "h264" and (frame + 1) % (2 * KEY_INTERVAL) == KEY_INTERVAL)
            if self.codec == "h264" and frame % (2 * KEY_INTERVAL) == KEY_INTERVAL and self.cut_frame != frame:
                # Everything up to and including the first slice: what is
                # left begins with the parameter sets rtph264pay repeats in
                # front of the next slice.
                drop = True
                if first_idr_slice(payload):
                    self.cut_frame = frame
            if self.codec == "h264" and first_idr_slice(payload):
                self.idr += 1
            if drop or self.random.random() < self.loss:
                self.lost += 1
                return
            if self.held is None and self.random.random() < self.reorder:
                self.held = data
                self.swapped += 1
                return
            self.send(data)
            if self.held is not None:
                self.send(self.held)
                self.held = None

    def send(self, data):
        self.rtp.sendto(data, self.to_rtp)
        self.sent += 1

    def control(self, data):
        self.rtcp.sendto(data, self.to_rtcp)

    def finish(self):
        with self.lock:
            if self.held is not None:
                self.send(self.held)
                self.held = None


def main():
    codec, from_addr, from_port, to_addr, to_port, source_file = sys.argv[1:7]
    Gst.init(None)
    relay = Relay(codec, from_addr, int(from_port), to_addr, int(to_port))
    encoder, payloader = CODECS[codec][0], CODECS[codec][1]
    pipeline = Gst.parse_launch(
        "rtpbin name=rb "
        f"{RAW.format(frames=FRAMES, fps=FPS)}{encoder} ! tee name=t "
        "t. ! queue ! appsink name=src emit-signals=true sync=false "
        f"t. ! queue ! {payloader} ! rb.send_rtp_sink_0 "
        "rb.send_rtp_src_0 ! appsink name=rtp emit-signals=true sync=false "
        "rb.send_rtcp_src_0 ! appsink name=rtcp emit-signals=true sync=false async=false")
    # Sender reports from the first half second on, as cameras send them.
    pipeline.get_by_name("rb").emit("get-internal-session", 0).set_property("rtcp-min-interval", 500 * Gst.MSECOND)
    source = open(source_file, "wb")

    def pull(sink):
        buf = sink.emit("pull-sample").get_buffer()
        return buf.extract_dup(0, buf.get_size())

    written = [0]

    def on_source(sink):
        source.write(pull(sink))
        written[0] += 1
        return Gst.FlowReturn.OK

    def on_rtp(sink):
        relay.packet(pull(sink))
        return Gst.FlowReturn.OK

    def on_rtcp(sink):
        relay.control(pull(sink))
        return Gst.FlowReturn.OK

    pipeline.get_by_name("src").connect("new-sample", on_source)
    pipeline.get_by_name("rtp").connect("new-sample", on_rtp)
    pipeline.get_by_name("rtcp").connect("new-sample", on_rtcp)
    pipeline.set_state(Gst.State.PLAYING)
    # Done at EOS, or once every frame has been encoded and payloaded: this
    # GStreamer (1.22) now and then stalls a live pipeline before its EOS.
    bus = pipeline.get_bus()
    deadline = time.monotonic() + 20
    msg = None
    while msg is None and time.monotonic() < deadline:
        msg = bus.timed_pop_filtered(50 * Gst.MSECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
        with relay.lock:
            if written[0] >= FRAMES and relay.frames >= FRAMES:
                break
    relay.finish()
    pipeline.set_state(Gst.State.NULL)
    source.close()
    if msg is not None and msg.type == Gst.MessageType.ERROR:
        print("pipeline failed:", msg.parse_error(), flush=True)
        sys.exit(1)
    if written[0] < FRAMES or relay.frames < FRAMES:
        print(f"pipeline stalled after {written[0]} frames encoded, {relay.frames} sent", flush=True)
        sys.exit(1)
    # A moment for the receiver to take the last packets.
    time.sleep(0.3)
    print(f"frames {relay.frames} sent {relay.sent} lost {relay.lost} swapped {relay.swapped} idr {relay.idr}",
          flush=True)


if __name__ == "__main__":
    main()
