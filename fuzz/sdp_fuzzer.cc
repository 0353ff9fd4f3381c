// Fuzzes the session description parser and every query on what it leaves.
//
// An input that begins with 0xFF chooses a description: its origin and name,
// and media lines each with a port, one payload type, an rtpmap naming one
// of the encodings of RFC 3551 and RFC 6184/6416/2435/3640 with a clock rate
// and perhaps channels, fmtp parameters (base64 values with their "="),
// a control URL, relative or absolute, and other attributes. This target
// writes the text; the session parsed must hold exactly those values, and the
// queries by codec must find the first media of that codec, with its clock
// rate, its fmtp values and its control URL resolved against the base as
// RFC 2326 C.1.1 has it.
//
// Any other input is description text as it comes. Invariants: a failure names one of the parser's own messages; each media
// holds at most one payload format; a found format belongs to a found media.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <map>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_check.h"
#include "stream/sdp.h"

namespace {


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

// Encoding names as the payload format RFCs register them.
const struct {
  const char* name;
  CodecType codec;
  bool video;
} kEncodings[] = {
    {"H264", CodecType::H264, true},          {"MP4V-ES", CodecType::MPEG4, true},
    {"JPEG", CodecType::JPEG, true},          {"H263", CodecType::H263, true},
    {"PCMU", CodecType::G711U, false},        {"PCMA", CodecType::G711A, false},
    {"G726-24", CodecType::G726_24, false},   {"G726-32", CodecType::G726_32, false},
    {"mpeg4-generic", CodecType::AAC, false}, {"X-unknown", CodecType::Unknown, false},
};

std::string Word(FuzzedDataProvider& in, const char* alphabet, size_t least, size_t most) {
  const std::string letters(alphabet);
  std::string out;
  const size_t n = in.ConsumeIntegralInRange<size_t>(least, most);
  for (size_t i = 0; i < n; ++i) out += letters[in.ConsumeIntegralInRange<size_t>(0, letters.size() - 1)];
  return out;
}

const char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct Media {
  bool video;
  int32_t port, payloadType, clockRate, channels;
  bool channelsGiven;
  CodecType codec;
  std::string encoding, control;
  std::map<std::string, std::string> fmtp;
  SDPAttributeList attributes;
};

void RoundTrip(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string name = Word(in, "abcdefghij -_.:=", 0, 20);
  const std::string origin = Word(in, "0123456789", 1, 10);
  std::string text = "v=0\r\no=- " + origin + " 1 IN IP4 127.0.0.1\r\ns=" + name +
                     "\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=tool:" + Word(in, kAlnum, 0, 8) + "\r\n";
  std::vector<Media> medias;
  const int count = in.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < count; ++i) {
    Media m;
    const auto& encoding = kEncodings[in.ConsumeIntegralInRange<size_t>(0, sizeof kEncodings / sizeof kEncodings[0] - 1)];
    m.video = encoding.video;
    m.codec = encoding.codec;
    m.encoding = encoding.name;
    m.port = in.ConsumeIntegralInRange<int32_t>(0, 65535);
    m.payloadType = in.ConsumeIntegralInRange<int32_t>(96, 127);
    m.clockRate = in.ConsumeIntegralInRange<int32_t>(1, 200000);
    m.channelsGiven = in.ConsumeBool();
    m.channels = m.channelsGiven ? in.ConsumeIntegralInRange<int32_t>(1, 8) : 1;
    text += std::string("m=") + (m.video ? "video " : "audio ") + std::to_string(m.port) + " RTP/AVP " +
            std::to_string(m.payloadType) + "\r\n";
    if (in.ConsumeBool()) text += "c=IN IP4 127.0.63." + std::to_string(in.ConsumeIntegral<uint8_t>()) + "\r\n";
    text += "a=rtpmap:" + std::to_string(m.payloadType) + " " + m.encoding + "/" + std::to_string(m.clockRate) +
            (m.channelsGiven ? "/" + std::to_string(m.channels) : "") + "\r\n";
    const int parameters = in.ConsumeIntegralInRange<int>(0, 3);
    if (parameters > 0) {
      text += "a=fmtp:" + std::to_string(m.payloadType) + " ";
      for (int j = 0; j < parameters; ++j) {
        const std::string key = Word(in, "abcdefghijklmnopqrstuvwxyz-", 1, 12);
        std::string value = Word(in, kBase64, 0, 16);
        value += std::string(in.ConsumeIntegralInRange<size_t>(0, 2), '=');
        if (j > 0) text += in.ConsumeBool() ? ";" : "; ";
        text += key + "=" + value;
        m.fmtp.emplace(key, value);  // the first value given for a name stays
      }
      text += "\r\n";
    }
    if (in.ConsumeBool()) {
      m.control = in.ConsumeBool() ? "rtsp://127.0.63.1:554/live/track" + Word(in, kAlnum, 1, 4)
                                   : "trackID=" + Word(in, kAlnum, 1, 4);
      text += "a=control:" + m.control + "\r\n";
    }
    const int attributes = in.ConsumeIntegralInRange<int>(0, 2);
    for (int j = 0; j < attributes; ++j) {
      const std::string key = "x-" + Word(in, "abcdefghij", 1, 6);
      const std::string value = Word(in, "abc:=/ 0123", 0, 16);
      text += "a=" + key + ":" + value + "\r\n";
      m.attributes.emplace_back(key, value);
    }
    medias.push_back(m);
  }

