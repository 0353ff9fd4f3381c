// The records the plug-in hands to the host callback, field by field: log
// lines with their length limit, video and audio frame records, documents and
// releases.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>

#include "plugin/host_interface.h"
#include "support/host_capture.h"

namespace {

// Compares the records a HostCapture receives with literal numbers, so a change in the record
// layout or in a constant shows up here. A test makes its HostCapture first, calls the send
// function, then picks the records out of the capture, mostly by kind. ExpectHeader checks the
// head that the record kinds share: size, version, zeroed reserved words, kind, format and source.
// The test itself then checks the payload and the fields that belong to its kind. Lengths are in
// bytes.
void ExpectHeader(const HostRecord& r, uint64_t kind, uint64_t format, uint64_t source) {
  EXPECT_EQ(r.size, 224u);
  EXPECT_EQ(r.version, 1u);
  EXPECT_EQ(r.reserved0, 0u);
  EXPECT_EQ(r.reserved1, 0u);
  EXPECT_EQ(r.kind, kind);
  EXPECT_EQ(r.format, format);
  EXPECT_EQ(r.source, source);
}

TEST(HostRecords, LogLinesAreCutTo511Characters) {
  HostCapture host;
  const std::string longText(600, 'a');
  HostLog(kLogWarning, "%s", longText.c_str());
  HostLog(kLogTrace, "short %d", 7);
  auto logs = host.OfKind(kRecordLog);
  ASSERT_EQ(logs.size(), 2u);
  ExpectHeader(logs[0].raw, kRecordLog, 0x01000002, PluginID);
  // The 600 characters become 511 plus a terminating NUL, and the length counts that NUL. The
  // short line follows the same rule: 7 characters give a length of 8.
  EXPECT_EQ(logs[0].raw.payloadLength, 512u);
  EXPECT_EQ(logs[0].payload.back(), '\0');
  EXPECT_EQ(logs[0].text(), std::string(511, 'a'));
  EXPECT_EQ(logs[0].level(), 50u);
  EXPECT_EQ(logs[1].text(), "short 7");
  EXPECT_EQ(logs[1].raw.payloadLength, 8u);
  EXPECT_EQ(logs[1].level(), 0u);
}

// Every line reaches the host with its control characters escaped, wherever
// they came from (here a host's address holding CR LF, and a reason phrase
// with a terminal sequence); a failure listener hears the line as formatted.
TEST(HostRecords, LogLinesEscapeControlCharacters) {
  // Keeps a copy of the text, so that it can be compared after the call has returned.
  struct Listener : FailureListener {
    void OnFailureLine(int, const char* text) override { heard = text; }
    std::string heard;
  } listener;
  HostCapture host;
  {
    // The scope ends with the inner block, so the second line below cannot overwrite what the
    // listener heard.
    ScopedFailureListener scope(&listener);
    HostLog(kLogWarning, "%s RTSP answered 404 %s", "10.0.0.1\r\n10.0.0.2", "Not\x1b[2J Found\x07");
  }
  const std::string line(600, '\n');
  HostLog(kLogTrace, "%s", line.c_str());
  auto logs = host.OfKind(kRecordLog);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].text(), "10.0.0.1\\x0d\\x0a10.0.0.2 RTSP answered 404 Not\\x1b[2J Found\\x07");
  EXPECT_EQ(logs[0].raw.payloadLength, logs[0].text().size() + 1);
  EXPECT_EQ(listener.heard, "10.0.0.1\r\n10.0.0.2 RTSP answered 404 Not\x1b[2J Found\x07");
  // Cut at 511 characters, between escapes.
  std::string expected;
  // An escaped newline takes 4 characters. 127 of them fill 508; a 128th would need 512, one more
  // than the limit, so it is left out whole.
  for (int i = 0; i < 127; ++i) expected += "\\x0a";
  EXPECT_EQ(logs[1].text(), expected);
}

