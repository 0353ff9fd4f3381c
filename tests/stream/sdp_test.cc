// Session description parsing and the queries by codec: failures by line,
// static and rtpmap formats, fmtp parameters, connection forms, control URLs.
#include "stream/sdp.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What a camera of this family answers to DESCRIBE (CR LF line ends).
const char kCameraSdp[] =
    "v=0\r\n"
    "o=- 1234 1 IN IP4 10.1.1.5\r\n"
    "s=Media Presentation\r\n"
    "i=Live \r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "b=AS:50000\r\n"
    "t=0 0\r\n"
    "a=control:*\r\n"
    "a=range:npt=0.000000-\r\n"
    "a=recvonly\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "i=view\r\n"
    "b=AS:4000\r\n"
    "a=framerate:30.0\r\n"
    "a=control:trackID=1\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=4D4029; "
    "sprop-parameter-sets=Z01AKZpmBQHtCAAAAwAIAAADAZR4wZU=,aO48gA==\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "a=control:trackID=2\r\n";

// Removes each carriage return wherever it stands, not only those before a line feed. In
// kCameraSdp they occur only at line ends, so the result is the same description with bare LF line
// ends.
std::string WithLf(std::string text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

// For texts that must parse. It uses EXPECT_TRUE because the ASSERT macros need a function
// returning void, so after a failure the caller still goes on with whatever was parsed up to the
// bad line; the message then carries the parser's error and the whole text.
SDPSession Parse(const std::string& text) {
  SDPSession session;
  std::string error;
  EXPECT_TRUE(ParseSDP(session, text, &error)) << error << "\n" << text;
  return session;
}

// Everything a session holds, as text, to compare two parses.
std::string Dump(const SDPSession& s) {
  // A field that is not written here cannot make two sessions differ, so a field added to the
  // session has to be added here as well to be compared.
  std::string out = std::to_string(s.version) + "|" + s.originUser + "," + s.originSessionId + "," +
                    s.originSessionVersion + "," + s.originNetType + "," + s.originAddrType + "," +
                    s.originAddress + "|" + s.sessionName + "|" + s.information + "|" + s.bandwidthType + ":" +
                    std::to_string(s.bandwidth) + "|" + s.tool + s.type + s.control + "|";
  for (const auto& c : s.connections) out += c.netType + c.addrType + c.address + ";";
  for (const auto& t : s.timing) out += std::to_string(t.first) + "-" + std::to_string(t.second) + ";";
  for (const auto& a : s.attributes) out += a.first + "=" + a.second + ";";
  // Each media starts on a line of its own, so a failed comparison points at the media that
  // differs. The enum values are cast because std::to_string takes only arithmetic types.
  for (const auto& m : s.media) {
    out += "\nm " + std::to_string(static_cast<int>(m->mediaType)) + " " + std::to_string(m->port) + " " +
           m->protocol + " " + m->control;
    for (const auto& a : m->attributes) out += " " + a.first + "=" + a.second;
    for (const auto& f : m->formats) {
      // The brackets keep one format's fmtp parameters apart from those of the next format.
      out += " [" + std::to_string(f.payloadType) + " " + std::to_string(static_cast<int>(f.codec)) + " " +
             std::to_string(f.clockRate) + " " + std::to_string(f.channels);
      for (const auto& p : f.fmtpParameters) out += " " + p.first + "=" + p.second;
      out += "]";
    }
  }
  return out;
}

TEST(SdpTest, CameraDescriptionParsesTheSameWithCrLfAndLf) {
  // The two parses are first shown to be equal as text, so the single values below need checking
  // on one of them only.
  SDPSession crlf = Parse(kCameraSdp);
  SDPSession lf = Parse(WithLf(kCameraSdp));
  EXPECT_EQ(Dump(crlf), Dump(lf));

  EXPECT_EQ(crlf.originUser + "," + crlf.originSessionId + "," + crlf.originSessionVersion + "," +
                crlf.originNetType + "," + crlf.originAddrType + "," + crlf.originAddress,
            "-,1234,1,IN,IP4,10.1.1.5");
  EXPECT_EQ(crlf.sessionName, "Media Presentation");
  // The blank between the words is the one that ends the session's "i=Live " line: values are
  // joined as they stand, with nothing trimmed or inserted.
  EXPECT_EQ(crlf.information, "Live view");  // media-level i= is appended too
  EXPECT_EQ(crlf.bandwidthType, "AS");
  EXPECT_EQ(crlf.bandwidth, 4000);  // the media-level b= overwrote the session's
  ASSERT_EQ(crlf.timing.size(), 1u);
  EXPECT_EQ(crlf.control, "*");
  // Of the session's three a= lines, control goes to its own field, which leaves range and
  // recvonly. Attributes after the first m= line belong to their media and are not counted here.
  ASSERT_EQ(crlf.attributes.size(), 2u);
  EXPECT_EQ(crlf.attributes[0], std::make_pair(std::string("range"), std::string("npt=0.000000-")));
  // At session level an attribute without ":" gets an empty value; at media level its name is
  // repeated as the value, see SessionAttributesBeforeTheFirstMediaOnly.
  EXPECT_EQ(crlf.attributes[1], std::make_pair(std::string("recvonly"), std::string()));
  ASSERT_EQ(crlf.media.size(), 2u);

  const SDPMedia& video = *crlf.media[0];
  EXPECT_EQ(video.mediaType, SDPMediaType::Video);
  EXPECT_EQ(video.protocol, "RTP/AVP");
  EXPECT_EQ(video.control, "trackID=1");
  ASSERT_EQ(video.formats.size(), 1u);
  EXPECT_EQ(video.formats[0].payloadType, 96);
  EXPECT_EQ(video.formats[0].codec, CodecType::H264);
  EXPECT_EQ(video.formats[0].clockRate, 90000);
  // The rtpmap "H264/90000" has no third part, so the channel count stays at its default of 1.
  EXPECT_EQ(video.formats[0].channels, 1);

  EXPECT_EQ(FirstVideoCodec(crlf), CodecType::H264);
  // The audio media has no rtpmap: codec and clock rate both follow from payload type 0 alone.
  EXPECT_EQ(FirstAudioCodec(crlf), CodecType::G711U);
  EXPECT_EQ(GetClockRate(crlf, CodecType::G711U), 8000);
  EXPECT_EQ(GetMediaAttribute(crlf, CodecType::H264, "framerate"), "30.0");
  // Attribute names are matched by case, and a name that is not found gives an empty string rather
  // than an error. The same holds for fmtp names, as "packetization-Mode" shows below.
  EXPECT_EQ(GetMediaAttribute(crlf, CodecType::H264, "Framerate"), "");
  // Three parameters, one behind a space; base64 padding stays.
  const SDPFormat* h264 = FindFormatByCodec(crlf, CodecType::H264);
  // Has to stop the test on null, since the next line dereferences the pointer.
  ASSERT_NE(h264, nullptr);
  EXPECT_EQ(h264->fmtpParameters.size(), 3u);
  EXPECT_EQ(GetFmtpParameter(crlf, CodecType::H264, "profile-level-id"), "4D4029");
  // The value holds "=" and "," itself, so a parameter may be split only at its first "=" and the
  // list only at ";".
  EXPECT_EQ(GetFmtpParameter(crlf, CodecType::H264, "sprop-parameter-sets"),
            "Z01AKZpmBQHtCAAAAwAIAAADAZR4wZU=,aO48gA==");
  EXPECT_EQ(GetFmtpParameter(crlf, CodecType::H264, "packetization-Mode"), "");
  // The codec selects the media, here the second one, and that media's control is joined to the
  // base with a slash.
  EXPECT_EQ(GetControlUrl(crlf, "rtsp://10.1.1.5:554/live", CodecType::G711U),
            "rtsp://10.1.1.5:554/live/trackID=2");

  // A line ends at its last carriage return; an earlier one is text.
  EXPECT_EQ(Parse("v=0\r\ns=one\rtwo\r\n").sessionName, "one\rtwo");
}

// Parsing stops at the first bad line and leaves the media read so far in the session. An m= line
// that fails adds no media, while a bad a= or c= line after a good m= line leaves that media in
// place: "m=video 0 RTP/AVP 96" followed by "a=fmtp:x a=b" keeps 1. An m= line with two formats,
// such as "0 8", is refused, and with a good video line before it 1 media is kept. The text also
// tells a bad c= line before the first m= from one after it.
TEST(SdpTest, FailuresNameTheLineAndKeepWhatCameBefore) {
  struct Case {
    const char* text;
    const char* error;
    size_t mediaKept;
  } cases[] = {
      {"\nv=0\n", "SDP doesn't start with v=", 0},
      {"o=- 1 1 IN IP4 1.2.3.4\nv=0\n", "SDP doesn't start with v=", 0},
      {"", "SDP doesn't start with v=", 0},
      {"v=x\n", "SDP version failed to parse", 0},
      {"v=0\no=- 1 1 IN IP4\n", "SDP origin failed to parse", 0},
      {"v=0\no=- 1 1 IN IP4 1.2.3.4 extra\n", "SDP origin failed to parse", 0},
      {"v=0\nb=AS\n", "SDP bandwidth failed to parse", 0},
      {"v=0\nb=AS:fast\n", "SDP bandwidth failed to parse", 0},
      {"v=0\nt=0\n", "SDP timing failed to parse", 0},
      {"v=0\nt=0 never\n", "SDP timing failed to parse", 0},
      {"v=0\nc=IN IP4\n", "SDP connection data failed to parse", 0},
      {"v=0\nc=IN IP4 1.2.3.4/1/2/3\n", "SDP connection data failed to parse", 0},
      {"v=0\nc=IN IP4 1.2.3.4/ttl\n", "SDP connection data failed to parse", 0},
      {"v=0\nm=video 0 RTP/AVP 96\nc=IN IP6 ::1/1/2\n", "SDP media connection failed to parse", 1},
      {"v=0\nm=audio 0 RTP/AVP 0 8\n", "SDP media description failed to parse", 0},
      {"v=0\nm=audio 0 RTP/AVP\n", "SDP media description failed to parse", 0},
      {"v=0\nm=video x RTP/AVP 96\n", "SDP media description failed to parse", 0},
      {"v=0\nm=video 0 RTP/AVP 96\nm=audio 0 RTP/AVP 0 8\n", "SDP media description failed to parse", 1},
      {"v=0\nm=video 0 RTP/AVP 96\na=fmtp:x a=b\n", "SDP media attribute failed to parse", 1},
      {"v=0\nm=video 0 RTP/AVP 96\na=fmtp:\n", "SDP media attribute failed to parse", 1},
      {"v=0\nm=video 0 RTP/AVP 96\na=rtpmap:H264/90000\n", "SDP media attribute failed to parse", 1},
      {"v=0\nm=video 0 RTP/AVP 96\na=rtpmap:96 H264/fast\n", "SDP media attribute failed to parse", 1},
      {"v=0\nm=audio 0 RTP/AVP 97\na=rtpmap:97 PCMA/8000/two\n", "SDP media attribute failed to parse", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Must be new for each case: ParseSDP adds to what the session already holds, so a shared one
    // would carry media over into the next count.
    SDPSession session;
    std::string error;
    EXPECT_FALSE(ParseSDP(session, c.text, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(session.media.size(), c.mediaKept);
  }
}

// A version line without a line end is a full description. Each query has its own answer for "not
// found": Unknown, a null pointer, -1 or an empty string.
TEST(SdpTest, LoneVersionLineHasNoMediaAndEmptyAnswers) {
  SDPSession session = Parse("v=0");
  EXPECT_TRUE(session.media.empty());
  EXPECT_EQ(FirstVideoCodec(session), CodecType::Unknown);
  EXPECT_EQ(FirstAudioCodec(session), CodecType::Unknown);
  EXPECT_EQ(FindMediaByCodec(session, CodecType::H264), nullptr);
  // No format has this codec, hence -1. A format that exists but whose rate is not known has a
  // clock rate of 0 instead, as payload type 2 does in the next test.
  EXPECT_EQ(GetClockRate(session, CodecType::H264), -1);
  EXPECT_EQ(GetFmtpParameter(session, CodecType::H264, "sprop-parameter-sets"), "");
  EXPECT_EQ(GetMediaAttribute(session, CodecType::H264, "framerate"), "");
  // Without a media for the codec the result is empty, not the base URL.
  EXPECT_EQ(GetControlUrl(session, "rtsp://cam:554/live", CodecType::H264), "");
}

// The payload type gives codec and clock rate where the static table knows it, and an rtpmap for
// the same payload type sets them by name. Names are matched whole and by case: "h264/90000"
// yields Unknown yet still sets the rate to 90000, and "AAL2-G726-40" is not taken for G726-40.
// With neither source the format stays Unknown with rate 0. The media type is matched by case too,
// so "Video" becomes Other.
TEST(SdpTest, FormatsFromStaticTableAndRtpmap) {
  struct Case {
    const char* media;
    SDPMediaType mediaType;
    int32_t payloadType;
    CodecType codec;
    int32_t clockRate;
    int32_t channels;
  } cases[] = {
      {"m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000", SDPMediaType::Video, 96, CodecType::H264, 90000, 1},
      {"m=audio 0 RTP/AVP 0", SDPMediaType::Audio, 0, CodecType::G711U, 8000, 1},
      // RFC 3551 table 4: 8 is PCMA as 0 is PCMU, with or without an rtpmap.
      {"m=audio 0 RTP/AVP 8", SDPMediaType::Audio, 8, CodecType::G711A, 8000, 1},
      {"m=audio 0 RTP/AVP 2", SDPMediaType::Audio, 2, CodecType::Unknown, 0, 1},
      {"m=audio 0 RTP/AVP 97\na=rtpmap:97 G726-16/8000", SDPMediaType::Audio, 97, CodecType::G726_16, 8000, 1},
      {"m=audio 0 RTP/AVP 97\na=rtpmap:97 G726-24/8000", SDPMediaType::Audio, 97, CodecType::G726_24, 8000, 1},
      {"m=audio 0 RTP/AVP 97\na=rtpmap:97 G726-40/8000", SDPMediaType::Audio, 97, CodecType::G726_40, 8000, 1},
      {"m=audio 0 RTP/AVP 97\na=rtpmap:97 AAL2-G726-40/8000", SDPMediaType::Audio, 97, CodecType::Unknown, 8000, 1},
      {"m=video 0 RTP/AVP 26", SDPMediaType::Video, 26, CodecType::JPEG, 90000, 1},
      {"m=audio 0 RTP/AVP 8\na=rtpmap:8 PCMA/8000", SDPMediaType::Audio, 8, CodecType::G711A, 8000, 1},
      {"m=audio 0 RTP/AVP 97\na=rtpmap:97 mpeg4-generic/8000/2", SDPMediaType::Audio, 97, CodecType::AAC, 8000, 2},
      // Five fields: the channel count is not read.
      {"m=audio 0 RTP/AVP 97\na=rtpmap:97 G726-32/8000/2/x", SDPMediaType::Audio, 97, CodecType::G726_32, 8000, 1},
      {"m=video 0 RTP/AVP 96\na=rtpmap:96 h264/90000", SDPMediaType::Video, 96, CodecType::Unknown, 90000, 1},
      // An rtpmap for a payload type the m= line does not carry changes nothing.
      {"m=video 0 RTP/AVP 96\na=rtpmap:98 H264/90000", SDPMediaType::Video, 96, CodecType::Unknown, 0, 1},
      {"m=video 0 RTP/AVP 96\na=rtpmap:96 MP4V-ES/90000", SDPMediaType::Video, 96, CodecType::MPEG4, 90000, 1},
      {"m=application 0 RTP/AVP 98\na=rtpmap:98 octet-stream/90000", SDPMediaType::Application, 98,
       CodecType::Data, 90000, 1},
      {"m=Video 0 RTP/AVP 97\na=rtpmap:97 H263/90000", SDPMediaType::Other, 97, CodecType::H263, 90000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media);
    SDPSession session = Parse(std::string("v=0\n") + c.media + "\n");
    // Guards the index below. A failed ASSERT leaves the whole test, so the remaining cases do not
    // run either.
    ASSERT_EQ(session.media.size(), 1u);
    EXPECT_EQ(session.media[0]->mediaType, c.mediaType);
    ASSERT_EQ(session.media[0]->formats.size(), 1u);
    const SDPFormat& format = session.media[0]->formats[0];
    EXPECT_EQ(format.payloadType, c.payloadType);
    EXPECT_EQ(format.codec, c.codec);
    EXPECT_EQ(format.clockRate, c.clockRate);
    EXPECT_EQ(format.channels, c.channels);
  }
}

// Parameters from an fmtp line are stored only when its payload type is the media's: the line for
// 97 parses without error but leaves nothing behind.
TEST(SdpTest, FmtpParametersKeepTheirFirstValue) {
  SDPSession session = Parse(
      "v=0\nm=video 0 RTP/AVP 96\na=rtpmap:96 MP4V-ES/90000\n"
      "a=fmtp:96 profile-level-id=1;config=000001B001;config=FF; flag\n"
      "a=fmtp:97 dropped=1\n");
  EXPECT_EQ(GetFmtpParameter(session, CodecType::MPEG4, "config"), "000001B001");
  EXPECT_EQ(GetFmtpParameter(session, CodecType::MPEG4, ""), "flag");  // a token without "="
  EXPECT_EQ(GetFmtpParameter(session, CodecType::MPEG4, "dropped"), "");
  // The three are profile-level-id, the first config and the bare flag; config=FF is dropped, not
  // stored beside the first.
  EXPECT_EQ(FindFormatByCodec(session, CodecType::MPEG4)->fmtpParameters.size(), 3u);
}

// IP4 takes "/ttl/count" and IP6 only "/count", so "ff15::101/3" means three addresses with ttl 0,
// and one more number is an error in either form. A missing count is 1. Another address type such
// as X25 is accepted whatever follows, with the address left empty.
TEST(SdpTest, ConnectionForms) {
  struct Case {
    const char* line;
    bool ok;
    const char* address;
    int32_t ttl;
    int32_t count;
  } cases[] = {
      {"c=IN IP4 224.2.36.42/127/3", true, "224.2.36.42", 127, 3},
      {"c=IN IP4 10.1.1.5", true, "10.1.1.5", 0, 1},
      {"c=IN IP4 1.2.3.4/1/2/3", false, "", 0, 0},
      {"c=IN IP6 ff15::101/3", true, "ff15::101", 0, 3},
      {"c=IN IP6 ::1/1/2", false, "", 0, 0},
      {"c=IN X25 anything/at/all/here", true, "", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Before the first m= it joins the session's list; after it, it is the
    // media's (the last one wins).
    SDPSession session;
    std::string error;
    bool ok = ParseSDP(session,
                       std::string("v=0\n") + c.line + "\nm=video 0 RTP/AVP 26\nc=IN IP4 9.9.9.9\n" + c.line + "\n",
                       &error);
    EXPECT_EQ(ok, c.ok) << error;
    if (!c.ok) {
      // The session-level copy comes first and ends the parse, so the error is the session's text
      // and not the one for a media connection.
      EXPECT_EQ(error, "SDP connection data failed to parse");
      continue;
    }
    // One entry only: the two c= lines after the m= line do not join the session's list.
    ASSERT_EQ(session.connections.size(), 1u);
    ASSERT_EQ(session.media.size(), 1u);
    ASSERT_NE(session.media[0]->connection, nullptr);
    for (const SDPConnection* connection : {&session.connections[0], session.media[0]->connection.get()}) {
      EXPECT_EQ(connection->netType, "IN");
      EXPECT_EQ(connection->address, c.address);
      EXPECT_EQ(connection->ttl, c.ttl);
      EXPECT_EQ(connection->numberOfAddresses, c.count);
    }
  }
}

// A slash is put in only where the base does not end with one, and a control that is a full rtsp
// URL replaces the base. "*" gets no special treatment and is appended like a track name.
TEST(SdpTest, ControlUrls) {
  struct Case {
    const char* base;
    const char* control;
    const char* expected;
  } cases[] = {
      {"rtsp://cam:554/live", "trackID=1", "rtsp://cam:554/live/trackID=1"},
      {"rtsp://cam:554/live/", "trackID=1", "rtsp://cam:554/live/trackID=1"},
      {"rtsp://cam:554/live", "rtsp://10.1.1.5:554/live/track1", "rtsp://10.1.1.5:554/live/track1"},
      {"rtsp://cam:554/live", "*", "rtsp://cam:554/live/*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    // Payload type 26 is JPEG without an rtpmap, so the lookup by codec finds this media. Its
    // control value keeps its colons, unlike a session-level one, which the next test shows being
    // cut.
    SDPSession session = Parse(std::string("v=0\nm=video 0 RTP/AVP 26\na=control:") + c.control + "\n");
    EXPECT_EQ(GetControlUrl(session, c.base, CodecType::JPEG), c.expected);
  }
}

TEST(SdpTest, SessionAttributesBeforeTheFirstMediaOnly) {
  SDPSession session = Parse(
      "v=0\na=tool:GStreamer\na=type:broadcast\na=control:rtsp://cam/live\na=\n"
      "m=video 0 RTP/AVP 26\na=tool:media-level\na=x-flag\n");
  // The media's own a=tool line comes later and does not overwrite this.
  EXPECT_EQ(session.tool, "GStreamer");
  EXPECT_EQ(session.type, "broadcast");
  EXPECT_EQ(session.control, "rtsp");  // the value is cut at its first ":"
  // tool, type and control went to their own fields, and the bare "a=" line adds no entry.
  EXPECT_TRUE(session.attributes.empty());
  ASSERT_EQ(session.media.size(), 1u);
  ASSERT_EQ(session.media[0]->attributes.size(), 2u);
  EXPECT_EQ(session.media[0]->attributes[0].first, "tool");
  EXPECT_EQ(session.media[0]->attributes[1], std::make_pair(std::string("x-flag"), std::string("x-flag")));
}

TEST(SdpTest, ParseAddsAndResetEmptiesAllButToolTypeControl) {
  SDPSession session = Parse(kCameraSdp);
  // Parses into the session already filled, with a null error pointer, which the parser accepts.
  // The camera's two media plus this one make three; this text has no c= line, so the connection
  // count stays at one.
  ASSERT_TRUE(ParseSDP(session, "v=1\na=tool:cam\na=type:live\nm=audio 0 RTP/AVP 0\n", nullptr));
  EXPECT_EQ(session.media.size(), 3u);
  EXPECT_EQ(session.connections.size(), 1u);
  Reset(session);
  // Only the three fields a reset keeps differ from a new session.
  SDPSession expected;
  expected.tool = "cam";
  expected.type = "live";
  // Comes from the first parse, as the second text has no control line; tool and type come from
  // the second.
  expected.control = "*";
  EXPECT_EQ(Dump(session), Dump(expected));
}

// Unlike a port that is no number, such a format does not fail the parse: the media stays, with no
// formats. The rtpmap for 0 is there to show that "x" is not read as payload type 0, since
// FirstVideoCodec would then report H264.
TEST(SdpTest, MediaFormatThatIsNoNumberIsSkipped) {
  SDPSession session = Parse("v=0\nm=video 0 RTP/AVP x\na=rtpmap:0 H264/90000\n");
  ASSERT_EQ(session.media.size(), 1u);
  EXPECT_TRUE(session.media[0]->formats.empty());
  EXPECT_EQ(FirstVideoCodec(session), CodecType::Unknown);
  EXPECT_EQ(FirstAudioCodec(session), CodecType::Unknown);
}

}  // namespace
