#ifndef KORVO_SERVICES_S3_REMOTE_FILE_SYSTEM_FACTORY_S3_H_
#define KORVO_SERVICES_S3_REMOTE_FILE_SYSTEM_FACTORY_S3_H_

#include <QMutex>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/auth/cloud_service_id.h"
#include "core/export.h"
#include "core/hash/hashes.h"
#include "services/remote_file_system.h"

namespace s3 {

// A multipart upload in progress, as it is kept while the transfer runs and
// stored when it is interrupted, so that an unchanged file resumes later.
struct KORVO_EXPORT UploadSession {
  std::string uploadId;  // Empty: no multipart upload (one PUT, or nothing).
  uint32_t nextPartNumber = 1;
  bool partOpen = false;  // A part request is under way.
  uint64_t totalSize = 0;
  uint64_t reserved = 0;
  uint64_t writtenBytes = 0;  // Accepted by the write operation so far.
  uint64_t partSize = 0;
  uint64_t partWritten = 0;
  std::string reservedText;
  std::vector<std::pair<uint32_t, std::string>> parts;  // (number, ETag), in upload order.
  HashS3 fileHash;  // Of the whole local file; zero until the transfer layer gives it.
  // The MD5 of the bytes sent for each completed part, in upload order: what
  // the parts' and the finished object's ETags are checked against.
  std::vector<HashBase<16>> partDigests;

  void Clear() { *this = UploadSession(); }
};

// What all file systems of one S3 account share: the name-mapping caches of
// every service, the interrupted uploads that can be resumed (by any file
// system of the account) and the transfer counters. Given a journal file,
// the interrupted uploads, and the completed parts of the running ones,
// outlive the process.
struct KORVO_EXPORT RemoteFileSystemS3SharedData : public RemoteFileSystemSharedData {
  static constexpr size_t kMaxStoredSessions = 100;

  QMutex mutex;
  // Object key (remote form) to its interrupted upload; guarded by
  // |sessions_mutex|.
  QMutex sessions_mutex;
  std::unordered_map<std::string, UploadSession> sessions;

  // Completed uploads (objects and folder markers written) and deletions.
  std::atomic<uint64_t> completed_uploads{0};
  std::atomic<uint64_t> completed_deletions{0};
  // Bytes received by reads.
  std::atomic<uint64_t> downloaded_bytes{0};

  // Keeps the sessions in |path| from now on (written whole on every change:
  // a temporary file, flushed, renamed over it; mode 0600), starting with
  // the ones it holds: those stored by an earlier process and those it was
  // running when it ended. False (logged) when the file exists and cannot be
  // read; the store then starts empty and still writes to |path|.
  bool SetJournalPath(const std::string& path);
  // Whether SetJournalPath was given a path: running uploads are noted only
  // then.
  bool HasJournal();

  // Puts |session| under |key|, evicting one when the store is full (given
  // back with its key in |evicted|, to be aborted on the server).
  void StoreSession(const std::string& key, UploadSession session,
                    std::vector<std::pair<std::string, UploadSession>>* evicted);
  // Moves the session of |key| out of the store; false when there is none.
  bool TakeSession(const std::string& key, UploadSession* session);
  // A running upload's progress (a part completed) or its end, for the
  // journal only.
  void NoteRunning(const std::string& key, const UploadSession& session);
  void ForgetRunning(const std::string& key);

 private:
  // Under |sessions_mutex|.
  void WriteJournal();

  std::string journal_path_;
  std::unordered_map<std::string, UploadSession> running_;  // Under |sessions_mutex|.
};

// The factory of every S3-compatible storage's file systems: one per
// account, holding the account's shared data. The endpoint, bucket and
// region come from the account's credentials, never from the factory.
class KORVO_EXPORT RemoteFileSystemFactoryS3 : public RemoteFileSystemFactory {
 public:
  explicit RemoteFileSystemFactoryS3(const std::string& root_path);
  RemoteFileSystemFactoryS3(const RemoteFileSystemFactoryS3&) = default;
  RemoteFileSystemFactoryS3(RemoteFileSystemFactoryS3&&) = default;
  RemoteFileSystemFactoryS3& operator=(const RemoteFileSystemFactoryS3&) = default;
  RemoteFileSystemFactoryS3& operator=(RemoteFileSystemFactoryS3&&) = default;
  ~RemoteFileSystemFactoryS3() override;

  std::shared_ptr<RemoteFileSystemSharedData> GetSharedData() override { return shared_data_; }

 protected:
  // A new file system that reports |service|.
  RemoteFileSystem* CreateFor(CloudServiceId service);

 private:
  std::shared_ptr<RemoteFileSystemS3SharedData> shared_data_;
};

// Any S3-compatible storage.
class KORVO_EXPORT RemoteFileSystemFactoryS3Base : public RemoteFileSystemFactoryS3 {
 public:
  using RemoteFileSystemFactoryS3::RemoteFileSystemFactoryS3;
  RemoteFileSystem* Create() override { return CreateFor(CloudServiceId::kS3); }
};

// Amazon S3.
class KORVO_EXPORT RemoteFileSystemFactoryS3Amazon : public RemoteFileSystemFactoryS3 {
 public:
  using RemoteFileSystemFactoryS3::RemoteFileSystemFactoryS3;
  RemoteFileSystem* Create() override { return CreateFor(CloudServiceId::kS3Amazon); }
};

// The maker's own S3 service.
class KORVO_EXPORT RemoteFileSystemFactoryS3Skiff : public RemoteFileSystemFactoryS3 {
 public:
  using RemoteFileSystemFactoryS3::RemoteFileSystemFactoryS3;
  RemoteFileSystem* Create() override { return CreateFor(CloudServiceId::kS3Skiff); }
};

// A new factory of the maker's S3 service, owned by the caller.
KORVO_EXPORT RemoteFileSystemFactory* NewRemoteFileSystemFactoryS3Skiff(
    const std::string& root_path);

}  // namespace s3

#endif  // KORVO_SERVICES_S3_REMOTE_FILE_SYSTEM_FACTORY_S3_H_
