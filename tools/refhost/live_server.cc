// Serves the live page, its JSON state and the pictures with cpp-httplib.
#include "tools/refhost/live_server.h"

#include <httplib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/refhost/live_state.h"

// Turns a listen address into host and port, then serves a self-refreshing page over HTTP from a
// background thread. Start registers the handlers, binds the port on the caller's thread so that a
// failure can be reported, and only then starts the thread that accepts connections. Each request
// reads the shared LiveState, which therefore has to outlive the server. The page polls the JSON
// state about once a second and loads pictures by stream address. Stop ends the accept loop, joins
// the thread and destroys the server, in that order; the destructor calls it too.
bool ParseServeAddress(const std::string& text, std::string* host, int* port, std::string* error) {
  std::string portText = text;
  *host = "127.0.0.1";
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    *host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    // ":8080" is refused rather than read as the default host or as every interface. By now the
    // host output has been overwritten, so a caller should use host and port only after a true
    // result; port is written on success alone.
    if (host->empty()) {
      *error = "an address before ':' is missing";
      return false;
    }
  }
  // Digits only, so signs and spaces that strtol would accept are refused. The limit of five
  // characters keeps the value at 99999 or less, so the conversion cannot overflow and needs no
  // errno check. It counts leading zeros too: "00080" passes as 80, "000080" does not.
  if (portText.empty() || portText.find_first_not_of("0123456789") != std::string::npos || portText.size() > 5) {
    *error = "the port must be a number from 0 to 65535";
    return false;
  }
  const long value = strtol(portText.c_str(), nullptr, 10);
  // Catches the five-digit values above the port range, such as 70000. Zero passes, and Start
  // takes it as a request for any free port.
  if (value > 65535) {
    *error = "the port must be a number from 0 to 65535";
    return false;
  }
  *port = static_cast<int>(value);
  return true;
}

// The state pointer is kept, not owned. The clock is passed in, so the times in the JSON come from
// whatever time source the caller uses.
LiveServer::LiveServer(LiveState* state, std::function<int64_t()> now) : state_(state), now_(std::move(now)) {}

LiveServer::~LiveServer() { Stop(); }

// Returns false with the reason in error when the address cannot be bound, leaving no server and
// no thread behind. A second Start needs a Stop first: assigning to thread_ while it is still
// joinable would terminate the process.
bool LiveServer::Start(const std::string& host, int port, std::string* error) {
  server_.reset(new httplib::Server);
  httplib::Server& s = *server_;
  // Short keep-alive: stopping waits for the connections the browser holds.
  s.set_keep_alive_timeout(1);
  // These limits, in seconds, bound how long a single read or write may block on a slow client,
  // and so how long such a client can hold up Stop.
  s.set_read_timeout(5);
  s.set_write_timeout(5);
  // Caps a request body at 65536 bytes; the handlers here answer GET requests and read no body.
  s.set_payload_max_length(1 << 16);
  // The policy matches how the page is built: its script and style are inline, its pictures and
  // its state fetch come from this same server. Anything loaded from another origin would be
  // blocked by the browser until the policy names it. The no-store header keeps a browser from
  // reusing an old state or picture.
  const httplib::Headers headers = {{"Cache-Control", "no-store"},
                                    {"X-Content-Type-Options", "nosniff"},
                                    {"Content-Security-Policy",
                                     "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                                     "img-src 'self'; connect-src 'self'"}};
  s.set_default_headers(headers);
  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(LivePage(), "text/html; charset=utf-8");
  });
  // The handlers run on the HTTP library's threads, not on the thread that called Start, so state_
  // and now_ are used concurrently with the rest of the program.
  s.Get("/state.json", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(state_->Json(now_()), "application/json");
  });
  // The pattern takes exactly six lower-case hex digits without "0x", so /picture/290100 becomes
  // address 0x290100. Six digits always fit in 32 bits, and a path of another shape never reaches
  // this handler.
  s.Get(R"(/picture/([0-9a-f]{6}))", [this](const httplib::Request& req, httplib::Response& res) {
    const uint32_t address = static_cast<uint32_t>(strtoul(req.matches[1].str().c_str(), nullptr, 16));
    std::string bytes, type;
    if (!state_->Picture(address, &bytes, &type)) {
      res.status = 404;
      res.set_content("no picture yet\n", "text/plain");
      return;
    }
    res.set_content(bytes, type.c_str());
  });
  int bound = port;
  // With port 0 the system picks the port, and bound holds the real number, which the URL needs.
  // Both branches report failure as a negative value, so a single check follows.
  if (port == 0) {
    bound = s.bind_to_any_port(host.c_str());
  } else if (!s.bind_to_port(host.c_str(), port)) {
    bound = -1;
  }
  if (bound < 0) {
    *error = "cannot listen on " + host + ":" + std::to_string(port) + " (" + strerror(errno) + ")";
    server_.reset();
    return false;
  }
  url_ = "http://" + host + ":" + std::to_string(bound) + "/";
  // listen_after_bind blocks until the server is stopped, hence the separate thread. The lambda
  // uses server_ through this, so the object must stay in place until Stop has joined.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

