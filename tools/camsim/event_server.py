"""The camera's event-message server on TCP port 58011: the login dialogue
("id:", "pass:", "event msg server login ok"), then event lines to every
logged-in client. Lines end in LF and every byte travels transformed: the
wire byte is the bitwise NOT of the plain byte with its two 4-bit halves
swapped, a transform that is its own inverse (a plain LF is 0x5F on the wire).
"""
import hmac
import socket
import threading

from simlog import log

EVENT_PORT = 58011
# The longest line the camera reads from a client (user name, password).
MAX_LINE = 256
# How long the camera waits for the user name and the password.
LOGIN_TIMEOUT = 30.0
WIRE_LF = 0x5F

_TABLE = bytes((~(((b << 4) | (b >> 4)) & 0xFF)) & 0xFF for b in range(256))

PROMPT_USER = "id:"
PROMPT_PASSWORD = "pass:"
LOGIN_OK = "event msg server login ok"
LOGIN_FAILED = "event msg server login failed"


def transform(data):
    """Plain bytes to wire bytes, and wire bytes back to plain ones."""
    return bytes(data).translate(_TABLE)


def encode_line(text):
    return transform(text.encode("utf-8") + b"\n")


class _Client:
    def __init__(self, sock, peer):
        self.sock = sock
        self.peer = "%s:%d" % peer
        self.lock = threading.Lock()
        self.pending = b""

    def send_line(self, text):
        with self.lock:
            self.sock.sendall(encode_line(text))

    def read_line(self):
        """The next plain line without its LF; None when the peer closed or the line is too long."""
        while True:
            end = self.pending.find(bytes([WIRE_LF]))
            if end >= 0:
                line, self.pending = self.pending[:end], self.pending[end + 1:]
                return transform(line).decode("utf-8", "replace")
            if len(self.pending) > MAX_LINE:
                return None
            data = self.sock.recv(4096)
            if not data:
                return None
            self.pending += data


class EventServer:
    """The event-message server of one camera."""

    def __init__(self, camera):
        self.camera = camera
        self._listener = socket.create_server((camera.address, EVENT_PORT), reuse_port=False)
        self._clients = []       # logged in: they get the events
        self._connections = []   # every open connection, for stop()
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._accept, name="events-" + camera.address, daemon=True)

    def start(self):
        self._thread.start()

    def stop(self):
        self._stopping.set()
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        with self._lock:
            connections = list(self._connections)
        for client in connections:
            try:
                client.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def logged_in(self):
        with self._lock:
            return len(self._clients)

    def send_event(self, text):
        """Sends one event line to every logged-in client; returns how many got it."""
        with self._lock:
            clients = list(self._clients)
        sent = 0
        for client in clients:
            try:
                client.send_line(text)
                sent += 1
            except OSError as error:
                log(self.camera.address, "events %s send failed: %s" % (client.peer, error))
        log(self.camera.address, "events sent %r to %d client(s)" % (text, sent))
        return sent

    def _accept(self):
        while not self._stopping.is_set():
            try:
                sock, peer = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock, peer), daemon=True,
                             name="event-client-%s:%d" % peer).start()

    def _serve(self, sock, peer):
        client = _Client(sock, peer)
        address = self.camera.address
        log(address, "events %s connected" % client.peer)
        with self._lock:
            self._connections.append(client)
        try:
            if self.camera.switches["noprompt"]:
                # A server that accepts and never speaks: wait for the client to give up.
                while sock.recv(4096):
                    pass
                return
            sock.settimeout(LOGIN_TIMEOUT)
            # A camera that ends its lines in CR LF: the prompt is "id:" and a CR.
            client.send_line(PROMPT_USER + ("\r" if self.camera.switches["badprompt"] else ""))
            user = client.read_line()
            if user is None:
                return
            client.send_line(PROMPT_PASSWORD)
            password = client.read_line()
            if password is None:
                return
            ok = (hmac.compare_digest(user.encode(), self.camera.user.encode())
                  and hmac.compare_digest(password.encode(), self.camera.password.encode())
                  and not self.camera.switches["badpass"])
            log(address, "events %s login user=%s -> %s" % (client.peer, user, "ok" if ok else "refused"))
            if not ok:
                client.send_line(LOGIN_FAILED)
                return
            client.send_line(LOGIN_OK)
            sock.settimeout(None)
            with self._lock:
                self._clients.append(client)
            # The client sends nothing after the login; whatever it sends is read and dropped.
            while True:
                data = sock.recv(4096)
                if not data:
                    break
                log(address, "events %s sent %d byte(s) after the login, ignored" % (client.peer, len(data)))
        except socket.timeout:
            log(address, "events %s login timed out" % client.peer)
        except OSError as error:
            if not self._stopping.is_set():
                log(address, "events %s: %s" % (client.peer, error))
        finally:
            with self._lock:
                if client in self._clients:
                    self._clients.remove(client)
                self._connections.remove(client)
            sock.close()
            log(address, "events %s closed" % client.peer)
