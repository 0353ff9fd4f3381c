"""Port 554 of a camera: every RTSP connection is accepted here and passed on,
byte for byte, to the camera's GStreamer server on a port of its own, unless
a misbehaviour switch says otherwise when the connection is accepted:

  rtsp-silent    the connection is accepted, requests are read and never answered
  rtsp-garbage   each request is answered with bytes that are not RTSP, then closed
  rtsp-drip      the server's bytes go out one at a time (a send each, 1 ms apart)
  rtp-source     the media over UDP leave from another address, named in the
                 SETUP reply with source= (source_relay.py)

The connection to the server leaves from the client's own address, so the
server sends RTP over UDP to the client as it would without this front.
"""
import socket
import threading
import time

from simlog import log
from source_relay import SourceRelay

RTSP_PORT = 554
# Longest request head taken from a client that is answered with garbage.
MAX_HEAD = 65536
# Pause between the single bytes of a dripping answer.
DRIP_PAUSE = 0.001
GARBAGE = b"\x00\xff\x13garbage\x7f not an RTSP answer \xfe\r\n\r\n\x01"


class RtspFront:
    def __init__(self, camera, server_port):
        self.camera = camera
        self.server_port = server_port
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((camera.address, RTSP_PORT))
        self._listener.listen(16)
        self._stopped = threading.Event()

    def start(self):
        threading.Thread(target=self._accept, name="rtsp-front-" + self.camera.address, daemon=True).start()

    def stop(self):
        self._stopped.set()
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()

    def _accept(self):
        while not self._stopped.is_set():
            try:
                client, peer = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client, peer), daemon=True).start()

    def _serve(self, client, peer):
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        switches = self.camera.switches
        address = self.camera.address
        try:
            if switches["rtsp-silent"]:
                log(address, "rtsp connection from %s -> silent" % peer[0])
                while client.recv(4096):
                    pass
                return
            if switches["rtsp-garbage"]:
                head = b""
                while b"\r\n\r\n" not in head and len(head) < MAX_HEAD:
                    data = client.recv(4096)
                    if not data:
                        return
                    head += data
                method = head.split(b" ", 1)[0].decode("latin-1", "replace")[:16]
                log(address, "rtsp %s from %s -> garbage" % (method, peer[0]))
                client.sendall(GARBAGE)
                return
            server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                server.bind((peer[0], 0))
                server.connect((address, self.server_port))
            except OSError as error:
                log(address, "rtsp front cannot reach the server: %s" % error)
                server.close()
                return
            server.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if switches.get("rtp-source"):
                log(address, "rtsp connection from %s -> media from %s" % (peer[0], switches["rtp-source"]))
                SourceRelay(address, peer[0], switches["rtp-source"]).run(client, server)
                server.close()
                return
            if switches["rtsp-drip"]:
                log(address, "rtsp connection from %s -> one byte at a time" % peer[0])
            back = threading.Thread(target=self._pump, args=(server, client, True), daemon=True)
            back.start()
            self._pump(client, server, False)
            back.join()
            server.close()
        except OSError:
            pass
        finally:
            client.close()

    def _pump(self, source, sink, from_server):
        """Copies source to sink until either end closes; then both directions end."""
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if from_server and self.camera.switches["rtsp-drip"]:
                    for i in range(len(data)):
                        sink.sendall(data[i:i + 1])
                        time.sleep(DRIP_PAUSE)
                else:
                    sink.sendall(data)
        except OSError:
            pass
        for sock in (source, sink):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
