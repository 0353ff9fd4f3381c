// Edge behaviour of the text helpers that the protocol parsers rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/text_util.h"
#include "ptypes/ptypes.h"

namespace {

TEST(TextUtil, TrimRemovesOnlyOuterWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  abc  ", "abc"},       {"\t\r\nabc\r\n", "abc"}, {"a b", "a b"},   {" \t\r\n ", ""},
      {"", ""},                 {"\vabc", "\vabc"},       {"x\r", "x"},     {" a \t b ", "a \t b"},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    Trim(text);
    EXPECT_EQ(text, c.out) << "input [" << c.in << "]";
  }
}

TEST(TextUtil, StartsWithIsExact) {
  EXPECT_TRUE(StartsWith("RTSP/1.0", "RTSP"));
  EXPECT_TRUE(StartsWith("abc", ""));
  EXPECT_TRUE(StartsWith("", ""));
  EXPECT_FALSE(StartsWith("rtsp/1.0", "RTSP"));
  EXPECT_FALSE(StartsWith("RTS", "RTSP"));
}

TEST(TextUtil, NextTokenAdvancesOnlyWhenFound) {
  std::string text = "rtsp://cam/x";
  size_t pos = 0;
  EXPECT_EQ(NextToken(text, pos, "://"), "rtsp");
  EXPECT_EQ(pos, 7u);
  EXPECT_EQ(NextToken(text, pos, "/"), "cam");
  EXPECT_EQ(pos, 11u);
  EXPECT_EQ(NextToken(text, pos, "/"), "");
  EXPECT_EQ(pos, 11u);  // not found: unchanged
  pos = 0;
  EXPECT_EQ(NextToken(text, pos, "#"), "");
  EXPECT_EQ(pos, 0u);
  pos = 0;
  EXPECT_EQ(NextToken("://x", pos, "://"), "");  // found at once: empty token, moved on
  EXPECT_EQ(pos, 3u);
  pos = 99;
  EXPECT_EQ(NextToken(text, pos, "/"), "");  // beyond the text
  EXPECT_EQ(pos, 99u);
}

TEST(TextUtil, SplitDropsEmptyTokensAndHonoursTheLimit) {
  struct Case {
    const char* text;
    const char* delimiters;
    int maxCount;
    std::vector<std::string> tokens;
  } cases[] = {
      {"::a::b:", ":", -1, {"a", "b"}},
      {"a:b:c", ":", 2, {"a", "b"}},
      {"a:b:c", ":", 1, {"a"}},
      {"a:b:c", ":", 0, {}},
      {"", ":", -1, {}},
      {":::", ":", -1, {}},
      {"abc", ":", -1, {"abc"}},
      {"12345678;timeout=60", "; ", -1, {"12345678", "timeout=60"}},
      {"RTP/AVP/TCP;unicast;interleaved=0-1", ";", -1, {"RTP/AVP/TCP", "unicast", "interleaved=0-1"}},
      {"server_port=6970-6971", "=-", -1, {"server_port", "6970", "6971"}},
      {"a b\tc", " ", -1, {"a", "b\tc"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Split(c.text, c.delimiters, c.maxCount), c.tokens) << c.text << " limit " << c.maxCount;
  }
}

TEST(TextUtil, HexToBytes) {
  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"", {}},
      {"00ff", {0x00, 0xff}},
      {"2F", {0x2f}},
      {"2f", {0x2f}},
      {"42e01F", {0x42, 0xe0, 0x1f}},
      // Odd length: the last digit has no partner and is dropped.
      {"abc", {0xab}},
      {"7", {}},
      // Not a digit: counts as its upper-case character code, low 8 bits kept.
      {"G0", {static_cast<uint8_t>(('G' * 16) & 0xff)}},
      {"0g", {static_cast<uint8_t>('G')}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out = {0x55};  // replaced, not appended to
    EXPECT_TRUE(HexToBytes(c.text, &out));
    EXPECT_EQ(out, c.bytes) << c.text;
  }
  EXPECT_TRUE(HexToBytes("abcd", nullptr));
}

