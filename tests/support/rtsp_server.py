#!/usr/bin/python3
# A camera for the streaming tests and the ingest benchmark: GStreamer's RTSP
# server (Debian's gst-rtsp-server through gi) on one address, serving a
# deterministic test picture as H.264, MPEG-4 visual or JPEG, each with or
# without PCMU audio. Started by the tests themselves, stopped with SIGTERM.
# --auth digest makes the login Digest alone (GstRTSPAuth's: MD5, no qop).
#
# Mount points (every one shared by its clients, as a camera's encoder is):
#   /h264   /h264a     x264enc (Main, one slice unless --h264-slices), rtph264pay
#   /mpeg4  /mpeg4a    avenc_mpeg4 re-stamped, rtpmp4vpay one VOP per packet
#   /jpeg   /jpega     jpegenc, rtpjpegpay
# The mounts ending in "a" add 8 kHz PCMU audio (mulawenc, rtppcmupay). With
# --user and --password every mount asks for Basic authentication.
# --mount PATH=CODEC adds a mount of a codec at a path of the test's choosing
# (a camera that serves another codec on the same path after a restart).
# --no-rtcp: no RTCP at all (no sender reports), as some cameras send.
# --protocols udp|tcp: the mounts take only that lower transport and answer a
# SETUP for the other with 461 Unsupported Transport, as some cameras do.
# SIGUSR1 drops every session at once, as an expired session is dropped: its
# media stop and the client is not told.
#
# Standard output, one line each, flushed at once:
#   ready <address>:<port>
#   connect <peer address>                      an RTSP connection accepted
#   request <METHOD> <path>                      before the request is handled
#   session-open <id>                            SETUP created a session
#   session-close <id>                           torn down, expired or dropped
#   sessions <count>                             after every open and close
#   tee <path> <kind> <file>                     a medium's encoder output file
#                                                (kind video or audio)
#   media-closed <path>                          a medium was taken down
#   dropped <count>                              sessions dropped on SIGUSR1
# With --tee-dir each medium writes its encoder's output, before the
# payloader, to <dir>/<mount>-<n>.<h264|m4v|mjpeg|ulaw>; FFmpeg reads those
# files as they are (raw H.264, MPEG-4 elementary stream, concatenated JPEG,
# raw mu-law).
# Exits 77 when GStreamer's Python bindings or its RTSP server are missing.
import argparse
import itertools
import os
import signal
import sys
import threading

try:
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtsp", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    from gi.repository import GLib, Gst, GstRtsp, GstRtspServer
except (ImportError, ValueError):
    sys.exit(77)


# GStreamer calls back from several threads; print() writes the words and the
# line end one by one, so two lines could run together. One write per line,
# under a lock.
SAY_LOCK = threading.Lock()


def say(*words):
    line = " ".join(str(w) for w in words) + "\n"
    with SAY_LOCK:
        sys.stdout.write(line)
        sys.stdout.flush()


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--address", required=True)
    p.add_argument("--port", type=int, default=554)
    p.add_argument("--width", type=int, default=320)
    p.add_argument("--height", type=int, default=240)
    p.add_argument("--fps", type=int, default=30)
    p.add_argument("--gop", type=int, default=30, help="frames from one key frame to the next")
    p.add_argument("--h264-kbps", type=int, default=400)
    p.add_argument("--h264-slices", type=int, default=1)
    p.add_argument("--mpeg4-kbps", type=int, default=400)
    p.add_argument("--jpeg-quality", type=int, default=50)
    p.add_argument("--pattern", default="ball")
    p.add_argument("--tee-dir", default="")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--auth", choices=("basic", "digest"), default="basic",
                   help="with --user: the scheme the server asks for")
    p.add_argument("--session-timeout", type=int, default=0,
                   help="seconds; 0 keeps the server's default of 60")
    p.add_argument("--cleanup-interval", type=int, default=1,
                   help="seconds between session-pool cleanups (0: never, the server's own default)")
    p.add_argument("--mtu", type=int, default=1400)
    p.add_argument("--udp-ports", default="",
                   help="MIN-MAX: the server's own RTP/RTCP ports, bound on --address")
    p.add_argument("--mount", action="append", default=[], metavar="PATH=CODEC",
                   help="one more mount: h264, mpeg4 or jpeg, without audio")
    p.add_argument("--no-rtcp", action="store_true", help="send no RTCP (no sender reports)")
    p.add_argument("--protocols", choices=("udp", "tcp"), default="",
                   help="the one lower transport the mounts take")
    return p.parse_args()


