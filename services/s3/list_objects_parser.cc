/*
 * Turns one ListObjectsV2 XML answer into callbacks. ParseListObjectsPage walks the page token by
 * token with ListXmlReader and accepts only a ListBucketResult root. It hands each Contents
 * element to a callback, with the reader standing on the element's start, and each common prefix's
 * text to another callback. ReadObjectInfo reads such a Contents element into an S3ObjectInfo and
 * leaves the reader at the element's end, so that the page walk resumes in step. The continuation
 * token and the truncation flag are checked against each other once the page is read.
 */
#include "services/s3/list_objects_parser.h"

#include <charconv>

#include "core/infra/logger.h"
#include "core/net/log_masking.h"

namespace s3 {
namespace {

// Two to four decimal digits at |at|; -1 when they are not digits.
int Digits(std::string_view text, size_t at, size_t count) {
  // A digit run cannot be negative, so -1 marks a non-digit; for example "09" read at 5 gives 9.
  // The caller has already checked the length, so at + count stays inside |text|.
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// ISO 8601 with milliseconds. What S3 servers send, "2026-12-13T09:15:02.000Z"
// (or without the fraction), is read directly; any other spelling goes
// through Qt's parser.
QDateTime ParseDate(std::string_view text) {
  // Sizes 20 and 24 are the two fixed layouts: "2026-12-13T09:15:02Z" has 20 characters, and the
  // same text with ".000" before the Z has 24. The separator positions are checked before any
  // digit is read.
  const size_t size = text.size();
  if ((size == 20 || size == 24) && text[4] == '-' && text[7] == '-' && text[10] == 'T' &&
      text[13] == ':' && text[16] == ':' && text[size - 1] == 'Z' &&
      (size == 20 || text[19] == '.')) {
    const int year = Digits(text, 0, 4);
    const int month = Digits(text, 5, 2);
    const int day = Digits(text, 8, 2);
    const int hour = Digits(text, 11, 2);
    const int minute = Digits(text, 14, 2);
    const int second = Digits(text, 17, 2);
    // In the 24-character form the fraction is the three digits at 20 to 22, so ".250" gives 250
    // ms.
    const int millis = size == 24 ? Digits(text, 20, 3) : 0;
    const QDate date(year, month, day);
    const QTime time(hour, minute, second, millis);
    // A -1 from Digits, or an impossible value such as month 13, gives an invalid QDateTime, which
    // makes S3ObjectInfo::IsValid false; such text does not fall back to Qt's parser.
    if (year >= 0 && month >= 0 && day >= 0 && hour >= 0 && minute >= 0 && second >= 0 &&
        millis >= 0 && date.isValid() && time.isValid()) {
      return QDateTime(date, time, Qt::UTC);
    }
    return QDateTime();
  }
  // Other lengths, such as an offset like +02:00 or a different fraction width, go to Qt's ISO
  // parser, which gives an invalid QDateTime when it cannot read them.
  return QDateTime::fromString(QString::fromUtf8(text.data(), static_cast<int>(size)),
                               Qt::ISODateWithMs);
}

// Only ASCII letters change, and multibyte UTF-8 sequences are left as they are, so the result is
// still valid UTF-8.
void ToLowerAscii(std::string* text) {
  for (char& c : *text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

bool S3ObjectInfo::IsValid() const {
  return !key.empty() && lastModified.isValid() && !etag.empty() && sizeValid;
}

std::string S3ObjectInfo::ToString() const {
  return "'" + key + "', " + lastModified.toString(Qt::ISODateWithMs).toStdString() + ", '" +
         etag + "', " + std::to_string(size);
}

HashS3 HashFromETag(std::string_view etag) {
  HashS3 hash;
  // 34 characters are two quotes around 32 hex digits. A multipart ETag carries "-N" inside its
  // quotes, so it is longer and is kept as text.
  if (etag.size() == 34 && etag.front() == '"' && etag.back() == '"') {
    bool hex = true;
    for (char c : etag.substr(1, 32)) {
      hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    }
    if (hex) {
      hash.md5 = HashBase<16>::FromHexString(etag.substr(1, 32));
      return hash;
    }
  }
  // Kept verbatim, so two such ETags match only when their texts are equal.
  hash.etag = std::string(etag);
  return hash;
}

HashS3 S3ObjectInfo::Hash() const { return HashFromETag(etag); }

FileSystem::FileProperties S3ObjectInfo::Properties() const {
  // A negative second count is clamped to 0, because the property is unsigned.
  const int64_t seconds = lastModified.toSecsSinceEpoch();
  return FileSystem::FileProperties(SomeHash(Hash()), 0, size,
                                    static_cast<uint64_t>(seconds < 0 ? 0 : seconds), false);
}

S3ObjectInfo ReadObjectInfo(ListXmlReader* reader) {
  S3ObjectInfo info;
  // The depth at entry is that of the open Contents element. An end tag that takes the reader
  // below it is Contents' own end; the end tags of deeper children are passed over.
  const size_t depth = reader->Depth();
  std::string text;
  for (;;) {
    const ListXmlReader::Token token = reader->Next();
    if (token == ListXmlReader::kError || token == ListXmlReader::kEndDocument) break;
    if (token == ListXmlReader::kEndElement) {
      if (reader->Depth() < depth) break;  // The end of "Contents".
      continue;
    }
    const std::string_view name = reader->Name();
    if (name == "Key") {
      text.clear();
      if (!reader->ReadElementText(&text)) break;
      // Leading slashes are stripped, so "/a/b" and "//a/b" both become "a/b".
      size_t slashes = 0;
      while (slashes < text.size() && text[slashes] == '/') ++slashes;
      info.key.assign(text, slashes, std::string::npos);
    } else if (name == "Size") {
      text.clear();
      if (!reader->ReadElementText(&text)) break;
      uint64_t size = 0;
      const char* end = text.data() + text.size();
      // from_chars rejects a sign, trailing bytes (ptr != end) and values beyond uint64_t. An
      // empty text is rejected as well. Any of these marks the size invalid instead of keeping a
      // partial number.
      const auto [ptr, error] = std::from_chars(text.data(), end, size);
      if (text.empty() || error != std::errc() || ptr != end) {
        KLOG(Fatal) << "Failed to parse size of object";
        info.sizeValid = false;
      } else {
        info.size = size;
      }
    } else if (name == "ETag") {
      info.etag.clear();
      if (!reader->ReadElementText(&info.etag)) break;
      // Lower-casing makes the text form of ETags compare the same whatever case the server used.
      ToLowerAscii(&info.etag);
    } else if (name == "LastModified") {
      text.clear();
      if (!reader->ReadElementText(&text)) break;
      info.lastModified = ParseDate(text);
    } else if (!reader->SkipElement()) {
      break;
    }
  }
  return info;
}

FileSystem::Result ParseListObjectsPage(const std::string& answer,
                                        const ContentsCallback& on_contents,
                                        const PrefixCallback& on_prefix, std::string* next_token) {
  // Cleared first, so that a page without a token, or one that fails early, keeps no token from an
  // earlier page.
  next_token->clear();
  ListXmlReader reader(answer);
  bool in_result = false;
  bool seen_root = false;
  bool in_prefixes = false;
  bool truncated = false;
  std::string text;
  for (;;) {
    const ListXmlReader::Token token = reader.Next();
    if (token == ListXmlReader::kEndDocument || token == ListXmlReader::kError) break;
    const std::string_view name = reader.Name();
    if (token == ListXmlReader::kStartElement) {
      if (!in_result) {
        // Any other document (an Error, a proxy's page) is no listing: read
        // as an empty page it would make every key look deleted.
        if (seen_root || name != "ListBucketResult") {
          KLOG(Fail) << "The answer is not a bucket listing: " << log_masking::CapForLog(answer);
          return FileSystem::Failed;
        }
        seen_root = true;
        in_result = true;
        continue;
      }
      if (in_prefixes) {
        if (name == "Prefix") {
          text.clear();
          if (!reader.ReadElementText(&text)) break;
          // When on_prefix is empty the text is still read, so prefixes are consumed and dropped.
          if (on_prefix && !on_prefix(text)) {
            KLOG(Info) << "Failed to process next prefix, response: "
                       << log_masking::CapForLog(answer);
            return FileSystem::Fatal;
          }
        }
        continue;
      }
      if (name == "Contents") {
        // The callback must read the element through to its end tag. If it stopped short, the loop
        // would take the element's children for the page's own.
        if (!on_contents(&reader)) {
          if (reader.HasError()) break;  // Told below, as the document's fault.
          KLOG(Info) << "Failed to process next node, response: "
                     << log_masking::CapForLog(answer);
          return FileSystem::Fatal;
        }
      } else if (name == "NextContinuationToken") {
        if (!reader.ReadElementText(next_token)) break;
      } else if (name == "IsTruncated" && reader.Depth() == 2) {
        text.clear();
        if (!reader.ReadElementText(&text)) break;
        truncated = text == "true";
      } else if (name == "CommonPrefixes") {
        in_prefixes = true;
      }
    } else {
      if (in_prefixes && name == "CommonPrefixes") {
        in_prefixes = false;
      } else if (in_result && name == "ListBucketResult") {
        in_result = false;
      }
    }
  }
  // A broken document is Fatal even when some Contents have already been passed on.
  if (reader.HasError()) {
    KLOG(Fatal) << "Failed to parse xml from: " << log_masking::CapForLog(answer)
                << " \nerror: " << reader.ErrorString();
    return FileSystem::Fatal;
  }
  if (!seen_root) {
    KLOG(Fail) << "The answer is not a bucket listing: " << log_masking::CapForLog(answer);
    return FileSystem::Failed;
  }
  if (truncated && next_token->empty()) {
    // More keys follow, but nothing says where: ending here would drop them.
    KLOG(Fail) << "A truncated listing page names no continuation token.";
    return FileSystem::Failed;
  }
  return FileSystem::Succeeded;
}

}  // namespace s3
