"""What the test relays in front of an RTSP server share: the listener on
--listen:554 that carries each connection to the server, and the pump that
splits the byte stream into RTSP messages and interleaved frames (RFC 2326
section 10.12) so that a relay may rewrite a message's head on its way."""
import re
import select
import socket
import sys
import threading

# Longest message head taken before the connection is cut.
MAX_HEAD = 65536
CONTENT_LENGTH = re.compile(rb"\r\nContent-Length:\s*(\d+)", re.IGNORECASE)


# The relays speak from their pump and command threads: one write per line,
# under a lock, so that lines never run together.
SAY_LOCK = threading.Lock()


def say(line):
    with SAY_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def split_messages(data):
    """Complete messages off the front of data: a list of (head, rest), head
    None for an interleaved frame (rest is then the whole frame), and what is
    left; None for what is left when a head grew past MAX_HEAD."""
    out = []
    while data:
        if data[:1] == b"$":
            if len(data) < 4:
                break
            length = 4 + (data[2] << 8 | data[3])
            if len(data) < length:
                break
            out.append((None, data[:length]))
            data = data[length:]
            continue
        end = data.find(b"\r\n\r\n")
        if end < 0:
            if len(data) > MAX_HEAD:
                return out, None
            break
        head = data[:end + 4]
        match = CONTENT_LENGTH.search(head)
        body = int(match.group(1)) if match else 0
        if len(data) < end + 4 + body:
            break
        out.append((head, data[end + 4:end + 4 + body]))
        data = data[end + 4 + body:]
    return out, data


def shut(*socks):
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def pump(source, sink, rewrite=None):
    """Carries source to sink until either ends, passing each message head
    through rewrite; without one, the bytes go as they come."""
    pending = b""
    while pending is not None:
        try:
            chunk = source.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            break
        if rewrite is None:
            data = chunk
        else:
            messages, pending = split_messages(pending + chunk)
            data = b"".join((rewrite(head) if head is not None else b"") + rest for head, rest in messages)
        if data:
            try:
                sink.sendall(data)
            except OSError:
                break
    shut(source, sink)


def connect_server(listen, server, port):
    """A connection to the server from the listen address (a server sends its
    UDP to the address the connection came from), or None."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((listen, 0))
    try:
        s.connect((server, port))
    except OSError:
        s.close()
        return None
    return s


def serve_forever(listen, port, serve):
    """Listens on listen:port, says "ready", and runs serve(client) on a
    thread of its own for each connection."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((listen, port))
    listener.listen(4)
    say("ready")
    while True:
        readable, _, _ = select.select([listener], [], [], 1.0)
        if readable:
            client, _ = listener.accept()
            threading.Thread(target=serve, args=(client,), daemon=True).start()
