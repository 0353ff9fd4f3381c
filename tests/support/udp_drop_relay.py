#!/usr/bin/python3
# An RTSP relay whose UDP path is broken, as behind a firewall that lets only
# the control connection through: it forwards each RTSP connection made to
# --listen:554 to --server:554, but the client ports of every UDP SETUP are
# rewritten to ports the relay owns, where the server's RTP and RTCP are read
# and thrown away. Interleaved media (RTP/AVP/TCP) passes through untouched.
#
# Output lines (flushed): "ready" once listening; "setup <Transport>" for
# each SETUP as the client asked; "dropping" at the first datagram dropped.
import argparse
import re
import signal
import socket
import sys
import threading

sys.dont_write_bytecode = True  # no compiled copy beside the source
from rtsp_relay import connect_server, pump, say, serve_forever  # noqa: E402


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--port", type=int, default=554)
    p.add_argument("--sink-ports", required=True, help="MIN-MAX: UDP ports on --listen that drop what arrives")
    return p.parse_args()


ARGS = parse_args()
SINK_LOW, SINK_HIGH = (int(v) for v in ARGS.sink_ports.split("-"))
CLIENT_PORT = re.compile(rb"client_port=\d+(-\d+)?")
LOCK = threading.Lock()
dropping_said = False


def drain(sock):
    global dropping_said
    while True:
        try:
            sock.recvfrom(65536)
        except OSError:
            return
        with LOCK:
            if not dropping_said:
                dropping_said = True
                say("dropping")


def rewrite(head, track):
    # The first track's pair is the sink's first, the next track's the next.
    low = SINK_LOW + 2 * track
    if low + 1 > SINK_HIGH:
        low = SINK_LOW
    return CLIENT_PORT.sub(("client_port=%d-%d" % (low, low + 1)).encode(), head)


def serve(client):
    server = connect_server(ARGS.listen, ARGS.server, ARGS.port)
    if server is None:
        client.close()
        return
    tracks = [0]

    def to_server(head):
        if head.startswith(b"SETUP "):
            transport = re.search(rb"\r\nTransport:\s*([^\r]*)", head)
            say("setup " + (transport.group(1).decode("latin-1") if transport else ""))
            if transport and b"/TCP" not in transport.group(1):
                head = rewrite(head, tracks[0])
            tracks[0] += 1
        return head

    threading.Thread(target=pump, args=(server, client), daemon=True).start()
    pump(client, server, to_server)


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    for port in range(SINK_LOW, SINK_HIGH + 1):
        sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sink.bind((ARGS.listen, port))
        threading.Thread(target=drain, args=(sink,), daemon=True).start()
    serve_forever(ARGS.listen, ARGS.port, serve)


if __name__ == "__main__":
    main()
