// The camera's status document: the line grammar, first occurrences, headers
// whose name is empty, bounds of the text, and the numeric lookups.
#include "camera/status_document.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Parses text from a buffer of exactly its length: no NUL follows it, so a
// read past the end shows under AddressSanitizer.
ResponseMap Parse(const std::string& text, bool* ok = nullptr) {
  // A std::string keeps a NUL after its text, which would hide a read one past the end; a heap
  // block of the exact size does not.
  std::unique_ptr<char[]> buffer(new char[text.size()]);
  std::copy(text.begin(), text.end(), buffer.get());
  ResponseMap map;
  bool parsed = GetCorvaneResponseMap(buffer.get(), text.size(), &map);
  if (ok != nullptr) *ok = parsed;
  return map;
}

TEST(StatusDocument, LinesIntoSectionsAndKeys) {
  struct Case {
    const char* what;
    std::string text;
    ResponseMap expected;
  };
  // The grammar counts characters instead of trimming: a key text loses its last character, the
  // space before the colon, and a value text its first and last, the space and the CR. That is why
  // "ab : cd" without a line end gives "c", and why "vga " keeps its inner space. A "[" anywhere
  // in a line makes it a header, even inside a value. Keys under an empty name are dropped instead
  // of falling into the section before it.
  const Case cases[] = {
      {"camera form with CR LF",
       "[image_q_param]\r\nalc_level : 5\r\ncolor_gain : -3\r\n",
       {{"image_q_param", {{"alc_level", "5"}, {"color_gain", "-3"}}}}},
      {"two-character key and value texts", "[s]\na : b\r\n", {{"s", {{"a", "b"}}}}},
      {"key text of one character ignored", "[s]\nx: y\r\n", {{"s", {}}}},
      {"value text of one character ignored", "[s]\nkey :\r\n", {{"s", {}}}},
      {"line without a colon ignored", "[s]\njust text\r\n", {{"s", {}}}},
      {"further colons stay in the value", "[s]\nversion : 1.2:3\r\n", {{"s", {{"version", "1.2:3"}}}}},
      {"leading colons skipped", "[s]\n::ab : cd\r\n", {{"s", {{"ab", "cd"}}}}},
      {"spaces in the value kept", "[basic_param]\njpeg_res : vga \r\n", {{"basic_param", {{"jpeg_res", "vga "}}}}},
      {"a bracket makes a header", "[s]\nname : cam[1]\r\n", {{"s", {}}, {"1", {}}}},
      {"header without closing bracket runs to the line end", "[abc\nk1 : v1\r\n", {{"abc", {{"k1", "v1"}}}}},
      {"closing brackets after the opening one skipped", "[]]abc]x\nk1 : v1\r\n", {{"abc", {{"k1", "v1"}}}}},
      {"'[x' is no header, and no key line either", "[s]\n[x\n", {{"s", {}}}},
      {"'[x' with its CR is a header", "[s]\n[x\r\n", {{"s", {}}, {"x\r", {}}}},
      {"runs of LF give no lines", "\n\n[s]\n\n\nab : cd\r\n\n", {{"s", {{"ab", "cd"}}}}},
      {"second header adds to the first; first value wins",
       "[s]\nab : 1\r\n[t]\nab : 2\r\n[s]\nab : 3\r\ncd : 4\r\n",
       {{"s", {{"ab", "1"}, {"cd", "4"}}}, {"t", {{"ab", "2"}}}}},
      {"key lines before the first header dropped", "ab : cd\r\n[s]\nef : gh\r\n", {{"s", {{"ef", "gh"}}}}},
      {"no LF at the end", "[s]\nab : cd", {{"s", {{"ab", "c"}}}}},
      {"empty name: an unnamed section that no lookup finds", "[]]\nab : cd\r\n[s]\nef : gh\r\n",
       {{"s", {{"ef", "gh"}}}}},
      {"only brackets", "[]]]]\nab : cd\r\n", {}},
      {"empty name with the camera's CR", "[]\r\nab : cd\r\n", {}},
      {"empty name after a named section: its keys go nowhere", "[s]\nab : 1\r\n[]]\ncd : 2\r\n",
       {{"s", {{"ab", "1"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool ok = false;
    // Whole maps are compared, so an unexpected extra section or key fails too. Parsing reports
    // success even when no section comes out.
    EXPECT_EQ(Parse(c.text, &ok), c.expected);
    EXPECT_TRUE(ok);
  }
}

TEST(StatusDocument, EmptyAndNullTexts) {
  // The old entry shows that a null text empties the map while still reporting success. A length
  // of 0 reports failure, although the pointer does lead to text.
  ResponseMap map{{"old", {}}};
  EXPECT_FALSE(GetCorvaneResponseMap("[s]\n", 0, &map));
  EXPECT_TRUE(GetCorvaneResponseMap(nullptr, 10, &map));
  EXPECT_TRUE(map.empty());
}

TEST(StatusDocument, ReadsOnlyWithinTheLength) {
  // The buffer goes on past the length given: nothing beyond it is read.
  const char text[] = "[s]\nab : cd\r\n[t]\nef : gh\r\n";
  ResponseMap map;
  // 16 is 4 + 9 + 3 characters: the first header, its key line and "[t]" without its LF. The
  // second section is therefore present but has no keys.
  ASSERT_TRUE(GetCorvaneResponseMap(text, 16, &map));
  EXPECT_EQ(map, (ResponseMap{{"s", {{"ab", "cd"}}}, {"t", {}}}));
  // NUL bytes are text like any other.
  const std::string withNul("[s]\nab : c\0d\r\n", 14);
  EXPECT_EQ(Parse(withNul), (ResponseMap{{"s", {{"ab", std::string("c\0d", 3)}}}}));
}

TEST(StatusDocument, SectionsAndKeysAreBounded) {
  std::string text;
  // Names must differ, since a repeated header adds to the existing section and would not count
  // towards the limit.
  for (size_t i = 0; i < kMaxStatusSections + 10; ++i) text += "[s" + std::to_string(i) + "]\nab : cd\r\n";
  ResponseMap map = Parse(text);
  EXPECT_EQ(map.size(), kMaxStatusSections);
  // Sections are numbered from 0, so this is the first one past the limit: the earliest are kept
  // and later ones dropped.
  EXPECT_EQ(map.count("s" + std::to_string(kMaxStatusSections)), 0u);
  text = "[s]\n";
  for (size_t i = 0; i < kMaxStatusKeysPerSection + 10; ++i) text += "k" + std::to_string(i) + " : v\r\n";
  EXPECT_EQ(Parse(text)["s"].size(), kMaxStatusKeysPerSection);
}

TEST(StatusDocument, LookupsAreExact) {
  ResponseMap map = Parse("[model_serial_param]\nmodel : X100\r\n");
  EXPECT_EQ(FindParam(map, "model_serial_param", "model"), std::optional<std::string>("X100"));
  // Case, a trailing space, an empty section name and a mere prefix each have to miss.
  EXPECT_FALSE(FindParam(map, "Model_serial_param", "model"));
  EXPECT_FALSE(FindParam(map, "model_serial_param", "model "));
  EXPECT_FALSE(FindParam(map, "", "model"));
  EXPECT_FALSE(FindParam(map, "model_serial_param", "mode"));
}

TEST(StatusDocument, IntegerValues) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  };
  // Leading blanks and one sign are accepted, then digits up to the first other character, so
  // "15fps" is 15 and "12.5" is 12. A blank between sign and digit gives no value. Numbers outside
  // int32_t also give none rather than being limited to the nearest end.
  const Case cases[] = {
      {"5", 5},         {"-3", -3},       {"+7", 7},         {"  12", 12},          {"\t-20", -20},
      {"15fps", 15},    {"12.5", 12},     {"", std::nullopt}, {"x1", std::nullopt}, {"-", std::nullopt},
      {"- 1", std::nullopt}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt}, {"-2147483649", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseStatusInt(c.text), c.value);
    ResponseMap map{{"s", {{"k", c.text}}}};
    // The lookup passes the parse result on, so a caller cannot tell an unreadable value from a
    // missing key.
    EXPECT_EQ(FindIntParam(map, "s", "k"), c.value);
  }
  EXPECT_FALSE(FindIntParam(ResponseMap{}, "s", "k"));
}

TEST(StatusDocument, NumberValues) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // Narrower than strtod, which would accept "inf" and "nan" and read "0x1A" as 26; here the hex
  // text stops at the x and gives 0. A point needs a digit on at least one side, and a comma ends
  // the number.
  const Case cases[] = {
      {"12.5", 12.5}, {"25", 25.0},  {" 30.0", 30.0}, {"-1.5", -1.5},          {".5", 0.5},
      {"15.", 15.0},  {"12,5", 12.0}, {"", std::nullopt}, {".", std::nullopt}, {"inf", std::nullopt},
      {"nan", std::nullopt}, {"0x1A", 0.0}, {"1234567890123456789", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Exact comparison works because the fractions used, .5 throughout, have an exact binary form.
    EXPECT_EQ(ParseStatusFloat(c.text), c.value);
    ResponseMap map{{"s", {{"k", c.text}}}};
    EXPECT_EQ(FindFloatParam(map, "s", "k"), c.value);
  }
}

}  // namespace
