#!/usr/bin/python3
"""camsim: simulated Corvane IP cameras for running the plug-in without hardware.

Every camera takes a loopback address of its own and serves there the HTTP
parameter interface (/cgi-bin/adm/param_set.cgi, Basic authentication), the
event-message server on port 58011 and the RTSP streams /jpeg/media.asp and
/mpeg4/media.asp on port 554. One process serves any number of cameras.

It prints one "ready" line per camera once all its servers listen, logs every
request it receives (passwords never), and stops cleanly on SIGTERM or SIGINT.
SIGUSR1 sends a motion event and SIGUSR2 a sensor-1 event from every camera.
"""
import argparse
import ipaddress
import os
import signal
import sys
import threading

# The modules beside this file; no compiled copies left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import control  # noqa: E402
import event_server  # noqa: E402
import http_cgi  # noqa: E402
import params  # noqa: E402
from simlog import log  # noqa: E402

CAMERA_HELP = """camera options (after the address, comma-separated):
  http=PORT            HTTP port (default: --http-port)
  user=NAME            login (default: --user)
  password=TEXT        password (default: --password or $CAMSIM_PASSWORD)
  model=, firmware=, mac=   identification (defaults CVN-2100, 2.10.3, from the address)
  sensors=N, alarms=N  sensor inputs and alarm outputs, 0 to 8 (default 1, 1)
  rate=30|25|15|12.5   basic frame rate (default 30)
  codec=both|jpeg|mpeg4|none   streams turned on at start (default both)
  auth=basic|digest    login scheme of HTTP and RTSP (default basic); digest: RFC 7616 SHA-256 and MD5
                       challenges with qop "auth" on HTTP, GStreamer's Digest (MD5, no qop) on RTSP
  transport=both|udp|tcp   lower transports the RTSP mounts take (default both); a SETUP for
                       the other is answered 461 Unsupported Transport, as UDP-only and
                       TCP-only cameras do
  res=name|size        resolution form in the status: "vga " or "640x480" (default name)
  motion-every=S, sensor-every=S   an event line every S seconds
  session-timeout=S    RTSP session timeout (default 60)
  rtcp-interval=S      least time between RTCP sender reports (default GStreamer's 5 s)
  noaudio              streams without the audio track
  audio=CODEC          the audio track's codec: pcmu (payload type 0, the default), pcma (8),
                       g726-16, g726-24, g726-32, g726-40 (dynamic, rtpg726pay as it packs them)
  sdponly              MPEG-4 headers (VOS, VOL) only in the SDP, not before each key frame
misbehaviour switches (also at run time with the control command "switch"):
  slow=S               every HTTP answer waits S seconds
  cut, cut=N           HTTP answers end half-way, or after N bytes (connection closed)
  garbage              HTTP answers are bytes that are not HTTP
  nolength             HTTP answers without Content-Length (end by close)
  noprompt             the event server accepts and never sends its prompt
  badprompt            the event server's prompt ends in CR LF ("id:" CR)
  badpass              every login is refused (HTTP 401, RTSP 401, event login failed)
  silent               HTTP requests are read and never answered (the connection stays open)
  drip                 HTTP answers go out one byte at a time
  rtsp-silent          RTSP connections are accepted, their requests never answered
  rtsp-garbage         RTSP requests are answered with bytes that are not RTSP
  rtsp-drip            RTSP answers (and interleaved media) go out one byte at a time
  rtp-source=ADDR      RTP and RTCP over UDP leave from ADDR (a loopback address), named
                       with source= in the SETUP reply ("off" ends it)
  refuse=GROUP[:STATUS][+GROUP...]   change requests of each group are refused with STATUS
                       (default 400) as a camera refuses a group it does not have; reads and
                       other groups are answered ("off" at run time: none refused)
  (the RTSP switches apply to connections accepted while they are on)

control commands (stdin with --stdin, or the socket of --control HOST:PORT):
""" + control.__doc__.split("\n\n", 1)[1]

