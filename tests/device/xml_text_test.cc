// The UTF-8 check applied to host text before it is kept, and the repair of
// text from elsewhere before it is written (RFC 3629 section 4).
#include <gtest/gtest.h>
#include <tinyxml.h>

#include "device/xml_text.h"

namespace {

// Each case with the text as ValidUtf8Text makes it: a byte that begins no
// valid sequence becomes U+FFFD (R below), and reading goes on after it.
#define R "\xef\xbf\xbd"
TEST(XmlText, StrictUtf8AndTheRepairedText) {
  struct Case {
    const char* text;
    bool valid;
    const char* repaired;
  };
  const Case cases[] = {
      {"", true, ""},
      {"10.1.1.5", true, "10.1.1.5"},
      {"Caf\xc3\xa9", true, "Caf\xc3\xa9"},                // U+00E9
      {"\xe2\x82\xac", true, "\xe2\x82\xac"},             // U+20AC
      {"\xf0\x9d\x84\x9e", true, "\xf0\x9d\x84\x9e"},     // U+1D11E
      {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},     // U+10FFFF
      {"\xff\xec", false, R R},                          // the fuzzer's address
      {"\xec\x41\x42", false, R "AB"},                  // lead byte without continuation bytes
      {"\xe2\x82", false, R R},                          // cut short at the end
      {"\x80", false, R},                                 // continuation byte alone
      {"\xc0\xaf", false, R R},                          // overlong '/'
      {"\xe0\x80\xaf", false, R R R},                    // overlong '/'
      {"\xed\xa0\x80", false, R R R},                    // surrogate U+D800
      {"\xf4\x90\x80\x80", false, R R R R},              // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false, R R R R R},        // five-byte form
      {"Cam\xe9", false, "Cam" R},                        // Latin-1 at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
    EXPECT_EQ(ValidUtf8Text(c.text), c.repaired);
    EXPECT_TRUE(IsValidUtf8(ValidUtf8Text(c.text).c_str()));
  }
  EXPECT_FALSE(IsValidUtf8(nullptr));
}
#undef R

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
