// Session descriptions (RFC 4566) as the camera sends them in its DESCRIBE
// reply: a narrow parser that stops at the first line it cannot read, and the
// questions the streaming layer asks of the result, by codec.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "stream/media_types.h"

enum class SDPMediaType : int32_t {
  Audio = 0,
  Video = 1,
  Text = 2,
  Application = 3,
  Message = 4,
  Data = 5,
  Other = 6,
};

struct SDPConnection {
  std::string netType;
  std::string addrType;
  std::string address;
  int32_t ttl = 0;
  int32_t numberOfAddresses = 1;
};

struct SDPFormat {
  int32_t payloadType = 0;
  CodecType codec = CodecType::Unknown;
  int32_t clockRate = 0;  // Hz; 0 when unknown
  int32_t channels = 1;
  // a=fmtp parameters; the first value given for a name stays.
  std::map<std::string, std::string> fmtpParameters;
};

typedef std::vector<std::pair<std::string, std::string>> SDPAttributeList;

struct SDPMedia {
  SDPMediaType mediaType = SDPMediaType::Other;
  int32_t port = 0;
  std::string protocol;
  std::vector<SDPFormat> formats;
  std::string control;             // media-level a=control; empty if none
  SDPAttributeList attributes;     // every other media attribute but rtpmap and fmtp
  std::unique_ptr<SDPConnection> connection;  // the last media-level c=
};

struct SDPSession {
  int32_t version = 0;
  std::string originUser;
  std::string originSessionId;
  std::string originSessionVersion;
  std::string originNetType;
  std::string originAddrType;
  std::string originAddress;
  std::string sessionName;
  std::string information;  // every i= value, appended
  std::string uri;
  std::string email;
  std::string phone;
  std::vector<SDPConnection> connections;
  std::string bandwidthType;  // of the last b= line
  int32_t bandwidth = 0;
  std::vector<std::pair<uint64_t, uint64_t>> timing;
  SDPAttributeList attributes;  // session-level, except tool, type and control
  std::vector<std::unique_ptr<SDPMedia>> media;
  std::string tool;
  std::string type;
  std::string control;
};

// Adds what text describes to the session (it is not emptied first). False
// with *errorText set on the first line that does not parse; what came before
// that line stays in the session.
bool ParseSDP(SDPSession& session, const std::string& text, std::string* errorText);
// Empties every field except tool, type and control.
void Reset(SDPSession& session);

// The codec an RTP encoding name stands for; matched exactly.
CodecType CodecFromEncodingName(const std::string& name);
SDPMediaType MediaTypeFromName(const std::string& name);

// The first video (audio) codec over the media and their formats, in order;
// Unknown when there is none.
CodecType FirstVideoCodec(const SDPSession& session);
CodecType FirstAudioCodec(const SDPSession& session);
// The first media (format) with a format of that codec, or null.
const SDPMedia* FindMediaByCodec(const SDPSession& session, CodecType codec);
const SDPFormat* FindFormatByCodec(const SDPSession& session, CodecType codec);
// The clock rate of the codec's format, -1 when no format has the codec.
int32_t GetClockRate(const SDPSession& session, CodecType codec);
// One fmtp parameter of the codec's format (exact name); empty when absent.
std::string GetFmtpParameter(const SDPSession& session, CodecType codec, const std::string& name);
// The first attribute called name of the codec's media; empty when absent.
std::string GetMediaAttribute(const SDPSession& session, CodecType codec, const std::string& name);
// The URL for SETUP of the codec's track: the media control appended to
// baseUrl when relative (no scheme), the control itself when absolute; empty
// when no format has the codec.
std::string GetControlUrl(const SDPSession& session, const std::string& baseUrl, CodecType codec);
