"""The simulated camera's parameters: its groups and the values each key takes,
the state every accepted change updates, the status document in the camera's
line form, and the stream settings (size, frame rate, quality) derived from it.

A request names its group in "API_MODE"; without further parameters it reads
the group, with them it changes the group. A change is checked as a whole
before anything is stored: one bad key or value refuses the request and
leaves the state as it was.
"""
import collections
import re
import threading

CGI_PATH = "/cgi-bin/adm/param_set.cgi"

# Sizes by the names the camera takes in "jpeg_res" and "mpeg4_res".
RESOLUTIONS = collections.OrderedDict([
    ("quadvga", (1280, 960)),
    ("vga", (640, 480)),
    ("qvga", (320, 240)),
    ("cif", (352, 288)),
    ("qcif", (176, 144)),
])

# MPEG-4 bit rates the camera offers, kbit/s.
BITRATES = (64, 128, 256, 384, 512, 768, 1024, 1536, 1792, 2048)

# Frame rates by basic rate ("basic_f_rate") and frame-skip code 0, 1, 2, ...
# Code 6 with a six-entry list means the last entry (1 frame/s).
FRAME_RATES = collections.OrderedDict([
    ("30", (30, 15, 10, 5, 3, 2, 1)),
    ("25", (25, 12.5, 10, 5, 3, 2, 1)),
    ("15", (15, 10, 5, 3, 2, 1)),
    ("12.5", (12.5, 10, 5, 3, 2, 1)),
])

MAX_SENSORS = 8
MAX_ALARMS = 8
MOTION_WINDOWS = 4
GRID_COLUMNS = 80
GRID_ROWS = 60
MAX_TEXT = 63


class ParamError(ValueError):
    """A request the camera refuses; the text says why (it goes into the 400 answer)."""


def _one_of(*allowed):
    def check(value):
        if value not in allowed:
            raise ParamError("expected one of " + ", ".join(allowed))
        return value
    return check


def _int_range(low, high):
    def check(value):
        if not re.fullmatch(r"-?[0-9]{1,6}", value) or not low <= int(value) <= high:
            raise ParamError("expected an integer %d to %d" % (low, high))
        return str(int(value))
    return check


def _int_in(allowed):
    def check(value):
        if not re.fullmatch(r"[0-9]{1,6}", value) or int(value) not in allowed:
            raise ParamError("expected one of " + ", ".join(str(a) for a in allowed))
        return str(int(value))
    return check


def _printable(limit, what):
    # Free text fields of the camera's web form (a server name, a zone name): printable
    # ASCII without spaces or brackets, which would break the status document's lines.
    def check(value):
        if not re.fullmatch(r"[!-Z\\^-~]{1,%d}" % limit, value):
            raise ParamError("expected %s: 1 to %d printable characters, no space or bracket" % (what, limit))
        return value
    return check


_host = _printable(MAX_TEXT, "an NTP server address or name")
_zone = _printable(32, "a time zone name")


_ON_OFF = _one_of("on", "off")
_CONTACT = _one_of("open", "short")
_ALWAYS = _one_of("always")
_RES = _one_of(*RESOLUTIONS.keys())


def _motion_keys():
    keys = collections.OrderedDict([
        ("event", _ON_OFF),
        ("effective_time", _ALWAYS),
        ("detection_threshold_value", _int_range(1, 100)),
        ("sensitivity_threshold_value", _int_range(1, 100)),
    ])
    for k in range(1, MOTION_WINDOWS + 1):
        for prefix in ("det_%d" % k, "ndet_%d" % k):
            keys[prefix] = _ON_OFF
            keys[prefix + "_sx"] = _int_range(0, GRID_COLUMNS - 1)
            keys[prefix + "_sy"] = _int_range(0, GRID_ROWS - 1)
            keys[prefix + "_ex"] = _int_range(0, GRID_COLUMNS - 1)
            keys[prefix + "_ey"] = _int_range(0, GRID_ROWS - 1)
    return keys


