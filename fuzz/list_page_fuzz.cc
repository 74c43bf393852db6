// Feeds arbitrary bytes as the answer of one ListObjectsV2 page to the page
// parser, reading every "Contents" element into an object record as the S3
// file system does. Nothing may crash; a record said to be valid has what a
// tree needs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "services/s3/list_objects_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::QuietLogger();
  const std::string answer(reinterpret_cast<const char*>(data), size);
  size_t objects = 0;
  const auto on_contents = [&objects](s3::ListXmlReader* reader) {
    const s3::S3ObjectInfo info = s3::ReadObjectInfo(reader);
    if (info.IsValid()) {
      if (info.key.empty() || info.etag.empty()) std::abort();
      const FileSystem::FileProperties props = info.Properties();
      if (props.size != info.size) std::abort();
      (void)info.ToString();
    }
    return ++objects < 5000;
  };
  const auto on_prefix = [](const std::string& prefix) { return !prefix.empty(); };
  std::string token;
  (void)s3::ParseListObjectsPage(answer, on_contents, on_prefix, &token);
  (void)s3::HashFromETag(answer.substr(0, 40));
  return 0;
}
