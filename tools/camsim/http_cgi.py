"""The camera's HTTP parameter interface: one CGI resource behind Basic
authentication (RFC 7617), or with auth=digest behind Digest authentication
(RFC 7616: SHA-256 and MD5 challenges, qop "auth", one nonce for many
requests with nc rising, stale=true once a nonce is NONCE_LIFETIME old), answered from the camera's parameter state, with
the misbehaviour switches (slow, cut, garbage, badpass, nolength, silent,
drip, refuse) applied to every answer. One connection per request, HTTP/1.0 style: the camera closes
after each answer.
"""
import base64
import hashlib
import hmac
import os
import re
import http.server
import socket
import threading
import time
import urllib.parse

import params
from simlog import log

MAX_BODY = 65536
# Pause between the single bytes of a dripping answer.
DRIP_PAUSE = 0.001
REALM = "Corvane"
# Seconds a Digest nonce is taken before it is answered as stale.
NONCE_LIFETIME = 300
_DIGEST_PARAM = re.compile(r'\s*([A-Za-z0-9_-]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^,\s]*))\s*,?')


class DigestNonces:
    """The nonces one camera has handed out: when each was made and the highest nc taken with it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.nonces = {}
        self.opaque = os.urandom(8).hex()

    def new(self):
        nonce = base64.b64encode(os.urandom(18)).decode()
        with self.lock:
            self.nonces[nonce] = [time.monotonic(), 0]
        return nonce

    def challenges(self, stale=False):
        nonce = self.new()
        extra = "stale=true, " if stale else ""
        return ['Digest realm="%s", qop="auth", algorithm=%s, %snonce="%s", opaque="%s"' %
                (REALM, algorithm, extra, nonce, self.opaque) for algorithm in ("SHA-256", "MD5")]

    def check(self, camera, params, method, uri):
        """(user, ok, stale) for the parameters of a Digest Authorization header."""
        user = params.get("username", "(none)")
        algorithm = params.get("algorithm", "MD5").upper()
        hash_name = {"MD5": "md5", "SHA-256": "sha256"}.get(algorithm)
        nonce = params.get("nonce", "")
        if hash_name is None or params.get("realm") != REALM or params.get("uri") != uri:
            return user, False, False
        h = lambda text: hashlib.new(hash_name, text.encode("utf-8")).hexdigest()
        ha1 = h("%s:%s:%s" % (camera.user, REALM, camera.password))
        ha2 = h("%s:%s" % (method, uri))
        if params.get("qop") == "auth":
            expected = h(":".join([ha1, nonce, params.get("nc", ""), params.get("cnonce", ""), "auth", ha2]))
        else:
            expected = h(":".join([ha1, nonce, ha2]))
        if not (hmac.compare_digest(user.encode(), camera.user.encode())
                and hmac.compare_digest(expected.encode(), params.get("response", "").encode())):
            return user, False, False
        with self.lock:
            entry = self.nonces.get(nonce)
            if entry is None:
                return user, False, False
            if time.monotonic() - entry[0] > NONCE_LIFETIME:
                del self.nonces[nonce]
                return user, False, True
            try:
                nc = int(params.get("nc", "0"), 16)
            except ValueError:
                return user, False, False
            if params.get("qop") == "auth" and nc <= entry[1]:
                return user, False, False  # a replay
            entry[1] = nc
        return user, True, False

_REASONS = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
            405: "Method Not Allowed", 413: "Payload Too Large", 500: "Internal Server Error"}

# Query keys whose values the log never shows.
_SECRET_KEYS = ("pass", "pwd", "secret")


def _loggable_query(pairs):
    shown = []
    for name, value in pairs:
        if any(s in name.lower() for s in _SECRET_KEYS):
            value = "(hidden)"
        shown.append("%s=%s" % (name, value))
    return "&".join(shown)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "Corvane-HTTPD/2.10"
    sys_version = ""
    # A request head that does not arrive within this time ends the connection.
    timeout = 30

    def log_message(self, fmt, *args):  # the camera's own log lines replace http.server's
        pass

    def log_error(self, fmt, *args):
        log(self.server.camera.address, "http error " + (fmt % args))

    def do_GET(self):
        self._serve(b"")

    def do_POST(self):
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if not 0 <= length <= MAX_BODY:
            self._answer(413 if length > MAX_BODY else 400, b"bad Content-Length\r\n", "-")
            return
        self._serve(self.rfile.read(length))

    def _user(self):
        """(user, password matches) from the Authorization header; user "-" when none."""
        header = self.headers.get("Authorization", "")
        scheme, _, token = header.partition(" ")
        camera = self.server.camera
        self._auth_scheme = scheme.lower() or "none"
        self._stale = False
        if camera.digest:
            if scheme.lower() != "digest":
                return "-" if not scheme else "(%s)" % scheme.lower(), False
            params = {m.group(1).lower(): (m.group(2).replace("\\\"", '"') if m.group(2) is not None else m.group(3))
                      for m in _DIGEST_PARAM.finditer(token)}
            user, ok, self._stale = camera.nonces.check(camera, params, self.command, self.path)
            return user, ok and not camera.switches["badpass"]
        if scheme.lower() != "basic":
            return "-", False
        try:
            user, sep, password = base64.b64decode(token.strip(), validate=True).decode("utf-8").partition(":")
        except (ValueError, UnicodeDecodeError):
            return "(undecodable)", False
        camera = self.server.camera
        ok = (sep == ":" and hmac.compare_digest(user.encode(), camera.user.encode())
              and hmac.compare_digest(password.encode(), camera.password.encode()))
        return user, ok and not camera.switches["badpass"]

    def _serve(self, body):
        camera = self.server.camera
        url = urllib.parse.urlsplit(self.path)
        pairs = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        if body:
            pairs += urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True)
        user, authorized = self._user()
        what = "%s %s%s%s" % (self.command, url.path, "?" if pairs else "", _loggable_query(pairs))
        slow = camera.switches["slow"]
        if slow > 0:
            time.sleep(slow)
        if camera.switches["silent"]:
            log(camera.address, "http %s user=%s -> silent" % (what, user))
            self._hold()
            return
        if camera.switches["garbage"]:
            log(camera.address, "http %s user=%s -> garbage" % (what, user))
            self.wfile.write(b"\x00\xff\x13garbage\x7f not an HTTP answer \xfe\r\n\r\n\x01")
            self.close_connection = True
            return
        if not authorized:
            status, text = 401, b"authorization required\r\n"
        elif url.path != params.CGI_PATH:
            status, text = 404, b"not found\r\n"
        elif self._refused(pairs):
            # A group this camera's firmware refuses: the change is answered
            # with its status and nothing is stored.
            status = self._refused(pairs)
            text = b"refused\r\n"
            what += " (refused group)"
        else:
            status, text = camera.params.handle(pairs)
        self._answer(status, text, user, what)

    def _refused(self, pairs):
        """The status a change request of a refused group gets, or 0."""
        refused = self.server.camera.switches["refuse"]
        mode = next((value for name, value in pairs if name == "API_MODE"), None)
        changes = [name for name, _ in pairs if name != "API_MODE"]
        return refused.get(mode, 0) if changes and mode != "get_status" else 0

    def _hold(self):
        """Keeps the connection open, answering nothing, until the client closes it."""
        self.close_connection = True
        while True:
            try:
                if not self.connection.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def _answer(self, status, body, user, what=None):
        camera = self.server.camera
        head = ["HTTP/1.0 %d %s" % (status, _REASONS.get(status, "Error")),
                "Server: " + self.server_version,
                "Content-Type: text/plain",
                "Connection: close"]
        if status == 401 and camera.digest:
            head += ["WWW-Authenticate: " + c for c in camera.nonces.challenges(getattr(self, "_stale", False))]
        elif status == 401:
            head.append('WWW-Authenticate: Basic realm="%s"' % REALM)
        if not camera.switches["nolength"]:
            head.append("Content-Length: %d" % len(body))
        data = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body
        note = ""
        cut = camera.switches["cut"]
        if cut:
            # True: half-way; a number: after that many bytes.
            data = data[:max(1, len(data) // 2) if cut is True else cut]
            note = " (cut after %d bytes)" % len(data)
        if camera.switches["drip"]:
            note += " (one byte at a time)"
        if camera.digest:
            note += " auth=%s%s" % (getattr(self, "_auth_scheme", "none"), " (stale nonce)" if getattr(self, "_stale", False) else "")
        log(camera.address, "http %s user=%s -> %d%s" % (what or self.command + " " + self.path, user, status, note))
        try:
            if camera.switches["drip"]:
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                for i in range(len(data)):
                    self.connection.sendall(data[i:i + 1])
                    time.sleep(DRIP_PAUSE)
            else:
                self.wfile.write(data)
                self.wfile.flush()
        except OSError as error:
            log(camera.address, "http write failed: %s" % error)
        self.close_connection = True


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class HttpCgi:
    """The HTTP server of one camera, on the camera's address and HTTP port."""

    def __init__(self, camera):
        self.camera = camera
        self._server = _Server((camera.address, camera.http_port), _Handler)
        self._server.camera = camera
        self._thread = threading.Thread(target=self._server.serve_forever, name="http-" + camera.address,
                                        daemon=True)

    @property
    def port(self):
        return self._server.server_address[1]

    def start(self):
        self._thread.start()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