TEST(TextUtil, FindRange) {
  const int32_t table[] = {10, 20, 30};
  struct Case {
    int32_t value;
    int count;
    int index;
  } cases[] = {
      {5, 3, 0},  {10, 3, 0}, {11, 3, 0}, {19, 3, 0}, {20, 3, 1}, {29, 3, 1},
      {30, 3, 2}, {99, 3, 2}, {5, 1, 0},  {50, 1, 0}, {15, 2, 0}, {25, 2, 1},
      {INT32_MIN, 3, 0},      {INT32_MAX, 3, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindRange(c.value, table, c.count), c.index) << c.value << " in " << c.count;
  }
  // An empty table is never read.
  EXPECT_EQ(FindRange(7, table, 0), 0);
  EXPECT_EQ(FindRange(7, nullptr, 3), 0);
}

TEST(TextUtil, MapGet) {
  std::map<std::string, std::string> map = {{"model", "X100"}, {"empty", ""}};
  std::string value = "old";
  EXPECT_TRUE(MapGet(map, "model", &value));
  EXPECT_EQ(value, "X100");
  EXPECT_TRUE(MapGet(map, "empty", &value));
  EXPECT_EQ(value, "");
  value = "kept";
  EXPECT_FALSE(MapGet(map, "Model", &value));
  EXPECT_EQ(value, "kept");
}

TEST(TextUtil, FormatDateTime) {
  pt::datetime t = pt::encodedate(2012, 3, 7) + pt::encodetime(1, 5, 9, 42);
  EXPECT_EQ(FormatDateTime(t), "03/07/2012 01:05:09.042");
  // 12-hour clock, no marker.
  EXPECT_EQ(FormatDateTime(pt::encodedate(2012, 3, 7) + pt::encodetime(13, 0, 0, 999)), "03/07/2012 01:00:00.999");
  EXPECT_EQ(FormatDateTime(pt::encodedate(1999, 12, 31) + pt::encodetime(0, 0, 0, 0)), "12/31/1999 12:00:00.000");
  EXPECT_EQ(FormatDateTime(-1), "invdatetime");
  EXPECT_EQ(FormatDateTime(-5), "invdatetime");
}

// Its callers read fields made of digits alone (Content-Length, RFC 7230
// section 3.3.2; a URL port, RFC 3986 section 3.2.3; SDP's o= numbers,
// RFC 4566 section 5.2): unlike a formatted stream read, a sign is refused,
// or "+5" would be a length and "-1" a huge one.
TEST(TextUtil, ReadUnsignedDecimalTakesDigitsWithoutSign) {
  struct Case {
    const char* text;
    uint64_t max;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"554", 65535, true, 554},
      {"  \t8080", 65535, true, 8080},
      {"80abc", 65535, true, 80},
      {"abc", 65535, false, 0},
      {"", 65535, false, 0},
      {"-1", 65535, false, 0},
      {"+1", 65535, false, 0},
      {" +1", 65535, false, 0},
      {"65535", 65535, true, 65535},
      {"65536", 65535, false, 65535},
      {"99999999999999999999999", UINT64_MAX, false, UINT64_MAX},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
  };
  for (const Case& c : cases) {
    uint64_t value = 12345;
    EXPECT_EQ(ReadUnsignedDecimal(c.text, c.max, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

// Log text: control characters (C0 and DEL) become \xNN; everything else,
// UTF-8 included, stays; the limit never cuts an escape in two.
TEST(TextUtil, EscapeControlsForLogLines) {
  struct Case {
    const char* text;
    size_t size;
    const char* out;
  } cases[] = {
      {"200 OK", 64, "200 OK"},
      {"10.0.0.1\r\nforged record", 64, "10.0.0.1\\x0d\\x0aforged record"},
      {"Not \x1b[31mFound\x07", 64, "Not \\x1b[31mFound\\x07"},
      {"tab\there, DEL\x7f", 64, "tab\\x09here, DEL\\x7f"},
      {"caf\xc3\xa9 \xff", 64, "caf\xc3\xa9 \xff"},
      {"abc\r", 7, "abc"},  // room for 6: the escape does not fit whole
      {"abc\r", 8, "abc\\x0d"},
      {"abcdef", 4, "abc"},
      {"", 1, ""},
  };
  for (const Case& c : cases) {
    char out[64];
    memset(out, '#', sizeof out);
    const size_t length = EscapeControls(c.text, out, c.size);
    EXPECT_EQ(std::string(out), c.out) << c.text;
    EXPECT_EQ(length, strlen(c.out)) << c.text;
  }
}

}  // namespace
