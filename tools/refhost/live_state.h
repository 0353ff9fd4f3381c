// What the reference host's live page shows, gathered from the records the
// module sends: the cameras of the last device list, each stream's counts,
// rates and latest picture, the stream health lines, the motion and sensor
// reports of the last minutes and the log's tail. Memory stays bounded
// however long the module runs: per-stream aggregates, a window of recent
// frames for the rates, and the last minutes of events and log lines.
// Every reading takes the time as an argument (Unix milliseconds), so a test
// can play an hour in a moment.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/refhost/reference_host.h"

class LiveState {
 public:
  struct Config {
    // How far back the motion and sensor timeline and the rates reach.
    int64_t timelineMs = 5 * 60 * 1000;
    int64_t rateWindowMs = 10 * 1000;
    // A stream without a frame for this long is shown lost: the module's
    // receive timeout for RTSP and RTP.
    int64_t lostAfterMs = 10 * 1000;
    // Log lines kept for the page, and events kept per camera at most.
    size_t logTail = 200;
    size_t maxEvents = 2000;
    // Decoding MPEG-4 and H.264 pictures: the ffmpeg program, and a folder
    // for its input and output files. Each stream is decoded at most once
    // per decodeEveryMs.
    std::string ffmpeg = "ffmpeg";
    std::string scratchDir = "/tmp";
    int64_t decodeEveryMs = 1000;
  };

  // One timeline entry: motion or sensor, on or off, at the report's time.
  struct Event {
    int64_t timeMs = 0;
    bool motion = true;  // false: sensor input
    int input = 0;
    bool on = false;
  };

  explicit LiveState(Config config);
  ~LiveState();
  LiveState(const LiveState&) = delete;
  LiveState& operator=(const LiveState&) = delete;

  // Feeds one record (ReferenceHost::Options::observer) received at nowMs.
  void OnRecord(const HostReceived& record, const uint8_t* payload, int64_t nowMs);
  // The host sent a configuration that restarts a camera's streams (its
  // audio switched): counted apart from the streams' own failures.
  void OnHostRestart(int deviceNumber, int64_t nowMs);
  // Facts about the run for the page's header.
  void SetRun(const std::string& module, const std::string& workdir, int64_t startMs);
  void SetViolations(size_t count);

  // The whole state as a JSON document (never a password).
  std::string Json(int64_t nowMs) const;
  // The latest picture of a video stream: JPEG as it came, or the PNG that
  // FFmpeg decoded; false while there is none.
  bool Picture(uint32_t address, std::string* bytes, std::string* contentType) const;

  // Decodes, once each, the streams whose latest key-frame run changed and
  // whose last decode is at least decodeEveryMs old. The decoder thread
  // calls it; tests may call it directly.
  void DecodeDue(int64_t nowMs);
  // A thread that calls DecodeDue about every 200 ms (real time) until Stop.
  void StartDecoder();
  void Stop();

 private:
  struct Frame {
    int64_t seenMs;
    int64_t timeMs;  // capture time
    uint32_t size;
    bool key;
  };
  struct Stream {
    uint64_t kind = 0;
    uint32_t mediaCode = 0;
    uint64_t frames = 0, bytes = 0, keyFrames = 0;
    int64_t firstSeenMs = 0, lastSeenMs = 0, lastFrameTimeMs = 0;
    std::deque<Frame> window;  // the last rateWindowMs
    // Frames between the last two key frames, and their distance in time.
    uint64_t framesSinceKey = 0, keyIntervalFrames = 0;
    int64_t lastKeyTimeMs = 0, keyIntervalMs = 0;
    // Lost: the module's lost-stream report, or no frame for lostAfterMs.
    bool reportedLost = false;
    uint64_t losses = 0;  // losses that ended (frames came back)
    int64_t backAtMs = 0;
    // MPEG-4 and H.264: the frames from the last key frame on (bounded),
    // and the capture time of its last frame.
    std::vector<std::vector<uint8_t>> run;
    size_t runBytes = 0;
    int64_t runTimeMs = 0;
    uint64_t runVersion = 0, decodedVersion = 0;
    int64_t lastDecodeMs = 0;
    // The picture shown, its capture time and its size.
    std::string picture, pictureType, pictureError;
    int64_t pictureTimeMs = 0;
    uint64_t pictureSeq = 0;
    int width = 0, height = 0;
  };
  struct Camera {
    int number = 0;
    bool listed = false;
    std::string address, name, firmware, serial, port;
    bool enabled = false;
    int videoInputs = 0, sensors = 0, outputs = 0;
    int standard = -1, width = 0, height = 0, framerate = 0, quality = 0;
    bool audioOn = false;
    int sampleRate = 0;
    std::string lastWarning;
    int64_t lastWarningMs = 0;
    std::deque<Event> events;
    uint64_t motionOn = 0, sensorOn = 0, connectedReports = 0, lostReports = 0, hostRestarts = 0;
    int64_t lastHostRestartMs = 0;
  };
  struct LogEntry {
    int64_t timeMs;
    int level;
    std::string text;
  };

  Camera& CameraLocked(int number);
  void OnDeviceList(const std::string& text);
  void OnReport(const std::string& text, int64_t nowMs);
  void OnLog(int level, const std::string& text, int64_t nowMs);
  void OnFrame(const HostFrameInfo& frame, const uint8_t* payload, int64_t nowMs);
  void Trim(Camera& camera, int64_t nowMs);
  bool LostLocked(const Stream& stream, int64_t nowMs) const;

  const Config config_;
  mutable std::mutex mutex_;
  std::map<int, Camera> cameras_;
  std::map<uint32_t, Stream> streams_;
  std::map<uint32_t, HostStreamHealth> health_;
  std::deque<LogEntry> log_;
  size_t logCounts_[6] = {0, 0, 0, 0, 0, 0};
  uint64_t records_ = 0, deviceLists_ = 0, reports_ = 0;
  std::string module_, workdir_;
  int64_t startMs_ = 0;
  size_t violations_ = 0;

  std::thread decoder_;
  std::mutex stopMutex_;
  std::condition_variable stopWake_;
  bool stopping_ = false;
};

// A picture's size from its own header: a JPEG's start-of-frame segment or
// a PNG's IHDR chunk. False when the bytes hold neither.
bool PictureSize(const std::string& bytes, int* width, int* height);

// Decodes a run of MPEG-4 ("m4v") or H.264 ("h264") frames with the ffmpeg
// program and returns its last picture as PNG (lossless: what FFmpeg
// decoded, in RGB). Blocks for at most timeoutMs.
bool DecodeLastPicture(const std::string& ffmpeg, const std::string& scratchBase, const std::string& format,
                       const std::string& bytes, std::string* png, std::string* error, int timeoutMs = 5000);