# Writable keys by group (sensor N and alarm N groups are added per camera).
WRITABLE = {
    "event_param": {"invalid_period_event": _int_range(0, 3600)},
    "sensor_param": {"effective_time": _ALWAYS},
    "ntp_param": {"enable": _ON_OFF, "ip_add": _host, "interval_time": _int_range(1, 720)},
    "date_param": {"timezone": _zone},
    "image_q_param": {"alc_level": _int_range(-20, 20), "detail": _int_range(0, 5),
                      "color_gain": _int_range(-20, 20), "color_hue": _int_range(-20, 20)},
    "jpeg_param": {"jpeg_enable": _ON_OFF, "jpeg_qfactor": _int_range(1, 99), "jpeg_frameskip": _int_range(0, 6)},
    "mpeg4_param": {"mpeg4_enable": _ON_OFF, "mpeg4_bitrate": _int_in(BITRATES),
                    "mpeg4_frameskip": _int_range(0, 6)},
    "basic_param": {"jpeg_res": _RES, "mpeg4_res": _RES, "basic_f_rate": _one_of(*FRAME_RATES.keys())},
    "motion_detection_param": _motion_keys(),
}

SENSOR_KEYS = {"event": _ON_OFF, "active": _CONTACT}
ALARM_KEYS = {"alarm": _ON_OFF, "active": _CONTACT}

# The keys each stream's picture depends on.
STREAM_KEYS = {
    "jpeg": {("jpeg_param", "jpeg_qfactor"), ("jpeg_param", "jpeg_frameskip"), ("basic_param", "jpeg_res"),
             ("basic_param", "basic_f_rate")},
    "mpeg4": {("mpeg4_param", "mpeg4_bitrate"), ("mpeg4_param", "mpeg4_frameskip"), ("basic_param", "mpeg4_res"),
              ("basic_param", "basic_f_rate")},
}

StreamConfig = collections.namedtuple("StreamConfig", "kind width height fps_num fps_den quality bitrate generation")


