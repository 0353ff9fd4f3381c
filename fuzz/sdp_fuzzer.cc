// Fuzzes the session description parser and every query on what it leaves.
// Invariants: a failure names one of the parser's own messages; each media
// holds at most one payload format; a found format belongs to a found media.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "stream/sdp.h"

namespace {

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG, and libFuzzer
// records the abort as a crash.
void Check(bool condition) {
  if (!condition) abort();
}

// Compared with the parser's error as whole strings, so a message reworded in the parser must be
// changed here too.
const char* const kMessages[] = {
    "SDP doesn't start with v=",           "SDP version failed to parse",
    "SDP origin failed to parse",          "SDP bandwidth failed to parse",
    "SDP timing failed to parse",          "SDP connection data failed to parse",
    "SDP media connection failed to parse", "SDP media description failed to parse",
    "SDP media attribute failed to parse",
};

const CodecType kCodecs[] = {CodecType::JPEG,  CodecType::H263,  CodecType::MPEG4,   CodecType::H264,
                             CodecType::G711U, CodecType::G711A, CodecType::AAC,     CodecType::G726_24,
                             CodecType::G726_32, CodecType::Data, CodecType::Unknown};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  // Built from pointer and length, so zero bytes inside the input reach the parser instead of
  // ending the text.
  std::string text(reinterpret_cast<const char*>(data), size);
  SDPSession session;
  std::string error;
  bool ok = ParseSDP(session, text, &error);
  if (ok) {
    Check(error.empty());
  } else {
    bool known = false;
    for (const char* message : kMessages) known = known || error == message;
    Check(known);
  }
  // Runs after a failed parse as well: whatever a failure leaves in the session must still satisfy
  // the checks and queries below.
  for (const auto& media : session.media) {
    Check(media != nullptr);
    Check(media->formats.size() <= 1);
  }
  for (CodecType codec : kCodecs) {
    const SDPMedia* media = FindMediaByCodec(session, codec);
    const SDPFormat* format = FindFormatByCodec(session, codec);
    // Both lookups must agree: either both find something or both return null.
    Check((media == nullptr) == (format == nullptr));
    Check(GetClockRate(session, codec) == (format == nullptr ? -1 : format->clockRate));
    // These three results are dropped; the calls only have to survive whatever the input left
    // behind.
    GetFmtpParameter(session, codec, "sprop-parameter-sets");
    GetFmtpParameter(session, codec, "config");
    GetMediaAttribute(session, codec, "framerate");
    std::string url = GetControlUrl(session, "rtsp://10.1.1.5:554/live", codec);
    // Checked one way only: without a format the URL must be empty, but a found format may still
    // give an empty one.
    Check(format != nullptr || url.empty());
  }
  CodecType video = FirstVideoCodec(session);
  CodecType audio = FirstAudioCodec(session);
  Check(video == CodecType::Unknown || IsVideoCodec(video));
  Check(audio == CodecType::Unknown || IsAudioCodec(audio));
  // Comes last because the queries above need the filled session.
  Reset(session);
  Check(session.media.empty() && session.connections.empty());
  return 0;
}
