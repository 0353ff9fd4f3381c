"""The camera's RTSP streams through GStreamer's RTSP server (RFC 2326) on
port 554 of the camera's address: "/jpeg/media.asp" (JPEG, RFC 2435) and
"/mpeg4/media.asp" (MPEG-4 visual, RFC 3016), each with audio (RFC 3551:
PCMU, payload type 0, unless the camera option audio= names PCMA or a G.726
rate), behind Basic authentication with the camera's login.

Each stream follows the camera's parameters: size, frame rate, JPEG quality
factor and MPEG-4 bit rate are read when a medium is built. A change makes
the next client get a new medium with the new settings while clients already
playing keep theirs; turning a stream off removes its mount (DESCRIBE gets
404). One medium is shared by the clients of a stream, as a camera's one
encoder is, so a late joiner starts wherever the encoder is (usually not at
a key frame).

With a tee directory, every medium also writes its encoder's output to a
file of its own ("ADDR-jpeg-N.mjpeg", "ADDR-mpeg4-N.m4v"), so that tests
can compare decoded pictures with what was sent; the log names each file
when the medium starts and when it is closed. The audio encoder's output goes
beside it ("ADDR-jpeg-N.pcma" and so on), named by a line "rtsp medium audio
CODEC for KIND tee=FILE".
"""
import collections
import itertools
import os
import re
import threading
import warnings

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

import rtsp_front  # noqa: E402
from simlog import log  # noqa: E402

RTSP_PORT = rtsp_front.RTSP_PORT
PATHS = {"jpeg": "/jpeg/media.asp", "mpeg4": "/mpeg4/media.asp"}
TEE_SUFFIX = {"jpeg": "mjpeg", "mpeg4": "m4v"}
ROLE = "camera-user"
_USERINFO = re.compile(r"//[^/@]*@")
# Sessions that have not been refreshed for this long are dropped (RFC 2326 section 12.37).
DEFAULT_SESSION_TIMEOUT = 60
# The server's RTP/RTCP port pairs, on the camera's address; clear of the plug-in's
# allocator range (50000 to 51999).
SERVER_PORTS = (46000, 49999)

# pygobject warns about a NULL session argument of "send-message" for replies outside a session.
warnings.filterwarnings("ignore", message=".*G_VALUE_HOLDS_OBJECT.*")

Gst.init(None)


def _make(bin_, factory, name=None, **props):
    element = Gst.ElementFactory.make(factory, name)
    if element is None:
        raise RuntimeError("GStreamer element %s is missing (tools/install_deps.sh installs it)" % factory)
    for key, value in props.items():
        text = str(value).lower() if isinstance(value, bool) else str(value)
        Gst.util_set_object_arg(element, key.replace("_", "-"), text)
    bin_.add(element)
    return element


def _link(*elements):
    for a, b in zip(elements, elements[1:]):
        if not a.link(b):
            raise RuntimeError("cannot link %s to %s" % (a.get_name(), b.get_name()))


def _not_seekable(pad, info):
    """A live camera cannot seek. The server asks with a fresh seeking query, whose
    answer reads "not seekable" until someone fills it in; answering it here, as it
    is, keeps the server from seeking to the Range of each PLAY, which would restart
    the source, encode the first pictures a second time and restart the picture of
    every client of a shared medium."""
    if info.get_query().type == Gst.QueryType.SEEKING:
        return Gst.PadProbeReturn.HANDLED
    return Gst.PadProbeReturn.OK


class _Restamp:
    """avenc_mpeg4 stamps every output buffer with an invalid time (2^63 ns) in a
    segment of its own that starts near 1000 hours. This gives each output
    buffer the running time of the input frame it was made from, placed in the
    encoder's output segment (no B-frames: one out per one in, in order)."""

    def __init__(self, encoder):
        self._times = collections.deque(maxlen=64)
        self._in_start = None
        self._out_start = None
        sink = encoder.get_static_pad("sink")
        src = encoder.get_static_pad("src")
        sink.add_probe(Gst.PadProbeType.BUFFER, self._in)
        src.add_probe(Gst.PadProbeType.BUFFER, self._out)
        sink.add_probe(Gst.PadProbeType.EVENT_DOWNSTREAM, self._segment, "_in_start")
        src.add_probe(Gst.PadProbeType.EVENT_DOWNSTREAM, self._segment, "_out_start")

    def _segment(self, pad, info, side):
        event = info.get_event()
        if event.type == Gst.EventType.SEGMENT:
            setattr(self, side, event.parse_segment().start)
        return Gst.PadProbeReturn.OK

    def _in(self, pad, info):
        buf = info.get_buffer()
        self._times.append((buf.pts, buf.duration))
        return Gst.PadProbeReturn.OK

    def _out(self, pad, info):
        if self._times:
            buf = info.get_buffer()
            pts, duration = self._times.popleft()
            if self._in_start is not None and self._out_start is not None and pts != Gst.CLOCK_TIME_NONE:
                pts = pts - self._in_start + self._out_start
            buf.pts = buf.dts = pts
            buf.duration = duration
        return Gst.PadProbeReturn.OK


