#!/usr/bin/python3
"""Tests of the camera simulator (tools/camsim): starts it with three cameras
on 127.0.26.2 to 127.0.26.4, talks to its HTTP parameter interface, its event
server and its RTSP streams as the plug-in and FFmpeg would, and stops it.

Needs GStreamer's Python bindings and ffmpeg; without them it exits 77
(skipped), except under CI=true, where it fails.
"""
import base64
import ctypes
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CAMSIM = os.path.join(ROOT, "tools", "camsim", "camsim.py")
PYTHON = "/usr/bin/python3"

CAM = "127.0.26.2"        # the well-behaved camera, two sensors, streams tee'd
BADPASS = "127.0.26.3"    # refuses every login
QUIET = "127.0.26.4"      # HTTP on 8080, event server that never prompts
CONTROL = ("127.0.26.1", 58999)
USER = "admin"
PASSWORD = "sim-secret-7"
CGI = "/cgi-bin/adm/param_set.cgi"
WAIT = 10.0  # upper bound for anything the simulator does on its own; never slept out


def missing_peers():
    """What the test needs and this machine lacks, as text; empty when all is there."""
    probe = subprocess.run([PYTHON, "-c", "import gi; gi.require_version('GstRtspServer', '1.0'); "
                            "from gi.repository import GstRtspServer"], capture_output=True)
    missing = []
    if probe.returncode != 0:
        missing.append("GStreamer's Python bindings (python3-gi, gir1.2-gst-rtsp-server-1.0)")
    if subprocess.run(["sh", "-c", "command -v ffmpeg"], capture_output=True).returncode != 0:
        missing.append("ffmpeg")
    return ", ".join(missing)


def transform(data):
    """The event channel's byte transform: NOT of the byte with its 4-bit halves swapped."""
    return bytes((~(((b << 4) | (b >> 4)) & 0xFF)) & 0xFF for b in data)


def parse_status(text):
    """Reads a status document with the plug-in's grammar: a line holding "[" with more
    than two characters from it is a header; otherwise key text before the first ":"
    minus its last character, value text after it minus its first and last character,
    both at least 2 characters long; the first occurrence wins."""
    sections = {}
    current = None
    for line in text.split(b"\n"):
        if not line:
            continue
        at = line.find(b"[")
        if at >= 0 and len(line) - at > 2:
            name = line[at + 1:].lstrip(b"]").split(b"]")[0]
            current = sections.setdefault(name.decode(), {})
            continue
        stripped = line.lstrip(b":")
        key, sep, value = stripped.partition(b":")
        if not sep or len(key) < 2 or len(value) < 2 or current is None:
            continue
        current.setdefault(key[:-1].decode(), value[1:-1].decode())
    return sections


def _die_with_parent():
    # PR_SET_PDEATHSIG (prctl(2)): the simulator gets SIGTERM if this test dies first.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM, 0, 0, 0)


