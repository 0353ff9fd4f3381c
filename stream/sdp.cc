// Session description parser (RFC 4566) and its queries by codec. The parser
// is deliberately narrow: one payload format per m= line, encoding names
// matched exactly, and the first line that does not fit ends the parse.
#include "stream/sdp.h"

#include <cctype>
#include <climits>

#include "net/text_util.h"
#include "net/url.h"

namespace {

// A leading decimal number after optional white space, as a formatted stream
// read takes it: trailing text is ignored; no digit, or a value out of range,
// fails.
bool ReadInt32(const std::string& text, int32_t* out) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // At most one sign is taken, straight before the digits: "-5" reads as -5, while "-" alone or "+
  // 5" fails the digit test below.
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  int64_t value = 0;
  // The range of int32_t reaches one further below zero than above, so the limit depends on the
  // sign: "-2147483648" is accepted and "2147483648" fails.
  const int64_t limit = negative ? -int64_t{INT32_MIN} : int64_t{INT32_MAX};
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    // Testing after every digit keeps value far inside int64_t, however long the run of digits is.
    // *out is still untouched when this fails.
    if (value > limit) return false;
  }
  *out = static_cast<int32_t>(negative ? -value : value);
  return true;
}

// The times of a t= line count seconds from 1900 and are too large for ReadInt32: 3900000000 is
// already above its limit of 2147483647.
bool ReadUInt64(const std::string& text, uint64_t* out) {
  return ReadUnsignedDecimal(text, UINT64_MAX, out);
}

// Returns the first match as a pointer into media->formats, so it holds only until that vector
// grows. The attribute parsers use it at once and do not keep it.
SDPFormat* FindFormat(SDPMedia* media, int32_t payloadType) {
  for (SDPFormat& format : media->formats) {
    if (format.payloadType == payloadType) return &format;
  }
  return nullptr;
}

// RFC 3551 section 6: the static payload types of the codecs taken here, G.711
// mu-law (0) and A-law (8) and JPEG (26). Every other number must be named by
// an a=rtpmap.
void ApplyStaticPayloadType(SDPFormat* format) {
  // What is set here is a default that a later a=rtpmap for the same number replaces. "0
  // PCMA/8000" turns payload type 0 from G711U into G711A.
  switch (format->payloadType) {
    case 0:
      format->codec = CodecType::G711U;
      format->clockRate = 8000;
      break;
    case 8:
      format->codec = CodecType::G711A;
      format->clockRate = 8000;
      break;
    case 26:
      format->codec = CodecType::JPEG;
      format->clockRate = 90000;
      break;
    // A number such as 96 stays Unknown with rate 0 until its a=rtpmap arrives, so the queries by
    // codec cannot find it by its real codec before then.
    default:
      format->codec = CodecType::Unknown;
      format->clockRate = 0;
      break;
  }
}

// c=<nettype> <addrtype> <connection-address> (RFC 4566 section 5.7). The
// address carries /ttl/count for IP4 and /count for IP6.
bool ParseConnection(const std::string& value, SDPConnection* out) {
  std::vector<std::string> fields = Split(value, " ");
  if (fields.size() != 3) return false;
  // Filled in a local and copied out at the end, so a failure halfway leaves *out as it was.
  SDPConnection connection;
  connection.netType = fields[0];
  connection.addrType = fields[1];
  // Any other address type is accepted too, but its address is not stored: address stays empty,
  // with ttl 0 and a count of 1.
  if (connection.addrType == "IP4" || connection.addrType == "IP6") {
    std::vector<std::string> parts = Split(fields[2], "/");
    // The second part means different things: for IP4, address/127/3 gives ttl 127 and 3
    // addresses, while for IP6, address/3 gives 3 addresses and has no ttl.
    const size_t maxParts = connection.addrType == "IP4" ? 3 : 2;
    if (parts.empty() || parts.size() > maxParts) return false;
    connection.address = parts[0];
    if (connection.addrType == "IP4") {
      if (parts.size() >= 2 && !ReadInt32(parts[1], &connection.ttl)) return false;
      if (parts.size() >= 3 && !ReadInt32(parts[2], &connection.numberOfAddresses)) return false;
    } else if (parts.size() >= 2 && !ReadInt32(parts[1], &connection.numberOfAddresses)) {
      return false;
    }
  }
  *out = connection;
  return true;
}

