#!/usr/bin/python3
# Reads one RTCP compound packet from the file named on the command line the
# way GStreamer does (Debian's gstreamer1.0 packages, through gi): the strict
# RFC 3550 validator, the report blocks of an RR, and the CNAME that an
# rtpsession element learns from the SDES. Prints one line per finding:
#   valid <0|1>
#   rr <sender ssrc> <ssrc> <fraction lost> <packets lost> <ext. highest seq> <jitter> <lsr> <dlsr>
#   cname <ssrc> <name>
# Exits 77 when GStreamer's Python bindings are not there.
import sys
import time

try:
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtp", "1.0")
    from gi.repository import Gst, GstRtp
except (ImportError, ValueError):
    sys.exit(77)

Gst.init(None)
data = open(sys.argv[1], "rb").read()

buf = Gst.Buffer.new_wrapped(data)
print("valid", int(GstRtp.RTCPBuffer.validate(buf)))
rtcp = GstRtp.RTCPBuffer()
if GstRtp.RTCPBuffer.map(buf, Gst.MapFlags.READ, rtcp):
    packet = GstRtp.RTCPPacket()
    more = rtcp.get_first_packet(packet)
    while more:
        if packet.get_type() == GstRtp.RTCPType.RR:
            for i in range(packet.get_rb_count()):
                rb = packet.get_rb(i)
                print("rr", packet.rr_get_ssrc(), rb.ssrc, rb.fractionlost, rb.packetslost, rb.exthighestseq,
                      rb.jitter, rb.lsr, rb.dlsr)
        more = packet.move_to_next()
    rtcp.unmap()

# The SDES as a session receiving it sees it.
pipeline = Gst.Pipeline()
source = Gst.ElementFactory.make("appsrc")
source.set_property("caps", Gst.Caps.from_string("application/x-rtcp"))
session = Gst.ElementFactory.make("rtpsession")
pipeline.add(source)
pipeline.add(session)
source.get_static_pad("src").link(session.request_pad_simple("recv_rtcp_sink"))
names = []
session.get_property("internal-session").connect(
    "on-ssrc-sdes", lambda s, src: names.append((src.get_property("ssrc"), src.get_property("sdes").get_string("cname"))))
pipeline.set_state(Gst.State.PLAYING)
source.emit("push-buffer", Gst.Buffer.new_wrapped(data))
# The session handles the buffer on its own thread; wait for it, bounded.
for _ in range(200):
    if names:
        break
    time.sleep(0.01)
pipeline.set_state(Gst.State.NULL)
for ssrc, name in names:
    print("cname", ssrc, name)