class Simulator:
    """The camsim process with its log collected line by line."""

    def __init__(self, tee_dir):
        self.lines = []
        self._cond = threading.Condition()
        env = dict(os.environ, CAMSIM_PASSWORD=PASSWORD)
        self.proc = subprocess.Popen(
            [PYTHON, CAMSIM, "--camera", CAM + ",sensors=2,alarms=1", "--camera", BADPASS + ",badpass",
             "--camera", QUIET + ",http=8080,noprompt,res=size,rate=25", "--tee", tee_dir,
             "--control", "%s:%d" % CONTROL],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, preexec_fn=_die_with_parent)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self.lines.append(None)
            self._cond.notify_all()

    def wait_line(self, pattern, start=0):
        """The first log line from index start on that matches pattern (bounded by WAIT)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + WAIT
        with self._cond:
            index = start
            while True:
                while index < len(self.lines):
                    line = self.lines[index]
                    if line is None:
                        raise AssertionError("camsim ended before %r; log:\n%s" % (pattern, self.log()))
                    if regex.search(line):
                        return line
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no log line %r; log:\n%s" % (pattern, self.log()))
                self._cond.wait(left)

    def mark(self):
        with self._cond:
            return len(self.lines)

    def log(self):
        return "\n".join(l for l in self.lines if l is not None)


def http_exchange(address, request, port=80):
    """Sends raw request bytes, returns every byte the camera sends until it closes."""
    with socket.create_connection((address, port), timeout=WAIT) as sock:
        sock.sendall(request)
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data
            data += chunk


def raw_exchange(address, port, request, quiet=0.5):
    """Sends request; returns (bytes received, number of reads, whether the camera went quiet
    for `quiet` seconds before closing)."""
    with socket.create_connection((address, port), timeout=WAIT) as sock:
        sock.sendall(request)
        sock.settimeout(quiet)
        data, reads = b"", 0
        while True:
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                return data, reads, True
            if not chunk:
                return data, reads, False
            data += chunk
            reads += 1
            if data.startswith(b"RTSP/") and b"\r\n\r\n" in data and b"Content-Length: 0" in data:
                return data, reads, False


def get_request(pairs, user=USER, password=PASSWORD, method="GET"):
    """The request the plug-in sends: HTTP/1.0, Host, User-Agent, Basic authorization."""
    query = urllib.parse.urlencode(pairs)
    head = ["%s %s%s HTTP/1.0" % (method, CGI, "?" + query if method == "GET" else ""),
            "Host: " + CAM, "User-Agent: HalvornDVR"]
    body = b""
    if method == "POST":
        body = query.encode()
        head += ["Content-Length: %d" % len(body), "Content-Type: application/x-www-form-urlencoded"]
    if user is not None:
        head.append("Authorization: Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode())
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def split_response(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(": ")
        headers[name.lower()] = value
    return status, headers, body


def ask(pairs, address=CAM, port=80, **kwargs):
    status, headers, body = split_response(http_exchange(address, get_request(pairs, **kwargs), port))
    return status, headers, body


def status_of(address=CAM, port=80):
    status, _, body = ask([("API_MODE", "get_status"), ("page", "all")], address, port)
    if status != 200:
        raise AssertionError("status answered %d: %r" % (status, body))
    return parse_status(body)


def control(command):
    with socket.create_connection(CONTROL, timeout=WAIT) as sock:
        sock.sendall(command.encode() + b"\n")
        answer = sock.makefile("rb").readline().decode().strip()
    return answer


class EventClient:
    """The plug-in's side of the event dialogue, with the transform."""

    def __init__(self, address):
        self.sock = socket.create_connection((address, 58011), timeout=WAIT)
        self.pending = b""
        self.raw = b""

    def line(self):
        while 0x5F not in self.pending:
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            self.raw += chunk
            self.pending += chunk
        end = self.pending.index(0x5F)
        wire, self.pending = self.pending[:end], self.pending[end + 1:]
        return transform(wire).decode()

    def send(self, text):
        self.sock.sendall(transform(text.encode() + b"\n"))

    def login(self, user=USER, password=PASSWORD):
        prompts = [self.line()]
        self.send(user)
        prompts.append(self.line())
        self.send(password)
        prompts.append(self.line())
        return prompts

    def close(self):
        self.sock.close()


def framemd5(args, times=None):
    """Video picture hashes in order, and ffmpeg's error output; times, when given, gets
    each picture's presentation time (in the time base of the output)."""
    run = subprocess.run(["ffmpeg", "-nostdin", "-v", "info"] + args +
                         ["-map", "0:v", "-fps_mode", "passthrough", "-f", "framemd5", "-"],
                         capture_output=True, timeout=60)
    hashes, size = [], None
    for line in run.stdout.decode().splitlines():
        if line.startswith("#dimensions 0:"):
            size = line.split(":", 1)[1].strip()
        elif not line.startswith("#") and line.strip():
            fields = [f.strip() for f in line.split(",")]
            hashes.append(fields[-1])
            if times is not None:
                times.append(int(fields[2]))
    return run.returncode, hashes, size, run.stderr.decode("utf-8", "replace")


def rtsp_url(path, address=CAM, password=PASSWORD):
    return "rtsp://%s:%s@%s:554%s" % (USER, password, address, path)


class CamsimTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tee = tempfile.TemporaryDirectory(prefix="camsim-test-")
        cls.sim = Simulator(cls.tee.name)
        for address in (CAM, BADPASS, QUIET):
            cls.sim.wait_line(r" %s ready http=\d+ rtsp=554 events=58011" % re.escape(address))
        cls.sim.wait_line(r"camsim running 3 camera")
        # Smaller pictures keep the streams light on a loaded machine (UDP has no retries).
        for key in ("jpeg_res", "mpeg4_res"):
            status, _, body = ask([("API_MODE", "basic_param"), (key, "qvga")])
            if status != 200:
                raise AssertionError("basic_param %s: %d %r" % (key, status, body))

    @classmethod
    def tearDownClass(cls):
        if cls.sim.proc.poll() is None:
            cls.sim.proc.kill()
            cls.sim.proc.wait()
        cls.tee.cleanup()

    # --- the HTTP parameter interface -------------------------------------------------

    def test_status_needs_the_login(self):
        for user, password in ((None, None), (USER, "wrong"), ("operator", PASSWORD)):
            with self.subTest(user=user, password=password):
                status, headers, _ = ask([("API_MODE", "get_status"), ("page", "all")], user=user, password=password)
                self.assertEqual(status, 401)
                self.assertEqual(headers.get("www-authenticate"), 'Basic realm="Corvane"')
        status, headers, body = ask([("API_MODE", "get_status"), ("page", "all")])
        self.assertEqual(status, 200)
        self.assertEqual(int(headers["content-length"]), len(body))
        self.assertNotIn(PASSWORD, self.sim.log())

    def test_status_document_holds_what_the_plugin_reads(self):
        doc = status_of()
        self.assertEqual(doc["model_serial_param"]["model"], "CVN-2100")
        self.assertEqual(doc["soft_version_param"]["soft_version"], "2.10.3")
        self.assertEqual(doc["macadd_param"]["macadd"], "00:0E:53:00:1A:02")
        self.assertEqual(doc["model_info_param"], {"total_sensor": "2", "total_alarm": "1"})
        self.assertIn("active", doc["sensor2_param"])
        self.assertNotIn("sensor3_param", doc)
        self.assertIn("active", doc["alarm1_param"])
        for key in ("alc_level", "color_gain", "color_hue", "detail"):
            self.assertRegex(doc["image_q_param"][key], r"^-?\d+$")
        self.assertIn(doc["basic_param"]["jpeg_res"], ("vga ", "qvga ", "qcif ", "cif ", "quadvga "))
        self.assertIn(doc["basic_param"]["basic_f_rate"], ("30", "25", "15", "12.5"))
        for key in ("jpeg_enable", "jpeg_qfactor", "jpeg_frameskip"):
            self.assertIn(key, doc["jpeg_param"])
        for key in ("mpeg4_enable", "mpeg4_bitrate", "mpeg4_frameskip"):
            self.assertIn(key, doc["mpeg4_param"])
        motion = doc["motion_detection_param"]
        for key in ["detection_threshold_value", "sensitivity_threshold_value"] + [
                "%s_%d%s" % (p, k, s) for p in ("det", "ndet") for k in range(1, 5) for s in ("", "_sx", "_sy", "_ex",
                                                                                             "_ey")]:
            self.assertIn(key, motion)
        # The other firmware form: sizes instead of names, and its basic rate.
        quiet = status_of(QUIET, 8080)
        self.assertEqual(quiet["basic_param"]["mpeg4_res"], "640x480")
        self.assertEqual(quiet["basic_param"]["basic_f_rate"], "25")

    def test_each_group_reads_alone(self):
        status, _, body = ask([("API_MODE", "model_serial_param")])
        self.assertEqual(status, 200)
        self.assertEqual(body, b"[model_serial_param]\r\nmodel : CVN-2100\r\n")

    def test_changes_read_back_through_the_next_status(self):
        changes = [
            ("image_q_param", [("alc_level", "-7")]),
            ("image_q_param", [("detail", "5")]),
            ("jpeg_param", [("jpeg_qfactor", "80")]),
            ("mpeg4_param", [("mpeg4_bitrate", "256")]),
            ("mpeg4_param", [("mpeg4_frameskip", "3")]),
            ("basic_param", [("mpeg4_res", "cif"), ("basic_f_rate", "12.5")]),
            ("sensor2_param", [("event", "on"), ("active", "open")]),
            ("alarm1_param", [("alarm", "off"), ("active", "short")]),
            ("event_param", [("invalid_period_event", "5")]),
            ("ntp_param", [("enable", "on"), ("ip_add", "ntp.example.net"), ("interval_time", "1")]),
            ("date_param", [("timezone", "UTC")]),
            ("motion_detection_param", [("event", "on"), ("effective_time", "always"),
                                        ("detection_threshold_value", "70"), ("sensitivity_threshold_value", "40"),
                                        ("det_1", "on"), ("det_1_sx", "10"), ("det_1_sy", "5"), ("det_1_ex", "19"),
                                        ("det_1_ey", "14"), ("ndet_1", "off"), ("det_2", "off"),
                                        ("ndet_2", "on"), ("ndet_2_sx", "0"), ("ndet_2_sy", "0"),
                                        ("ndet_2_ex", "79"), ("ndet_2_ey", "59")]),
        ]
        before = status_of()
        try:
            for method in ("POST", "GET"):
                for group, pairs in changes:
                    with self.subTest(method=method, group=group):
                        if method == "GET":  # back to the first values, so that GET changes them again
                            ask([("API_MODE", group)] + [(k, before[group][k].strip()) for k, _ in pairs])
                        status, _, body = ask([("API_MODE", group)] + pairs, method=method)
                        self.assertEqual(status, 200, body)
                        section = status_of()[group]
                        for key, value in pairs:
                            shown = value + " " if key.endswith("_res") else value
                            self.assertEqual(section[key], shown, key)
        finally:
            for group, pairs in changes:
                ask([("API_MODE", group)] + [(k, before[group][k].strip()) for k, _ in pairs])
        self.assertEqual(status_of(), before)

    def test_refused_changes_change_nothing(self):
        before = status_of()
        refused = [
            [("API_MODE", "image_q_param"), ("alc_level", "21")],
            [("API_MODE", "image_q_param"), ("detail", "2"), ("color_hue", "x")],  # all or nothing
            [("API_MODE", "image_q_param"), ("contrast", "3")],
            [("API_MODE", "mpeg4_param"), ("mpeg4_bitrate", "1000")],
            [("API_MODE", "jpeg_param"), ("jpeg_qfactor", "0")],
            [("API_MODE", "jpeg_param"), ("jpeg_frameskip", "7")],
            [("API_MODE", "basic_param"), ("jpeg_res", "vga ")],
            [("API_MODE", "basic_param"), ("basic_f_rate", "20")],
            [("API_MODE", "motion_detection_param"), ("det_1_ex", "80")],
            [("API_MODE", "motion_detection_param"), ("det_5", "on")],
            [("API_MODE", "sensor3_param"), ("event", "on")],
            [("API_MODE", "sensor1_param"), ("active", "Open")],
            [("API_MODE", "model_serial_param"), ("model", "X")],
            [("API_MODE", "ntp_param"), ("ip_add", "a b")],
            [("API_MODE", "no_such_param")],
            [("API_MODE", "get_status"), ("page", "some")],
            [("page", "all")],
        ]
        for pairs in refused:
            with self.subTest(pairs=pairs):
                status, _, body = ask(pairs)
                self.assertEqual(status, 400, body)
        self.assertEqual(status_of(), before)
        status, _, _ = split_response(http_exchange(CAM, b"GET /index.html HTTP/1.0\r\nAuthorization: Basic " +
                                                    base64.b64encode(b"admin:" + PASSWORD.encode()) + b"\r\n\r\n"))
        self.assertEqual(status, 404)

    def test_wrong_password_switch_refuses_the_right_login(self):
        status, _, _ = ask([("API_MODE", "get_status"), ("page", "all")], address=BADPASS)
        self.assertEqual(status, 401)

    def test_misbehaviour_switches(self):
        request = get_request([("API_MODE", "get_status"), ("page", "all")])
        whole = http_exchange(CAM, request)
        try:
            self.assertEqual(control("switch %s cut on" % CAM), "ok")
            cut = http_exchange(CAM, request)
            self.assertTrue(whole.startswith(cut) and 0 < len(cut) < len(whole), (len(cut), len(whole)))
            control("switch %s cut 20" % CAM)  # inside the head
            self.assertEqual(http_exchange(CAM, request), whole[:20])
            control("switch %s cut off" % CAM)

            control("switch %s garbage on" % CAM)
            self.assertFalse(http_exchange(CAM, request).startswith(b"HTTP"))
            control("switch %s garbage off" % CAM)

            control("switch %s nolength on" % CAM)
            status, headers, body = split_response(http_exchange(CAM, request))
            self.assertEqual(status, 200)
            self.assertNotIn("content-length", headers)
            self.assertEqual(body, split_response(whole)[2])
            control("switch %s nolength off" % CAM)

            control("switch %s slow 0.3" % CAM)
            started = time.monotonic()
            self.assertEqual(split_response(http_exchange(CAM, request))[0], 200)
            self.assertGreaterEqual(time.monotonic() - started, 0.3)
            control("switch %s slow 0" % CAM)

            control("switch %s badpass on" % CAM)
            self.assertEqual(split_response(http_exchange(CAM, request))[0], 401)
        finally:
            for name, off in (("cut", "off"), ("garbage", "off"), ("nolength", "off"), ("slow", "0"),
                              ("badpass", "off")):
                control("switch %s %s %s" % (CAM, name, off))
        self.assertEqual(http_exchange(CAM, request), whole)
        self.assertTrue(control("switch %s nosuch on" % CAM).startswith("error"))
        self.assertTrue(control("switch %s cut maybe" % CAM).startswith("error"))

    def test_rtp_source_takes_a_loopback_address_or_off(self):
        try:
            for bad in ("10.1.2.3", "camera.local", "on"):
                self.assertTrue(control("switch %s rtp-source %s" % (CAM, bad)).startswith("error"), bad)
            self.assertEqual(control("switch %s rtp-source 127.0.26.9" % CAM), "ok")
            # RTSP requests still pass (OPTIONS carries no Transport).
            options = ("OPTIONS rtsp://%s:554/jpeg/media.asp RTSP/1.0\r\nCSeq: 1\r\n\r\n" % CAM).encode()
            answer, _, _ = raw_exchange(CAM, 554, options)
            self.assertTrue(answer.startswith(b"RTSP/1.0 200"), answer)
        finally:
            self.assertEqual(control("switch %s rtp-source off" % CAM), "ok")

    def test_silent_drip_and_rtsp_switches(self):
        request = get_request([("API_MODE", "get_status"), ("page", "all")])
        whole = http_exchange(CAM, request)
        options = ("OPTIONS rtsp://%s:554/jpeg/media.asp RTSP/1.0\r\nCSeq: 1\r\n\r\n" % CAM).encode()
        normal, _, _ = raw_exchange(CAM, 554, options)
        self.assertTrue(normal.startswith(b"RTSP/1.0 "), normal)
        switches = ("silent", "drip", "rtsp-silent", "rtsp-garbage", "rtsp-drip")
        try:
            # name: (port, request, what comes back)
            cases = {
                "silent": (80, request, lambda data, reads, quiet: data == b"" and quiet),
                "drip": (80, request, lambda data, reads, quiet: data == whole and reads > len(whole) // 4),
                "rtsp-silent": (554, options, lambda data, reads, quiet: data == b"" and quiet),
                "rtsp-garbage": (554, options, lambda data, reads, quiet: data and not data.startswith(b"RTSP")
                                 and not quiet),
                # (the reply's Date may differ: the same status line and length)
                "rtsp-drip": (554, options, lambda data, reads, quiet: len(data) == len(normal)
                              and data.split(b"\r\n")[0] == normal.split(b"\r\n")[0] and reads > len(normal) // 4),
            }
            for name, (port, sent, expected) in cases.items():
                self.assertEqual(control("switch %s %s on" % (CAM, name)), "ok")
                data, reads, quiet = raw_exchange(CAM, port, sent)
                self.assertTrue(expected(data, reads, quiet), (name, data[:80], reads, quiet))
                self.assertEqual(control("switch %s %s off" % (CAM, name)), "ok")
        finally:
            for name in switches:
                control("switch %s %s off" % (CAM, name))
        self.assertEqual(http_exchange(CAM, request), whole)
        self.assertEqual(raw_exchange(CAM, 554, options)[0].split(b"\r\n")[0], normal.split(b"\r\n")[0])

    # --- the event-message server --------------------------------------------------------

    def test_transform(self):
        self.assertEqual(transform(b"\n"), b"\x5f")
        self.assertEqual(transform(b"\x00\xff\x12"), b"\xff\x00\xde")
        every = bytes(range(256))
        self.assertEqual(transform(transform(every)), every)

    def test_refuse_switch_refuses_one_groups_changes(self):
        sensor = [("API_MODE", "sensor_param"), ("effective_time", "always")]
        date = [("API_MODE", "date_param"), ("timezone", "UTC")]
        event = [("API_MODE", "event_param"), ("invalid_period_event", "5")]
        try:
            self.assertEqual(control("switch %s refuse sensor_param:404+date_param" % CAM), "ok")
            for pairs, expected in ((sensor, 404), (date, 400), (event, 200), ([("API_MODE", "sensor_param")], 200),
                                    ([("API_MODE", "get_status"), ("page", "all")], 200)):
                with self.subTest(pairs=pairs):
                    self.assertEqual(ask(pairs)[0], expected)
            self.sim.wait_line(r"API_MODE=sensor_param&effective_time=always \(refused group\) user=admin -> 404")
            for bad in ("x:401", "x:200", "a b", "sensor_param:abc"):
                with self.subTest(bad=bad):
                    self.assertTrue(control("switch %s refuse %s" % (CAM, bad)).startswith("error"))
        finally:
            control("switch %s refuse off" % CAM)
        self.assertEqual(ask(sensor)[0], 200)

    def test_event_dialogue_and_lines(self):
        client = EventClient(CAM)
        try:
            self.assertEqual(client.line(), "id:")
            # On the wire: the transformed prompt and the transformed LF, nothing else.
            self.assertEqual(client.raw, transform(b"id:\n"))
            client.send(USER)
            self.assertEqual(client.line(), "pass:")
            client.send(PASSWORD)
            self.assertEqual(client.line(), "event msg server login ok")
            self.assertEqual(control("clients " + CAM), "ok %s=1" % CAM)
            self.assertEqual(control("motion " + CAM), "ok sent=1")
            line = client.line()
            self.assertEqual(line.split()[:2], ["event", "motion_detection"])
            self.assertEqual(control("sensor %s 2 on" % CAM), "ok sent=1")
            self.assertEqual(client.line(), "event sensor 2 on")
            self.assertEqual(control("event %s event sensor 1 off" % CAM), "ok sent=1")
            self.assertEqual(client.line(), "event sensor 1 off")
            # Signals reach every camera's clients.
            self.sim.proc.send_signal(signal.SIGUSR1)
            self.assertEqual(client.line().split()[:2], ["event", "motion_detection"])
        finally:
            client.close()
        self.sim.wait_line(r"events .* closed")

    def test_event_login_refused(self):
        for address, user, password in ((CAM, USER, "wrong"), (CAM, "nobody", PASSWORD), (BADPASS, USER, PASSWORD)):
            with self.subTest(address=address, user=user):
                client = EventClient(address)
                try:
                    self.assertEqual(client.login(user, password),
                                     ["id:", "pass:", "event msg server login failed"])
                    self.assertIsNone(client.line())  # and the camera closes
                finally:
                    client.close()

    def test_event_prompt_with_cr_lf(self):
        self.assertEqual(control("switch %s badprompt on" % CAM), "ok")
        client = EventClient(CAM)
        try:
            self.assertEqual(client.line(), "id:\r")
        finally:
            client.close()
            control("switch %s badprompt off" % CAM)

    def test_event_server_that_never_prompts(self):
        mark = self.sim.mark()
        client = EventClient(QUIET)
        try:
            self.sim.wait_line(r"%s events .* connected" % re.escape(QUIET), mark)
            client.sock.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                client.sock.recv(1)
        finally:
            client.close()

    # --- the RTSP streams -----------------------------------------------------------------

    def assert_same_pictures(self, received, sent, may_start_late):
        """received is a contiguous run of the pictures sent; with may_start_late the first
        received pictures may be ones decoded without a key frame (not in sent)."""
        start = 0
        if may_start_late:
            while start < len(received) and received[start] not in sent:
                start += 1
            self.assertLess(start, 31, "no picture matched within a GOP")
        run = received[start:]
        self.assertGreater(len(run), 30)
        first = sent.index(run[0])
        self.assertEqual(sent[first:first + len(run)], run)

    def test_rtsp_dialogue_of_the_plugin(self):
        # The plug-in's requests over UDP, as it sends them; the media must come from
        # the camera's own address.
        auth = "Authorization: Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        base = "rtsp://%s:554/jpeg/media.asp" % CAM
        rtp = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(4)]
        with socket.create_connection((CAM, 554), timeout=WAIT) as sock:
            for n, s in enumerate(rtp):
                s.bind(("0.0.0.0", 42700 + n))
                s.settimeout(WAIT)
            cseq = [0]

            def request(method, url, *headers):
                cseq[0] += 1
                text = "\r\n".join(["%s %s RTSP/1.0" % (method, url)] + list(headers) +
                                    ["CSeq: %d" % cseq[0], "User-Agent: HalvornDVR", auth]) + "\r\n\r\n"
                sock.sendall(text.encode())
                data = b""
                while b"\r\n\r\n" not in data:
                    data += sock.recv(65536)
                head, _, body = data.partition(b"\r\n\r\n")
                lines = head.decode().split("\r\n")
                fields = dict(l.split(": ", 1) for l in lines[1:])
                while len(body) < int(fields.get("Content-Length", 0)):
                    body += sock.recv(65536)
                self.assertEqual(lines[0], "RTSP/1.0 200 OK", (method, lines))
                return fields, body.decode()

            request("OPTIONS", base)
            fields, sdp = request("DESCRIBE", base, "Accept: application/sdp")
            self.assertEqual(fields["Content-Type"], "application/sdp")
            self.assertIn("m=video 0 RTP/AVP 26", sdp)
            self.assertIn("a=rtpmap:0 PCMU/8000", sdp)
            controls = re.findall(r"a=control:(stream=\d+)", sdp)
            content_base = fields["Content-Base"]
            session = None
            for n, control_url in enumerate(controls):
                transport = "Transport: RTP/AVP;unicast;client_port=%d-%d" % (42700 + 2 * n, 42701 + 2 * n)
                extra = ["Session: " + session] if session else []
                fields, _ = request("SETUP", content_base + control_url, transport, *extra)
                self.assertRegex(fields["Transport"], r"server_port=(4[6-9]\d\d\d)-\d+")
                session = fields["Session"].split(";")[0]
            request("PLAY", base, "Session: " + session, "Range: npt=0.000-")
            for n in (0, 2):
                data, sender = rtp[n].recvfrom(2048)
                self.assertEqual(sender[0], CAM)
                self.assertEqual(data[0] >> 6, 2)  # RTP version 2
                self.assertEqual(data[1] & 0x7F, 26 if n == 0 else 0)
            request("TEARDOWN", base, "Session: " + session)
        for s in rtp:
            s.close()

    def test_streams_match_the_encoder_output(self):
        # Three clients at once: JPEG over TCP and over UDP, which share one medium as a
        # camera's one encoder, and MPEG-4 over TCP. UDP ports stay clear of the plug-in's
        # allocator range (50000 to 51999) that other tests bind.
        mark = self.sim.mark()
        pulls = (("jpeg", "tcp"), ("jpeg", "udp"), ("mpeg4", "tcp"))
        results = {}

        times = {p: [] for p in pulls}

        def pull(kind, transport):
            ports = ["-min_port", "42600", "-max_port", "42699"] if transport == "udp" else []
            results[kind, transport] = framemd5(["-rtsp_transport", transport] + ports +
                                                ["-i", rtsp_url("/%s/media.asp" % kind), "-t", "2"],
                                                times[kind, transport])

        threads = [threading.Thread(target=pull, args=p) for p in pulls]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        sent = {}
        for kind in ("jpeg", "mpeg4"):
            closed = self.sim.wait_line(r"%s rtsp medium %s closed tee=(\S+)" % (re.escape(CAM), kind), mark)
            sent[kind] = framemd5(["-f", "mjpeg" if kind == "jpeg" else "m4v", "-i", closed.split("tee=")[1]])
            self.assertEqual(sent[kind][0], 0, sent[kind][3])
        made = [l for l in self.sim.lines[mark:] if l and re.search(r"rtsp medium jpeg \d+x\d+", l)]
        self.assertEqual(len(made), 1, made)
        for kind, transport in pulls:
            with self.subTest(kind=kind, transport=transport):
                code, hashes, size, errors = results[kind, transport]
                self.assertEqual(code, 0, errors)
                self.assertIn("pcm_mulaw, 8000 Hz, mono", errors)
                self.assertEqual(size, sent[kind][2])
                # RTP timestamps advance with every picture (an encoder's own stamps may not).
                self.assertTrue(all(a < b for a, b in zip(times[kind, transport], times[kind, transport][1:])),
                                times[kind, transport])
                # MPEG-4 pictures before the first key frame decode against nothing.
                self.assert_same_pictures(hashes, sent[kind][1], may_start_late=kind == "mpeg4")

    def test_streams_follow_the_camera_state(self):
        try:
            status, _, _ = ask([("API_MODE", "basic_param"), ("jpeg_res", "qcif")])
            self.assertEqual(status, 200)
            status, _, _ = ask([("API_MODE", "jpeg_param"), ("jpeg_frameskip", "2")])  # 30 -> 10 frames/s
            self.assertEqual(status, 200)
            code, hashes, size, errors = framemd5(["-rtsp_transport", "tcp", "-i", rtsp_url("/jpeg/media.asp"),
                                                  "-t", "1"])
            self.assertEqual(code, 0, errors)
            self.assertEqual(size, "176x144")
            self.assertIn("10 fps", errors)
            # A stream turned off is not found; the other stays.
            status, _, _ = ask([("API_MODE", "mpeg4_param"), ("mpeg4_enable", "off")])
            self.assertEqual(status, 200)
            code, _, _, errors = framemd5(["-rtsp_transport", "tcp", "-i", rtsp_url("/mpeg4/media.asp"), "-t", "1"])
            self.assertNotEqual(code, 0)
            self.assertIn("404 Not Found", errors)
        finally:
            ask([("API_MODE", "mpeg4_param"), ("mpeg4_enable", "on")])
            ask([("API_MODE", "basic_param"), ("jpeg_res", "qvga")])
            ask([("API_MODE", "jpeg_param"), ("jpeg_frameskip", "0")])

    def test_rtsp_refuses_a_wrong_login(self):
        for url in (rtsp_url("/jpeg/media.asp", password="wrong"), rtsp_url("/jpeg/media.asp", BADPASS)):
            with self.subTest(url=url.replace(PASSWORD, "(hidden)")):
                code, _, _, errors = framemd5(["-rtsp_transport", "tcp", "-i", url, "-t", "1"])
                self.assertNotEqual(code, 0)
                self.assertIn("401 Unauthorized", errors)

    # --- last: stopping ---------------------------------------------------------------

    def test_zz_stops_on_sigterm(self):
        self.sim.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.sim.proc.wait(timeout=WAIT), 0)
        self.sim.wait_line(r"camsim stopped")