class _Tee:
    """Writes every buffer that reaches a pad to a file: the encoder's output as
    the payloader gets it. (A tee with a file sink inside the medium would make
    the server's rate query fail.)"""

    def __init__(self, pad, path):
        self.path = path
        self._file = open(path, "wb")
        self._lock = threading.Lock()
        pad.add_probe(Gst.PadProbeType.BUFFER, self._write)

    def _write(self, pad, info):
        buf = info.get_buffer()
        ok, mapped = buf.map(Gst.MapFlags.READ)
        if ok:
            try:
                with self._lock:
                    if self._file:
                        # Flushed at once: a camera killed mid-stream leaves every picture it sent.
                        self._file.write(bytes(mapped.data))
                        self._file.flush()
            finally:
                buf.unmap(mapped)
        return Gst.PadProbeReturn.OK

    def close(self):
        with self._lock:
            if self._file:
                self._file.close()
                self._file = None


class _StreamFactory(GstRtspServer.RTSPMediaFactory):
    def __init__(self, camera, kind, tee_dir):
        super().__init__()
        self.camera = camera
        self.kind = kind
        self.tee_dir = tee_dir
        self._counter = itertools.count(1)
        self._probes = {}
        self._tees = {}
        self.set_shared(True)
        transport = getattr(camera, "transport", "both")
        if transport != "both":
            self.set_protocols(GstRtsp.RTSPLowerTrans.UDP if transport == "udp" else GstRtsp.RTSPLowerTrans.TCP)
        role = Gst.Structure.from_string(
            "%s, media.factory.access=(boolean)true, media.factory.construct=(boolean)true" % ROLE)[0]
        self.add_role_from_structure(role)
        self.connect("media-configure", self._configure)

    def do_gen_key(self, url):
        # A new generation (a changed setting) makes a new shared medium.
        return "%s#%d" % (self.kind, self.camera.params.generation(self.kind))

    def do_create_element(self, url):
        cfg = self.camera.params.stream_config(self.kind)
        if cfg is None:
            log(self.camera.address, "rtsp %s is turned off" % self.kind)
            return None
        number = next(self._counter)
        top = Gst.Bin.new("%s-%d" % (self.kind, number))
        fps = "%d/%d" % (cfg.fps_num, cfg.fps_den)
        src = _make(top, "videotestsrc", is_live=True, pattern="ball")
        caps = _make(top, "capsfilter", caps="video/x-raw,format=I420,width=%d,height=%d,framerate=%s"
                     % (cfg.width, cfg.height, fps))
        frame_ns = Gst.SECOND * cfg.fps_den // cfg.fps_num
        if self.kind == "jpeg":
            encoder = _make(top, "jpegenc", quality=cfg.quality)
            payloader = _make(top, "rtpjpegpay", "pay0", pt=26)
            detail = "q=%d" % cfg.quality
        else:
            encoder = _make(top, "avenc_mpeg4", bitrate=cfg.bitrate * 1000,
                            gop_size=max(1, cfg.fps_num // cfg.fps_den))
            self._probes[top.get_name()] = _Restamp(encoder)
            # One VOP per packet, marker set, even at low bit rates. The VOS and VOL headers
            # go before every key frame (-1), as the encoder writes them, or, with the
            # camera option sdponly, only into the SDP's config (0: stripped from the stream).
            config = 0 if self.camera.options.get("sdponly") else -1
            payloader = _make(top, "rtpmp4vpay", "pay0", pt=96, max_ptime=frame_ns, config_interval=config)
            detail = "bitrate=%dk" % cfg.bitrate
        _link(src, caps, encoder, payloader)
        src.get_static_pad("src").add_probe(Gst.PadProbeType.QUERY_UPSTREAM, _not_seekable)
        tee_path = ""
        if self.tee_dir:
            tee_path = os.path.join(self.tee_dir, "%s-%s-%d.%s" % (self.camera.address, self.kind, number,
                                                                    TEE_SUFFIX[self.kind]))
            self._tees[top.get_name()] = _Tee(payloader.get_static_pad("sink"), tee_path)
        if not self.camera.options.get("noaudio"):
            codec = self.camera.audio
            # The PCMU default keeps its tone; the other codecs carry noise, so that
            # delivered bytes fit the encoder's output at one place only.
            wave = "sine" if codec == "pcmu" else "white-noise"
            asrc = _make(top, "audiotestsrc", is_live=True, wave=wave, freq=440, samplesperbuffer=160)
            acaps = _make(top, "capsfilter", caps="audio/x-raw,format=S16LE,rate=8000,channels=1")
            if codec == "pcmu":
                aenc = _make(top, "mulawenc")
                apay = _make(top, "rtppcmupay", "pay1", pt=0)
            elif codec == "pcma":
                aenc = _make(top, "alawenc")
                apay = _make(top, "rtppcmapay", "pay1", pt=8)
            else:
                # rtpg726pay keeps the encoder's bytes as they are (its force-aal2
                # default) and names them G726-<rate>.
                aenc = _make(top, "avenc_g726", bitrate=int(codec.split("-")[1]) * 1000)
                apay = _make(top, "rtpg726pay", "pay1", pt=97)
            if codec != "pcmu":
                # 20 ms a packet, as a camera sends: an audio payloader left alone fills its
                # packets up to the MTU (seconds of G.726 at 16 kbit/s).
                apay.set_property("min-ptime", 20 * Gst.MSECOND)
                apay.set_property("max-ptime", 20 * Gst.MSECOND)
            _link(asrc, acaps, aenc, apay)
            asrc.get_static_pad("src").add_probe(Gst.PadProbeType.QUERY_UPSTREAM, _not_seekable)
            if self.tee_dir:
                audio_path = os.path.join(self.tee_dir, "%s-%s-%d.%s" % (self.camera.address, self.kind, number,
                                                                          codec))
                self._tees[top.get_name() + "/audio"] = _Tee(apay.get_static_pad("sink"), audio_path)
                log(self.camera.address, "rtsp medium audio %s for %s tee=%s" % (codec, self.kind, audio_path))
        log(self.camera.address, "rtsp medium %s %dx%d %s fps %s%s" % (
            self.kind, cfg.width, cfg.height, fps, detail, " tee=" + tee_path if tee_path else ""))
        return top

    def _configure(self, factory, media):
        element = media.get_element()
        name = element.get_name() if element else ""
        tee = self._tees.get(name)
        tee_path = tee.path if tee else ""

        def unprepared(_media):
            self._probes.pop(name, None)
            if tee:
                tee.close()
                self._tees.pop(name, None)
            audio_tee = self._tees.pop(name + "/audio", None)
            if audio_tee:
                audio_tee.close()
            log(self.camera.address, "rtsp medium %s closed%s" % (self.kind, " tee=" + tee_path if tee_path else ""))

        media.connect("unprepared", unprepared)
        interval = self.camera.options.get("rtcp-interval")
        if interval:
            # Sender reports this often instead of GStreamer's least interval of
            # 5 seconds (RFC 3550 section 6.2 lets a sender go below it).
            nanoseconds = int(float(interval) * Gst.SECOND)

            def prepared(media_):
                for i in range(media_.n_streams()):
                    media_.get_stream(i).get_rtpsession().set_property("rtcp-min-interval", nanoseconds)

            media.connect("prepared", prepared)


class RtspCamera:
    """The RTSP server of one camera, attached to the default GLib main context."""

    def __init__(self, camera, tee_dir, session_timeout=DEFAULT_SESSION_TIMEOUT, server_ports=SERVER_PORTS):
        self.camera = camera
        self.session_timeout = session_timeout
        self._server = GstRtspServer.RTSPServer()
        # The server takes a port of its own; port 554 is the front's, which
        # passes each connection on or plays a misbehaviour switch (rtsp_front).
        self._server.set_address(camera.address)
        self._server.set_service("0")
        self._front = None
        self._auth = GstRtspServer.RTSPAuth()
        self._token = GstRtspServer.RTSPToken()
        self._token.set_string("media.factory.role", ROLE)
        self._basic = None
        self._auth_lock = threading.Lock()
        self._set_login()
        self._server.set_auth(self._auth)
        self._mounts = self._server.get_mount_points()
        self._factories = {kind: _StreamFactory(camera, kind, tee_dir) for kind in PATHS}
        # RTP and RTCP leave from the camera's own address, as a camera's do, and from
        # ports of its own range; without a pool the server binds every address and
        # takes ephemeral ports, which could be ones the plug-in's tests bind.
        pool = GstRtspServer.RTSPAddressPool()
        if not pool.add_range(camera.address, camera.address, server_ports[0], server_ports[1], 0):
            raise ValueError("bad server port range %d-%d" % server_ports)
        for factory in self._factories.values():
            factory.set_address_pool(pool)
        self._mounted = {kind: False for kind in PATHS}
        self._update_mounts()
        camera.params.add_listener(lambda changed: self._update_mounts())
        self._server.connect("client-connected", self._client_connected)
        self._source = None

    def _set_login(self):
        """The login the server takes: the camera's, or, with the wrong-password switch, none at all."""
        with self._auth_lock:
            password = self.camera.password
            if self.camera.switches["badpass"]:
                password = os.urandom(16).hex()
            if getattr(self.camera, "digest", False):
                # auth=digest: Digest alone (GStreamer's: MD5, no qop).
                self._auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
                self._auth.remove_digest(self.camera.user)
                self._auth.add_digest(self.camera.user, password, self._token)
                return
            if self._basic:
                self._auth.remove_basic(self._basic)
            self._basic = GstRtspServer.RTSPAuth.make_basic(self.camera.user, password)
            self._auth.add_basic(self._basic, self._token)

    def switches_changed(self):
        self._set_login()

    def _update_mounts(self):
        for kind, path in PATHS.items():
            on = self.camera.params.stream_config(kind) is not None
            if on and not self._mounted[kind]:
                self._mounts.add_factory(path, self._factories[kind])
            elif not on and self._mounted[kind]:
                self._mounts.remove_factory(path)
            self._mounted[kind] = on

    def start(self):
        # The server's source has to be attached before the address counts as taken.
        if self._server.attach(None) == 0:
            raise OSError("cannot listen on %s" % self.camera.address)
        self._front = rtsp_front.RtspFront(self.camera, self._server.get_bound_port())
        self._front.start()
        # GStreamer's server does not expire sessions by itself; a camera does.
        self._source = GLib.timeout_add_seconds(1, self._cleanup)

    def stop(self):
        if self._front:
            self._front.stop()

    def _cleanup(self):
        removed = self._server.get_session_pool().cleanup()
        if removed:
            log(self.camera.address, "rtsp %d session(s) timed out" % removed)
        return True

    def _client_connected(self, server, client):
        peer = client.get_connection().get_ip()
        address = self.camera.address

        def request(client_, context, method):
            ok, _, uri, _ = context.request.parse_request()
            # A request URI may carry a login (rtsp://user:password@host/...); the log never shows it.
            scheme = ""
            if getattr(self.camera, "digest", False):
                found, value = context.request.get_header(GstRtsp.RTSPHeaderField.AUTHORIZATION, 0)
                scheme = " auth=%s" % ((value or "").partition(" ")[0].lower() if found == GstRtsp.RTSPResult.OK
                                        else "none")
            log(address, "rtsp %s %s from %s%s" % (method, _USERINFO.sub("//(login hidden)@", uri or ""), peer,
                                                    scheme))
            return GstRtsp.RTSPStatusCode.OK

        for method in ("options", "describe", "setup", "play", "pause", "teardown", "get-parameter",
                       "set-parameter"):
            client.connect("pre-%s-request" % method, request, method.upper())

        def sent(client_, session, message):
            if message.get_type() == GstRtsp.RTSPMsgType.RESPONSE:
                _, code, reason, _ = message.parse_response()
                log(address, "rtsp reply %d %s to %s" % (int(code), reason, peer))

        client.connect("send-message", sent)
        client.connect("new-session", lambda client_, session: session.set_timeout(self.session_timeout))
        client.connect("closed", lambda client_: log(address, "rtsp %s closed" % peer))