TEST(HostRecords, VideoRecordCopiesAtMost128ExtraBytes) {
  uint8_t extra[200];
  // The values run from 1 to 200 without a zero, so a copied byte cannot be mistaken for the zero
  // fill behind it.
  for (int i = 0; i < 200; ++i) extra[i] = static_cast<uint8_t>(i + 1);
  const uint8_t frame[5] = {1, 2, 3, 4, 5};
  struct Case {
    uint64_t extraLength;
    uint64_t carried;
  } cases[] = {{200, 128}, {0, 0}, {3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extraLength);
    HostCapture host;
    SendVideoFrame(frame, sizeof frame, 0x00290301, 1700000000, 999, 64, 1, 0x05, c.extraLength, extra);
    auto records = host.OfKind(kRecordVideo);
    ASSERT_EQ(records.size(), 1u);
    const HostRecord& r = records[0].raw;
    ExpectHeader(r, kRecordVideo, 0x01000040, 0x00290301);
    EXPECT_EQ(r.payloadLength, 5u);
    // The payload is the address of the caller's own frame, whereas the extra bytes are copied
    // into the record.
    EXPECT_EQ(r.payload, reinterpret_cast<uintptr_t>(frame));
    EXPECT_EQ(r.u.media.blockSize, 168u);
    EXPECT_EQ(r.u.media.blockVersion, 1u);
    EXPECT_EQ(r.u.media.seconds, 1700000000u);
    EXPECT_EQ(r.u.media.milliseconds, 999);
    EXPECT_EQ(r.u.media.frameType, 1);
    EXPECT_EQ(r.u.media.flags, 0x05);
    EXPECT_EQ(r.u.media.extraLength, c.carried);
    // With 3 extra bytes, entries 0 to 2 must match and the rest must be zero; with 200, the array
    // is full and the remaining 72 are dropped.
    for (size_t i = 0; i < kMaxExtraBytes; ++i) EXPECT_EQ(r.u.media.extra[i], i < c.carried ? extra[i] : 0) << i;
  }
}

TEST(HostRecords, AudioRecordLeavesVideoFieldsZero) {
  HostCapture host;
  const uint8_t frame[160] = {0};
  SendAudioFrame(frame, sizeof frame, 0x00290110, 1700000001, 20, 0);
  auto records = host.OfKind(kRecordAudio);
  ASSERT_EQ(records.size(), 1u);
  const HostRecord& r = records[0].raw;
  ExpectHeader(r, kRecordAudio, 0x01000000, 0x00290110);
  EXPECT_EQ(r.payloadLength, 160u);
  EXPECT_EQ(r.u.media.seconds, 1700000001u);
  EXPECT_EQ(r.u.media.milliseconds, 20);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r);
  // Looks at raw bytes rather than fields, so padding and the unused extra area count too.
  for (size_t offset = 82; offset < 224; ++offset) EXPECT_EQ(bytes[offset], 0) << offset;
}

TEST(HostRecords, DocumentLengthIsThePrintedText) {
  HostCapture host;
  TiXmlDocument document;
  // LinkEndChild hands the new node to the document, which deletes it. The root pointer below is
  // therefore good for as long as the document lives.
  document.LinkEndChild(new TiXmlDeclaration("", "", ""));
  TiXmlElement* root = document.LinkEndChild(new TiXmlElement("Nexo"))->ToElement();
  root->SetAttribute("Delta", 0);
  SendDocument(document, kRecordConfig);
  SendDocument(document, kRecordReport);
  auto records = host.Records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& rec : records) {
    ExpectHeader(rec.raw, rec.raw.kind, 0x01000010, PluginID);
    EXPECT_EQ(rec.text(), "<?xml ?><Nexo Delta=\"0\" />");
    // No terminating NUL is counted here, unlike in a log line.
    EXPECT_EQ(rec.raw.payloadLength, rec.text().size());
  }
  EXPECT_EQ(records[0].kind(), kRecordConfig);
  EXPECT_EQ(records[1].kind(), kRecordReport);
}

TEST(HostRecords, ReleaseCarriesTheBufferAddress) {
  HostCapture host;
  char buffer[4];
  // The buffer stays unset because only its address goes into the record.
  ReleaseBuffer(buffer);
  auto records = host.Records();
  ASSERT_EQ(records.size(), 1u);
  ExpectHeader(records[0].raw, kRecordRelease, 0, PluginID);
  EXPECT_EQ(records[0].raw.payload, reinterpret_cast<uintptr_t>(buffer));
  EXPECT_EQ(records[0].raw.payloadLength, 0u);
}

}  // namespace