ARGS = parse_args()
Gst.init(None)
MEDIA_COUNTER = itertools.count(1)


def video_source():
    return ("videotestsrc is-live=true pattern={p} ! "
            "video/x-raw,format=I420,width={w},height={h},framerate={f}/1,pixel-aspect-ratio=1/1").format(
                p=ARGS.pattern, w=ARGS.width, h=ARGS.height, f=ARGS.fps)


def tee_to_file(pad, path):
    # What reaches the payloader, byte for byte. A probe rather than a tee to
    # a file sink: a sink in the medium's bin makes the server take a live
    # medium for seekable, and the seek of PLAY then stalls one of its streams.
    out = open(path, "wb", buffering=0)

    def on_buffer(pad, info):
        buf = info.get_buffer()
        ok, mapped = buf.map(Gst.MapFlags.READ)
        if ok:
            out.write(mapped.data)
            buf.unmap(mapped)
        return Gst.PadProbeReturn.OK

    pad.add_probe(Gst.PadProbeType.BUFFER, on_buffer)


def video_pipeline(codec):
    frame_ns = Gst.SECOND // ARGS.fps
    if codec == "h264":
        if ARGS.h264_slices > 1:
            threads = "threads={} sliced-threads=true".format(ARGS.h264_slices)
        else:
            threads = "threads=1 sliced-threads=false"
        # No scene-cut key frames: a moving test card would get one every few
        # frames; a camera keeps its key-frame interval.
        enc = ("x264enc tune=zerolatency speed-preset=superfast {t} key-int-max={g} bitrate={b} byte-stream=true "
               "option-string=\"scenecut=0\" ! "
               "video/x-h264,stream-format=byte-stream,alignment=au,profile=main").format(
                   t=threads, g=ARGS.gop, b=ARGS.h264_kbps)
        pay = "rtph264pay name=pay0 pt=96 mtu={}".format(ARGS.mtu)
    elif codec == "mpeg4":
        enc = ("avenc_mpeg4 name=mpeg4enc bitrate={b} gop-size={g} max-bframes=0 ! "
               "mpeg4videoparse config-interval=-1").format(b=ARGS.mpeg4_kbps * 1000, g=ARGS.gop)
        pay = "rtpmp4vpay name=pay0 pt=96 max-ptime={} mtu={}".format(frame_ns, ARGS.mtu)
    else:
        enc = "jpegenc quality={}".format(ARGS.jpeg_quality)
        pay = "rtpjpegpay name=pay0 pt=26 mtu={}".format(ARGS.mtu)
    return "{src} ! {enc} ! queue ! {pay}".format(src=video_source(), enc=enc, pay=pay)


def audio_pipeline():
    # Noise, so that no run of samples repeats; 160 samples a buffer: one
    # 20 ms PCMU packet per buffer.
    text = ("audiotestsrc is-live=true wave=white-noise samplesperbuffer=160 ! "
            "audio/x-raw,format=S16LE,rate=8000,channels=1 ! mulawenc ! queue ! "
            "rtppcmupay name=pay1 pt=0 min-ptime=20000000 max-ptime=20000000")
    return text