  SDPSession session;
  std::string error;
  Check(ParseSDP(session, text, &error) && error.empty());
  Check(session.sessionName == name && session.originSessionId == origin);
  Check(session.media.size() == medias.size());
  for (size_t i = 0; i < medias.size(); ++i) {
    const Media& m = medias[i];
    const SDPMedia& parsed = *session.media[i];
    Check(parsed.mediaType == (m.video ? SDPMediaType::Video : SDPMediaType::Audio));
    Check(parsed.port == m.port && parsed.protocol == "RTP/AVP");
    Check(parsed.formats.size() == 1);
    const SDPFormat& format = parsed.formats[0];
    Check(format.payloadType == m.payloadType && format.codec == m.codec);
    Check(format.clockRate == m.clockRate && format.channels == m.channels);
    Check(format.fmtpParameters == m.fmtp);
    Check(parsed.control == m.control);
    Check(parsed.attributes == m.attributes);
  }
  // Queries by codec: the first media of the codec.
  const std::string base = "rtsp://127.0.63.1:554/live";
  for (const auto& encoding : kEncodings) {
    if (encoding.codec == CodecType::Unknown) continue;
    const Media* first = nullptr;
    for (const Media& m : medias) {
      if (first == nullptr && m.codec == encoding.codec) first = &m;
    }
    const SDPFormat* format = FindFormatByCodec(session, encoding.codec);
    Check((format != nullptr) == (first != nullptr));
    Check(GetClockRate(session, encoding.codec) == (first != nullptr ? first->clockRate : -1));
    if (first == nullptr) continue;
    Check(format->payloadType == first->payloadType);
    for (const auto& parameter : first->fmtp)
      Check(GetFmtpParameter(session, encoding.codec, parameter.first) == parameter.second);
    const std::string control = GetControlUrl(session, base, encoding.codec);
    if (first->control.compare(0, 7, "rtsp://") == 0)
      Check(control == first->control);
    else
      Check(control == base + "/" + first->control);
  }
  bool anyVideo = false, anyAudio = false;
  CodecType firstVideo = CodecType::Unknown, firstAudio = CodecType::Unknown;
  for (const Media& m : medias) {
    if (m.codec == CodecType::Unknown) continue;
    if (m.video && !anyVideo) {
      anyVideo = true;
      firstVideo = m.codec;
    }
    if (!m.video && !anyAudio) {
      anyAudio = true;
      firstAudio = m.codec;
    }
  }
  Check(FirstVideoCodec(session) == firstVideo);
  Check(FirstAudioCodec(session) == firstAudio);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  if (size > 0 && data[0] == 0xFF) {
    RoundTrip(data + 1, size - 1);
    return 0;
  }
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
  for (const auto& media : session.media) {
    Check(media != nullptr);
    Check(media->formats.size() <= 1);
  }
  for (CodecType codec : kCodecs) {
    const SDPMedia* media = FindMediaByCodec(session, codec);
    const SDPFormat* format = FindFormatByCodec(session, codec);
    Check((media == nullptr) == (format == nullptr));
    Check(GetClockRate(session, codec) == (format == nullptr ? -1 : format->clockRate));
    GetFmtpParameter(session, codec, "sprop-parameter-sets");
    GetFmtpParameter(session, codec, "config");
    GetMediaAttribute(session, codec, "framerate");
    std::string url = GetControlUrl(session, "rtsp://10.1.1.5:554/live", codec);
    Check(format != nullptr || url.empty());
  }
  CodecType video = FirstVideoCodec(session);
  CodecType audio = FirstAudioCodec(session);
  Check(video == CodecType::Unknown || IsVideoCodec(video));
  Check(audio == CodecType::Unknown || IsAudioCodec(audio));
  Reset(session);
  Check(session.media.empty() && session.connections.empty());
  return 0;
}
