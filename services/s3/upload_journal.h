#ifndef KORVO_SERVICES_S3_UPLOAD_JOURNAL_H_
#define KORVO_SERVICES_S3_UPLOAD_JOURNAL_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/export.h"
#include "core/hash/hashes.h"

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
  // the parts' and the finished object's ETags are checked against, and what
  // the file's bytes must still have for a resume.
  std::vector<HashBase<16>> partDigests;

  void Clear() { *this = UploadSession(); }
};

// The multipart uploads of one account that can go on later: the ones that
// were interrupted (stored), and the ones running now, each under its object
// key. Without a file it lives in memory; given a file (SetPath), that file is
// the store, shared by every process of the account: each change re-reads
// it, changes one entry and writes it whole (a temporary file renamed over
// it, mode 0600), under an exclusive lock on a lock file beside it. A running
// upload is marked with its process, so no other process takes it while that
// one lives; one whose process is gone (killed) can be taken again. Entries
// this version cannot read are kept as they are. Thread-safe.
class KORVO_EXPORT UploadJournal {
 public:
  static constexpr size_t kMaxStoredSessions = 100;

  UploadJournal();
  ~UploadJournal();
  UploadJournal(const UploadJournal&) = delete;
  UploadJournal& operator=(const UploadJournal&) = delete;

  // Keeps the sessions in |path| from now on (the sessions held in memory
  // so far are dropped). A file that is there but is not a journal is moved
  // aside to "PATH.damaged-<time>" (named in |*moved_aside|) and the journal
  // starts empty; false (logged) when the file cannot be read or moved.
  bool SetPath(const std::string& path, std::string* moved_aside = nullptr);
  bool HasPath() const;

  // Stores |session| under |key| as resumable, evicting the oldest other
  // stored session when the store is full (given back with its key in
  // |evicted|, to be aborted on the server).
  void Store(const std::string& key, UploadSession session,
             std::vector<std::pair<std::string, UploadSession>>* evicted);
  // Takes the session of |key| for this process: false when there is none
  // or another running process holds it. Taken, it counts as running here.
  bool Take(const std::string& key, UploadSession* session);
  // A running upload's progress (a part completed): what a later process
  // resumes when this one dies.
  void NoteRunning(const std::string& key, const UploadSession& session);
  // The upload of |key| ended (completed, or dropped) and is kept no more.
  void Forget(const std::string& key);
  // Takes every session that no running process holds, for a caller that
  // discards them all (an account that goes away).
  std::vector<std::pair<std::string, UploadSession>> TakeAll();

  // What the store holds now, for tests and diagnostics.
  size_t Count() const;
  bool Find(const std::string& key, UploadSession* session) const;

 private:
  struct State;
  // Runs |change| on the store under the lock (re-read from the file first
  // when there is one); writes the store back when |change| returns true.
  template <typename Change>
  bool Modify(const Change& change) const;

  mutable std::mutex mutex_;
  std::unique_ptr<State> state_;
};

}  // namespace s3

#endif  // KORVO_SERVICES_S3_UPLOAD_JOURNAL_H_
