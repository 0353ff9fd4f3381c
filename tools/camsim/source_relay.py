"""Media from another address (the rtp-source=ADDR switch): for an RTSP
connection accepted while it is on, the front reads the requests and replies
instead of copying bytes. A UDP SETUP is passed to the GStreamer server with
client ports the front owns; its reply goes to the client with the client's
own ports, server_port naming a pair on ADDR and source=ADDR (RFC 2326
section 12.39); the front then sends the server's RTP and RTCP on from ADDR,
and the client's receiver reports back to the server from the client ports
the server was given, so the session stays alive. Interleaved (TCP) setups
and everything else pass unchanged.
"""
import re
import select
import socket
import threading

from simlog import log

MAX_HEAD = 65536
_CLIENT_PORT = re.compile(rb"client_port=(\d+)-(\d+)")
_SERVER_PORT = re.compile(rb"server_port=(\d+)-(\d+)")
_TRANSPORT = re.compile(rb"(?im)^Transport:[ \t]*([^\r\n]*)\r\n")
_LENGTH = re.compile(rb"(?im)^Content-Length:[ \t]*(\d+)\r\n")


def _udp(address):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 0))
    return sock


class _Track:
    """One UDP track: the ports the server sends to, and the pair on the source address."""

    def __init__(self, client_address, client_ports, source_address):
        self.client_address = client_address
        self.client_ports = client_ports
        self.inbound = (_udp(client_address), _udp(client_address))
        self.outbound = (_udp(source_address), _udp(source_address))
        self.server_ports = None

    def ports(self, pair):
        return tuple(s.getsockname()[1] for s in pair)

    def close(self):
        for sock in self.inbound + self.outbound:
            sock.close()


class SourceRelay:
    def __init__(self, camera_address, client_address, source_address):
        self.camera_address = camera_address
        self.client_address = client_address
        self.source_address = source_address
        self.tracks = {}  # inbound RTP port -> _Track
        self.lock = threading.Lock()
        self.stopped = threading.Event()

    def run(self, client, server):
        media = threading.Thread(target=self._forward_media, daemon=True)
        media.start()
        back = threading.Thread(target=self._pump, args=(server, client, self._pass_reply), daemon=True)
        back.start()
        self._pump(client, server, self._rewrite_request)
        back.join()
        self.stopped.set()
        media.join()
        with self.lock:
            for track in self.tracks.values():
                track.close()

    @staticmethod
    def _message(sock, held):
        """The next message (head and body) or interleaved frame from sock, and what follows it."""
        while True:
            if held[:1] == b"$":
                if len(held) >= 4:
                    end = 4 + int.from_bytes(held[2:4], "big")
                    if len(held) >= end:
                        return held[:end], held[end:]
            else:
                head_end = held.find(b"\r\n\r\n")
                if head_end >= 0:
                    match = _LENGTH.search(held[:head_end + 2])
                    end = head_end + 4 + (int(match.group(1)) if match else 0)
                    if len(held) >= end:
                        return held[:end], held[end:]
                elif len(held) > MAX_HEAD:
                    return None, b""
            data = sock.recv(65536)
            if not data:
                return None, b""
            held += data

    def _pump(self, sender, receiver, rewrite):
        """Carries whole messages from sender to receiver, each through rewrite, until
        either side closes; then shuts both down."""
        held = b""
        try:
            while True:
                message, held = self._message(sender, held)
                if message is None:
                    break
                receiver.sendall(rewrite(message))
        except OSError:
            pass
        for sock in (sender, receiver):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _pass_reply(self, message):
        return message if message[:1] == b"$" else self._rewrite_reply(message)

    def _rewrite_request(self, message):
        match = _TRANSPORT.search(message)
        if not message.startswith(b"SETUP ") or match is None or b"/TCP" in match.group(1):
            return message
        ports = _CLIENT_PORT.search(match.group(1))
        if ports is None:
            return message
        track = _Track(self.client_address, (int(ports.group(1)), int(ports.group(2))), self.source_address)
        rtp, rtcp = track.ports(track.inbound)
        with self.lock:
            self.tracks[rtp] = track
        transport = match.group(1)[:ports.start()] + b"client_port=%d-%d" % (rtp, rtcp) + match.group(1)[ports.end():]
        return message[:match.start(1)] + transport + message[match.end(1):]

    def _rewrite_reply(self, message):
        match = _TRANSPORT.search(message)
        if match is None:
            return message
        transport = match.group(1)
        ports = _CLIENT_PORT.search(transport)
        with self.lock:
            track = self.tracks.get(int(ports.group(1))) if ports else None
        if track is None:
            return message
        served = _SERVER_PORT.search(transport)
        if served:
            track.server_ports = (int(served.group(1)), int(served.group(2)))
        source_rtp, source_rtcp = track.ports(track.outbound)
        transport = _CLIENT_PORT.sub(b"client_port=%d-%d" % track.client_ports, transport)
        if served:
            transport = _SERVER_PORT.sub(b"server_port=%d-%d" % (source_rtp, source_rtcp), transport)
        else:
            transport += b";server_port=%d-%d" % (source_rtp, source_rtcp)
        transport += b";source=" + self.source_address.encode()
        log(self.camera_address, "rtsp SETUP reply names source=%s server_port=%d-%d"
            % (self.source_address, source_rtp, source_rtcp))
        return message[:match.start(1)] + transport + message[match.end(1):]

    def _forward_media(self):
        while not self.stopped.is_set():
            with self.lock:
                routes = {}
                for track in self.tracks.values():
                    client_rtp, client_rtcp = track.client_ports
                    # The server's RTP and RTCP go on from the source address...
                    routes[track.inbound[0]] = (track.outbound[0], (self.client_address, client_rtp))
                    routes[track.inbound[1]] = (track.outbound[1], (self.client_address, client_rtcp))
                    # ...and the client's reports back from the ports the server knows.
                    if track.server_ports:
                        routes[track.outbound[1]] = (track.inbound[1], (self.camera_address, track.server_ports[1]))
            if not routes:
                self.stopped.wait(0.05)
                continue
            try:
                ready, _, _ = select.select(list(routes), [], [], 0.1)
            except (OSError, ValueError):
                continue
            for sock in ready:
                try:
                    data = sock.recv(65536)
                    out, to = routes[sock]
                    out.sendto(data, to)
                except OSError:
                    pass