// m=<media> <port> <proto> <fmt>: exactly one payload format.
bool ParseMediaLine(const std::string& value, SDPMedia* media) {
  std::vector<std::string> fields = Split(value, " ");
  // "video 0 RTP/AVP 96" has the four fields; "video 0 RTP/AVP 96 97" has five and is refused,
  // which ends the whole parse.
  if (fields.size() != 4) return false;
  int32_t port = 0;
  // ReadInt32 ignores trailing text, so a port written as "5000/2" is stored as 5000.
  if (!ReadInt32(fields[1], &port)) return false;
  media->mediaType = MediaTypeFromName(fields[0]);
  media->port = port;
  media->protocol = fields[2];
  for (const std::string& token : Split(fields[3], " ")) {
    SDPFormat format;
    // A format that is not a number is skipped, not refused: the media is kept with an empty
    // format list, and rtpmap or fmtp lines for it then find nothing to fill.
    if (!ReadInt32(token, &format.payloadType)) continue;
    ApplyStaticPayloadType(&format);
    media->formats.push_back(format);
  }
  return true;
}

// a=rtpmap:<payload type> <encoding name>/<clock rate>[/<channels>]
bool ParseRtpmap(const std::string& value, SDPMedia* media) {
  std::vector<std::string> tokens = Split(value, "/ ");
  int32_t payloadType = 0;
  if (tokens.empty() || !ReadInt32(tokens[0], &payloadType)) return false;
  std::string encodingName = tokens.size() >= 2 ? tokens[1] : std::string();
  int32_t clockRate = 0;
  // Without a clock rate the 0 above is stored, and it also replaces a static default: "0 PCMU"
  // leaves payload type 0 with rate 0, not 8000.
  if (tokens.size() >= 3 && !ReadInt32(tokens[2], &clockRate)) return false;
  int32_t channels = 1;
  if (tokens.size() == 4 && !ReadInt32(tokens[3], &channels)) return false;
  SDPFormat* format = FindFormat(media, payloadType);
  // A mapping for a number the m= line did not list is ignored. This comes after the number
  // checks, so a malformed line still fails even when its payload type is not listed.
  if (format == nullptr) return true;
  format->codec = CodecFromEncodingName(encodingName);
  format->clockRate = clockRate;
  format->channels = channels;
  return true;
}

// a=fmtp:<payload type> <name>=<value>;... Values keep every "=" after the
// first, so base64 padding survives.
bool ParseFmtp(const std::string& value, SDPMedia* media) {
  std::vector<std::string> tokens = Split(value, "; ");
  int32_t payloadType = 0;
  if (tokens.empty() || !ReadInt32(tokens[0], &payloadType)) return false;
  SDPFormat* format = FindFormat(media, payloadType);
  if (format == nullptr) return true;
  for (size_t i = 1; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    size_t equals = token.find('=');
    // A token without "=" is stored as the value of an empty name; emplace keeps only the first
    // such token.
    std::string name = equals == std::string::npos ? std::string() : token.substr(0, equals);
    std::string parameter = equals == std::string::npos ? token : token.substr(equals + 1);
    format->fmtpParameters.emplace(name, parameter);  // an existing name keeps its value
  }
  return true;
}

bool ParseMediaAttribute(const std::string& value, SDPMedia* media) {
  size_t colon = value.find(':');
  // Only the first ":" separates, so a control URL keeps its own colons. An attribute without one
  // is stored with its name as its value: "recvonly" becomes the pair recvonly, recvonly, unlike
  // at session level, where the value is empty.
  std::string name = colon == std::string::npos ? value : value.substr(0, colon);
  std::string text = colon == std::string::npos ? value : value.substr(colon + 1);
  if (name == "rtpmap") return ParseRtpmap(text, media);
  if (name == "fmtp") return ParseFmtp(text, media);
  if (name == "control") {
    media->control = text;
  } else {
    media->attributes.emplace_back(name, text);
  }
  return true;
}

// Session attributes are read as name:value with the value cut at the next
// ":". A flag attribute (a=recvonly) is kept with an empty value; an empty a=
// stores nothing.
void ParseSessionAttribute(const std::string& value, SDPSession& session) {
  std::vector<std::string> tokens = Split(value, ":");
  if (tokens.empty()) return;
  const std::string& name = tokens[0];
  std::string text = tokens.size() >= 2 ? tokens[1] : std::string();
  // These three go to fields of their own, where a later line replaces an earlier one, and Reset
  // carries them over. Others are appended to the list, duplicates included.
  if (name == "tool") {
    session.tool = text;
  } else if (name == "type") {
    session.type = text;
  } else if (name == "control") {
    session.control = text;
  } else {
    session.attributes.emplace_back(name, text);
  }
}

// Always returns false, so a caller can report and leave in one statement. errorText may be null
// when the reason is not wanted.
bool Fail(std::string* errorText, const char* message) {
  if (errorText != nullptr) *errorText = message;
  return false;
}

}  // namespace

