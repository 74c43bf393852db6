// Feeds arbitrary bytes, as a server's answer, to every reader of S3's
// object and upload documents (the upload id of a new multipart upload, the
// ETag of a completion or of a copy, an Error document), then builds the
// completion body of parts named by what they found. Nothing may crash; a
// reader that says it found something found what it looks for; the body is
// one document that names its parts, in order, as they were given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "services/s3/list_xml_reader.h"
#include "services/s3/s3_messages.h"

namespace {

// The ETag texts of |body|'s Part elements, in order; false when |body| is
// not one well-formed CompleteMultipartUpload document.
bool ReadCompletionBody(const std::string& body, std::vector<std::string>* etags) {
  s3::ListXmlReader reader(body);
  bool root = false;
  for (;;) {
    const s3::ListXmlReader::Token token = reader.Next();
    if (token == s3::ListXmlReader::kError) return false;
    if (token == s3::ListXmlReader::kEndDocument) return root && !reader.HasError();
    if (token != s3::ListXmlReader::kStartElement) continue;
    if (!root) {
      if (reader.Name() != "CompleteMultipartUpload") return false;
      root = true;
    } else if (reader.Name() == "ETag") {
      std::string text;
      if (!reader.ReadElementText(&text)) return false;
      etags->push_back(std::move(text));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::QuietLogger();
  const std::string answer(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<uint32_t, std::string>> parts;

  std::string upload_id;
  if (s3::ParseUploadId(answer, &upload_id)) {
    if (upload_id.empty()) std::abort();
    parts.emplace_back(1, upload_id);
  }
  for (const char* root : {"CompleteMultipartUpload", "CopyObject"}) {
    std::string etag;
    if (!s3::ParseResultETag(answer, root, &etag)) continue;
    if (etag.empty()) std::abort();
    for (const char c : etag) {
      if (c >= 'A' && c <= 'Z') std::abort();  // Lower-cased.
    }
    parts.emplace_back(static_cast<uint32_t>(parts.size() + 1), etag);
  }
  std::string code, message;
  if (s3::ParseErrorDocument(answer, &code, &message)) {
    parts.emplace_back(static_cast<uint32_t>(parts.size() + 1), code);
  }
  // A document of one kind is none of the others.
  if (!upload_id.empty() && !code.empty()) std::abort();

  const std::string body = s3::BuildCompletionBody(parts);
  std::vector<std::string> etags;
  if (!ReadCompletionBody(body, &etags)) std::abort();
  if (etags.size() != parts.size()) std::abort();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (etags[i] != parts[i].second) std::abort();
  }
  return 0;
}
