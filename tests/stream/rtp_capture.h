// Reads the GStreamer capture fixtures of tests/stream/fixtures (format in
// make_fixtures.py there) and runs FFmpeg over frames, for the tests that
// check the streaming layer against packets and decoders no one here wrote.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "stream/byte_reader.h"

namespace capture {

enum Channel : uint8_t { kRtp = 0, kRtcp = 1, kSourceFrame = 2 };

struct Record {
  uint8_t channel = 0;
  uint64_t timeUs = 0;  // capture time, microseconds since the Unix epoch
  std::vector<uint8_t> bytes;
};

struct Fixture {
  std::vector<Record> records;
  std::string sdp;

  std::vector<const Record*> Channel(uint8_t channel) const {
    std::vector<const Record*> out;
    for (const Record& r : records) {
      if (r.channel == channel) out.push_back(&r);
    }
    return out;
  }
};

inline std::string FixturePath(const std::string& file) {
  return std::string(CORVANE_SOURCE_DIR) + "/tests/stream/fixtures/" + file;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Loads NAME.rtpcap and NAME.sdp. False when the file is missing or a record
// is cut short.
inline bool Load(const std::string& name, Fixture* out) {
  const std::vector<uint8_t> raw = ReadFile(FixturePath(name + ".rtpcap"));
  if (raw.empty()) return false;
  ByteReader reader(raw.data(), raw.size());
  while (reader.Remaining() > 0) {
    Record r;
    uint32_t high = 0, low = 0, length = 0;
    ByteView body;
    if (!reader.ReadU8(&r.channel) || !reader.ReadU32(&high) || !reader.ReadU32(&low) || !reader.ReadU32(&length) ||
        !reader.ReadView(length, &body)) {
      return false;
    }
    r.timeUs = uint64_t{high} << 32 | low;
    r.bytes.assign(body.data, body.data + body.size);
    out->records.push_back(std::move(r));
  }
  const std::vector<uint8_t> sdp = ReadFile(FixturePath(name + ".sdp"));
  out->sdp.assign(sdp.begin(), sdp.end());
  return true;
}

// Runs a shell command; its standard output comes back in *out and its
// standard error in *err. Returns the exit status (-1 when it did not run).
inline int Run(const std::string& command, std::vector<uint8_t>* out, std::string* err) {
  char errPath[] = "/tmp/corvane_cmd_errXXXXXX";
  const int fd = mkstemp(errPath);
  if (fd < 0) return -1;
  close(fd);
  FILE* pipe = popen((command + " 2>" + errPath).c_str(), "r");
  if (pipe == nullptr) return -1;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out->insert(out->end(), buf, buf + n);
  const int status = pclose(pipe);
  const std::vector<uint8_t> e = ReadFile(errPath);
  err->assign(e.begin(), e.end());
  unlink(errPath);
  return status;
}

// A scratch directory removed with everything in it when it goes.
class TempDir {
 public:
  TempDir() {
    char path[] = "/tmp/corvane_depayXXXXXX";
    if (mkdtemp(path) != nullptr) path_ = path;
  }
  ~TempDir() {
    if (!path_.empty() && std::system(("rm -rf '" + path_ + "'").c_str()) != 0) {
      // Left behind in /tmp; nothing a test can do about it.
    }
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Decodes an elementary stream (FFmpeg input format "h264", "m4v", "mjpeg",
// ...) with FFmpeg: the MD5 of every picture it produced, in order. The
// decoder's messages, and its exit status when not 0, go to *errors. A wrongly
// cut frame can decode without a single error, so tests compare these with
// the pictures of the encoder's own output, not only the errors.
inline std::vector<std::string> PictureHashes(const std::vector<uint8_t>& stream, const std::string& format,
                                              std::string* errors) {
  TempDir dir;
  WriteFile(dir.File("stream"), stream);
  std::vector<uint8_t> out;
  const int status = Run("ffmpeg -nostdin -v error -f " + format + " -i " + dir.File("stream") +
                             " -fps_mode passthrough -f framemd5 -",
                         &out, errors);
  if (status != 0) errors->append(" [ffmpeg exit status " + std::to_string(status) + "]");
  // framemd5 prints "#" header lines, then one line per picture ending in
  // its hash: "0, 0, 0, 1, 115200, 6d6ed1ab...".
  std::vector<std::string> hashes;
  std::string line;
  for (uint8_t c : out) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    const size_t comma = line.rfind(',');
    if (!line.empty() && line[0] != '#' && comma != std::string::npos) {
      size_t from = comma + 1;
      while (from < line.size() && line[from] == ' ') ++from;
      hashes.push_back(line.substr(from));
    }
    line.clear();
  }
  return hashes;
}

// The number of pictures FFmpeg decodes from an elementary stream.
inline int DecodeCount(const std::vector<uint8_t>& stream, const std::string& format, std::string* errors) {
  return static_cast<int>(PictureHashes(stream, format, errors).size());
}

// The encoder's own output access units (source frame records) as one Annex B
// stream: length-prefixed (avc) units get start codes. parameterSets, when
// not empty, go in front (a stream that carries them only in the SDP).
inline std::vector<uint8_t> SourceAnnexB(const Fixture& fixture, const std::vector<uint8_t>& parameterSets = {}) {
  std::vector<uint8_t> out = parameterSets;
  for (const Record* r : fixture.Channel(kSourceFrame)) {
    const std::vector<uint8_t>& b = r->bytes;
    const bool annexB = b.size() >= 4 && b[0] == 0 && b[1] == 0 && (b[2] == 1 || (b[2] == 0 && b[3] == 1));
    if (annexB) {
      out.insert(out.end(), b.begin(), b.end());
      continue;
    }
    ByteReader reader(b.data(), b.size());
    uint32_t n = 0;
    ByteView unit;
    while (reader.ReadU32(&n) && reader.ReadView(n, &unit)) {
      static const uint8_t kStartCode[4] = {0, 0, 0, 1};
      out.insert(out.end(), kStartCode, kStartCode + 4);
      out.insert(out.end(), unit.data, unit.data + unit.size);
    }
  }
  return out;
}

}  // namespace capture
