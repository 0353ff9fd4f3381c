"""The camera's HTTP parameter interface: one CGI resource behind Basic
authentication (RFC 7617), answered from the camera's parameter state, with
the misbehaviour switches (slow, cut, garbage, badpass, nolength, silent,
drip, refuse) applied to every answer. One connection per request, HTTP/1.0 style: the camera closes
after each answer.
"""
import base64
import hmac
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
        if status == 401:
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
