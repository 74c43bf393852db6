#ifndef KORVO_SERVICES_S3_REMOTE_FILE_SYSTEM_S3_H_
#define KORVO_SERVICES_S3_REMOTE_FILE_SYSTEM_S3_H_

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth/cloud_service_id.h"
#include "core/export.h"
#include "core/hash/hashes.h"
#include "core/infra/url_processor_result.h"
#include "core/net/streams.h"
#include "services/remote_file_system.h"
#include "services/s3/list_objects_parser.h"
#include "services/s3/remote_file_system_factory_s3.h"

class DispatcherUrl;
class FileNode;
class FolderNode;
class URLProcessor;
class URLProcessorFactory;

namespace s3 {

class ObjectReader;
class ObjectUpload;
class PartDigestFeed;

// The file system of one S3 bucket (path-style requests on the account's own
// endpoint, signed with the account's keys). A bucket has only keys: a key
// ending in "/" is a folder marker, and a folder also exists when keys below
// it imply it. Objects are renamed by copying. One request object serves
// every operation, so one thread uses a file system at a time; Stop() may
// come from any thread and interrupts the running request.
//
// The members are defined by job: the connection and the byte operations'
// entry points in remote_file_system_s3.cc, the request helpers in
// s3_requests.cc, listing in s3_listing.cc, item operations in s3_items.cc;
// the read state is an ObjectReader's (object_reader.h), the write state an
// ObjectUpload's (object_upload.h).
//
// Locks: processor_mutex_ here, and the base's mutex_ (RemoteFileSystem's
// stop flag). The two are never held together: Start and Stop here replace
// the base's and do not call them, and nothing here touches the base's flag.
// With the locks of others, pair by pair:
//   processor_mutex_ before a request object's locks: Start, Stop,
//     OpenPartProcessor and RestartUnlessStopped start or stop a request
//     object under it (a stop takes URLProcessorImpl::wake_guard_); never the
//     reverse: a request object never calls its file system.
//   PartDigestFeed's mutex before processor_mutex_: an upload's part waits
//     for its digest with StopRequested as the give-up test, which the feed
//     runs under its own mutex (PartDigestFeed::WaitUntil); never the reverse.
// The part workers (PartsInFlight, RangePrefetch) otherwise call
// OpenPartProcessor, ClosePartProcessor and StopRequested without a lock of
// their own held. A request object is opened and closed outside
// processor_mutex_, so no wait (a Close's) happens under it.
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
  // What the last failed operation ran into, for a user's message: the
  // service's answer (status, and the S3 error document's code and
  // message), the exchange's failure below HTTP (libcurl's code), or a
  // finding of this file system about an item. Each failure replaces it;
  // ClearLastError() forgets it. Read from the thread that uses the file
  // system.
  struct LastError {
    enum Finding : int {
      kNoFinding = 0,
      kMissing = 1,        // no such file: its folder's listing shows none
      kChanged = 2,        // the object is no longer the version it was opened as
      kSourceChanged = 3,  // the bytes to upload changed while they were read
      kNotEmpty = 4,       // a folder to delete holds items
      kBadName = 5,        // a path that names no item
      kWrongBytes = 6,     // bytes that do not match their digest
      kBadAnswer = 7,      // an answer no S3 service gives
      kKeyRefused = 8,     // a key no tree can hold (GetKeyError() says why)
      kNotConnected = 9,
    };
    url_processor::Result exchange = url_processor::SUCCEEDED;
    int http_status = 0;      // 0: no answer came
    std::string code;         // the error document's Code, if one came
    std::string message;      // and its Message
    int exchange_error = 0;   // CURLcode of an exchange that failed below HTTP
    int timeout_seconds = 0;  // the exchange's time-out
    Finding finding = kNoFinding;
    std::string item;  // the path or key a finding is about
  };
  const LastError& GetLastError() const { return last_error_; }
  void ClearLastError() { last_error_ = LastError(); }
  // What a key error means, in English: "a folder marker with content", ...
  static const char* KeyErrorMeaning(int key_error);

  // transferState values.
  enum TransferState : int { kClosed = 0, kIdle = 1, kReading = 2, kWriting = 3 };

  RemoteFileSystemS3(CloudServiceId service, std::shared_ptr<RemoteFileSystemS3SharedData> shared,
                     const std::string& root_path);
  ~RemoteFileSystemS3() override;

  // ---- connection.
  // Takes a request object from |factory| and the endpoint and bucket from
  // its credentials, which must be S3 keys.
  bool Connect(std::shared_ptr<URLProcessorFactory> factory);
  void Disconnect();
  // Clears a stop request; Stop() interrupts the running request. Neither
  // touches the base's stop flag.
  void Start() override;
  void Stop() override;