CodecType CodecFromEncodingName(const std::string& name) {
  static const struct {
    const char* name;
    CodecType codec;
  } kEncodingNames[] = {
      {"H264", CodecType::H264},          {"MP4V-ES", CodecType::MPEG4},      {"JPEG", CodecType::JPEG},
      {"H263", CodecType::H263},          {"mpeg4-generic", CodecType::AAC},  {"G726-24", CodecType::G726_24},
      {"G726-32", CodecType::G726_32},    {"G726-16", CodecType::G726_16},    {"G726-40", CodecType::G726_40},
      {"PCMA", CodecType::G711A},         {"PCMU", CodecType::G711U},         {"octet-stream", CodecType::Data},
  };
  for (const auto& entry : kEncodingNames) {
    if (name == entry.name) return entry.codec;
  }
  // An unlisted name is not an error: ParseRtpmap stores Unknown and the parse goes on to the next
  // line.
  return CodecType::Unknown;
}

SDPMediaType MediaTypeFromName(const std::string& name) {
  if (name == "audio") return SDPMediaType::Audio;
  if (name == "video") return SDPMediaType::Video;
  if (name == "text") return SDPMediaType::Text;
  if (name == "application") return SDPMediaType::Application;
  if (name == "message") return SDPMediaType::Message;
  if (name == "data") return SDPMediaType::Data;
  return SDPMediaType::Other;
}

bool ParseSDP(SDPSession& session, const std::string& text, std::string* errorText) {
  // Besides rejecting other text, empty text included, this makes the first line a v= line, so
  // inSession is set before any other line is read.
  if (text.compare(0, 2, "v=") != 0) return Fail(errorText, "SDP doesn't start with v=");
  bool inSession = false;
  bool inMedia = false;
  // Non-null whenever inMedia is true, since only an m= line sets that flag. After the first line
  // exactly one of the two flags is true, and it decides where c= and a= lines go.
  SDPMedia* currentMedia = nullptr;

  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // For CRLF endings this removes the CR before the newline. Lines ending in a bare newline, and
    // a last line without one, are read as well.
    size_t cr = line.rfind('\r');
    if (cr != std::string::npos) line.resize(cr);

    size_t equals = line.find('=');
    // A line without "=" is used whole as both type and value. A blank line therefore has an empty
    // type, which matches no branch.
    std::string type = equals == std::string::npos ? line : line.substr(0, equals);
    std::string value = equals == std::string::npos ? line : line.substr(equals + 1);

    if (type == "v") {
      if (!ReadInt32(value, &session.version)) return Fail(errorText, "SDP version failed to parse");
      inSession = true;
      inMedia = false;
    } else if (type == "o") {
      std::vector<std::string> fields = Split(value, " ");
      // The six fields stay text, so a session id of any length is kept without a range check.
      if (fields.size() != 6) return Fail(errorText, "SDP origin failed to parse");
      session.originUser = fields[0];
      session.originSessionId = fields[1];
      session.originSessionVersion = fields[2];
      session.originNetType = fields[3];
      session.originAddrType = fields[4];
      session.originAddress = fields[5];
    } else if (type == "s") {
      session.sessionName = value;
    } else if (type == "u") {
      session.uri = value;
    } else if (type == "e") {
      session.email = value;
    } else if (type == "p") {
      session.phone = value;
    } else if (type == "i") {
      // Appended with no separator. An i= below an m= line lands here too, as this branch does not
      // look at the scope.
      session.information += value;
    } else if (type == "c") {
      if (inSession) {
        SDPConnection connection;
        if (!ParseConnection(value, &connection)) return Fail(errorText, "SDP connection data failed to parse");
        session.connections.push_back(connection);
      }
      if (inMedia) {
        std::unique_ptr<SDPConnection> connection(new SDPConnection);
        if (!ParseConnection(value, connection.get())) {
          return Fail(errorText, "SDP media connection failed to parse");
        }
        currentMedia->connection = std::move(connection);
      }
    } else if (type == "b") {
      std::vector<std::string> fields = Split(value, ":");
      int32_t bandwidth = 0;
      // "AS:512" gives type AS and bandwidth 512. The result belongs to the session even below an
      // m= line, so the last b= of the text wins.
      if (fields.size() != 2 || !ReadInt32(fields[1], &bandwidth)) {
        return Fail(errorText, "SDP bandwidth failed to parse");
      }
      session.bandwidthType = fields[0];
      session.bandwidth = bandwidth;
    } else if (type == "t") {
      std::vector<std::string> fields = Split(value, " ");
      uint64_t startTime = 0;
      uint64_t stopTime = 0;
      if (fields.size() != 2 || !ReadUInt64(fields[0], &startTime) || !ReadUInt64(fields[1], &stopTime)) {
        return Fail(errorText, "SDP timing failed to parse");
      }
      session.timing.emplace_back(startTime, stopTime);
    } else if (type == "a") {
      if (inSession) ParseSessionAttribute(value, session);
      if (inMedia && !ParseMediaAttribute(value, currentMedia)) {
        return Fail(errorText, "SDP media attribute failed to parse");
      }
    } else if (type == "m") {
      std::unique_ptr<SDPMedia> media(new SDPMedia);
      // The media is parsed before it joins the session, so a bad m= line leaves no half-filled
      // entry behind.
      if (!ParseMediaLine(value, media.get())) return Fail(errorText, "SDP media description failed to parse");
      // The raw pointer stays good after the move below and as the vector grows, because only the
      // unique_ptr moves, not the SDPMedia it owns.
      currentMedia = media.get();
      session.media.push_back(std::move(media));
      inMedia = true;
      inSession = false;
    }
    // z=, k=, r=, blank lines and unknown letters carry nothing we use.
  }
  return true;
}

