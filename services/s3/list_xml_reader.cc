/*
 * Pulls tokens from one XML document held in memory. Next returns start and end elements by local
 * name and passes over text, comments and processing instructions. ReadElementText reads the text
 * of the element just started, up to its end tag, and ignores the text of nested elements. The
 * reader's state is the offset at_, the stack open_ of qualified names still open, pending_end_
 * for a self-closing tag whose end is due, and started_ and done_ for before and after the root.
 * The first failure is stored in error_, and after it both calls report failure without reading
 * further. The reader checks well-formedness as it goes: one root, matching end tags, UTF-8 text
 * without forbidden control codes, and known references.
 */
#include "services/s3/list_xml_reader.h"

#include <cstdint>
#include <cstring>

namespace s3 {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool EndsName(char c) { return IsBlank(c) || c == '/' || c == '>' || c == '='; }

// Bytes 0x80 and up are admitted so that non-ASCII names pass; their UTF-8 is not checked here.
bool StartsName(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

// Takes the part after the last colon, so "s3:Key" gives "Key" whatever namespace prefix the
// server used.
std::string_view Local(std::string_view qualified) {
  const size_t colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// Encodes one code point in 1 to 4 bytes; for example 233 (0xE9) becomes 0xC3 0xA9.
// DecodeReference, the only caller, passes only values up to 0x10FFFF.
void AppendUtf8(uint32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Whether |text| is well-formed UTF-8 without characters XML forbids (the
// control codes other than tab, line feed and carriage return).
bool ValidText(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      ++p;
      continue;
    }
    // The lead byte gives the number of continuation bytes and its own payload bits. Leads C0, C1
    // and F5 and above, and stray continuation bytes 0x80 to 0xBF, all fall into the rejecting
    // else.
    size_t extra = 0;
    uint32_t code = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // end - p counts the lead byte too, so more than |extra| bytes must be left. A C3 as the last
    // byte fails here.
    if (static_cast<size_t>(end - p) <= extra) return false;
    for (size_t i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, UTF-16 surrogates, code points past 0x10FFFF,
    // and U+FFFE and U+FFFF. For example, C3 A9 decodes to 0xE9 and passes.
    if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) || code == 0xFFFE || code == 0xFFFF) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

// Decodes the reference at the start of |text| ("&amp;", "&#233;", ...);
// its length, or 0 when it is not one.
size_t DecodeReference(std::string_view text, std::string* out) {
  const size_t semicolon = text.find(';');
  // These bounds keep the name between 1 and 11 characters; "&lt;" has its semicolon at 3. An "&"
  // with no ';' within 12 bytes is no reference.
  if (semicolon == std::string_view::npos || semicolon < 2 || semicolon > 12) return 0;
  const std::string_view body = text.substr(1, semicolon - 1);
  char plain = 0;
  if (body == "lt") {
    plain = '<';
  } else if (body == "gt") {
    plain = '>';
  } else if (body == "amp") {
    plain = '&';
  } else if (body == "quot") {
    plain = '"';
  } else if (body == "apos") {
    plain = '\'';
  }
  if (plain != 0) {
    if (out != nullptr) out->push_back(plain);
    return semicolon + 1;
  }
  // Only numeric references are left at this point: "&#233;" is decimal and "&#xE9;" is hex. Only
  // a lowercase 'x' marks hex.
  if (body[0] != '#' || body.size() < 2) return 0;
  const bool hex = body[1] == 'x';
  const std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty()) return 0;
  uint32_t code = 0;
  for (char c : digits) {
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return 0;
    }
    code = code * (hex ? 16 : 10) + digit;
    // Checking after each digit keeps code within 32 bits, since it is at most 0x10FFFF before the
    // next multiplication by 16.
    if (code > 0x10FFFF) return 0;
  }
  // The characters XML allows: tab, line feed, carriage return, and code points from 0x20 up,
  // apart from surrogates and U+FFFE and U+FFFF.
  const bool allowed = code == 0x9 || code == 0xA || code == 0xD ||
                       (code >= 0x20 && code <= 0xD7FF) || (code >= 0xE000 && code <= 0xFFFD) ||
                       code >= 0x10000;
  if (!allowed) return 0;
  if (out != nullptr) AppendUtf8(code, out);
  return semicolon + 1;
}

}  // namespace

ListXmlReader::ListXmlReader(std::string_view document) : doc_(document) {}

ListXmlReader::Token ListXmlReader::Fail(const std::string& why) {
  // Only the first error is kept, with the offset at_ held when it was found. Fail always returns
  // kError, so functions that return bool write Fail(...) != kError to return false.
  if (error_.empty()) error_ = why + " at byte " + std::to_string(at_);
  return kError;
}

bool ListXmlReader::ReadText(std::string* text) {
  const char* start = doc_.data() + at_;
  // Text runs to the next '<' or to the end of the document, and at_ is left on that '<'.
  const void* lt = std::memchr(start, '<', doc_.size() - at_);
  const size_t end = lt == nullptr ? doc_.size() : static_cast<size_t>(
                                                       static_cast<const char*>(lt) - doc_.data());
  const std::string_view span = doc_.substr(at_, end - at_);
  // Reached with open_ empty only before the root, because Next handles the stretch after the root
  // by itself.
  if (open_.empty()) {
    // Outside the root only blanks may stand.
    for (char c : span) {
      if (!IsBlank(c)) return Fail("text outside the root element") != kError;
    }
    at_ = end;
    return true;
  }
  if (!ValidText(span)) return Fail("text that is not valid UTF-8 or holds a control code") !=
                                kError;
  // Plain runs are appended, and each '&' is replaced by its decoded character. With a null |text|
  // the references are still checked, so skipped text is validated too.
  size_t from = 0;
  for (;;) {
    const size_t amp = span.find('&', from);
    if (text != nullptr) text->append(span.substr(from, amp == std::string_view::npos
                                                            ? std::string_view::npos
                                                            : amp - from));
    if (amp == std::string_view::npos) break;
    const size_t length = DecodeReference(span.substr(amp), text);
    if (length == 0) return Fail("an unknown or broken reference") != kError;
    from = amp + length;
  }
  at_ = end;
  return true;
}

bool ListXmlReader::SkipSpecial() {
  const std::string_view rest = doc_.substr(at_);
  std::string_view close;
  // Only comments and processing instructions are skipped; anything else that begins with "<!",
  // such as a DOCTYPE, fails.
  if (rest.compare(0, 4, "<!--") == 0) {
    close = "-->";
  } else if (rest.compare(0, 2, "<?") == 0) {
    close = "?>";
  } else {
    return Fail("a declaration XML answers do not hold") != kError;
  }
  const size_t end = rest.find(close, 2);
  if (end == std::string_view::npos) return Fail("an unterminated comment") != kError;
  at_ += end + close.size();
  return true;
}

bool ListXmlReader::ReadProlog() {
  // A UTF-8 byte order mark is skipped once, before any blank.
  if (doc_.compare(0, 3, "\xEF\xBB\xBF") == 0) at_ = 3;
  for (;;) {
    while (at_ < doc_.size() && IsBlank(doc_[at_])) ++at_;
    if (at_ >= doc_.size()) return Fail("no root element") != kError;
    if (doc_[at_] != '<') return Fail("text before the root element") != kError;
    // Comments and processing instructions, the XML declaration among them, may come before the
    // root. The loop ends with at_ on the root's '<'.
    if (at_ + 1 < doc_.size() && (doc_[at_ + 1] == '?' || doc_[at_ + 1] == '!')) {
      if (!SkipSpecial()) return false;
      continue;
    }
    return true;
  }
}

// At "<" inside the document: a tag (|*token| set), or a comment,
// processing instruction or CDATA section (|*token| left as kEndDocument,
// CDATA text appended to |text| when given).
bool ListXmlReader::ReadMarkup(Token* token, std::string* text) {
  const std::string_view rest = doc_.substr(at_);
  // CDATA content is taken verbatim, with no references decoded, and only inside the root.
  if (rest.compare(0, 9, "<![CDATA[") == 0) {
    if (open_.empty()) return Fail("CDATA outside the root element") != kError;
    const size_t end = rest.find("]]>", 9);
    if (end == std::string_view::npos) return Fail("an unterminated CDATA section") != kError;
    const std::string_view data = rest.substr(9, end - 9);
    if (!ValidText(data)) return Fail("CDATA that is not valid UTF-8") != kError;
    if (text != nullptr) text->append(data);
    at_ += end + 3;
    return true;
  }
  if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?')) return SkipSpecial();
  if (rest.size() > 1 && rest[1] == '/') {
    size_t i = 2;
    while (i < rest.size() && !EndsName(rest[i])) ++i;
    const std::string_view name = rest.substr(2, i - 2);
    while (i < rest.size() && IsBlank(rest[i])) ++i;
    if (i >= rest.size() || rest[i] != '>') return Fail("a broken end tag") != kError;
    // The qualified name, prefix included, must equal the innermost open one exactly. Only then is
    // it popped and its local name reported.
    if (open_.empty() || open_.back() != name) {
      return Fail("an end tag that closes no open element") != kError;
    }
    open_.pop_back();
    name_ = Local(name);
    at_ += i + 1;
    *token = kEndElement;
    return true;
  }
  if (done_ || (started_ && open_.empty())) return Fail("a second root element") != kError;
  size_t i = 1;
  if (i >= rest.size() || !StartsName(static_cast<unsigned char>(rest[i]))) {
    return Fail("a tag without a name") != kError;
  }
  while (i < rest.size() && !EndsName(rest[i]) && rest[i] != '<' && rest[i] != '"' &&
         rest[i] != '\'') {
    ++i;
  }
  const std::string_view name = rest.substr(1, i - 1);
  for (;;) {
    const size_t before = i;
    while (i < rest.size() && IsBlank(rest[i])) ++i;
    if (i >= rest.size()) return Fail("an unterminated tag") != kError;
    if (rest[i] == '>' || (rest[i] == '/' && i + 1 < rest.size() && rest[i + 1] == '>')) {
      // A self-closing tag is reported as a start now, and its name stays on open_. pending_end_
      // makes the next Next or ReadElementText deliver its end.
      pending_end_ = rest[i] == '/';
      at_ += i + (pending_end_ ? 2 : 1);
      break;
    }
    // An attribute: NAME = "VALUE", after a blank.
    if (i == before || !StartsName(static_cast<unsigned char>(rest[i]))) {
      return Fail("a broken attribute") != kError;
    }
    while (i < rest.size() && !EndsName(rest[i]) && rest[i] != '<' && rest[i] != '"' &&
           rest[i] != '\'') {
      ++i;
    }
    while (i < rest.size() && IsBlank(rest[i])) ++i;
    if (i >= rest.size() || rest[i] != '=') return Fail("an attribute without a value") != kError;
    ++i;
    while (i < rest.size() && IsBlank(rest[i])) ++i;
    if (i >= rest.size() || (rest[i] != '"' && rest[i] != '\'')) {
      return Fail("an unquoted attribute value") != kError;
    }
    // Attributes are checked but not kept. A value runs to the next matching quote, must hold no
    // '<' and only valid text, and each reference in it must decode, checked with a null output.
    const size_t close = rest.find(rest[i], i + 1);
    if (close == std::string_view::npos) return Fail("an unterminated attribute") != kError;
    const std::string_view value = rest.substr(i + 1, close - i - 1);
    if (value.find('<') != std::string_view::npos || !ValidText(value)) {
      return Fail("a broken attribute value") != kError;
    }
    for (size_t amp = value.find('&'); amp != std::string_view::npos;
         amp = value.find('&', amp + 1)) {
      if (DecodeReference(value.substr(amp), nullptr) == 0) {
        return Fail("an unknown or broken reference") != kError;
      }
    }
    i = close + 1;
  }
  open_.push_back(name);
  started_ = true;
  name_ = Local(name);
  *token = kStartElement;
  return true;
}

ListXmlReader::Token ListXmlReader::Next() {
  if (!error_.empty()) return kError;
  if (done_) return kEndDocument;
  // The end of a self-closing tag is delivered before any more input is read.
  if (pending_end_) {
    pending_end_ = false;
    name_ = Local(open_.back());
    open_.pop_back();
    return kEndElement;
  }
  // The prolog is read only before the first start tag; started_ turns true once the root's start
  // tag has been read.
  if (!started_ && !ReadProlog()) return kError;
  for (;;) {
    if (started_ && open_.empty()) {
      // After the root: blanks, comments and processing instructions only.
      while (at_ < doc_.size() && IsBlank(doc_[at_])) ++at_;
      if (at_ >= doc_.size()) {
        done_ = true;
        return kEndDocument;
      }
      if (doc_[at_] != '<' || at_ + 1 >= doc_.size() ||
          (doc_[at_ + 1] != '!' && doc_[at_ + 1] != '?')) {
        return Fail("content after the root element");
      }
      if (!SkipSpecial()) return kError;
      continue;
    }
    // Text between tags is checked and then dropped. To keep an element's text, call
    // ReadElementText right after its start instead of Next.
    if (!ReadText(nullptr)) return kError;
    if (at_ >= doc_.size()) return Fail("the document ends inside an element");
    Token token = kEndDocument;
    if (!ReadMarkup(&token, nullptr)) return kError;
    // Comments, processing instructions and CDATA leave the token as kEndDocument, which here
    // means only that nothing was returned, so the loop reads on.
    if (token != kEndDocument) return token;
  }
}

bool ListXmlReader::ReadElementText(std::string* text) {
  if (!error_.empty()) return false;
  // After a self-closing start there is no text: the element ends at once, and |text| is left as
  // it was.
  if (pending_end_) {
    pending_end_ = false;
    name_ = Local(open_.back());
    open_.pop_back();
    return true;
  }
  // depth counts the element being read, so its own end takes open_ below depth. Text is collected
  // only while none of its children is open.
  const size_t depth = open_.size();
  if (depth == 0) return Fail("no element to read") != kError;
  for (;;) {
    std::string* sink = open_.size() == depth ? text : nullptr;
    if (!ReadText(sink)) return false;
    if (at_ >= doc_.size()) return Fail("the document ends inside an element") != kError;
    Token token = kEndDocument;
    if (!ReadMarkup(&token, sink)) return false;
    // A self-closing child opens and closes at once, so it is popped here directly rather than
    // through a pending end.
    if (token == kStartElement && pending_end_) {
      pending_end_ = false;
      open_.pop_back();
    } else if (token == kEndElement && open_.size() < depth) {
      return true;
    }
  }
}

// Reading with no sink still checks all the content, and it leaves the reader just after the
// element's end tag.
bool ListXmlReader::SkipElement() { return ReadElementText(nullptr); }

}  // namespace s3
