#ifndef KORVO_SERVICES_S3_S3_REQUESTS_H_
#define KORVO_SERVICES_S3_S3_REQUESTS_H_

// What the parts of the S3 file system share (s3_requests.cc): the limits of
// the answers they read, and small helpers on keys and digests. Not part of
// the library's interface.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/hash/hashes.h"

namespace hash_internal {
class Digest;
}

namespace s3 {

// A page holds at most 1000 keys of at most 1024 bytes: far below this; the
// other XML answers are smaller still.
inline constexpr size_t kMaxPageSize = size_t{16} << 20;
// The piece the answers are read in.
inline constexpr unsigned int kReadPiece = 4096;

// |text| without its leading and trailing "/".
std::string StripSlashes(std::string_view text);
bool EndsWithSlash(const std::string& text);

// Whether |etag| is the quoted MD5 of an object's bytes as S3 gives it for a
// plain upload.
bool IsPlainMd5(const std::string& etag);
// The MD5 |digest| holds; ends it.
HashBase<16> FinalDigest(hash_internal::Digest* digest);
// "Content-MD5: <base64>" for |md5|.
std::string ContentMd5(const HashBase<16>& md5);

// The value of header |name| in the response headers |headers| (the final
// answer's), lower-cased: ETags and the encryption headers compare so.
std::string LoweredHeader(const std::string& headers, const std::string& name);

// Whether the answer of |headers| is of an object encrypted with a key of its
// own (KMS or the customer's): its ETag is then no digest of its bytes.
bool EncryptedWithOwnKey(const std::string& headers);

// A caller's line about a failure it judged: at Info when the judging has
// counted the failure already (its own Fail or Fatal line), else at Fail.
// Fail and Fatal lines are counted as metrics, so one failure counts once.
void LogAfterJudging(bool counted, const std::string& line);

}  // namespace s3

#endif  // KORVO_SERVICES_S3_S3_REQUESTS_H_
