#!/usr/bin/python3
# An RTSP relay with a bad UDP path, as a camera behind a lossy link: each
# RTSP connection made to --listen:554 is carried to --server:554, the client
# ports of every UDP SETUP are rewritten to a pair the relay owns, and the
# server's RTP that arrives there goes on to the client's own ports, losing
# and reordering packets with a seeded pattern (the same on every run). The
# server's RTCP and the client's receiver reports pass untouched. The relay
# forwards from its own address and from the port numbers the server named
# in its SETUP reply, so the client sees the camera's address and ports.
#
# Output lines (flushed): "ready" once listening; on "stats" from stdin
# "stats passed N lost M reordered K" (RTP packets). Stdin "clean" ends the
# loss and the reordering; "reorder" loses nothing but lets the marker packet
# of every third frame (of two packets or more) overtake the packet before it,
# the swap that leaves a frame's end in the receiver before its middle;
# "lossy" loses and reorders at random again. Each is printed back once in
# force.
import argparse
import random
import re
import select
import signal
import socket
import sys
import threading
import time

sys.dont_write_bytecode = True  # no compiled copy beside the source
from rtsp_relay import connect_server, pump, say, serve_forever  # noqa: E402

# A packet held back to be sent after its successor waits at most this long.
HOLD_SECONDS = 0.1


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--port", type=int, default=554)
    p.add_argument("--relay-ports", required=True, help="MIN-MAX: UDP pairs on --listen the server sends to")
    p.add_argument("--loss", type=float, default=0.05)
    p.add_argument("--reorder", type=float, default=0.05)
    p.add_argument("--seed", type=int, default=5)
    return p.parse_args()


ARGS = parse_args()
LOW, HIGH = (int(v) for v in ARGS.relay_ports.split("-"))
CLIENT_PORT = re.compile(rb"client_port=(\d+)-(\d+)")
SERVER_PORT = re.compile(rb"server_port=(\d+)-(\d+)")
LOCK = threading.Lock()
RNG = random.Random(ARGS.seed)
state = {"mode": "lossy", "frames": 0, "passed": 0, "lost": 0, "reordered": 0}
# socket -> (out socket, destination, lossy); read by the UDP loop.
routes = {}
# port -> socket bound on --listen (the relay pairs and the server's numbers).
bound = {}
held = {}  # out socket -> (packet, destination, since)


def udp(port):
    with LOCK:
        s = bound.get(port)
        if s is None:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((ARGS.listen, port))
            bound[port] = s
        return s


def next_pair():
    with LOCK:
        state.setdefault("next", LOW)
        low = state["next"]
        state["next"] = low + 2 if low + 3 <= HIGH else LOW
        return low


def route(client_ip, client_rtp, client_rtcp, relay_low, server_rtp, server_rtcp):
    sink_rtp, sink_rtcp = udp(relay_low), udp(relay_low + 1)
    from_rtp, from_rtcp = udp(server_rtp), udp(server_rtcp)
    with LOCK:
        routes[sink_rtp] = (from_rtp, (client_ip, client_rtp), True)
        routes[sink_rtcp] = (from_rtcp, (client_ip, client_rtcp), False)
        routes[from_rtcp] = (sink_rtcp, (ARGS.server, server_rtcp), False)
        routes[from_rtp] = (sink_rtp, (ARGS.server, server_rtp), False)


def send(out, packet, destination):
    try:
        out.sendto(packet, destination)
    except OSError:
        pass


def swap_markers(out, packet, destination):
    # Every packet waits for the next; a frame's marker packet, every third
    # frame of two packets or more, overtakes the packet before it.
    prev = held.pop(out, None)
    if prev is None:
        held[out] = (packet, destination, time.monotonic())
        return
    marker = len(packet) > 8 and packet[1] & 0x80
    if marker and prev[0][4:8] == packet[4:8]:
        state["frames"] += 1
        if state["frames"] % 3 == 0:
            send(out, packet, destination)
            send(out, prev[0], prev[1])
            state["passed"] += 2
            state["reordered"] += 1
            return
    send(out, prev[0], prev[1])
    state["passed"] += 1
    held[out] = (packet, destination, time.monotonic())


def forward(sock):
    try:
        packet, _ = sock.recvfrom(65536)
    except OSError:
        return
    with LOCK:
        entry = routes.get(sock)
        mode = state["mode"]
    if entry is None:
        return
    out, destination, media = entry
    if media and mode == "reorder":
        swap_markers(out, packet, destination)
        return
    if not media or mode == "clean":
        if media and out in held:
            send(out, *held.pop(out)[:2])
            state["passed"] += 1
        send(out, packet, destination)
        if media:
            state["passed"] += 1
        return
    if RNG.random() < ARGS.loss:
        state["lost"] += 1
        return
    if out in held:
        # The held packet goes after this one: the two arrive swapped.
        send(out, packet, destination)
        send(out, *held.pop(out)[:2])
        state["passed"] += 2
        state["reordered"] += 1
        return
    if RNG.random() < ARGS.reorder:
        held[out] = (packet, destination, time.monotonic())
        return
    send(out, packet, destination)
    state["passed"] += 1


def udp_loop():
    while True:
        with LOCK:
            socks = list(routes.keys())
        if not socks:
            time.sleep(0.02)
            continue
        readable, _, _ = select.select(socks, [], [], 0.02)
        for s in readable:
            forward(s)
        now = time.monotonic()
        for out in [o for o, h in held.items() if now - h[2] > HOLD_SECONDS]:
            packet, destination, _ = held.pop(out)
            send(out, packet, destination)
            state["passed"] += 1


def serve(client):
    client_ip = client.getpeername()[0]
    server = connect_server(ARGS.listen, ARGS.server, ARGS.port)
    if server is None:
        client.close()
        return
    setups = []  # (client rtp, client rtcp, relay pair) of each SETUP not yet answered

    def to_server(head):
        if head.startswith(b"SETUP ") and b"/TCP" not in head:
            match = CLIENT_PORT.search(head)
            if match:
                low = next_pair()
                setups.append((int(match.group(1)), int(match.group(2)), low))
                head = CLIENT_PORT.sub(("client_port=%d-%d" % (low, low + 1)).encode(), head)
        return head

    def to_client(head):
        match = SERVER_PORT.search(head)
        if match and setups and CLIENT_PORT.search(head):
            rtp, rtcp, low = setups.pop(0)
            route(client_ip, rtp, rtcp, low, int(match.group(1)), int(match.group(2)))
            head = CLIENT_PORT.sub(("client_port=%d-%d" % (rtp, rtcp)).encode(), head)
        return head

    threading.Thread(target=pump, args=(server, client, to_client), daemon=True).start()
    pump(client, server, to_server)


def commands():
    for line in sys.stdin:
        word = line.strip()
        with LOCK:
            if word in ("clean", "reorder", "lossy"):
                state["mode"] = word
        if word in ("clean", "reorder", "lossy"):
            say(word)
        elif word == "stats":
            say("stats passed %d lost %d reordered %d" % (state["passed"], state["lost"], state["reordered"]))


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    threading.Thread(target=udp_loop, daemon=True).start()
    threading.Thread(target=commands, daemon=True).start()
    serve_forever(ARGS.listen, ARGS.port, serve)


if __name__ == "__main__":
    main()
