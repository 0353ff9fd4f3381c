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
import select
import signal
import socket
import sys
import threading

# Longest request head taken from the client before the connection is cut.
MAX_HEAD = 65536


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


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


def client_to_server(client, server):
    held = b""
    tracks = 0
    while True:
        try:
            chunk = client.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            break
        held += chunk
        out = b""
        while held:
            if held[:1] == b"$":  # an interleaved frame (RFC 2326 10.12)
                if len(held) < 4:
                    break
                length = 4 + (held[2] << 8 | held[3])
                if len(held) < length:
                    break
                out += held[:length]
                held = held[length:]
                continue
            end = held.find(b"\r\n\r\n")
            if end < 0:
                if len(held) > MAX_HEAD:
                    held = b""
                    client.close()
                break
            head = held[:end + 4]
            match = re.search(rb"\r\nContent-Length:\s*(\d+)", head, re.IGNORECASE)
            body = int(match.group(1)) if match else 0
            if len(held) < end + 4 + body:
                break
            rest = held[end + 4:end + 4 + body]
            held = held[end + 4 + body:]
            if head.startswith(b"SETUP "):
                transport = re.search(rb"\r\nTransport:\s*([^\r]*)", head)
                say("setup " + (transport.group(1).decode("latin-1") if transport else ""))
                if transport and b"/TCP" not in transport.group(1):
                    head = rewrite(head, tracks)
                tracks += 1
            out += head + rest
        if out:
            try:
                server.sendall(out)
            except OSError:
                break
    for s in (client, server):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def server_to_client(server, client):
    while True:
        try:
            chunk = server.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            break
        try:
            client.sendall(chunk)
        except OSError:
            break
    for s in (client, server):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # From the listen address: the server sends its UDP to the address the
    # connection came from, where the sink ports are.
    server.bind((ARGS.listen, 0))
    try:
        server.connect((ARGS.server, ARGS.port))
    except OSError:
        client.close()
        server.close()
        return
    threading.Thread(target=server_to_client, args=(server, client), daemon=True).start()
    client_to_server(client, server)


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    for port in range(SINK_LOW, SINK_HIGH + 1):
        sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sink.bind((ARGS.listen, port))
        threading.Thread(target=drain, args=(sink,), daemon=True).start()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((ARGS.listen, ARGS.port))
    listener.listen(4)
    say("ready")
    while True:
        readable, _, _ = select.select([listener], [], [], 1.0)
        if readable:
            client, _ = listener.accept()
            threading.Thread(target=serve, args=(client,), daemon=True).start()


if __name__ == "__main__":
    main()