_SWITCH_FLAGS = ("garbage", "nolength", "noprompt", "badprompt", "badpass", "silent", "drip", "rtsp-silent",
                 "rtsp-garbage", "rtsp-drip")
_FLAGS = ("cut", "noaudio", "sdponly") + _SWITCH_FLAGS
_VALUES = ("http", "user", "password", "model", "firmware", "mac", "sensors", "alarms", "rate", "codec", "res",
           "motion-every", "sensor-every", "session-timeout", "slow", "cut", "rtcp-interval", "rtp-source",
           "auth", "refuse", "audio", "transport")
AUDIO_CODECS = ("pcmu", "pcma", "g726-16", "g726-24", "g726-32", "g726-40")


def parse_refuse(text):
    """GROUP[:STATUS][+GROUP[:STATUS]]... into {group: status}; "off" or "" refuses nothing."""
    refused = {}
    if text in ("", "off"):
        return refused
    for item in text.split("+"):
        group, _, status = item.partition(":")
        if not group or not all(c.isalnum() or c == "_" for c in group):
            raise ValueError("refuse takes GROUP[:STATUS][+GROUP...], GROUP a parameter group name")
        code = int(status) if status.isdigit() else (400 if not status else -1)
        if not 300 <= code <= 599 or code == 401:
            raise ValueError("refuse: a status from 300 to 599 other than 401 (badpass is the login's)")
        refused[group] = code
    return refused


class SimCamera:
    """One simulated camera: its address, login, parameter state, switches and servers."""

    def __init__(self, address, options, defaults):
        self.address = address
        self.options = options
        self.http_port = int(options.get("http", defaults.http_port))
        self.user = options.get("user", defaults.user)
        self.password = options.get("password", defaults.password)
        if not self.password:
            raise ValueError("%s: no password (--password, $CAMSIM_PASSWORD or password=)" % address)
        auth = options.get("auth", "basic")
        if auth not in ("basic", "digest"):
            raise ValueError("%s: auth is basic or digest" % address)
        self.digest = auth == "digest"
        self.nonces = http_cgi.DigestNonces()
        self.switches = {"slow": float(options.get("slow", 0)), "cut": False,
                         "refuse": parse_refuse(options.get("refuse", ""))}
        self.transport = options.get("transport", "both")
        if self.transport not in ("both", "udp", "tcp"):
            raise ValueError("%s: transport is both, udp or tcp" % address)
        self.audio = options.get("audio", "pcmu")
        if self.audio not in AUDIO_CODECS:
            raise ValueError("%s: audio is one of %s" % (address, ", ".join(AUDIO_CODECS)))
        self.switches.update((name, name in options) for name in _SWITCH_FLAGS)
        if "cut" in options:
            self.set_switch("cut", "on" if options["cut"] is True else options["cut"], quiet=True)
        self.switches["rtp-source"] = ""
        if "rtp-source" in options:
            self.set_switch("rtp-source", options["rtp-source"], quiet=True)
        codec = options.get("codec", "both")
        if codec not in ("both", "jpeg", "mpeg4", "none"):
            raise ValueError("%s: codec is both, jpeg, mpeg4 or none" % address)
        octets = ipaddress.IPv4Address(address).packed
        self.params = params.CameraParams(
            model=options.get("model", "CVN-2100"), firmware=options.get("firmware", "2.10.3"),
            mac=options.get("mac", "00:0E:53:%02X:%02X:%02X" % tuple(octets[1:])),
            sensors=int(options.get("sensors", 1)), alarms=int(options.get("alarms", 1)),
            basic_rate=options.get("rate", "30"),
            jpeg="on" if codec in ("both", "jpeg") else "off", mpeg4="on" if codec in ("both", "mpeg4") else "off",
            res_form=options.get("res", "name"))
        self.http = None
        self.events = None
        self.rtsp = None
        self._stop = threading.Event()

    def set_switch(self, name, value, quiet=False):
        if name not in self.switches:
            raise ValueError("switches: " + ", ".join(self.switches))
        if name == "refuse":
            self.switches[name] = parse_refuse(value)
        elif name == "slow":
            seconds = float(value)
            if not 0 <= seconds <= 600:
                raise ValueError("slow takes 0 to 600 seconds")
            self.switches[name] = seconds
        elif name == "rtp-source":
            if value == "off":
                self.switches[name] = ""
            else:
                try:
                    source = ipaddress.IPv4Address(value)
                except ValueError:
                    raise ValueError("rtp-source takes a loopback address or off")
                if not source.is_loopback:
                    raise ValueError("rtp-source takes a loopback address or off")
                self.switches[name] = str(source)
        elif value in ("on", "off"):
            self.switches[name] = value == "on"
        elif name == "cut" and value.isdigit() and 0 < int(value) <= 65536:
            self.switches[name] = int(value)
        else:
            raise ValueError("%s takes on or off%s" % (name, " or a byte count" if name == "cut" else ""))
        if not quiet:
            log(self.address, "switch %s=%s" % (name, self.switches[name]))
        if name == "badpass" and self.rtsp:
            self.rtsp.switches_changed()

    def send_event(self, text):
        return self.events.send_event(text) if self.events else 0

    def event_clients(self):
        return self.events.logged_in() if self.events else 0

    def start(self, rtsp_module, tee_dir, server_ports=None):
        self.http = http_cgi.HttpCgi(self)
        self.events = event_server.EventServer(self)
        if rtsp_module:
            timeout = int(self.options.get("session-timeout", rtsp_module.DEFAULT_SESSION_TIMEOUT))
            self.rtsp = rtsp_module.RtspCamera(self, tee_dir, timeout, server_ports or rtsp_module.SERVER_PORTS)
            self.rtsp.start()
        self.http.start()
        self.events.start()
        for key, line in (("motion-every", control.motion_line), ("sensor-every", lambda: control.sensor_line(1))):
            if key in self.options:
                every = float(self.options[key])
                if every <= 0:
                    raise ValueError("%s: %s takes a positive number of seconds" % (self.address, key))
                threading.Thread(target=self._timer, args=(every, line), daemon=True).start()
        log(self.address, "ready http=%d rtsp=%s events=%d user=%s" % (
            self.http.port, rtsp_module.RTSP_PORT if rtsp_module else "off", event_server.EVENT_PORT, self.user))

    def _timer(self, every, line):
        while not self._stop.wait(every):
            self.send_event(line())

    def stop(self):
        self._stop.set()
        if self.http:
            self.http.stop()
        if self.events:
            self.events.stop()
        if self.rtsp:
            self.rtsp.stop()