def restamp_mpeg4(element):
    # avenc_mpeg4 stamps every buffer with PTS 2^63 ns and opens its output
    # segment 1000 hours in, which leaves a live mount sending no RTP, or RTP
    # with one timestamp on every packet. Each output buffer gets the running
    # time of the picture that went in (no B-frames, so the order is the same),
    # placed in the encoder's own output segment. The seek of PLAY flushes the
    # encoder, and the pictures it held go with it.
    enc = element.get_by_name("mpeg4enc")
    times = []
    segments = {}

    def on_sink(pad, info):
        if info.type & Gst.PadProbeType.BUFFER:
            pts = info.get_buffer().pts
            if "in" in segments:
                pts = segments["in"].to_running_time(Gst.Format.TIME, pts)
            times.append(pts)
            return Gst.PadProbeReturn.OK
        event = info.get_event()
        if event.type == Gst.EventType.FLUSH_STOP:
            del times[:]
        elif event.type == Gst.EventType.SEGMENT:
            segments["in"] = event.parse_segment().copy()
        return Gst.PadProbeReturn.OK

    def on_src(pad, info):
        if not info.type & Gst.PadProbeType.BUFFER:
            event = info.get_event()
            if event.type == Gst.EventType.SEGMENT:
                segments["out"] = event.parse_segment().copy()
            return Gst.PadProbeReturn.OK
        buf = info.get_buffer()
        if times:
            running = times.pop(0)
        else:
            running = enc.get_clock().get_time() - enc.get_base_time()
        pts = running
        if "out" in segments:
            pts = segments["out"].position_from_running_time(Gst.Format.TIME, running)
        buf.pts = pts
        buf.dts = pts
        # rtpmp4vpay closes a packet once the durations it holds reach
        # max-ptime; without one it packs VOPs up to the MTU.
        buf.duration = Gst.SECOND // ARGS.fps
        return Gst.PadProbeReturn.OK

    events = Gst.PadProbeType.EVENT_FLUSH | Gst.PadProbeType.EVENT_DOWNSTREAM
    enc.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER | events, on_sink)
    enc.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER | Gst.PadProbeType.EVENT_DOWNSTREAM, on_src)


class Factory(GstRtspServer.RTSPMediaFactory):
    def __init__(self, path, codec, audio):
        GstRtspServer.RTSPMediaFactory.__init__(self)
        self.path = path
        self.codec = codec
        self.audio = audio
        self.set_shared(True)
        self.set_latency(0)
        if ARGS.no_rtcp:
            self.set_enable_rtcp(False)
        if UDP_POOL is not None:
            self.set_address_pool(UDP_POOL)
        if ARGS.protocols:
            self.set_protocols(GstRtsp.RTSPLowerTrans.UDP if ARGS.protocols == "udp" else GstRtsp.RTSPLowerTrans.TCP)
        self.connect("media-configure", self.on_media_configure)

    def do_create_element(self, url):
        text = video_pipeline(self.codec)
        if self.audio:
            text += " " + audio_pipeline()
        element = Gst.parse_launch("( " + text + " )")
        if self.codec == "mpeg4":
            restamp_mpeg4(element)
        if ARGS.tee_dir:
            stem = os.path.join(ARGS.tee_dir, "{}-{}".format(self.path.strip("/"), next(MEDIA_COUNTER)))
            teefiles = [("video", "pay0", stem + "." + {"h264": "h264", "mpeg4": "m4v", "jpeg": "mjpeg"}[self.codec])]
            if self.audio:
                teefiles.append(("audio", "pay1", stem + ".ulaw"))
            for kind, pay, name in teefiles:
                tee_to_file(element.get_by_name(pay).get_static_pad("sink"), name)
                say("tee", self.path, kind, name)
        return element

    def on_media_configure(self, factory, media):
        media.connect("unprepared", lambda m: say("media-closed", self.path))