  // ---- listing.
  Result GetFullTree(FolderNode* root, uint64_t* files, uint64_t* folders) override;
  // |path| is relative to the root path, "" for the root. A key no tree
  // can hold stops the listing with Fatal and its key error.
  Result GetFolderListing(const std::string& path, FolderListing* listing) override;
  // A key left out of a listing, and why.
  struct SkippedKey {
    std::string key;
    KeyError error;
  };
  // The same, but a key no tree can hold is left out of |listing|, logged
  // once (a warning naming the key) and added to |*skipped|; the key error
  // stays as it was.
  Result GetFolderListing(const std::string& path, FolderListing* listing,
                          std::vector<SkippedKey>* skipped);
  // The properties of the file at |path| (relative to the root path, local
  // form), its version included, from a one-level listing of its folder;
  // ItemMissed (logged) when the folder holds no such file.
  utils::ValueOrError<FileProperties, Result> ReadFilePropsImpl(std::string_view path) override;
  // The same in one request, whatever the size of the folder: a listing of
  // at most one key from the object's own key. ItemMissed (not counted as a
  // failure) when there is no such object.
  utils::ValueOrError<FileProperties, Result> ReadObjectProps(const std::string& path);

  // ---- items.
  Result CreateFolderImpl(const std::string& path, FolderProperties* properties) override;
  Result DeleteFileImpl(const OverwriteControl& control, const std::string& path) override;
  // Deletes the marker of an empty folder; a folder whose tree node has
  // children is refused without a request.
  Result DeleteFolderImpl(const FolderNode& folder, const std::string& path);
  // Without a node, a one-level listing tells whether the folder is empty.
  Result DeleteFolderImpl(const std::string& path) override;
  // DELETE of the marker of the folder at |path| (local form).
  Result DeleteFolderMarker(const std::string& path);
  Result MoveFileImpl(const FileNode& file, const OverwriteControl& from,
                      const std::string& from_path, const OverwriteControl& to,
                      const std::string& to_path) override;
  Result MoveFolderImpl(const std::string& from_path, const std::string& to_path) override;
  // Copies the object at |from_path| to |to_path| (only while its ETag is
  // |etag|, when one is given) and deletes it once the copy is confirmed.
  // |*copied| (when given): whether the copy was made, so that a failure
  // after it is the delete's alone.
  Result MoveObject(const std::string& from_path, const std::string& to_path,
                    const std::string& etag, bool* copied = nullptr);
  // Makes the object publicly readable and gives its path-style address.
  Result GetPublicLink(const std::string& path, std::string* link);
  // A listing of the root.
  Result CheckConnection();

  // ---- bytes. One object is open at a time, for reading (a GET, ranged
  // when part of it is asked for) or for writing (one PUT up to
  // kSinglePutLimit bytes, a multipart upload above, resumed when an earlier
  // one of the same file was interrupted).
  static constexpr uint64_t kSinglePutLimit = 5242881;
  static constexpr uint64_t kPartSize = 5242881;
  // S3 takes at most this many parts, and objects up to 5 TiB.
  static constexpr uint64_t kMaxParts = 10000;
  static constexpr uint64_t kMaxObjectSize = uint64_t{5} << 40;
  // The part size of a multipart upload of |size| bytes: kPartSize while
  // kMaxParts parts of it hold the file (up to about 52 GB), else the least
  // whole number of MiB that fits the file in kMaxParts parts.
  static uint64_t PartSizeFor(uint64_t size);

