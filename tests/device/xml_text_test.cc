// The UTF-8 check applied to host text before it is kept (RFC 3629 section 4).
#include <gtest/gtest.h>
#include <tinyxml.h>

#include "device/xml_text.h"

namespace {

TEST(XmlText, StrictUtf8) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"10.1.1.5", true},
      {"Caf\xc3\xa9", true},          // U+00E9
      {"\xe2\x82\xac", true},         // U+20AC
      {"\xf0\x9d\x84\x9e", true},     // U+1D11E
      {"\xf4\x8f\xbf\xbf", true},     // U+10FFFF
      {"\xff\xec", false},            // the fuzzer's address
      {"\xec\x41\x42", false},        // lead byte without continuation bytes
      {"\xe2\x82", false},            // cut short at the end
      {"\x80", false},                // continuation byte alone
      {"\xc0\xaf", false},            // overlong '/'
      {"\xe0\x80\xaf", false},        // overlong '/'
      {"\xed\xa0\x80", false},        // surrogate U+D800
      {"\xf4\x90\x80\x80", false},    // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},  // five-byte form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
  }
  EXPECT_FALSE(IsValidUtf8(nullptr));
}

TEST(XmlText, EveryPartOfATreeIsChecked) {
  struct Case {
    const char* document;
    bool valid;
  };
  const Case cases[] = {
      {"<Schedule><Entry FirstHour=\"0\" Note=\"Caf\xc3\xa9\">text</Entry></Schedule>", true},
      {"<Schedule><Entry FirstHour=\"0\" Note=\"\xff\"/></Schedule>", false},
      {"<Schedule><Entry>\x80</Entry></Schedule>", false},
      {"<Schedule><Entry/><Deeper><E\xe2 a=\"1\"/></Deeper></Schedule>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    TiXmlDocument document;
    document.Parse(c.document);
    ASSERT_NE(document.RootElement(), nullptr);
    EXPECT_EQ(IsValidUtf8Tree(*document.RootElement()), c.valid);
  }
}

}  // namespace
