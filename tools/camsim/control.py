"""The simulator's control commands, one per line, from stdin or the control
socket (a TCP port on a loopback address), each answered with one line that
begins with "ok" or "error":

  motion TARGET                  a motion event line to the logged-in event clients
  sensor TARGET N [on|off]       a sensor event line for sensor input N (default on)
  event TARGET TEXT...           any event line
  clients TARGET                 how many event clients are logged in
  set TARGET GROUP KEY VALUE     change a parameter as the camera's own web page would
  get TARGET GROUP KEY           read a parameter
  switch TARGET NAME VALUE       a misbehaviour switch: slow SECONDS, cut on|off|BYTES,
                                 or garbage, nolength, noprompt, badprompt, badpass,
                                 silent, drip, rtsp-silent, rtsp-garbage, rtsp-drip
                                 with on or off, or refuse GROUP[:STATUS][+...]|off
  help

TARGET is a camera address or "all".
"""
import socket
import threading

import params
from simlog import log

MAX_COMMAND = 1024


def motion_line():
    return "event motion_detection on"


def sensor_line(number, state="on"):
    return "event sensor %d %s" % (number, state)


class Control:
    def __init__(self, cameras):
        self.cameras = cameras  # address -> camera, in order

    def _targets(self, target):
        if target == "all":
            return list(self.cameras.values())
        if target in self.cameras:
            return [self.cameras[target]]
        raise ValueError("no camera %s" % target)

    def run(self, line):
        """Runs one command line; returns the answer line."""
        words = line.split()
        if not words:
            return "error empty command"
        try:
            return self._run(words[0], words[1:], line)
        except (ValueError, params.ParamError) as error:
            return "error %s" % error

    def _run(self, command, args, line):
        if command == "help":
            return "ok " + " | ".join(l.strip() for l in __doc__.splitlines() if l.startswith("  "))
        if not args:
            raise ValueError("%s needs a target" % command)
        cameras = self._targets(args[0])
        if command == "motion" and len(args) == 1:
            return "ok sent=%d" % sum(c.send_event(motion_line()) for c in cameras)
        if command == "sensor" and len(args) in (2, 3):
            number = int(args[1])
            state = args[2] if len(args) == 3 else "on"
            if state not in ("on", "off") or not 1 <= number <= params.MAX_SENSORS:
                raise ValueError("sensor N on|off, N 1 to %d" % params.MAX_SENSORS)
            return "ok sent=%d" % sum(c.send_event(sensor_line(number, state)) for c in cameras)
        if command == "event" and len(args) >= 2:
            text = line.split(None, 2)[2].strip()
            return "ok sent=%d" % sum(c.send_event(text) for c in cameras)
        if command == "clients" and len(args) == 1:
            return "ok " + " ".join("%s=%d" % (c.address, c.event_clients()) for c in cameras)
        if command == "set" and len(args) == 4:
            for camera in cameras:
                camera.params.change(args[1], [(args[2], args[3])])
                log(camera.address, "control set %s %s=%s" % (args[1], args[2], args[3]))
            return "ok"
        if command == "get" and len(args) == 3:
            return "ok " + " ".join("%s=%s" % (c.address, c.params.get(args[1], args[2])) for c in cameras)
        if command == "switch" and len(args) == 3:
            for camera in cameras:
                camera.set_switch(args[1], args[2])
            return "ok"
        raise ValueError("unknown command or arguments (try help)")


class ControlSocket:
    """The control commands over TCP, one connection at a time or several."""

    def __init__(self, control, host, port):
        self.control = control
        self._listener = socket.create_server((host, port))
        self._thread = threading.Thread(target=self._accept, name="control", daemon=True)

    @property
    def address(self):
        return "%s:%d" % self._listener.getsockname()[:2]

    def start(self):
        self._thread.start()

    def stop(self):
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()

    def _accept(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        with sock, sock.makefile("rwb") as stream:
            while True:
                line = stream.readline(MAX_COMMAND + 1)
                if not line:
                    return
                if len(line) > MAX_COMMAND:
                    stream.write(b"error command too long\n")
                    stream.flush()
                    return
                command = line.decode("utf-8", "replace").strip()
                answer = self.control.run(command)
                log("camsim", "control %s -> %s" % (command, answer))
                stream.write(answer.encode("utf-8") + b"\n")
                stream.flush()


def read_stdin(control, stream):
    """Runs the commands read from stream until it ends; answers go to the log."""
    for line in stream:
        if line.strip():
            log("camsim", "control %s -> %s" % (line.strip(), control.run(line)))