void Reset(SDPSession& session) {
  std::string tool = std::move(session.tool);
  std::string type = std::move(session.type);
  std::string control = std::move(session.control);
  // Destroys every SDPMedia of the session, so pointers obtained from FindMediaByCodec or
  // FindFormatByCodec must not be used afterwards.
  session = SDPSession();
  session.tool = std::move(tool);
  session.type = std::move(type);
  session.control = std::move(control);
}

namespace {

// Searches in the order of the m= lines. *mediaOut is written only on a match, so the caller must
// initialise it. Both pointers refer to storage owned by the session.
template <typename Predicate>
const SDPFormat* FindFormatIf(const SDPSession& session, Predicate predicate, const SDPMedia** mediaOut) {
  for (const std::unique_ptr<SDPMedia>& media : session.media) {
    for (const SDPFormat& format : media->formats) {
      if (predicate(format.codec)) {
        if (mediaOut != nullptr) *mediaOut = media.get();
        return &format;
      }
    }
  }
  return nullptr;
}

}  // namespace

// The codec decides, not the media type: a format whose codec satisfies IsVideoCodec counts even
// under an m= line of another type.
CodecType FirstVideoCodec(const SDPSession& session) {
  const SDPFormat* format = FindFormatIf(session, IsVideoCodec, nullptr);
  return format == nullptr ? CodecType::Unknown : format->codec;
}

CodecType FirstAudioCodec(const SDPSession& session) {
  const SDPFormat* format = FindFormatIf(session, IsAudioCodec, nullptr);
  return format == nullptr ? CodecType::Unknown : format->codec;
}

const SDPMedia* FindMediaByCodec(const SDPSession& session, CodecType codec) {
  const SDPMedia* media = nullptr;
  FindFormatIf(session, [codec](CodecType c) { return c == codec; }, &media);
  return media;
}

const SDPFormat* FindFormatByCodec(const SDPSession& session, CodecType codec) {
  return FindFormatIf(session, [codec](CodecType c) { return c == codec; }, nullptr);
}

int32_t GetClockRate(const SDPSession& session, CodecType codec) {
  const SDPFormat* format = FindFormatByCodec(session, codec);
  // The two failures differ: -1 means no format has the codec, 0 that the format exists but gave
  // no rate.
  return format == nullptr ? -1 : format->clockRate;
}

std::string GetFmtpParameter(const SDPSession& session, CodecType codec, const std::string& name) {
  const SDPFormat* format = FindFormatByCodec(session, codec);
  // Only the first format with the codec is asked; a parameter given just for a later one is not
  // found.
  if (format == nullptr) return std::string();
  auto it = format->fmtpParameters.find(name);
  return it == format->fmtpParameters.end() ? std::string() : it->second;
}

std::string GetMediaAttribute(const SDPSession& session, CodecType codec, const std::string& name) {
  const SDPMedia* media = FindMediaByCodec(session, codec);
  if (media == nullptr) return std::string();
  // Holds neither rtpmap, fmtp nor control, which ParseMediaAttribute handles separately, so
  // asking for those names gives an empty string.
  for (const auto& attribute : media->attributes) {
    if (attribute.first == name) return attribute.second;
  }
  return std::string();
}

std::string GetControlUrl(const SDPSession& session, const std::string& baseUrl, CodecType codec) {
  const SDPMedia* media = FindMediaByCodec(session, codec);
  if (media == nullptr) return std::string();
  Url control(media->control);
  if (!control.scheme.empty()) return media->control;
  std::string result = baseUrl;
  // Exactly one slash is added when the base lacks it: a base ending in "/live" with control
  // "trackID=1" ends in "/live/trackID=1", as does a base ending in "/live/".
  if (result.empty() || result.back() != '/') result += '/';
  return result + media->control;
}