# A camera sends its RTP from its own address. Without a pool the server binds
# its UDP sockets to the wildcard address and, on a loopback alias, its
# packets leave from 127.0.0.1; with one they leave from --address.
UDP_POOL = None
if ARGS.udp_ports:
    low, high = (int(x) for x in ARGS.udp_ports.split("-"))
    UDP_POOL = GstRtspServer.RTSPAddressPool()
    UDP_POOL.add_range(ARGS.address, ARGS.address, low, high, 0)

server = GstRtspServer.RTSPServer()
server.set_address(ARGS.address)
server.set_service(str(ARGS.port))
mounts = server.get_mount_points()
pool = server.get_session_pool()
sessions = set()

if ARGS.user:
    # Every mount asks for Basic credentials (RFC 2617 section 2); without a
    # default token an unknown or wrong login is answered 401.
    auth = GstRtspServer.RTSPAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string("media.factory.role", "user")
    if ARGS.auth == "digest":
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        auth.add_digest(ARGS.user, ARGS.password, token)
    else:
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(ARGS.user, ARGS.password), token)
    server.set_auth(auth)

MOUNTS = [("/h264", "h264", False), ("/h264a", "h264", True), ("/mpeg4", "mpeg4", False),
          ("/mpeg4a", "mpeg4", True), ("/jpeg", "jpeg", False), ("/jpega", "jpeg", True)]
for extra in ARGS.mount:
    extra_path, _, extra_codec = extra.partition("=")
    if not extra_path.startswith("/") or extra_codec not in ("h264", "mpeg4", "jpeg"):
        print("bad --mount {}".format(extra), file=sys.stderr, flush=True)
        sys.exit(2)
    MOUNTS.append((extra_path, extra_codec, False))
for path, codec, audio in MOUNTS:
    factory = Factory(path, codec, audio)
    if ARGS.user:
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_permission_for_role("user", "media.factory.access", True)
        permissions.add_permission_for_role("user", "media.factory.construct", True)
        factory.set_permissions(permissions)
    mounts.add_factory(path, factory)


def count_sessions():
    say("sessions", len(sessions))


def on_session_removed(pool, session):
    sid = session.get_sessionid()
    if sid in sessions:
        sessions.discard(sid)
        say("session-close", sid)
        count_sessions()


pool.connect("session-removed", on_session_removed)


def on_new_session(client, session):
    if ARGS.session_timeout > 0:
        session.set_timeout(ARGS.session_timeout)
    sid = session.get_sessionid()
    sessions.add(sid)
    say("session-open", sid)
    count_sessions()


def request_logger(method):
    def log(client, context):
        uri = context.uri
        say("request", method, uri.abspath if uri is not None else "*")
        return GstRtsp.RTSPStatusCode.OK
    return log


def on_client_connected(server, client):
    conn = client.get_connection()
    say("connect", conn.get_ip())
    client.connect("new-session", on_new_session)
    for method in ("options", "describe", "setup", "play", "pause", "teardown", "get-parameter", "set-parameter"):
        client.connect("pre-{}-request".format(method), request_logger(method.upper().replace("-", "_")))


server.connect("client-connected", on_client_connected)

if ARGS.cleanup_interval > 0:
    def cleanup():
        pool.cleanup()
        return True
    GLib.timeout_add_seconds(ARGS.cleanup_interval, cleanup)

def drop_sessions():
    # Removed from the pool as the pool's cleanup removes an expired session:
    # the session's media stop, nothing goes to the client.
    dropped = []
    pool.filter(lambda p, session, *_: dropped.append(session) or GstRtspServer.RTSPFilterResult.REMOVE, None)
    say("dropped", len(dropped))
    return True


loop = GLib.MainLoop()
if server.attach(None) == 0:
    print("cannot listen on {}:{}".format(ARGS.address, ARGS.port), file=sys.stderr, flush=True)
    sys.exit(1)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, drop_sessions)
say("ready", "{}:{}".format(ARGS.address, server.get_bound_port()))
loop.run()