def parse_camera(spec):
    """ADDR[,key=value|flag]... into (address, options)."""
    parts = spec.split(",")
    address = parts[0].strip()
    options = {}
    for part in parts[1:]:
        key, sep, value = part.strip().partition("=")
        if (sep and key not in _VALUES) or (not sep and key not in _FLAGS):
            raise ValueError("unknown camera option %r (see --help)" % part)
        options[key] = value if sep else True
    return address, options


def check_address(address, allow_external):
    try:
        ip = ipaddress.IPv4Address(address)
    except ValueError:
        raise ValueError("%s is not an IPv4 address" % address)
    if not ip.is_loopback and not allow_external:
        raise ValueError("%s is not a loopback address (--allow-external to serve it anyway)" % address)


def build_arguments():
    parser = argparse.ArgumentParser(
        prog="camsim", description=__doc__.split("\n\n")[1], epilog=CAMERA_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--camera", action="append", default=[], metavar="ADDR[,OPTIONS]",
                        help="one camera at ADDR (repeat for more)")
    parser.add_argument("--count", type=int, default=0, help="COUNT cameras at consecutive addresses from --base")
    parser.add_argument("--base", default="127.0.0.2", help="first address for --count (default 127.0.0.2)")
    parser.add_argument("--base-options", default="", metavar="OPTIONS", help="camera options for --count cameras")
    parser.add_argument("--user", default="admin", help="default login name (default admin)")
    parser.add_argument("--password", default=os.environ.get("CAMSIM_PASSWORD", ""),
                        help="default password (default $CAMSIM_PASSWORD; required one way or another)")
    parser.add_argument("--http-port", type=int, default=80, help="default HTTP port (default 80)")
    parser.add_argument("--tee", metavar="DIR", help="write every medium's encoded video to a file in DIR")
    parser.add_argument("--server-ports", metavar="MIN-MAX",
                        help="RTP/RTCP ports the streams leave from, on each camera's address (default 46000-49999)")
    parser.add_argument("--control", metavar="HOST:PORT", help="control socket on a loopback address")
    parser.add_argument("--stdin", action="store_true", help="read control commands from stdin")
    parser.add_argument("--no-rtsp", action="store_true", help="no RTSP streams (GStreamer not needed)")
    parser.add_argument("--allow-external", action="store_true", help="allow addresses outside 127.0.0.0/8")
    return parser


