#ifndef KORVO_SERVICES_S3_OBJECT_UPLOAD_H_
#define KORVO_SERVICES_S3_OBJECT_UPLOAD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/hash/hashes.h"
#include "core/tree/file_system.h"
#include "services/s3/upload_journal.h"

namespace hash_internal {
class Digest;
}

namespace s3 {

class PartDigestFeed;
class RemoteFileSystemS3;

// The upload of one file through its file system's request object: one PUT
// up to RemoteFileSystemS3::kSinglePutLimit bytes, a multipart upload above,
// resumed from the account's journal when an earlier upload of the same file
// was interrupted. The last bytes of the PUT or of a part are held back until
// the bytes sent are known to be the ones that were hashed. Owns the session
// (the multipart upload), the part digests and the PUT's state; the file
// system owns the request and the transfer state.
class ObjectUpload {
 public:
  using Result = FileSystem::Result;

  explicit ObjectUpload(RemoteFileSystemS3* fs);
  ~ObjectUpload();
  ObjectUpload(const ObjectUpload&) = delete;
  ObjectUpload& operator=(const ObjectUpload&) = delete;

  // The digests the next Open uses (see SetUploadPartDigests).
  void SetPartDigests(std::vector<HashBase<16>> digests);
  // Opens the file at |path| (local form) of |size| bytes for writing:
  // resumes a stored upload of it, or starts a PUT or a multipart upload;
  // |*start_offset| is where the bytes go on from.
  Result Open(const std::string& path, FileSystem::FileProperties* properties, uint64_t size,
              uint64_t* start_offset);
  Result Write(const uint8_t* data, size_t size);
  // The multipart upload of a local file with parts in flight at once
  // (RemoteFileSystemS3::UploadFileInParts).
  Result UploadInParts(const std::string& local_file, const std::string& path,
                       FileSystem::FileProperties* properties, PartDigestFeed* digests,
                       int transfers,
                       const std::function<void(uint64_t done, bool resumed)>& progress);
  // Ends the upload (the transfer state is already idle): completes the
  // multipart upload, or judges the PUT; |properties| (may be null) receive
  // the object's hash.
  Result Finish(FileSystem::FileProperties* properties);
  // Whether a multipart upload is open or kept.
  bool Multipart() const { return !session_.uploadId.empty(); }
  // Stops the running part, keeping the session for KeepForResume.
  void Interrupt();
  // Stores the interrupted multipart upload under the file's |hash|;
  // |writing|: the file is still open for writing.
  void KeepForResume(const SomeHash& hash, bool writing);
  // Aborts the interrupted multipart upload on the server and forgets it.
  void Discard(bool writing);

 private:
  friend class PartsInFlight;

  // How many parts a multipart upload of |size| bytes has.
  static uint64_t PartCount(uint64_t size);
  // The bytes the completed parts of |session| hold.
  static uint64_t BytesInParts(const UploadSession& session);
  // Takes the journal's upload of |key| when it is of this file (|hash|, or
  // none when the run that started it never learnt it; |size|; every
  // completed part's digest still the file's) and the server
  // still has it; otherwise aborts it. With |prefix_only| the upload goes on
  // from the end of the completed parts that begin the file.
  bool TryResume(const std::string& key, const SomeHash& hash, uint64_t size, bool prefix_only);
  // Whether the server still knows the stored upload (a ListParts request);
  // an answer that tells nothing counts as yes.
  bool UploadStillThere(const std::string& key, const std::string& upload_id);
  // Ends the running upload's session without keeping it: the server no
  // longer has it, so no later run may resume it.
  void DropDeadSession();
  Result CreateMultipartUpload(const std::string& key, uint64_t size);
  void OpenPart(uint64_t size);
  bool WriteIntoPart(const uint8_t* data, size_t size, Result* result);
  Result CompleteMultipartUpload(FileSystem::FileProperties* properties);
  Result FinishPut(FileSystem::FileProperties* properties);
  void StoreSession(const std::string& key, UploadSession session);
  // The journal's view of the running upload.
  void NoteRunningSession();

  RemoteFileSystemS3* const fs_;
  UploadSession session_;
  std::string session_key_;
  std::string open_key_;  // The key of the object open for writing.
  SomeHash open_hash_;    // The file's hash given at the open, if any.
  // The file is still being hashed (UploadInParts): the running upload is
  // noted in the journal without its hash.
  bool hash_pending_ = false;
  // The part digests given for the next open, and those of the open upload.
  std::vector<HashBase<16>> next_part_digests_;
  std::vector<HashBase<16>> open_part_digests_;
  uint64_t single_put_size_ = 0;
  std::unique_ptr<hash_internal::Digest> write_digest_;  // Of the PUT or the open part.
  uint64_t put_written_ = 0;
  HashBase<16> put_md5_;  // Of the whole PUT, once its last bytes came.
};

}  // namespace s3

#endif  // KORVO_SERVICES_S3_OBJECT_UPLOAD_H_
