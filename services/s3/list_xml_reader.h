#ifndef KORVO_SERVICES_S3_LIST_XML_READER_H_
#define KORVO_SERVICES_S3_LIST_XML_READER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/export.h"

namespace s3 {

// A pull reader of the XML documents S3 answers with (listings, upload and
// copy results, errors), over the answer's bytes as they are, without
// copying or converting them: far cheaper than a general reader on pages of
// a thousand objects. It checks what a document must be: one root element,
// every element closed by its own name, attributes quoted, references known,
// text valid UTF-8. A document type declaration is refused (S3 never sends
// one, and it could only bring entity expansion). Element names are given
// without their namespace prefix.
class KORVO_EXPORT ListXmlReader {
 public:
  enum Token {
    kStartElement,
    kEndElement,
    kEndDocument,  // The root element has ended and only blanks follow.
    kError,        // The document is malformed; ErrorString says how.
  };

  explicit ListXmlReader(std::string_view document);

  // The next element boundary; text between elements is skipped (see
  // ReadElementText). After kEndDocument or kError it stays there.
  Token Next();
  // The local name of the element the last token started or ended.
  std::string_view Name() const { return name_; }
  // At a start element: its text with the references decoded, up to its end
  // (which is consumed); child elements are skipped and their text left out.
  // False (the reader then in error) when the document is malformed.
  bool ReadElementText(std::string* text);
  // At a start element: everything up to its end.
  bool SkipElement();
  // The depth of the element the last token started (1 for the root), or of
  // the parent of the one it ended.
  size_t Depth() const { return open_.size(); }

  bool HasError() const { return !error_.empty(); }
  const std::string& ErrorString() const { return error_; }

 private:
  Token Fail(const std::string& why);
  // Reads text up to the next "<"; appends it decoded to |text| when given.
  bool ReadText(std::string* text);
  bool ReadMarkup(Token* token, std::string* text);
  bool SkipSpecial();  // At "<!" or "<?" inside the document.
  bool ReadProlog();

  std::string_view doc_;
  size_t at_ = 0;
  std::string_view name_;
  std::vector<std::string_view> open_;  // Qualified names of the open elements.
  bool started_ = false;
  bool pending_end_ = false;  // A self-closing element's end is due.
  bool done_ = false;
  std::string error_;
};

}  // namespace s3

#endif  // KORVO_SERVICES_S3_LIST_XML_READER_H_
