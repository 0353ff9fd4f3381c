// The live page's state, fed records directly with simulated times: an hour
// of two cameras in a moment, with bounded memory; a stream lost by silence
// or by the module's report and back; pictures measured from their headers.
#include "tools/refhost/live_state.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/refhost/live_server.h"

namespace {

// A whole second, and Play is always started a whole number of seconds after it. The report time
// it derives with now / 1000 therefore loses nothing, and the report can state Milliseconds="0".
constexpr int64_t kStartMs = 1798960000000;  // 2027-01-03, any fixed time
// The low 16 bits carry the device: 0x01xx is device 1, 0x02xx device 2, whose video and audio
// differ only in the last byte. The JSON checks below expect these sources as 0x290100 and
// 0x290200, on the base 0x290000 that the device list writes in decimal as 2686976.
constexpr uint32_t kJpeg = PluginID | 0x0100, kMpeg4 = PluginID | 0x0200, kAudio = PluginID | 0x0210;

// A JPEG whose frame header says 640x480: SOI, an APP0 segment, SOF0.
std::string SmallJpeg() {
  // PictureSize's cases edit this array by offset: the SOF0 marker is at 8 and 9, the height at 13
  // and 14, the width at 15 and 16. Both are big-endian: 0x01E0 is 480, 0x0280 is 640. Moving a
  // byte means adjusting those cases.
  const unsigned char bytes[] = {
      0xFF, 0xD8,                                // SOI
      0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46,        // APP0, length 4
      0xFF, 0xC0, 0x00, 0x0B, 0x08,              // SOF0, length 11, precision 8
      0x01, 0xE0, 0x02, 0x80,                    // height 480, width 640
      0x01, 0x01, 0x11, 0x00,                    // one component
      0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9};       // SOS (empty), EOI
  // The length is passed explicitly because the bytes contain zeros, at which a C string would
  // end.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Kind and source go into both the record and its frame, so the two agree. The time is split into
// seconds and a remainder: 1798960000040 ms becomes 1798960000 s and 40 ms. The payload is not
// part of the record; callers hand it to OnRecord and must supply at least `size` bytes.
HostReceived Media(uint64_t kind, uint32_t source, uint8_t frameType, uint32_t mediaCode, uint32_t size,
                   int64_t timeMs) {
  HostReceived r;
  r.kind = kind;
  r.source = source;
  r.frame.kind = kind;
  r.frame.source = source;
  r.frame.size = size;
  r.frame.frameType = frameType;
  r.frame.mediaCode = mediaCode;
  r.frame.seconds = static_cast<uint64_t>(timeMs / 1000);
  r.frame.milliseconds = static_cast<uint16_t>(timeMs % 1000);
  return r;
}

HostReceived Text(uint64_t kind, const std::string& text, int level = 0) {
  HostReceived r;
  r.kind = kind;
  r.level = level;
  r.text = text;
  return r;
}

// Both passwords contain "Secret", so one search of the JSON finds either. Device 2 has no Name,
// Firmware or Serial; the warning test expects it to be shown as not identified.
const char kDeviceList[] =
    "<Nexo Delta=\"0\"><Devices ID=\"2686976\">"
    "<Device Number=\"1\" ipAddress=\"127.0.66.20\" username=\"admin\" password=\"list-Secret-1\" Name=\"CVN-2100J\" "
    "Firmware=\"2.10.3\" Serial=\"00:0E:53:00:00:20\" Port=\"80\" Enabled=\"1\"/>"
    "<Device Number=\"2\" ipAddress=\"127.0.66.21\" username=\"admin\" password=\"list-Secret-2\" Port=\"80\" "
    "Enabled=\"1\"/></Devices></Nexo>";

// Counts the whole process, including strings the test itself still holds.
size_t HeapInUse() { return mallinfo2().uordblks; }

// Plays `seconds` of two cameras from startMs: JPEG 25 frames/s on device
// 1, MPEG-4 25 frames/s (a key frame a second) and audio 50 frames/s on
// device 2, a motion report every 5 s, a log line every 100 ms, a health
// line a minute. mpeg4Silent: device 2 sends nothing.
void Play(LiveState& live, int64_t startMs, int seconds, bool mpeg4Silent = false) {
  // The JPEG payload is a real header because the picture size is read from it. The MPEG-4 and
  // audio payloads are filler from one 300-byte buffer, of which audio uses 160.
  const std::string jpeg = SmallJpeg();
  const std::vector<uint8_t> vop(300, 0x5A);
  // The end is exclusive: 600 s ends with the step at 599980 ms, so a following call can start at
  // 600000 ms without repeating a time. All intervals count from the call's own start, so each
  // call opens with a key frame, a motion report and a health line.
  for (int64_t ms = 0; ms < seconds * 1000LL; ms += 20) {
    const int64_t now = startMs + ms;
    if (ms % 40 == 0) {
      live.OnRecord(Media(kRecordVideo, kJpeg, 1, 8, static_cast<uint32_t>(jpeg.size()), now),
                    reinterpret_cast<const uint8_t*>(jpeg.data()), now);
      // Every multiple of 1000 ms is also a multiple of 40, so key frames (type 1) fall on a video
      // step: frames 0, 25, 50 and so on.
      if (!mpeg4Silent)
        live.OnRecord(Media(kRecordVideo, kMpeg4, ms % 1000 == 0 ? 1 : 2, 32, 300, now), vop.data(), now);
    }
    if (!mpeg4Silent) live.OnRecord(Media(kRecordAudio, kAudio, 4, 0, 160, now), vop.data(), now);
    if (ms % 100 == 0) live.OnRecord(Text(kRecordLog, "127.0.66.20 a trace line of the loop"), nullptr, now);
    if (ms % 5000 == 0) {
      const std::string t = std::to_string(now / 1000);
      live.OnRecord(Text(kRecordReport, "<Nexo><Devices ID=\"2686976\"><Device Number=\"1\"><Video><Input "
                                        "Number=\"0\" Motion=\"1\" Time=\"" + t + "\" Milliseconds=\"0\" "
                                        "Context=\"0\"/></Video></Device></Devices></Nexo>"),
                    nullptr, now);
    }
    if (ms % 60000 == 0)
      live.OnRecord(Text(kRecordLog, "127.0.66.20 stream 0x290100 video health: packets 900 lost 0 duplicates 0, "
                                     "frames 1500 dropped 0, jitter 0.4 ms, reconnects 0, last error none"),
                    nullptr, now);
  }
}

TEST(LiveState, AnHourOfTwoCamerasKeepsBoundedMemory) {
  LiveState::Config config;
  LiveState live(config);
  live.OnRecord(Text(kRecordConfig, kDeviceList), nullptr, kStartMs);
  Play(live, kStartMs, 600);
  const int64_t tenMinutes = kStartMs + 600 * 1000;
  const size_t jsonAt10 = live.Json(tenMinutes).size();
  const size_t heapAt10 = HeapInUse();
  Play(live, tenMinutes, 3000);
  const int64_t hour = kStartMs + 3600 * 1000;
  const std::string json = live.Json(hour);
  const size_t heapAtHour = HeapInUse();
  // The count is 3600 s of 110 records, plus 720 motion reports and 60 health lines: 396780. The
  // device list is not included.
  printf("an hour, %d records: state %zu bytes of JSON at 10 minutes, %zu at 60; heap in use %zu bytes at 10 "
         "minutes, %zu at 60\n",
         3600 * (25 + 25 + 50 + 10) + 720 + 60, jsonAt10, json.size(), heapAt10, heapAtHour);
  // The same shape at minute 10 and minute 60: counts grow in digits only.
  EXPECT_LT(json.size(), jsonAt10 + jsonAt10 / 50);
  // Under a sanitizer mallinfo2 says nothing (its allocator is its own).
  if (heapAt10 != 0) {
    // The 256 KiB allowance also has to cover `json`, which is still alive here, while the string
    // measured at ten minutes was already freed.
    EXPECT_LT(heapAtHour, heapAt10 + (256u << 10)) << "the state grew over 50 minutes";
  }
  // Aggregates over the whole hour; the last minutes only in lists.
  EXPECT_NE(json.find("\"frames\":90000,"), std::string::npos) << json.substr(0, 2000);
  // 3600 s with a report every 5 s gives 720, as 25 frames a second gives the 90000 above.
  EXPECT_NE(json.find("\"reports\":{\"connected\":0,\"lost\":0,\"motion_on\":720,"), std::string::npos);
  size_t events = 0;
  for (size_t at = json.find("\"what\":\"motion\""); at != std::string::npos; at = json.find("\"what\":\"motion\"", at + 1))
    ++events;
  // Reports fall at 0, 5, ... 3595 s, so the newest 60 begin at 3300 s, exactly five minutes
  // before the view.
  EXPECT_EQ(events, 60u);  // 5 minutes of one every 5 s
  size_t lines = 0;
  for (size_t at = json.find("\"level_name\""); at != std::string::npos; at = json.find("\"level_name\"", at + 1))
    ++lines;
  // 36060 log lines were fed in; the limit is taken from the config so that a new default needs no
  // change here.
  EXPECT_EQ(lines, config.logTail);
  EXPECT_NE(json.find("\"frame_rate\":25.0,"), std::string::npos);
  EXPECT_NE(json.find("\"key_interval_frames\":25,\"key_interval_seconds\":1.00"), std::string::npos);
  EXPECT_NE(json.find("\"width\":640,\"height\":480"), std::string::npos);
  // These figures reach the state only as text, in the health log line.
  EXPECT_NE(json.find("\"jitter_ms\":0.4,\"reconnects\":0"), std::string::npos);
  EXPECT_EQ(json.find("Secret"), std::string::npos) << "a password in the JSON view";
}

TEST(LiveState, StreamLostBySilenceOrByReportThenBack) {
  LiveState live(LiveState::Config{});
  live.OnRecord(Text(kRecordConfig, kDeviceList), nullptr, kStartMs);
  Play(live, kStartMs, 5);
  int64_t now = kStartMs + 5000;
  EXPECT_NE(live.Json(now).find("\"address\":\"0x290200\""), std::string::npos);
  // Device 2 falls silent: lost once the receive timeout has passed.
  Play(live, now, 9, true);
  now += 9000;
  // Device 2 last sent video at 4960 ms and audio at 4980 ms, so it has been silent for about 9 s
  // here and about 11 s at the next view. The receive timeout must lie between the two.
  std::string json = live.Json(now);
  EXPECT_EQ(json.find("\"state\":\"lost\""), std::string::npos) << "lost before the receive timeout";
  Play(live, now, 2, true);
  now += 2000;
  json = live.Json(now);
  EXPECT_NE(json.find("\"state\":\"lost\",\"lost_by\":\"no frame within the receive timeout\",\"losses\":1"),
            std::string::npos)
      << json;
  // Frames again: back, with the loss counted.
  Play(live, now, 1);
  now += 1000;
  json = live.Json(now);
  EXPECT_EQ(json.find("\"state\":\"lost\""), std::string::npos);
  // `now` has already moved past the second just played, so its first frame, which ended the loss,
  // came 1000 ms earlier.
  EXPECT_NE(json.find("\"losses\":1,\"back_at\":" + std::to_string(now - 1000)), std::string::npos) << json;
  // The module's own report: lost at once, until frames come.
  live.OnRecord(Text(kRecordReport, "<Nexo><Devices ID=\"2686976\"><Device Number=\"2\"><Codec><Encoder "
                                    "Number=\"0\"><Channel Number=\"0\" Connected=\"0\"/></Encoder></Codec>"
                                    "</Device></Devices></Nexo>"),
                nullptr, now);
  // The last video frame is only 40 ms old, so silence cannot explain this loss.
  json = live.Json(now);
  EXPECT_NE(json.find("\"lost_by\":\"the module reported the stream lost\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"number\":2,") , std::string::npos);
  Play(live, now, 1);
  EXPECT_EQ(live.Json(now + 1000).find("\"state\":\"lost\""), std::string::npos);
}

// A camera that is not identified says why: its last warning line.
TEST(LiveState, UnidentifiedCameraShowsItsLastWarning) {
  LiveState live(LiveState::Config{});
  live.OnRecord(Text(kRecordConfig, kDeviceList), nullptr, kStartMs);
  live.OnRecord(Text(kRecordLog, "127.0.66.21 ConfigSocket HTTP 401 Unauthorized", kLogWarning), nullptr, kStartMs);
  // This address begins with all of device 2's address. A bare prefix match would take the line
  // for device 2 and, as it comes later, show it as the reason.
  live.OnRecord(Text(kRecordLog, "127.0.66.210 another camera's line", kLogWarning), nullptr, kStartMs);
  const std::string json = live.Json(kStartMs);
  EXPECT_NE(json.find("\"identified\":false,\"why\":\"127.0.66.21 ConfigSocket HTTP 401 Unauthorized\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"identified\":true,\"why\":\"\",\"last_warning\":\"\""), std::string::npos) << json;
}

TEST(LiveState, TextFromTheModuleStaysInsideItsJsonString) {
  LiveState live(LiveState::Config{});
  live.OnRecord(Text(kRecordLog, std::string("quote \" back \\ bell \x07 </script> \xE9"), kLogNotice), nullptr,
                kStartMs);
  const std::string json = live.Json(kStartMs);
  EXPECT_NE(json.find("\"text\":\"quote \\\" back \\\\ bell \\u0007 \\u003c/script\\u003e \\u00e9\""),
            std::string::npos)
      << json;
}

TEST(PictureSize, ReadsJpegAndPngHeaders) {
  // Cut off after the colour type, 26 bytes in: width 0x0140 is 320, height 0xF0 is 240, and no
  // checksum is there to be read.
  const std::string png("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x01\x40\x00\x00\x00\xf0\x08\x02", 26);
  std::string progressive = SmallJpeg();
  progressive[9] = static_cast<char>(0xC2);  // SOF2
  std::string filled = SmallJpeg();
  filled.insert(8, "\xFF\xFF", 2);  // fill bytes before a marker
  // Cutting at 14 leaves one of the two height bytes; cutting at 6 leaves an APP0 that claims 4
  // bytes but has only its 2 length bytes.
  const struct {
    const char* what;
    std::string bytes;
    bool ok;
    int width, height;
  } cases[] = {
      {"baseline JPEG", SmallJpeg(), true, 640, 480},
      {"progressive JPEG", progressive, true, 640, 480},
      {"fill bytes", filled, true, 640, 480},
      {"PNG", png, true, 320, 240},
      {"cut inside the frame header", SmallJpeg().substr(0, 14), false, 0, 0},
      {"segment longer than the data", SmallJpeg().substr(0, 6), false, 0, 0},
      {"scan before any frame header", std::string("\xFF\xD8\xFF\xDA\x00\x02", 6), false, 0, 0},
      {"not a picture", "GIF89a", false, 0, 0},
      {"empty", "", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int w = 0, h = 0;
    EXPECT_EQ(PictureSize(c.bytes, &w, &h), c.ok);
    // Width and height are checked only on success; a failed call may leave anything in them.
    if (c.ok) {
      EXPECT_EQ(w, c.width);
      EXPECT_EQ(h, c.height);
    }
  }
}

}  // namespace

namespace {

TEST(ServeAddress, DefaultsToLoopbackAndRefusesWhatIsNotAPort) {
  // A bare number gets the loopback host, but a colon needs text on both sides. Port 0 is
  // accepted, 65536 is one past the largest port, and 99999999999 does not fit in 32 bits.
  const struct {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"8765", true, "127.0.0.1", 8765},
      {"127.0.66.9:80", true, "127.0.66.9", 80},
      {"0.0.0.0:8765", true, "0.0.0.0", 8765},
      {"localhost:0", true, "localhost", 0},
      {":8765", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:99999999999", false, "", 0},
      {"port", false, "", 0},
      {"-1", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host, error;
    // No accepted case expects -1, so a parser that succeeds without setting the port fails the
    // test.
    int port = -1;
    EXPECT_EQ(ParseServeAddress(c.text, &host, &port, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
