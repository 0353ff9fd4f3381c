"""One log for every server of the simulator: whole lines on stdout, never interleaved."""
import re
import sys
import threading
import time

_lock = threading.Lock()
# Text from the network may hold line breaks or terminal controls: one log line stays one line.
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")


def log(source, text):
    """Writes one line: UTC time, the camera address (or "camsim"), the text."""
    now = time.time()
    stamp = time.strftime("%H:%M:%S", time.gmtime(now)) + ".%03d" % (int(now * 1000) % 1000)
    text = _CONTROL.sub(lambda m: "\\x%02x" % ord(m.group()), text)
    line = "%s %s %s\n" % (stamp, source, text)
    with _lock:
        try:
            sys.stdout.write(line)
            sys.stdout.flush()
        except (OSError, ValueError):
            pass  # nobody reads the log any more; the cameras go on
