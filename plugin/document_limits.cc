// The nesting scan. It walks the bytes the way TinyXML 2.6 reads them, so
// that markup TinyXML takes for text (comments, CDATA, quoted attribute
// values, declarations, "<!...>" and "<?...>" nodes) opens no element here
// either, and counts the elements TinyXML would descend into.
#include "plugin/document_limits.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstring>

namespace {

// TinyXML's own character classes, so that the scan and the parser agree on
// every byte (its whitespace test follows the C locale like the parser's).
struct TinyXmlRules : TiXmlBase {
  static bool Space(unsigned char c) { return IsWhiteSpace(static_cast<char>(c)); }
  static bool NameStart(unsigned char c) { return IsAlpha(c, TIXML_ENCODING_UNKNOWN) != 0 || c == '_'; }
  static bool NameChar(unsigned char c) {
    return IsAlphaNum(c, TIXML_ENCODING_UNKNOWN) != 0 || c == '_' || c == '-' || c == '.' || c == ':';
  }
  static int Utf8Length(unsigned char c) { return utf8ByteTable[c]; }
};

bool StartsWithNoCase(const char* p, size_t available, const char* prefix) {
  const size_t n = strlen(prefix);
  if (available < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (tolower(static_cast<unsigned char>(p[i])) != tolower(static_cast<unsigned char>(prefix[i]))) return false;
  return true;
}

class Scan {
 public:
  Scan(const char* data, size_t length) : s_(data), n_(length) {}

  // TinyXML reads a document as UTF-8 once it starts with a byte-order mark
  // or after an XML declaration; it then takes the length of each character
  // from its first byte and steps over the following bytes whatever they
  // are, so a stray lead byte swallows the quote or '<' after it (and, at
  // the end, steps past the terminating NUL). Where that can happen the scan
  // could no longer follow the parser: such bytes are refused.
  bool LeadBytesComplete() const {
    const bool bom = n_ >= 3 && static_cast<unsigned char>(s_[0]) == 0xEF &&
                     static_cast<unsigned char>(s_[1]) == 0xBB && static_cast<unsigned char>(s_[2]) == 0xBF;
    bool declaration = false;
    for (size_t i = 0; i + 5 <= n_ && !declaration; ++i)
      declaration = s_[i] == '<' && StartsWithNoCase(s_ + i, n_ - i, "<?xml");
    if (!bom && !declaration) return true;
    for (size_t i = 0; i < n_; ++i) {
      const int length = TinyXmlRules::Utf8Length(static_cast<unsigned char>(s_[i]));
      if (length <= 1) continue;
      if (i + static_cast<size_t>(length) > n_) return false;
      for (int k = 1; k < length; ++k)
        if (static_cast<unsigned char>(s_[i + k]) < 0x80) return false;
    }
    return true;
  }

  // The deepest element nesting, stopping early once it passes limit.
  int Depth(int limit) {
    size_t p = 0;
    while (p < n_ && deepest_ <= limit) {
      if (s_[p] != '<') {
        p = Find("<", p);  // text, up to the next markup
        continue;
      }
      if (depth_ > 0 && At(p + 1) == '/') {
        // An end tag: TinyXML checks its name and takes it up to '>'.
        --depth_;
        p = After(">", p + 2);
      } else if (StartsWithNoCase(s_ + p, n_ - p, "<?xml")) {
        p = Declaration(p + 5);
      } else if (Has(p, "<!--")) {
        p = After("-->", p + 4);
      } else if (Has(p, "<![CDATA[")) {
        p = After("]]>", p + 9);
      } else if (TinyXmlRules::NameStart(static_cast<unsigned char>(At(p + 1)))) {
        p = StartTag(p + 1);
      } else {
        // Anything else, "<!DOCTYPE ...>", "<?pi ...>" and an end tag outside
        // every element among them, is read up to the first '>'.
        p = After(">", p + 1);
      }
    }
    return deepest_;
  }

 private:
  char At(size_t i) const { return i < n_ ? s_[i] : '\0'; }
  bool Has(size_t p, const char* text) const {
    const size_t n = strlen(text);
    return n_ - p >= n && memcmp(s_ + p, text, n) == 0;
  }
  size_t Find(const char* text, size_t from) const {
    if (from >= n_) return n_;
    const void* hit = memmem(s_ + from, n_ - from, text, strlen(text));
    return hit != nullptr ? static_cast<size_t>(static_cast<const char*>(hit) - s_) : n_;
  }
  size_t After(const char* text, size_t from) const {
    size_t at = Find(text, from);
    return at == n_ ? n_ : at + strlen(text);
  }
  size_t SkipSpace(size_t p) const {
    while (p < n_ && TinyXmlRules::Space(static_cast<unsigned char>(s_[p]))) ++p;
    return p;
  }

  // From just after the element's '<': its name and attributes, up to '>'
  // (the element stays open) or "/>" (it closes at once). A quote in a start
  // tag always opens an attribute value (anywhere else TinyXML stops), and
  // the value runs to the same quote character.
  size_t StartTag(size_t p) {
    deepest_ = std::max(deepest_, ++depth_);
    while (p < n_) {
      const char c = s_[p];
      if (c == '"' || c == '\'') {
        const char quote[2] = {c, '\0'};
        p = After(quote, p + 1);
      } else if (c == '/' && At(p + 1) == '>') {
        --depth_;
        return p + 2;
      } else if (c == '>') {
        return p + 1;
      } else {
        ++p;
      }
    }
    return n_;
  }

  // From just after "<?xml": TinyXML ends a declaration at the first '>' it
  // meets between items; only version, encoding and standalone are read as
  // attributes (their quoted values may hold '>'); anything else is stepped
  // over up to white space or '>'. Where TinyXML gives up, the scan goes on
  // as if the declaration had ended, which can only count more elements.
  size_t Declaration(size_t p) {
    while (p < n_) {
      if (s_[p] == '>') return p + 1;
      p = SkipSpace(p);
      if (p >= n_) return p;
      if (StartsWithNoCase(s_ + p, n_ - p, "version") || StartsWithNoCase(s_ + p, n_ - p, "encoding") ||
          StartsWithNoCase(s_ + p, n_ - p, "standalone")) {
        while (p < n_ && TinyXmlRules::NameChar(static_cast<unsigned char>(s_[p]))) ++p;
        p = SkipSpace(p);
        if (At(p) != '=') return p;
        p = SkipSpace(p + 1);
        const char c = At(p);
        if (c == '"' || c == '\'') {
          const char quote[2] = {c, '\0'};
          const size_t end = Find(quote, p + 1);
          if (end == n_) return n_;
          p = end + 1;
        } else {
          while (p < n_ && !TinyXmlRules::Space(static_cast<unsigned char>(s_[p])) && s_[p] != '/' &&
                 s_[p] != '>') {
            if (s_[p] == '"' || s_[p] == '\'') return p;
            ++p;
          }
        }
      } else {
        while (p < n_ && s_[p] != '>' && !TinyXmlRules::Space(static_cast<unsigned char>(s_[p]))) ++p;
      }
    }
    return p;
  }

  const char* s_;
  size_t n_;
  int depth_ = 0;
  int deepest_ = 0;
};

}  // namespace

DocumentCheck CheckDocument(const char* data, size_t length, int* depth) {
  if (depth != nullptr) *depth = 0;
  if (length > kMaxDocumentBytes) return DocumentCheck::kTooLong;
  if (data == nullptr) return DocumentCheck::kFits;
  // TinyXML parses a C string: nothing after a NUL reaches it.
  const void* nul = memchr(data, '\0', length);
  if (nul != nullptr) length = static_cast<size_t>(static_cast<const char*>(nul) - data);
  Scan scan(data, length);
  if (!scan.LeadBytesComplete()) return DocumentCheck::kBadBytes;
  const int deepest = scan.Depth(kMaxDocumentDepth);
  if (depth != nullptr) *depth = deepest;
  return deepest > kMaxDocumentDepth ? DocumentCheck::kTooDeep : DocumentCheck::kFits;
}

std::string DocumentCheckText(DocumentCheck check) {
  switch (check) {
    case DocumentCheck::kFits:
      return "within the limits";
    case DocumentCheck::kTooLong:
      return "longer than " + std::to_string(kMaxDocumentBytes) + " bytes";
    case DocumentCheck::kTooDeep:
      return "nested more than " + std::to_string(kMaxDocumentDepth) + " elements deep";
    case DocumentCheck::kBadBytes:
      return "a UTF-8 character cut short by markup or the end of the document";
  }
  return "";
}