void LiveServer::Stop() {
  // Stopping makes the accept loop return, which lets the join finish; resetting server_ before
  // the join would destroy it under the running thread. Each step tolerates a server that never
  // started or has already stopped, so repeated calls do no harm.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

const std::string& LivePage() {
  // The custom delimiter is needed because the script itself contains a parenthesis followed by a
  // quote, which would end a plain raw string. The script rebuilds the cards on each poll but
  // reuses the image elements, changing src only when the picture URL changes, so pictures are not
  // reloaded every second. The next poll is scheduled after the current one ends, so polls never
  // overlap. On the timeline, 600 units span the whole window: with 600 seconds, an event 60
  // seconds old sits at 540.
  static const std::string page = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>refhost live view</title>
<style>
body{font-family:sans-serif;margin:0;background:#f4f5f7;color:#1d2330}
header{background:#1d2330;color:#fff;padding:8px 16px}
header h1{font-size:18px;margin:0}
#run{font-size:12px;opacity:.8}
main{display:flex;flex-wrap:wrap;gap:12px;padding:12px}
.camera{background:#fff;border-radius:6px;padding:10px;border-left:6px solid #999;min-width:340px;flex:1 1 420px}
.camera[data-state=streaming]{border-color:#2a8a3e}.camera[data-state=lost]{border-color:#c62828}
.camera h2{font-size:16px;margin:0 0 4px}
.facts{font-size:12px;color:#444;margin:2px 0}
.why{font-size:12px;color:#c62828}
.stream{border-top:1px solid #ddd;margin-top:6px;padding-top:6px;display:flex;gap:10px}
.stream img{width:240px;background:#222;min-height:60px}
.stream .data{font-size:12px}
.state{font-weight:bold}.state.lost{color:#c62828}.state.streaming{color:#2a8a3e}
.health{color:#555}
svg.timeline{width:100%;height:34px;background:#fafafa;border:1px solid #ddd}
#logbox{padding:0 12px 12px}
#log{font:11px monospace;border-collapse:collapse;width:100%;background:#fff}
#log td{padding:1px 4px;vertical-align:top;white-space:pre-wrap}
tr.l50 td{background:#fff5d6}tr.l75 td,tr.l100 td{background:#fde0e0}
</style></head>
<body data-state="loading">
<header><h1>refhost live view</h1><div id="run">waiting for the first state</div></header>
<main id="cameras"></main>
<section id="logbox"><h3>Module log, last lines <span id="counts"></span></h3><table id="log"></table></section>
<script>
"use strict";
const pictures = {};
function el(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  return e;
}
function hex(a) { return a.replace(/^0x/, ""); }
function timeline(cam, now, seconds) {
  const ns = "http://www.w3.org/2000/svg", svg = document.createElementNS(ns, "svg");
  svg.setAttribute("class", "timeline");
  svg.setAttribute("viewBox", "0 0 600 34");
  svg.setAttribute("preserveAspectRatio", "none");
  const x = t => Math.max(0, Math.min(600, 600 - (now - t) / (seconds * 1000) * 600));
  const label = (y, text) => { const t = document.createElementNS(ns, "text"); t.setAttribute("x", 2);
    t.setAttribute("y", y); t.setAttribute("font-size", 9); t.textContent = text; svg.appendChild(t); };
  label(10, "motion"); label(27, "sensor");
  const sensorOn = {};
  for (const e of cam.timeline) {
    if (e.what === "motion" && e.on) {
      const r = document.createElementNS(ns, "rect");
      r.setAttribute("x", x(e.t)); r.setAttribute("y", 2); r.setAttribute("width", 3); r.setAttribute("height", 12);
      r.setAttribute("fill", "#e65100"); svg.appendChild(r);
    } else if (e.what === "sensor") {
      if (e.on) sensorOn[e.input] = e.t;
      else if (sensorOn[e.input] !== undefined) { bar(sensorOn[e.input], e.t); delete sensorOn[e.input]; }
    }
  }
  for (const k in sensorOn) bar(sensorOn[k], now);
  function bar(from, to) {
    const r = document.createElementNS(ns, "rect");
    r.setAttribute("x", x(from)); r.setAttribute("y", 19); r.setAttribute("height", 12);
    r.setAttribute("width", Math.max(3, x(to) - x(from))); r.setAttribute("fill", "#1565c0"); svg.appendChild(r);
  }
  return svg;
}
function streamBox(s, cam) {
  const box = el("div", {class: "stream", id: "stream-" + hex(s.address), "data-state": s.state,
                         "data-frames": s.frames, "data-kind": s.kind});
  if (s.kind === "video") {
    const id = hex(s.address);
    let img = pictures[id];
    if (!img) { img = el("img", {class: "picture", id: "picture-" + id, alt: "no picture yet"}); pictures[id] = img; }
    if (s.picture.url && img.getAttribute("src") !== s.picture.url) img.setAttribute("src", s.picture.url);
    img.setAttribute("data-time", s.picture.time_text);
    box.appendChild(img);
  }
  const d = el("div", {class: "data"});
  const line = (text, cls) => d.appendChild(el("div", cls ? {class: cls} : {}, text));
  const head = el("div");
  head.appendChild(el("b", {}, s.kind + " " + s.address + " (" + s.codec + ") "));
  head.appendChild(el("span", {class: "state " + s.state}, s.state === "lost" ? "lost: " + s.lost_by : s.state));
  d.appendChild(head);
  const frames = el("div");
  frames.appendChild(el("span", {class: "frames"}, String(s.frames)));
  frames.appendChild(document.createTextNode(" frames, " + s.frame_rate + " frames/s, " + s.kbit_s + " kbit/s"));
  d.appendChild(frames);
  if (s.kind === "video") {
    line((s.width ? s.width + "x" + s.height : "size not known yet") + ", key frame every " +
         (s.key_interval_frames ? s.key_interval_frames + " frames (" + s.key_interval_seconds + " s)" : "?") +
         ", " + s.key_frames + " key frames");
    line("picture: " + (s.picture.time_text || "none yet") + (s.picture.error ? " (" + s.picture.error + ")" : ""));
  } else {
    line("sample rate " + (s.sample_rate || "?") + " Hz");
  }
  line("last frame " + s.last_frame_text + ", " + s.last_frame_age_seconds + " s ago" +
       (s.losses ? "; lost " + s.losses + " time(s)" + (s.back_at ? ", back since " + new Date(s.back_at).toISOString() : "") : ""));
  const h = s.health;
  line(h ? "health" + (h.at_close ? " at close" : "") + ": packets " + h.packets + ", lost " + h.lost +
           ", duplicates " + h.duplicates + "; frames " + h.frames + ", dropped " + h.dropped + "; jitter " +
           h.jitter_ms + " ms; reconnects " + h.reconnects +
           (cam.host_restarts ? " (" + cam.host_restarts + " asked for by the host)" : "") +
           "; last error: " + h.last_error
         : "health: no line yet (the module logs one a minute)", "health");
  box.appendChild(d);
  return box;
}
function render(st) {
  document.getElementById("run").textContent = "module " + st.run.module + " - running " + st.run.seconds.toFixed(0) +
    " s, " + st.run.records + " records, " + st.run.violations + " protocol violations - " + st.now_text;
  const main = document.getElementById("cameras");
  const cards = [];
  for (const c of st.cameras) {
    const card = el("section", {class: "camera", id: "camera-" + c.number, "data-state": c.state});
    const h = el("h2");
    h.appendChild(el("span", {class: "number"}, "Device " + c.number + " "));
    h.appendChild(el("span", {class: "name"}, c.name || "(no name yet)"));
    h.appendChild(document.createTextNode(" at "));
    h.appendChild(el("span", {class: "address"}, c.address + (c.port ? ":" + c.port : "")));
    card.appendChild(h);
    card.appendChild(el("div", {class: "facts"}, "model " + (c.model || "?") + ", firmware " + (c.firmware || "?") +
      ", serial " + (c.serial || "?") + "; " + c.video_inputs + " video input(s), " + c.sensors + " sensor(s), " +
      c.outputs + " output(s)"));
    const set = c.settings;
    card.appendChild(el("div", {class: "facts"}, (c.identified ? "identified" : "not identified") + "; " +
      (set.standard ? set.standard + " " + set.width + "x" + set.height + " at " + set.framerate +
       " frames/s, quality " + set.quality : "no video settings yet") + "; audio " +
      (set.audio ? "on, " + set.sample_rate + " Hz" : "off") + "; state " + c.state));
    if (!c.identified) card.appendChild(el("div", {class: "why"}, "why: " + c.why));
    else if (c.last_warning) card.appendChild(el("div", {class: "why"}, "last warning: " + c.last_warning));
    if (c.host_restarts)
      card.appendChild(el("div", {class: "facts"}, "restarts the host asked for: " + c.host_restarts +
        " (a configuration that reopens the streams)"));
    card.appendChild(el("div", {class: "facts"}, "reports: stream connected " + c.reports.connected + ", lost " +
      c.reports.lost + "; motion " + c.reports.motion_on + ", sensor on " + c.reports.sensor_on +
      "; last " + (st.run.timeline_seconds / 60) + " minutes:"));
    card.appendChild(timeline(c, st.now, st.run.timeline_seconds));
    for (const s of c.streams) card.appendChild(streamBox(s, c));
    if (!c.streams.length) card.appendChild(el("div", {class: "facts"}, "no stream yet"));
    cards.push(card);
  }
  main.replaceChildren(...cards);
  const lc = st.log_counts;
  document.getElementById("counts").textContent = "(trace " + lc.trace + ", notice " + lc.notice + ", warning " +
    lc.warning + ", error " + lc.error + ", critical " + lc.critical + ")";
  const rows = [];
  for (const l of st.log.slice(-60).reverse()) {
    const tr = el("tr", {class: "l" + l.level});
    tr.appendChild(el("td", {}, new Date(l.t).toISOString().substr(11, 12)));
    tr.appendChild(el("td", {}, l.level_name));
    tr.appendChild(el("td", {}, l.text));
    rows.push(tr);
  }
  document.getElementById("log").replaceChildren(...rows);
}
async function tick() {
  try {
    const r = await fetch("/state.json", {cache: "no-store"});
    render(await r.json());
    document.body.setAttribute("data-state", "live");
  } catch (e) {
    document.body.setAttribute("data-state", "offline");
    document.getElementById("run").textContent = "refhost does not answer (" + e + "); trying again";
  }
  setTimeout(tick, 1000);
}
tick();
</script>
</body></html>
)PAGE";
  // The string is built once, on first use, and lives until the program exits, so the returned
  // reference stays valid across requests.
  return page;
}