class CameraParams:
    """The parameter state of one camera. Safe to use from several threads."""

    def __init__(self, model="CVN-2100", firmware="2.10.3", mac="00:0E:53:00:00:01", sensors=1, alarms=1,
                 basic_rate="30", jpeg="on", mpeg4="on", res_form="name"):
        if not 0 <= sensors <= MAX_SENSORS or not 0 <= alarms <= MAX_ALARMS:
            raise ValueError("sensors and alarms are 0 to 8")
        if basic_rate not in FRAME_RATES:
            raise ValueError("basic rate is one of " + ", ".join(FRAME_RATES))
        if res_form not in ("name", "size"):
            raise ValueError("resolution form is name or size")
        self._lock = threading.Lock()
        self._listeners = []
        self.res_form = res_form
        self.sensors = sensors
        self.alarms = alarms
        self._generation = {"jpeg": 1, "mpeg4": 1}
        s = collections.OrderedDict()
        s["model_serial_param"] = {"model": model}
        s["soft_version_param"] = {"soft_version": firmware}
        s["macadd_param"] = {"macadd": mac}
        s["model_info_param"] = {"total_sensor": str(sensors), "total_alarm": str(alarms)}
        for n in range(1, sensors + 1):
            s["sensor%d_param" % n] = {"event": "off", "active": "short"}
        for n in range(1, alarms + 1):
            s["alarm%d_param" % n] = {"alarm": "off", "active": "open"}
        s["event_param"] = {"invalid_period_event": "10"}
        s["sensor_param"] = {"effective_time": "always"}
        s["ntp_param"] = {"enable": "off", "ip_add": "0.0.0.0", "interval_time": "24"}
        s["date_param"] = {"timezone": "GMT"}
        s["image_q_param"] = {"alc_level": "0", "detail": "3", "color_gain": "0", "color_hue": "0"}
        s["jpeg_param"] = {"jpeg_enable": jpeg, "jpeg_qfactor": "50", "jpeg_frameskip": "0"}
        s["mpeg4_param"] = {"mpeg4_enable": mpeg4, "mpeg4_bitrate": "1024", "mpeg4_frameskip": "0"}
        s["basic_param"] = {"jpeg_res": "vga", "mpeg4_res": "vga", "basic_f_rate": basic_rate}
        motion = collections.OrderedDict([("event", "off"), ("effective_time", "always"),
                                          ("detection_threshold_value", "50"), ("sensitivity_threshold_value", "50")])
        for k in range(1, MOTION_WINDOWS + 1):
            for prefix in ("det_%d" % k, "ndet_%d" % k):
                motion[prefix] = "off"
                motion[prefix + "_sx"] = "0"
                motion[prefix + "_sy"] = "0"
                motion[prefix + "_ex"] = str(GRID_COLUMNS - 1)
                motion[prefix + "_ey"] = str(GRID_ROWS - 1)
        s["motion_detection_param"] = motion
        # Plain dicts keep insertion order, which is the order the camera writes.
        self._sections = s

    def add_listener(self, callback):
        """callback(changed) after every accepted change; changed is a set of (group, key)."""
        self._listeners.append(callback)

    def _writable(self, group):
        if group in WRITABLE:
            return WRITABLE[group]
        m = re.fullmatch(r"(sensor|alarm)([1-8])_param", group)
        if m and group in self._sections:
            return SENSOR_KEYS if m.group(1) == "sensor" else ALARM_KEYS
        return None

    def handle(self, params):
        """Answers one request: params is the list of (name, value) in the order received.
        Returns (HTTP status, body bytes); raises nothing."""
        mode = None
        rest = []
        for name, value in params:
            if name == "API_MODE" and mode is None:
                mode = value
            else:
                rest.append((name, value))
        if mode is None:
            return 400, b"missing API_MODE\r\n"
        if mode == "get_status":
            page = dict(rest).get("page")
            if page != "all" or len(rest) != 1:
                return 400, b"get_status takes page=all\r\n"
            return 200, self.status_document()
        with self._lock:
            if mode not in self._sections:
                return 400, ("unknown API_MODE %s\r\n" % mode).encode("utf-8", "replace")
        if not rest:
            return 200, self.status_document([mode])
        try:
            self.change(mode, rest)
        except ParamError as error:
            return 400, ("%s\r\n" % error).encode("utf-8", "replace")
        return 200, self.status_document([mode])

    def change(self, group, pairs):
        """Checks every (key, value) of a change to group, then stores them all."""
        keys = self._writable(group)
        if keys is None:
            raise ParamError("%s is read-only" % group if group in self._sections else "unknown API_MODE " + group)
        checked = []
        for key, value in pairs:
            if key not in keys:
                raise ParamError("unknown parameter %s in %s" % (key, group))
            try:
                checked.append((key, keys[key](value)))
            except ParamError as error:
                raise ParamError("invalid %s: %s" % (key, error))
        changed = set()
        with self._lock:
            section = self._sections[group]
            for key, value in checked:
                if section.get(key) != value:
                    section[key] = value
                    changed.add((group, key))
            for kind, depends in STREAM_KEYS.items():
                if changed & depends:
                    self._generation[kind] += 1
        if changed:
            for callback in self._listeners:
                callback(changed)

    def get(self, group, key):
        with self._lock:
            return self._sections.get(group, {}).get(key)

    def _shown(self, group, key, value):
        # The camera writes resolution names with one trailing space, or, in
        # the size form of some firmware, as width x height.
        if group == "basic_param" and key in ("jpeg_res", "mpeg4_res"):
            if self.res_form == "size":
                return "%dx%d" % RESOLUTIONS[value]
            return value + " "
        return value

    def status_document(self, groups=None):
        """The camera's line form: "[section]" headers and "key : value" lines, CR LF each."""
        lines = []
        with self._lock:
            for name, section in self._sections.items():
                if groups is not None and name not in groups:
                    continue
                lines.append("[%s]" % name)
                for key, value in section.items():
                    lines.append("%s : %s" % (key, self._shown(name, key, value)))
        return ("\r\n".join(lines) + "\r\n").encode("utf-8")

    def stream_config(self, kind):
        """What the stream of kind ("jpeg" or "mpeg4") sends now, or None while it is disabled."""
        with self._lock:
            basic = self._sections["basic_param"]
            group = self._sections[kind + "_param"]
            if group[kind + "_enable"] != "on":
                return None
            width, height = RESOLUTIONS[basic[kind + "_res"]]
            rates = FRAME_RATES[basic["basic_f_rate"]]
            rate = rates[min(int(group[kind + "_frameskip"]), len(rates) - 1)]
            num, den = (int(rate * 2), 2) if rate != int(rate) else (int(rate), 1)
            quality = int(self._sections["jpeg_param"]["jpeg_qfactor"])
            bitrate = int(self._sections["mpeg4_param"]["mpeg4_bitrate"])
            return StreamConfig(kind, width, height, num, den, quality, bitrate, self._generation[kind])

    def generation(self, kind):
        with self._lock:
            return self._generation[kind]
