// The load table's send-to-host latency: joins the load driver's send log
// (load_driver --send-log) with the reference host's frame log (refhost
// --frame-log) frame by frame, and measures from the moment the driver's
// sendmmsg carrying a picture's last datagram returned to the host callback
// for that picture. Both times are CLOCK_REALTIME on one machine.
//
// The join: the driver writes each picture's frame time, its RTP timestamp
// mapped through the sender report it last sent (RFC 3550 section 6.4.1),
// in nanoseconds; the plug-in maps the same timestamp through the same
// report and hands the host whole milliseconds, rounded down. A host frame
// of device N with JPEG (media code 8) or MPEG-4 (32) is the driver's picture
// of camera N of that kind whose frame time is nearest to it; pictures are
// 40 ms apart at 25 frames/s and the two mappings differ by an RTP tick
// (11 us), so the host's millisecond is the driver's rounded down (offset 0)
// or, at a boundary, one off. A frame more than kJoinToleranceMs off from
// every picture is unmatched, and a picture matched twice is a duplicate:
// either means the join does not hold and the figures are not trusted.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace load_latency {

constexpr int64_t kJoinToleranceMs = 5;

// One line of the driver's send log.
struct SentFrame {
  int camera = 0;  // the last number of its address: the device number
  int kind = 0;    // 0 JPEG, 1 MPEG-4
  int tcp = 0;
  uint32_t ssrc = 0;
  uint32_t rtp = 0;
  int64_t frameTimeNs = 0;
  int64_t sentNs = -1;  // -1: not timed (interleaved bytes that waited in a buffer)
  int64_t lateNs = 0;
  int beforeSr = 0;  // sent before the session's first sender report
};

// One line of the host's frame log.
struct HostArrival {
  uint32_t source = 0;
  uint32_t mediaCode = 0;
  int64_t timeMs = 0;
  int64_t callbackNs = 0;
};

inline bool ParseSentLine(const char* line, SentFrame* f) {
  return sscanf(line, "%d %d %d %" SCNx32 " %" SCNu32 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %d", &f->camera, &f->kind,
                &f->tcp, &f->ssrc, &f->rtp, &f->frameTimeNs, &f->sentNs, &f->lateNs, &f->beforeSr) == 9 &&
         (f->kind == 0 || f->kind == 1);
}

inline bool ParseHostLine(const char* line, HostArrival* a) {
  return sscanf(line, "%" SCNx32 " %" SCNu32 " %" SCNd64 " %" SCNd64, &a->source, &a->mediaCode, &a->timeMs,
                &a->callbackNs) == 4;
}

struct Percentiles {
  size_t count = 0;
  int64_t p50 = 0, p99 = 0, max = 0;
};

// The refhost convention: the value at rank p * (n - 1), rounded.
inline Percentiles Summarize(std::vector<int64_t> values) {
  Percentiles p;
  p.count = values.size();
  if (values.empty()) return p;
  std::sort(values.begin(), values.end());
  auto at = [&values](double q) { return values[std::min(values.size() - 1, size_t(q * double(values.size() - 1) + 0.5))]; };
  p.p50 = at(0.5);
  p.p99 = at(0.99);
  p.max = values.back();
  return p;
}

struct JoinResult {
  Percentiles latencyNs;      // callback minus sent, over the frames below
  Percentiles lateNs;         // the driver's own lateness, over the same frames
  size_t exact = 0;           // host millisecond = the driver's frame time rounded down
  size_t oneOff = 0;          // one millisecond either way
  size_t further = 0;         // 2 ms up to kJoinToleranceMs
  size_t held = 0;            // matched, sent before the first sender report: not in the latency
  size_t untimed = 0;         // matched, no sent time
  size_t unmatchedHost = 0;   // host frames with no picture (or not JPEG/MPEG-4)
  size_t duplicates = 0;      // host frames matching a picture already matched
  size_t undelivered = 0;     // pictures no host frame matched
};

inline int64_t FloorMs(int64_t ns) { return ns >= 0 ? ns / 1000000 : -((-ns + 999999) / 1000000); }

inline JoinResult Join(const std::vector<SentFrame>& sent, const std::vector<HostArrival>& host) {
  JoinResult r;
  // Per (camera, kind), the pictures by frame time.
  std::map<std::pair<int, int>, std::vector<std::pair<int64_t, size_t>>> byKey;
  for (size_t i = 0; i < sent.size(); ++i) byKey[{sent[i].camera, sent[i].kind}].push_back({sent[i].frameTimeNs, i});
  for (auto& kv : byKey) std::sort(kv.second.begin(), kv.second.end());
  std::vector<bool> matched(sent.size(), false);
  std::vector<int64_t> latency, late;
  for (const HostArrival& a : host) {
    const int kind = a.mediaCode == 8 ? 0 : a.mediaCode == 32 ? 1 : -1;
    auto it = byKey.find({int((a.source >> 8) & 0xFF), kind});
    if (kind < 0 || it == byKey.end()) {
      ++r.unmatchedHost;
      continue;
    }
    // The nearest picture to the middle of the host's millisecond.
    const std::vector<std::pair<int64_t, size_t>>& list = it->second;
    const int64_t target = a.timeMs * 1000000 + 500000;
    auto pos = std::lower_bound(list.begin(), list.end(), std::make_pair(target, size_t(0)));
    auto best = list.end();
    if (pos != list.end()) best = pos;
    if (pos != list.begin()) {
      auto before = std::prev(pos);
      if (best == list.end() || target - before->first <= best->first - target) best = before;
    }
    const int64_t offset = best == list.end() ? kJoinToleranceMs + 1 : a.timeMs - FloorMs(best->first);
    if (offset > kJoinToleranceMs || offset < -kJoinToleranceMs) {
      ++r.unmatchedHost;
      continue;
    }
    const size_t index = best->second;
    if (matched[index]) {
      ++r.duplicates;
      continue;
    }
    matched[index] = true;
    if (offset == 0)
      ++r.exact;
    else if (offset == 1 || offset == -1)
      ++r.oneOff;
    else
      ++r.further;
    const SentFrame& f = sent[index];
    if (f.beforeSr) {
      ++r.held;
    } else if (f.sentNs < 0) {
      ++r.untimed;
    } else {
      latency.push_back(a.callbackNs - f.sentNs);
      late.push_back(f.lateNs);
    }
  }
  r.undelivered = size_t(std::count(matched.begin(), matched.end(), false));
  r.latencyNs = Summarize(std::move(latency));
  r.lateNs = Summarize(std::move(late));
  return r;
}

// One line of key=value fields (the load table reads it), microseconds.
inline std::string Format(const JoinResult& r) {
  char line[512];
  snprintf(line, sizeof line,
           "send-to-host frames=%zu p50_us=%" PRId64 " p99_us=%" PRId64 " max_us=%" PRId64
           " driver_late_p50_us=%" PRId64 " driver_late_p99_us=%" PRId64 " driver_late_max_us=%" PRId64
           " held=%zu untimed=%zu join_exact=%zu join_1ms=%zu join_further=%zu unmatched_host=%zu"
           " duplicates=%zu undelivered=%zu",
           r.latencyNs.count, r.latencyNs.p50 / 1000, r.latencyNs.p99 / 1000, r.latencyNs.max / 1000,
           r.lateNs.p50 / 1000, r.lateNs.p99 / 1000, r.lateNs.max / 1000, r.held, r.untimed, r.exact, r.oneOff,
           r.further, r.unmatchedHost, r.duplicates, r.undelivered);
  return line;
}

}  // namespace load_latency
