#ifndef KORVO_DRIVE_QUEUE_JOURNAL_H_
#define KORVO_DRIVE_QUEUE_JOURNAL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/export.h"
#include "core/platform/local_disk.h"

namespace drive {

// What the drive must finish after a crash: a file whose content is not in
// the bucket yet, a folder rename under way, or a key still to be deleted.
struct KORVO_EXPORT QueueRecord {
  enum class Kind { kFile, kRename, kDelete };
  Kind kind = Kind::kFile;
  std::string id;  // 32 hex digits (16 in older records); names its files.

  // kFile: the file at |path| (relative to the drive's root), opened from
  // the object of ETag |base| ("" for a file that did not exist), |replace|
  // when whatever the bucket holds there is overwritten (no conflict check).
  // |generation| counts its committed contents (0: none yet, nothing to
  // upload); |deleted|: unlinked, the object goes and nothing is uploaded.
  // kDelete: the key |path| (a folder's marker ends in "/") goes; an
  // operation that moved its content elsewhere could not delete it.
  std::string path;
  std::string base;
  bool replace = false;
  uint64_t generation = 0;
  uint64_t mtime = 0;
  bool deleted = false;
  // The path its conflict copy goes to, once one is chosen.
  std::string conflict;

  // kRename: every key below |from| moves below |to|.
  std::string from;
  std::string to;
};

// The record's text; ParseQueueRecord reads it back (false for anything
// else, |*record| then unspecified).
KORVO_EXPORT std::string FormatQueueRecord(const QueueRecord& record);
KORVO_EXPORT bool ParseQueueRecord(std::string_view text, QueueRecord* record);

// The queue journal: a folder of records (ID.rec), each written whole to a
// temporary file, fsynced and renamed over the old one, mode 0600, beside
// the committed content of each file (ID.data), the content an upload reads
// (ID.up, a hard link of the data it started from) and the content being
// written (ID.work). No secret is kept. One process at a time uses a folder:
// Open locks it (FOLDER/lock) until the journal goes.
class KORVO_EXPORT QueueJournal {
 public:
  explicit QueueJournal(std::string folder);
  ~QueueJournal();

  // Makes the folder (0700), locks it, and reads every record into
  // |*records|; the content being written when the last run ended,
  // temporary files, and a record that cannot be read (moved aside to
  // ID.rec.damaged, logged) go. 0 or an errno value: EBUSY (logged) while
  // another process holds the folder.
  int Open(std::vector<QueueRecord>* records);
  // Stores |record| durably; 0 or an errno value (logged).
  int Write(const QueueRecord& record);
  // Removes the record and the files of |id|.
  void Remove(const std::string& id);
  // Removes the record of |id| alone, durably; its files stay.
  void RemoveRecord(const std::string& id);

  std::string NewId();
  std::string DataPath(const std::string& id) const { return folder_ + "/" + id + ".data"; }
  std::string WorkPath(const std::string& id) const { return folder_ + "/" + id + ".work"; }
  std::string UploadPath(const std::string& id) const { return folder_ + "/" + id + ".up"; }
  const std::string& Folder() const { return folder_; }

 private:
  std::string RecordPath(const std::string& id) const { return folder_ + "/" + id + ".rec"; }
  const std::string folder_;
  std::unique_ptr<LocalDisk::File> lock_;  // Held while open.
};

}  // namespace drive

#endif  // KORVO_DRIVE_QUEUE_JOURNAL_H_
