#!/usr/bin/python3
"""A light RTSP client for measuring the load driver itself: sets up one
stream (RTP over UDP) on each of N cameras, counts the packets and pictures
(marker bits) that arrive for S seconds, and prints them with the driver's
CPU time over the same window (from /proc/PID/stat).

  bench/load_pull.py --pid PID --count N [--first 1] [--prefix 127.0.100]
                     [--seconds 10] [--streams alternate|jpeg|mpeg4|both]

The password comes from $LOAD_PASSWORD. Client ports are 53000 and up on
127.0.0.1, clear of the plug-in's allocator range.
"""
import argparse
import base64
import os
import re
import select
import socket
import sys
import time

PATHS = {"jpeg": "/jpeg/media.asp", "mpeg4": "/mpeg4/media.asp"}
CLIENT_BASE = 53000


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Stream:
    def __init__(self, address, kind, port, auth):
        self.address, self.kind, self.port = address, kind, port
        self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.rtp.bind(("127.0.0.1", port))
        self.rtp.setblocking(False)
        self.rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtcp.bind(("127.0.0.1", port + 1))
        self.rtcp.setblocking(False)
        self.auth = auth
        self.cseq = 0
        self.packets = self.frames = self.bytes = 0
        self.ctl = socket.create_connection((address, 554), timeout=5)
        self.url = "rtsp://%s:554%s" % (address, PATHS[kind])
        self.session = None

    def request(self, method, url, extra=""):
        self.cseq += 1
        head = "%s %s RTSP/1.0\r\nCSeq: %d\r\nAuthorization: Basic %s\r\n%s" % (method, url, self.cseq, self.auth,
                                                                               extra)
        if self.session:
            head += "Session: %s\r\n" % self.session
        self.ctl.sendall((head + "\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.ctl.recv(4096)
            if not chunk:
                raise OSError("%s closed" % self.address)
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        text = head.decode()
        m = re.search(r"Content-Length: *(\d+)", text, re.I)
        while m and len(body) < int(m.group(1)):
            body += self.ctl.recv(4096)
        if not text.startswith("RTSP/1.0 200"):
            raise OSError("%s %s: %s" % (self.address, method, text.splitlines()[0]))
        return text

    def start(self):
        self.request("DESCRIBE", self.url, "Accept: application/sdp\r\n")
        reply = self.request("SETUP", self.url + "/stream=0",
                             "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n" % (self.port, self.port + 1))
        self.session = re.search(r"Session: *([^;\r\n]+)", reply).group(1)
        self.request("PLAY", self.url, "Range: npt=now-\r\n")

    def drain(self):
        while True:
            try:
                packet = self.rtp.recv(2048)
            except BlockingIOError:
                return
            self.packets += 1
            self.bytes += len(packet)
            if len(packet) > 1 and packet[1] & 0x80:
                self.frames += 1

    def stop(self):
        try:
            self.request("TEARDOWN", self.url)
        except OSError:
            pass
        self.ctl.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--first", type=int, default=1)
    parser.add_argument("--prefix", default="127.0.100")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--streams", default="alternate", choices=("alternate", "jpeg", "mpeg4", "both"))
    args = parser.parse_args()
    password = os.environ.get("LOAD_PASSWORD")
    if not password:
        sys.exit("load_pull: set LOAD_PASSWORD")
    if not args.prefix.startswith("127."):
        sys.exit("load_pull: loopback addresses only")
    auth = base64.b64encode(("admin:" + password).encode()).decode()
    streams = []
    port = CLIENT_BASE
    for i in range(args.count):
        address = "%s.%d" % (args.prefix, args.first + i)
        kinds = {"alternate": ["jpeg" if i % 2 == 0 else "mpeg4"], "both": ["jpeg", "mpeg4"]}.get(
            args.streams, [args.streams])
        for kind in kinds:
            streams.append(Stream(address, kind, port, auth))
            port += 2
    for s in streams:
        s.start()
    poller = select.epoll()
    by_fd = {s.rtp.fileno(): s for s in streams}
    for fd in by_fd:
        poller.register(fd, select.EPOLLIN)
    # One second to settle, then the measured window.
    settle = time.monotonic() + 1
    while time.monotonic() < settle:
        for fd, _ in poller.poll(0.05):
            by_fd[fd].drain()
    for s in streams:
        s.packets = s.frames = s.bytes = 0
    cpu0, t0 = cpu_seconds(args.pid), time.monotonic()
    end = t0 + args.seconds
    while time.monotonic() < end:
        for fd, _ in poller.poll(0.05):
            by_fd[fd].drain()
    cpu1, t1 = cpu_seconds(args.pid), time.monotonic()
    for s in streams:
        s.stop()
    elapsed = t1 - t0
    packets = sum(s.packets for s in streams)
    frames = sum(s.frames for s in streams)
    mbit = sum(s.bytes for s in streams) * 8 / elapsed / 1e6
    print("load_pull cameras=%d streams=%d seconds=%.1f frames=%d (%.1f/s per stream) packets=%d "
          "received=%.1f Mbit/s (%.2f per camera) driver_cpu=%.1f%% of a core"
          % (args.count, len(streams), elapsed, frames, frames / elapsed / len(streams), packets, mbit,
             mbit / args.count, 100 * (cpu1 - cpu0) / elapsed))


if __name__ == "__main__":
    main()
