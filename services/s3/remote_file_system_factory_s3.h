#ifndef KORVO_SERVICES_S3_REMOTE_FILE_SYSTEM_FACTORY_S3_H_
#define KORVO_SERVICES_S3_REMOTE_FILE_SYSTEM_FACTORY_S3_H_

#include <QMutex>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/auth/cloud_service_id.h"
#include "core/export.h"
#include "core/hash/hashes.h"
#include "services/remote_file_system.h"
#include "services/s3/upload_journal.h"

namespace s3 {

class RemoteFileSystemS3;

// What all file systems of one S3 account share: the name-mapping caches of
// every service, the interrupted uploads that can be resumed (by any file
// system of the account, and, given a journal file, by later processes) and
// the transfer counters.
struct KORVO_EXPORT RemoteFileSystemS3SharedData : public RemoteFileSystemSharedData {
  QMutex mutex;
  UploadJournal journal;

  // Completed uploads (objects and folder markers written) and deletions.
  std::atomic<uint64_t> completed_uploads{0};
  std::atomic<uint64_t> completed_deletions{0};
  // Bytes received by reads.
  std::atomic<uint64_t> downloaded_bytes{0};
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

  // A new file system of the account, as what it is (Create() gives it as a
  // RemoteFileSystem).
  std::unique_ptr<RemoteFileSystemS3> CreateS3();
  std::shared_ptr<RemoteFileSystemSharedData> GetSharedData() override { return shared_data_; }
  // The same shared data, as what it is.
  const std::shared_ptr<RemoteFileSystemS3SharedData>& GetS3SharedData() const {
    return shared_data_;
  }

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

// The factory of the S3 service |service| (kS3Amazon, kS3Skiff; any other
// value is a generic S3-compatible storage) for the remote root |root_path|.
KORVO_EXPORT std::unique_ptr<RemoteFileSystemFactoryS3> NewRemoteFileSystemFactoryS3(
    CloudServiceId service, const std::string& root_path);

// A new factory of the maker's S3 service, owned by the caller.
KORVO_EXPORT RemoteFileSystemFactory* NewRemoteFileSystemFactoryS3Skiff(
    const std::string& root_path);

}  // namespace s3

#endif  // KORVO_SERVICES_S3_REMOTE_FILE_SYSTEM_FACTORY_S3_H_
