"""One log for every server of the simulator: whole lines on stdout, never interleaved."""
import sys
import threading
import time

_lock = threading.Lock()


def log(source, text):
    """Writes one line: UTC time, the camera address (or "camsim"), the text."""
    stamp = time.strftime("%H:%M:%S", time.gmtime()) + ".%03d" % (int(time.time() * 1000) % 1000)
    line = "%s %s %s\n" % (stamp, source, text)
    with _lock:
        sys.stdout.write(line)
        sys.stdout.flush()
