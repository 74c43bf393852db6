#ifndef KORVO_SERVICES_S3_S3_MESSAGES_H_
#define KORVO_SERVICES_S3_S3_MESSAGES_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/export.h"

// The XML documents of S3's object and upload requests, read and written
// without any request: what a server sends in is outside input, so every
// reader takes any bytes and says whether they held what it looks for.
// Element names are matched without their namespace.
namespace s3 {

// The UploadId of an InitiateMultipartUploadResult; false without one.
KORVO_EXPORT bool ParseUploadId(const std::string& answer, std::string* upload_id);

// The CompleteMultipartUpload body naming |parts| (number, ETag) in order.
KORVO_EXPORT std::string BuildCompletionBody(
    const std::vector<std::pair<uint32_t, std::string>>& parts);

// The ETag (lower-cased) of the result of a completion ("CompleteMultipart-
// Upload") or a copy ("CopyObject"): only a document whose root element's
// name begins with |root| ("...Result" as S3 names it, "...Response" as some
// servers do) and that holds a non-empty ETag counts (an Error document,
// which S3 may send after its 200, does not).
KORVO_EXPORT bool ParseResultETag(const std::string& answer, const char* root,
                                  std::string* etag);

// The Code and Message of an Error document; false when |answer| is not one.
KORVO_EXPORT bool ParseErrorDocument(const std::string& answer, std::string* code,
                                     std::string* message);

}  // namespace s3

#endif  // KORVO_SERVICES_S3_S3_MESSAGES_H_
