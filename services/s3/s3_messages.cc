/*
 * Reads and writes the XML bodies of S3 upload and copy requests. FindElementText walks the tokens
 * of ListXmlReader, checks the first start element against a root-name prefix, and returns the
 * text of the first element with the wanted name at the wanted depth. ParseUploadId,
 * ParseResultETag and ParseErrorDocument are each one such search for a direct child of the root
 * at depth 2. BuildCompletionBody goes the other way and builds a CompleteMultipartUpload document
 * with an xml_tree.
 */
#include "services/s3/s3_messages.h"

#include <cctype>

#include "core/net/json_xml.h"
#include "services/s3/list_xml_reader.h"

namespace s3 {
namespace {

// The text of the first element |name| at |depth| (0: any depth) under a
// root element whose name begins with |root|; false without one.
bool FindElementText(const std::string& answer, std::string_view root, std::string_view name,
                     size_t depth, std::string* text) {
  ListXmlReader reader(answer);
  bool first = true;
  for (;;) {
    const ListXmlReader::Token token = reader.Next();
    if (token == ListXmlReader::kEndDocument || token == ListXmlReader::kError) return false;
    if (token != ListXmlReader::kStartElement) continue;
    if (first) {
      first = false;
      // The root is matched by prefix, so for "CopyObject" both "CopyObjectResult" and
      // "CopyObjectResponse" pass, while an "Error" root fails at once without reading further.
      if (reader.Name().substr(0, root.size()) != root) return false;
      continue;
    }
    if (reader.Name() == name && (depth == 0 || reader.Depth() == depth)) {
      text->clear();
      // The text is cleared first so nothing from the caller's string survives; a reader error
      // during the element counts as not found.
      return reader.ReadElementText(text) && !reader.HasError();
    }
  }
}

}  // namespace

bool ParseUploadId(const std::string& answer, std::string* upload_id) {
  return FindElementText(answer, "InitiateMultipartUpload", "UploadId", 2, upload_id) &&
         !upload_id->empty();
}

std::string BuildCompletionBody(const std::vector<std::pair<uint32_t, std::string>>& parts) {
  utils::xml::xml_tree tree;
  auto& root = tree.put_child("CompleteMultipartUpload", utils::xml::xml_tree::Base());
  for (const auto& [number, etag] : parts) {
    utils::xml::xml_tree::Base part;
    part.put("PartNumber", number);
    part.put("ETag", etag);
    root.add_child("Part", part);
  }
  return utils::xml::ToString(tree);
}

bool ParseResultETag(const std::string& answer, const char* root, std::string* etag) {
  if (!FindElementText(answer, root, "ETag", 2, etag)) return false;
  // The ETag is lower-cased so it can be compared with locally formed ETags, which ETagForm writes
  // in lower-case hex.
  for (char& c : *etag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !etag->empty();
}

bool ParseErrorDocument(const std::string& answer, std::string* code, std::string* message) {
  if (!FindElementText(answer, "Error", "Code", 2, code)) return false;
  if (!FindElementText(answer, "Error", "Message", 2, message)) message->clear();
  return true;
}

}  // namespace s3