  Result WriteFileImpl(const uint8_t* data, size_t size) override;
  Result FinishFileImpl(FileProperties* properties) override;
  Result InterruptImpl() override;
  Result CreateFileImpl(const OverwriteControl& control, const std::string& path,
                        FileProperties* properties, uint64_t size, uint64_t time,
                        uint64_t* start_offset, void* reserved) override;
  Result OpenFileForReadImpl(const std::string& path, uint64_t offset, uint64_t end,
                             uint64_t file_size, FileProperties* properties) override;
  Result OverwriteFileImpl(const OverwriteControl& control, const std::string& path,
                           FileProperties* properties, uint64_t size, uint64_t time,
                           uint64_t* start_offset) override;
  Result ReadFileImpl(uint8_t* buffer, size_t requested, size_t* count) override;
  // From now on, a read of a whole object of at least kParallelReadSize
  // bytes whose version is known fetches up to |transfers| ranges of it at
  // once, ahead of the reader (1, the default: one GET).
  static constexpr uint64_t kParallelReadSize = uint64_t{16} << 20;
  void SetReadTransfers(int transfers) { read_transfers_ = transfers; }
  // Keeps the interrupted multipart upload for the file of |hash| so that
  // the next upload of the same file resumes it.
  void SetFileHashToResumeInterruptedUpload(const SomeHash& hash) override;
  // The MD5 of each kPartSize range of the file the next CreateFileImpl or
  // OverwriteFileImpl uploads, from the pass that hashed it: each part goes
  // out with its Content-MD5 (the server refuses bytes that changed since),
  // and a stored upload resumes only when every completed part's digest is
  // still the file's. Used by that one open.
  void SetUploadPartDigests(std::vector<HashBase<16>> digests);
  // A multipart upload of the local file |local_file| (a native path) of
  // |size| bytes (more than kSinglePutLimit) to |path|, with up to
  // |transfers| parts in flight, each on a request object of its own from
  // the account's factory and reading its range of the file itself. The
  // file is the one hashed as |properties|->hash (S3), |part_digests| the
  // MD5 of each part (PartSizeFor(size)): a part whose bytes are no longer
  // those ends the upload with Conflict and the upload is aborted. A stored
  // upload of the same file (the journal's) sends only its missing parts; a
  // failed part is tried again a few times, after a growing pause; an upload
  // that stops or fails is kept for the next one. |progress| receives the
  // bytes in the bucket so far, first with |resumed| set when a stored
  // upload goes on. |properties|->hash receives the object's ETag.
  Result UploadFileInParts(const std::string& local_file, const std::string& path, uint64_t size,
                           FileProperties* properties, std::vector<HashBase<16>> part_digests,
                           int transfers,
                           const std::function<void(uint64_t done, bool resumed)>& progress);
  // The same, while the file is still being hashed: |digests| (its size is
  // the file's) gives each part's digest as the hashing reaches it, and the
  // whole file's hash at its end. A new upload starts at once and each part
  // goes out when its digest is known; when the journal holds an upload of
  // |path|, the hashing ends first, to tell which of its parts are still the
  // file's. The upload is noted in the journal without the file's hash until
  // the hashing ends, so a run killed meanwhile is resumed by the part
  // digests alone. A hashing that fails ends the upload with its result
  // (Conflict, the upload aborted, when the file no longer has the size).
  // The caller Abandon()s |digests| once this returns, before it waits for
  // its hashing.
  Result UploadFileInParts(const std::string& local_file, const std::string& path,
                           FileProperties* properties, PartDigestFeed* digests, int transfers,
                           const std::function<void(uint64_t done, bool resumed)>& progress);
  // A precondition header line ("If-Match: ETAG", "If-None-Match: *") that
  // the single PUT and the completion of a multipart upload carry from now
  // on, so that the object is replaced only when it is still the version
  // the caller started from; empty (the default) for none. A server that
  // honours it answers 412: Conflict, with http_status 412 in
  // GetLastError().
  void SetUploadPrecondition(std::string header) { upload_precondition_ = std::move(header); }
  // Removes the interrupted multipart upload from the server and from the
  // journal instead of keeping it: for a source that changed while it was
  // read, whose parts no later run should take.
  void DiscardInterruptedUpload();
  // DELETE ?uploadId=: the parts of a discarded upload of |key| (remote
  // form, below the root path) go; false (logged) when the server did not
  // confirm it.
  bool AbortUpload(const std::string& key, const std::string& upload_id);
  // Drops the interrupted upload stored for the object at |path| (relative
  // to the root), aborting it on the server: for content that will never be
  // sent again under that name. False (logged) when the abort failed.
  bool DiscardStoredUpload(const std::string& path);

  // The ETag a version of an object has: the quoted lower-case digest, or
  // the ETag text.
  static std::string ETagForm(const HashS3& hash);

  // ---- fixed answers.
  // Space: none used of 1 MiB (a bucket has no quota to tell).
  Result GetQuota(uint64_t* used, uint64_t* total);
  // No size limit known.
  int64_t GetMaxFileSize() const { return -1; }
  // The first listing is complete as soon as it ends.
  double GetPercentCompleteFirstSnapshot() const { return 1.0; }
  CloudServiceId GetCloudServiceId() const { return service_; }
  int GetHashType() const { return SomeHash::S3; }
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
  friend class ObjectReader;
  friend class ObjectUpload;
  friend class PartsInFlight;
  friend class RangePrefetch;

