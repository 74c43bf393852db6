#ifndef KORVO_SERVICES_S3_FILE_UPLOAD_H_
#define KORVO_SERVICES_S3_FILE_UPLOAD_H_

// One local file into one object, as `korvo s3 put` and the drive's queue
// send it: hashed as S3 hashes it, then one PUT, or a multipart upload with
// several parts in flight that resumes an interrupted one of the same bytes.
// A file larger than one PUT starts its upload while it is still hashed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/export.h"
#include "core/hash/hashes.h"
#include "core/tree/file_system.h"

namespace s3 {

class RemoteFileSystemS3;

// A local file as S3 hashes it, with the digest of each part of a multipart
// upload.
struct UploadSource {
  SomeHash hash;
  uint64_t size = 0;
  std::vector<HashBase<16>> part_digests;
};

// How far an upload is, for a progress bar. Each may be empty.
struct UploadProgress {
  // |done| of |total| bytes hashed, before a single PUT sends anything.
  std::function<void(uint64_t done, uint64_t total)> hashed;
  // |done| of |total| bytes in the bucket.
  std::function<void(uint64_t done, uint64_t total)> sent;
  // An interrupted upload of the same bytes goes on at byte |at|.
  std::function<void(uint64_t at, uint64_t total)> resumed;
};

// How an upload (or its hashing) ended.
struct UploadOutcome {
  FileSystem::Result result = FileSystem::Failed;
  // Why not, in a few words, when the file itself was the cause (it could
  // not be read, it changed while it was sent, it is too large). Empty when
  // the file system's last error tells what went wrong.
  std::string cause;
  // The object's, its version included, when Succeeded.
  FileSystem::FileProperties properties;
  // The server answered 412 to the upload's precondition
  // (RemoteFileSystemS3::SetUploadPrecondition).
  bool precondition_failed = false;
};

// Whether |path| (|shown| in causes) can be read for an upload.
KORVO_EXPORT UploadOutcome CheckReadable(const std::string& path, const std::string& shown);
// Hashes |path| (|shown| in causes) in one read into |*source|; Stopped
// when |*stop| is set.
KORVO_EXPORT UploadOutcome HashForUpload(const std::string& path, const std::string& shown,
                                         const std::atomic<bool>* stop,
                                         const UploadProgress& progress, UploadSource* source);
// Hashes and uploads the local file |local| (|shown| in causes) to
// |object|, with up to |transfers| parts in flight; a file larger than one
// PUT starts its upload while it is hashed, each part going out once its
// digest is known.
KORVO_EXPORT UploadOutcome HashAndUpload(RemoteFileSystemS3* fs, const std::string& local,
                                         const std::string& shown, const std::string& object,
                                         const std::atomic<bool>* stop, int transfers,
                                         const UploadProgress& progress);
// Uploads the local file |local| hashed as |source| to |object|.
KORVO_EXPORT UploadOutcome Upload(RemoteFileSystemS3* fs, const std::string& local,
                                  const std::string& object, UploadSource source, int transfers,
                                  const UploadProgress& progress);
// The text the ETag of an object uploaded from |source| as above has: its
// MD5, or for a multipart upload the MD5 of the parts' MD5s and "-N".
KORVO_EXPORT std::string UploadETagText(const UploadSource& source);

}  // namespace s3

#endif  // KORVO_SERVICES_S3_FILE_UPLOAD_H_