DIGEST_CAM = "127.0.61.41"  # auth=digest, no RTSP


class CamsimDigestTest(unittest.TestCase):
    """auth=digest on the HTTP side: the challenges, an answer computed here by hand from
    RFC 7616 section 3.4.1, and the answers a camera refuses (wrong password, a replayed nc,
    Basic)."""

    @classmethod
    def setUpClass(cls):
        env = dict(os.environ, CAMSIM_PASSWORD=PASSWORD)
        cls.proc = subprocess.Popen([PYTHON, CAMSIM, "--no-rtsp", "--camera", DIGEST_CAM + ",auth=digest"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, env=env,
                                    preexec_fn=_die_with_parent)
        deadline = time.monotonic() + WAIT
        while True:
            try:
                socket.create_connection((DIGEST_CAM, 80), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(timeout=WAIT)

    def exchange(self, authorization=None):
        target = CGI + "?API_MODE=get_status&page=all"
        head = ["GET %s HTTP/1.0" % target, "Host: " + DIGEST_CAM, "User-Agent: HalvornDVR"]
        if authorization:
            head.append("Authorization: " + authorization)
        data = http_exchange(DIGEST_CAM, ("\r\n".join(head) + "\r\n\r\n").encode())
        head_text = data.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
        challenges = [l.partition(": ")[2] for l in head_text[1:] if l.lower().startswith("www-authenticate:")]
        return int(head_text[0].split()[1]), challenges, target

    def answer(self, challenge, target, password=PASSWORD, nc=1):
        import hashlib
        fields = dict(re.findall(r'(\w+)="?([^",]*)"?', challenge.partition(" ")[2]))
        name = {"SHA-256": "sha256", "MD5": "md5"}[fields["algorithm"]]
        h = lambda t: hashlib.new(name, t.encode()).hexdigest()
        ha1, ha2 = h("%s:%s:%s" % (USER, fields["realm"], password)), h("GET:" + target)
        response = h("%s:%s:%08x:abc:auth:%s" % (ha1, fields["nonce"], nc, ha2))
        return ('Digest username="%s", realm="%s", uri="%s", algorithm=%s, nonce="%s", nc=%08x, cnonce="abc", '
                'qop=auth, response="%s", opaque="%s"' % (USER, fields["realm"], target, fields["algorithm"],
                                                         fields["nonce"], nc, response, fields["opaque"]))

    def test_challenges_and_answers(self):
        status, challenges, target = self.exchange()
        self.assertEqual(status, 401)
        self.assertEqual([c.split("algorithm=")[1].split(",")[0] for c in challenges], ["SHA-256", "MD5"])
        for index in range(len(challenges)):
            challenge = self.exchange()[1][index]  # a fresh nonce for each algorithm
            self.assertIn('qop="auth"', challenge)
            with self.subTest(challenge=challenge):
                self.assertEqual(self.exchange(self.answer(challenge, target, nc=1))[0], 200)
                self.assertEqual(self.exchange(self.answer(challenge, target, nc=2))[0], 200)
                self.assertEqual(self.exchange(self.answer(challenge, target, nc=2))[0], 401, "a replayed nc")
                self.assertEqual(self.exchange(self.answer(challenge, target, "wrong", nc=3))[0], 401)
        basic = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        self.assertEqual(self.exchange(basic)[0], 401, "Basic is not taken")


def main():
    missing = missing_peers()
    if missing:
        sys.stderr.write("camsim_test: missing %s (tools/install_deps.sh installs them)\n" % missing)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
