#ifndef KORVO_SERVICES_S3_REMOTE_FILE_SYSTEM_S3_H_
#define KORVO_SERVICES_S3_REMOTE_FILE_SYSTEM_S3_H_

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/auth/cloud_service_id.h"
#include "core/export.h"
#include "core/hash/hashes.h"
#include "core/infra/url_processor_result.h"
#include "services/remote_file_system.h"
#include "services/s3/list_objects_parser.h"
#include "services/s3/remote_file_system_factory_s3.h"

class DispatcherUrl;
class FileNode;
class URLProcessor;
class URLProcessorFactory;

namespace s3 {

// The file system of one S3 bucket (path-style requests on the account's own
// endpoint, signed with the account's keys). A bucket has only keys: a key
// ending in "/" is a folder marker, and a folder also exists when keys below
// it imply it. Objects are renamed by copying. One request object serves
// every operation, so one thread uses a file system at a time; Stop() may
// come from any thread and interrupts the running request.
class KORVO_EXPORT RemoteFileSystemS3 : public RemoteFileSystemNoChangesSupport {
 public:
  // keyError values: why the last listing refused a key.
  enum KeyError : int {
    kNoKeyError = 0,
    kNonEmptyFolderMarker = 1,
    kDoubleSlash = 2,
    kFileKeyEndsWithSlash = 3,
    kPrefixWithoutSlash = 4,
    kInvalidObject = 5,
  };
  // transferState values.
  enum TransferState : int { kClosed = 0, kIdle = 1, kReading = 2, kWriting = 3 };

  RemoteFileSystemS3(CloudServiceId service, std::shared_ptr<RemoteFileSystemS3SharedData> shared,
                     const std::string& root_path);
  ~RemoteFileSystemS3() override;

  // ---- connection.
  // Takes a request object from |factory| and the endpoint and bucket from
  // its credentials, which must be S3 keys.
  virtual bool Connect(std::shared_ptr<URLProcessorFactory> factory);
  virtual void Disconnect();
  // Clears a stop request; Stop() interrupts the running request. Neither
  // touches the base's stop flag.
  void Start() override;
  void Stop() override;

  // ---- listing.
  Result GetFullTree(FolderNode* root, uint64_t* files, uint64_t* folders) override;
  // |path| is relative to the root path, "" for the root.
  Result GetFolderListing(const std::string& path, FolderListing* listing) override;

  // ---- items.
  Result CreateFolderImpl(const std::string& path, FolderProperties* properties) override;
  Result DeleteFileImpl(const OverwriteControl& control, const std::string& path) override;
  // Deletes the marker of an empty folder; a folder whose tree node has
  // children is refused without a request.
  virtual Result DeleteFolderImpl(const FolderNode& folder, const std::string& path);
  // Without a node, a one-level listing tells whether the folder is empty.
  Result DeleteFolderImpl(const std::string& path) override;
  Result MoveFileImpl(const FileNode& file, const OverwriteControl& from,
                      const std::string& from_path, const OverwriteControl& to,
                      const std::string& to_path) override;
  Result MoveFolderImpl(const std::string& from_path, const std::string& to_path) override;
  // Makes the object publicly readable and gives its path-style address.
  virtual Result GetPublicLink(const std::string& path, std::string* link);
  // A listing of the root.
  virtual Result CheckConnection();

  // ---- bytes. Reading and uploading are not served by this file system
  // yet: each of these logs and answers Fatal.
  Result WriteFileImpl(const uint8_t* data, size_t size) override;
  Result FinishFileImpl(FileProperties* properties) override;
  Result CreateFileImpl(const OverwriteControl& control, const std::string& path,
                        FileProperties* properties, uint64_t size, uint64_t time,
                        uint64_t* start_offset, void* reserved) override;
  Result OpenFileForReadImpl(const std::string& path, uint64_t offset, uint64_t end,
                             uint64_t file_size, FileProperties* properties) override;
  Result OverwriteFileImpl(const OverwriteControl& control, const std::string& path,
                           FileProperties* properties, uint64_t size, uint64_t time,
                           uint64_t* start_offset) override;
  Result ReadFileImpl(uint8_t* buffer, size_t requested, size_t* count) override;

  // ---- fixed answers.
  // Space: none used of 1 MiB (a bucket has no quota to tell).
  virtual Result GetQuota(uint64_t* used, uint64_t* total);
  // No size limit known.
  virtual int64_t GetMaxFileSize() const { return -1; }
  // The first listing is complete as soon as it ends.
  virtual double GetPercentCompleteFirstSnapshot() const { return 1.0; }
  virtual CloudServiceId GetCloudServiceId() const { return service_; }
  virtual int GetHashType() const { return SomeHash::S3; }
  bool SupportsAutomaticRecursiveRemoving() const override { return false; }
  bool SupportsFolderMoving() const override { return false; }

  // The text for the key error the last listing left; empty (logged) when
  // there is none.
  QString GetLastErrorDescription() const override;
  int GetKeyError() const { return key_error_; }
  int GetTransferState() const { return transfer_state_; }

  // "https://domain/bucket/[root/]key[?query]", root and key percent-encoded
  // with "/" kept.
  DispatcherUrl BuildObjectUrl(const std::string& key, const std::string& query = std::string(),
                               bool with_root = true) const;
  // Records the fail reason and reports network errors; true when the
  // caller must stop, with |*out| set (left as it was for a stop).
  bool CheckResponse(url_processor::Result result, int status, Result* out);

 private:
  // Pages through ListObjectsV2 for |prefix|; |one_level| lists with the
  // "/" delimiter.
  Result ListObjects(const std::string& prefix, bool one_level, const ContentsCallback& on_contents,
                     const PrefixCallback& on_prefix);
  // One page; |*token| in: the token to send, out: the next one.
  Result ListObjectsPage(const std::string& url, const ContentsCallback& on_contents,
                         const PrefixCallback& on_prefix, std::string* token);
  // Key error 5 or 2 for a record no tree can hold; logs.
  bool CheckObject(const S3ObjectInfo& info);
  // The tree part of a full listing: one object into |root|.
  bool AddObjectToTree(FolderNode* root, const S3ObjectInfo& info);
  // DELETE of the marker of the folder at |path| (local form).
  Result DeleteFolderMarker(const std::string& path);
  // DELETE of |key| (remote form, no root).
  Result DeleteKey(const std::string& key);
  // |path| in remote form: leading "/" dropped, mapped.
  std::string RemoteKey(const std::string& path);

  const CloudServiceId service_;
  const std::shared_ptr<RemoteFileSystemS3SharedData> shared_;
  std::shared_ptr<URLProcessorFactory> factory_;
  // Replaced only by Connect and Disconnect; Stop() reads it from other
  // threads under |processor_mutex_|.
  std::shared_ptr<URLProcessor> processor_;
  mutable std::mutex processor_mutex_;
  std::string root_key_;  // The root path without leading and trailing "/".
  std::string response_headers_;
  std::string domain_;
  std::string bucket_;
  std::atomic<int> key_error_{kNoKeyError};
  std::atomic<int> transfer_state_{kClosed};
};

}  // namespace s3

#endif  // KORVO_SERVICES_S3_REMOTE_FILE_SYSTEM_S3_H_
