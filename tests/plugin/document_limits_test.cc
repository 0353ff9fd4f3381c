// The nesting scan against TinyXML itself: for each short document the scan
// counts the depth the parser reaches (never less), through the markup that
// holds no elements: comments, CDATA, quoted values, declarations, "<!...>"
// and "<?...>" nodes, end tags, and the bytes TinyXML never sees.
#include "plugin/document_limits.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>
#include <utility>
#include <vector>

namespace {

std::string Repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// The deepest element of a parsed tree, without recursion.
int TreeDepth(const TiXmlNode* root) {
  int deepest = 0;
  std::vector<std::pair<const TiXmlNode*, int>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (node->ToElement() != nullptr) deepest = std::max(deepest, depth);
    for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
      stack.push_back({child, depth + 1});
  }
  return deepest;
}

struct ScanCase {
  const char* what;
  std::string text;
  int depth;  // what the scan counts (the limit is 32)
};

TEST(DocumentLimits, ScanCountsWhatTinyXmlDescendsInto) {
  const std::string forty = Repeat("<a>", 40);
  const ScanCase cases[] = {
      {"32 levels fit", Repeat("<a>", 32) + Repeat("</a>", 32), 32},
      {"siblings do not add up", "<r>" + Repeat("<a></a><b x=\"1\"/>", 50) + "</r>", 2},
      {"self-closing, unquoted value before />", "<r><a x=1/><b/><c/></r>", 2},
      {"comment", "<r><!--" + forty + "--></r>", 1},
      {"\"<!-->\" does not end a comment", "<r><!-->" + forty + "--></r>", 1},
      {"CDATA", "<r><![CDATA[" + forty + "]]></r>", 1},
      {"'>' and markup in a quoted value", "<r x=\">" + forty + "\" y='\"" + forty + "'>" + "<a/></r>", 2},
      {"'/>' in a quoted value", "<r>" + Repeat("<a x=\"/>\">", 10) + "</r>", 11},
      {"declaration with '>' in its version", "<?xml version=\"><!--\" ?><r>" + Repeat("<a>", 20), 21},
      {"past the limit the scan stops", "<?xml version=\"><!--\" ?><r>" + forty, 33},
      {"other declaration items end at '>'", "<?xml other=\"x><r>" + Repeat("<a>", 5), 6},
      {"\"<!...>\" ends at its first '>', quotes or not", "<r><!DOCTYPE x \"<a\"><a/></r>", 2},
      {"processing instruction ends at its first '>'", "<?pi <a ?><r><a><b/></a></r>", 3},
      {"end tags close", "<r>" + Repeat("<a><b></b></a>", 100) + "</r>", 3},
      {"end tag at the top", "</x><r><a/></r>", 2},
      {"nothing after a NUL", std::string("<r>") + '\0' + forty, 1},
      {"text", "<r>a > b &amp; c</r>", 1},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.what);
    int depth = -1;
    const DocumentCheck check = CheckDocument(c.text.data(), c.text.size(), &depth);
    EXPECT_EQ(depth, c.depth);
    EXPECT_EQ(check, c.depth > kMaxDocumentDepth ? DocumentCheck::kTooDeep : DocumentCheck::kFits);
    if (check != DocumentCheck::kFits) continue;
    TiXmlDocument document;
    document.Parse(c.text.c_str());
    EXPECT_LE(TreeDepth(&document), depth);
  }
}

TEST(DocumentLimits, DeepNestingLengthAndBrokenCharactersAreRefused) {
  const std::string deep = "<?xml ?><Nexo Delta=\"1\">" + Repeat("<Devices>", 40000);
  EXPECT_EQ(CheckDocument(deep.data(), deep.size()), DocumentCheck::kTooDeep);
  EXPECT_EQ(DocumentCheckText(DocumentCheck::kTooDeep), "nested more than 32 elements deep");

  const std::string tooLong(kMaxDocumentBytes + 1, ' ');
  EXPECT_EQ(CheckDocument(tooLong.data(), tooLong.size()), DocumentCheck::kTooLong);
  EXPECT_EQ(CheckDocument(tooLong.data(), kMaxDocumentBytes), DocumentCheck::kFits);
  EXPECT_EQ(DocumentCheckText(DocumentCheck::kTooLong), "longer than 16777216 bytes");

  // After a declaration TinyXML reads UTF-8 and takes a character's length
  // from its first byte: 0xE9 would swallow the quote after it and the value
  // would run on into the markup that follows.
  const struct {
    const char* what;
    std::string text;
    DocumentCheck expected;
  } bytes[] = {
      {"cut short by a quote", "<?xml ?><r x=\"\xE9\"><a/></r>", DocumentCheck::kBadBytes},
      {"cut short by the end", "<?xml ?><r>\xE9", DocumentCheck::kBadBytes},
      {"after a byte-order mark", "\xEF\xBB\xBF<r>\xC3<a/></r>", DocumentCheck::kBadBytes},
      {"whole UTF-8 characters", "<?xml ?><r x=\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"/>", DocumentCheck::kFits},
      {"no declaration: read byte by byte", "<r x=\"\xE9\"/>", DocumentCheck::kFits},
  };
  for (const auto& c : bytes) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CheckDocument(c.text.data(), c.text.size()), c.expected);
  }
}

}  // namespace
