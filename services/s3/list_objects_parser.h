#ifndef KORVO_SERVICES_S3_LIST_OBJECTS_PARSER_H_
#define KORVO_SERVICES_S3_LIST_OBJECTS_PARSER_H_

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/export.h"
#include "core/hash/hashes.h"
#include "core/tree/file_system.h"
#include "services/s3/list_xml_reader.h"

namespace s3 {

// One "Contents" element of a ListObjectsV2 answer; texts in UTF-8.
struct KORVO_EXPORT S3ObjectInfo {
  std::string key;  // Without leading "/".
  QDateTime lastModified;
  std::string etag;  // Lower-cased as received, quotes included.
  uint64_t size = 0;
  bool sizeValid = true;

  // A key, a valid date, an ETag and a valid size.
  bool IsValid() const;
  // "'key', date, 'etag', size", for the log.
  std::string ToString() const;
  // The object's hash: the MD5 digest of a plain ETag, the ETag text of any
  // other (a multipart upload's "-N" one).
  HashS3 Hash() const;
  // Hash, size and modification time in UTC seconds.
  FileSystem::FileProperties Properties() const;
};

// Reads the "Contents" element |reader| stands on, up to its end (or an
// error of the document).
KORVO_EXPORT S3ObjectInfo ReadObjectInfo(ListXmlReader* reader);

// The hash an ETag names: 34 characters (quotes and 32 hex digits) give the
// digest; anything else the text itself.
KORVO_EXPORT HashS3 HashFromETag(std::string_view etag);

// Callbacks of one page: each "Contents" element (the reader standing on its
// start) and each common prefix. A false answer aborts the page; the callback
// has logged why (the page's own line about it goes at Info, so that one
// refusal counts once).
using ContentsCallback = std::function<bool(ListXmlReader*)>;
using PrefixCallback = std::function<bool(const std::string&)>;

// Parses one ListObjectsV2 page |answer| as a stream. Element names are
// matched without their namespace. Sets |*next_token| to the page's
// NextContinuationToken (empty when it has none). Returns Succeeded, or
// Fatal (logged) when a callback refused or the XML is broken.
KORVO_EXPORT FileSystem::Result ParseListObjectsPage(const std::string& answer,
                                                     const ContentsCallback& on_contents,
                                                     const PrefixCallback& on_prefix,
                                                     std::string* next_token);

}  // namespace s3

#endif  // KORVO_SERVICES_S3_LIST_OBJECTS_PARSER_H_