  // ---- request helpers (s3_requests.cc).
  // Keeps what the failed request's answer or exchange tells for
  // GetLastError().
  void NoteFailedRequest(url_processor::Result result, int status);
  // What a failed request on |processor| came to, as GetLastError() gives it.
  static LastError ErrorOfRequest(URLProcessor* processor, url_processor::Result result,
                                  int status);
  // Keeps a finding of this file system about |item| for GetLastError().
  void NoteFinding(LastError::Finding finding, const std::string& item);
  // Sets the key error that stops a listing at |key|, and the finding.
  void RefuseKey(KeyError error, const std::string& key);
  // A request object of its own for a part in flight, opened with
  // |*headers| as its response headers' buffer; Stop() stops it too until
  // it is closed. Null (logged) when none can be had.
  std::shared_ptr<URLProcessor> OpenPartProcessor(std::string* headers);
  void ClosePartProcessor(const std::shared_ptr<URLProcessor>& processor);
  // Whether Stop() came and no Start() since.
  bool StopRequested() const;
  // CheckResponse that also tells whether it counted the failure (logged it
  // at Fail or Fatal): a caller's own line about it then goes at Info, so
  // that one failure counts once.
  bool CheckResponse(url_processor::Result result, int status, Result* out, bool* counted);
  // The key (remote form, without the root path) of the item at |path|:
  // leading and trailing "/" dropped, mapped. BadName (logged) for a path
  // that names no item: empty, or holding an empty segment.
  Result KeyOf(const std::string& path, std::string* key);
  // Whether a request can go out: a request object, and a connection that
  // is not closed; otherwise logs "Not connected." at Fatal (the caller
  // answers Fatal).
  bool Connected();
  // The value of response header |name| of the last answer (the final one
  // of its exchange), lower-cased.
  std::string ResponseHeader(const std::string& name) const;
  url_processor::Result FinishRequest(int* status);
  // Judges a finished request (CheckResponse): true when the caller must
  // stop with |*out|, after |stop_line|, the request's result and |tail| are
  // logged (at Info when the judging counted the failure already).
  bool Judge(url_processor::Result result, int status, const char* stop_line, Result* out,
             const std::string& tail = std::string());
  // Finishes the request and judges it.
  bool FinishAndJudge(const char* stop_line, Result* out);
  // Ends the running request at once, its outcome dropped; the request
  // object takes the next one.
  void AbandonRequest();
  // Lets the request object take requests again after this file system
  // stopped it for itself, unless Stop() asked for a stop meanwhile.
  void RestartUnlessStopped();
  // POST |body| and read the answer; a failed request or an empty answer
  // (|empty_answer| logged) is the result.
  Result PostForReply(const DispatcherUrl& url, const std::string& body,
                      const std::string& content_type, std::string* answer,
                      const char* empty_answer);

  // ---- listing (s3_listing.cc).
  // Pages through ListObjectsV2 for |prefix|; |one_level| lists with the
  // "/" delimiter.
  Result ListObjects(const std::string& prefix, bool one_level, const ContentsCallback& on_contents,
                     const PrefixCallback& on_prefix);
  // One page; |*token| in: the token to send, out: the next one.
  Result ListObjectsPage(const std::string& url, const ContentsCallback& on_contents,
                         const PrefixCallback& on_prefix, std::string* token);
  // One folder level; |skipped| null: the strict mode.
  Result ListFolder(const std::string& path, FolderListing* listing,
                    std::vector<SkippedKey>* skipped);
  // Key error 5 or 2 for a record no tree can hold; logs.
  bool CheckObject(const S3ObjectInfo& info);
  // The tree part of a full listing: one object into |root|.
  bool AddObjectToTree(FolderNode* root, const S3ObjectInfo& info);

  // ---- items (s3_items.cc).
  // DELETE of |key| (remote form, no root).
  Result DeleteKey(const std::string& key);

  // ---- the connection.
  const CloudServiceId service_;
  const std::shared_ptr<RemoteFileSystemS3SharedData> shared_;
  std::shared_ptr<URLProcessorFactory> factory_;
  // Set only by Connect, under processor_mutex_; the thread that uses the
  // file system reads it without, Stop() and Start() from other threads
  // under it.
  std::shared_ptr<URLProcessor> processor_;
  mutable std::mutex processor_mutex_;
  // Whether Stop() came and no Start() since. Guarded by processor_mutex_.
  bool stop_requested_ = false;
  // The request objects of parts in flight. Guarded by processor_mutex_.
  std::vector<std::shared_ptr<URLProcessor>> part_processors_;
  std::string root_key_;  // The root path without leading and trailing "/".
  std::string response_headers_;
  std::string domain_;
  std::string bucket_;
  std::atomic<int> key_error_{kNoKeyError};
  std::atomic<int> transfer_state_{kClosed};
  LastError last_error_;
  std::string upload_precondition_;
  int read_transfers_ = 1;

  // ---- the open object: what a read and what a write keep.
  const std::unique_ptr<ObjectReader> reader_;
  const std::unique_ptr<ObjectUpload> upload_;
};

}  // namespace s3

#endif  // KORVO_SERVICES_S3_REMOTE_FILE_SYSTEM_S3_H_