def main(argv):
    args = build_arguments().parse_args(argv)
    specs = [parse_camera(spec) for spec in args.camera]
    if args.count:
        base = ipaddress.IPv4Address(args.base)
        base_options = parse_camera("x" + ("," + args.base_options if args.base_options else ""))[1]
        specs += [(str(base + i), dict(base_options)) for i in range(args.count)]
    if not specs:
        raise ValueError("no camera (--camera ADDR or --count N)")
    cameras = {}
    for address, options in specs:
        check_address(address, args.allow_external)
        if address in cameras:
            raise ValueError("%s given twice" % address)
        cameras[address] = SimCamera(address, options, args)
    if args.tee:
        os.makedirs(args.tee, exist_ok=True)
    server_ports = None
    if args.server_ports:
        low, _, high = args.server_ports.partition("-")
        server_ports = (int(low), int(high))
        if not 1024 <= server_ports[0] < server_ports[1] <= 65535:
            raise ValueError("--server-ports takes MIN-MAX within 1024-65535")

    rtsp_module = None
    loop = None
    if not args.no_rtsp:
        try:
            import rtsp_server as rtsp_module
            from gi.repository import GLib
        except (ImportError, ValueError) as error:
            raise RuntimeError("GStreamer's Python bindings are missing (%s); install them with "
                               "tools/install_deps.sh or run with --no-rtsp" % error)
        loop = GLib.MainLoop()

    commands = control.Control(cameras)
    control_socket = None
    stopping = threading.Event()

    def stop(*_):
        stopping.set()
        if loop:
            loop.quit()
        return False

    def on_signal(number):
        if number in (signal.SIGTERM, signal.SIGINT):
            log("camsim", "stopping on signal %d" % number)
            stop()
        elif number == signal.SIGUSR1:
            commands.run("motion all")
        elif number == signal.SIGUSR2:
            commands.run("sensor all 1 on")
        return True

    try:
        for camera in cameras.values():
            camera.start(rtsp_module, args.tee, server_ports)
        if args.control:
            host, _, port = args.control.rpartition(":")
            check_address(host, False)
            control_socket = control.ControlSocket(commands, host, int(port))
            control_socket.start()
            log("camsim", "control on %s" % control_socket.address)
        if args.stdin:
            threading.Thread(target=control.read_stdin, args=(commands, sys.stdin), daemon=True).start()
        log("camsim", "running %d camera(s)" % len(cameras))
        watched = (signal.SIGTERM, signal.SIGINT, signal.SIGUSR1, signal.SIGUSR2)
        if loop:
            for number in watched:
                GLib.unix_signal_add(GLib.PRIORITY_HIGH, number, on_signal, number)
            loop.run()
        else:
            for number in watched:
                signal.signal(number, lambda n, frame: on_signal(n))
            while not stopping.wait(1.0):
                pass
    finally:
        if control_socket:
            control_socket.stop()
        for camera in cameras.values():
            camera.stop()
        log("camsim", "stopped")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (ValueError, RuntimeError, OSError) as error:
        sys.stderr.write("camsim: %s\n" % error)
        sys.exit(2)
