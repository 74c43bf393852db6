#include "drive/queue_journal.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/infra/logger.h"
#include "core/platform/local_disk.h"
#include "core/platform/platform.h"

namespace drive {
namespace {

// Records end in a check line, the checksum of what comes before it: a
// record cut at a line's end would otherwise still read, without its
// deleted=1 or its generation. Records of the first format, written before
// the check line existed, are still read.
constexpr char kHeader[] = "korvo-queue 2";
constexpr char kFirstHeader[] = "korvo-queue 1";
constexpr char kCheck[] = "check=";
constexpr size_t kMaxRecordBytes = 64 * 1024;

// Values may hold any byte but a line's end: '%', CR and LF are escaped.
std::string Escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '%') {
      out += "%25";
    } else if (c == '\n') {
      out += "%0A";
    } else if (c == '\r') {
      out += "%0D";
    } else {
      out += c;
    }
  }
  return out;
}

bool Unescape(std::string_view value, std::string* out) {
  out->clear();
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      *out += value[i];
      continue;
    }
    const std::string_view code = value.substr(i + 1, 2);
    if (code == "25") {
      *out += '%';
    } else if (code == "0A") {
      *out += '\n';
    } else if (code == "0D") {
      *out += '\r';
    } else {
      return false;
    }
    i += 2;
  }
  return true;
}

bool ParseNumber(std::string_view text, uint64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = n;
  return true;
}

// 32 hex digits; 16 in records of the first format.
bool ValidId(std::string_view id) {
  if (id.size() != 32 && id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// FNV-1a, 64 bits, as 16 hex digits: enough to tell a damaged record.
std::string Checksum(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<size_t>(i)] = kHex[hash & 15];
  return out;
}

bool EndsWith(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string FormatQueueRecord(const QueueRecord& record) {
  std::string text = std::string(kHeader) + "\n";
  text += "id=" + record.id + "\n";
  if (record.kind == QueueRecord::Kind::kRename) {
    text += "kind=rename\n";
    text += "from=" + Escape(record.from) + "\n";
    text += "to=" + Escape(record.to) + "\n";
  } else if (record.kind == QueueRecord::Kind::kDelete) {
    text += "kind=delete\n";
    text += "path=" + Escape(record.path) + "\n";
  } else {
    text += "kind=file\n";
    text += "path=" + Escape(record.path) + "\n";
    if (!record.base.empty()) text += "base=" + Escape(record.base) + "\n";
    if (record.replace) text += "replace=1\n";
    text += "generation=" + std::to_string(record.generation) + "\n";
    text += "mtime=" + std::to_string(record.mtime) + "\n";
    if (record.deleted) text += "deleted=1\n";
    if (!record.conflict.empty()) text += "conflict=" + Escape(record.conflict) + "\n";
  }
  return text + kCheck + Checksum(text) + "\n";
}

bool ParseQueueRecord(std::string_view text, QueueRecord* record) {
  *record = QueueRecord();
  if (text.size() > kMaxRecordBytes) return false;
  const auto starts = [&text](const char* header) {
    return text.substr(0, std::strlen(header) + 1) == std::string(header) + "\n";
  };
  if (starts(kHeader)) {
    // The last line checks all before it.
    const size_t last = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string_view::npos;
    if (text.empty() || text.back() != '\n' || last == std::string_view::npos) return false;
    const std::string_view check = text.substr(last + 1, text.size() - last - 2);
    if (check.substr(0, std::strlen(kCheck)) != kCheck ||
        check.substr(std::strlen(kCheck)) != Checksum(text.substr(0, last + 1))) {
      return false;
    }
    text = text.substr(0, last + 1);
    text.remove_prefix(std::strlen(kHeader) + 1);
  } else if (starts(kFirstHeader)) {
    text.remove_prefix(std::strlen(kFirstHeader) + 1);
  } else {
    return false;
  }
  bool has_kind = false, has_path = false, has_from = false, has_to = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;  // Cut short.
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    std::string decoded;
    if (!Unescape(value, &decoded)) return false;
    if (name == "id") {
      if (!ValidId(decoded)) return false;
      record->id = decoded;
    } else if (name == "kind") {
      if (decoded == "file") {
        record->kind = QueueRecord::Kind::kFile;
      } else if (decoded == "rename") {
        record->kind = QueueRecord::Kind::kRename;
      } else if (decoded == "delete") {
        record->kind = QueueRecord::Kind::kDelete;
      } else {
        return false;
      }
      has_kind = true;
    } else if (name == "path") {
      record->path = decoded;
      has_path = !decoded.empty();
    } else if (name == "base") {
      record->base = decoded;
    } else if (name == "replace") {
      record->replace = decoded == "1";
    } else if (name == "generation") {
      if (!ParseNumber(decoded, &record->generation)) return false;
    } else if (name == "mtime") {
      if (!ParseNumber(decoded, &record->mtime)) return false;
    } else if (name == "deleted") {
      record->deleted = decoded == "1";
    } else if (name == "conflict") {
      record->conflict = decoded;
    } else if (name == "from") {
      record->from = decoded;
      has_from = !decoded.empty();
    } else if (name == "to") {
      record->to = decoded;
      has_to = !decoded.empty();
    }
    // Other names: written by a later version, not needed here.
  }
  if (record->id.empty() || !has_kind) return false;
  if (record->kind == QueueRecord::Kind::kDelete) {
    // A key to delete and nothing else: what a file's record would hold
    // here is not its.
    QueueRecord key;
    key.kind = QueueRecord::Kind::kDelete;
    key.id = std::move(record->id);
    key.path = std::move(record->path);
    *record = std::move(key);
  }
  if (record->kind != QueueRecord::Kind::kRename) return has_path;
  return has_from && has_to;
}

QueueJournal::QueueJournal(std::string folder) : folder_(std::move(folder)) {}

QueueJournal::~QueueJournal() = default;

int QueueJournal::Open(std::vector<QueueRecord>* records) {
  records->clear();
  LocalDisk* disk = LocalDisk::Default();
  if (int failed = disk->MakeDirectories(folder_, 0700); failed != 0) {
    KLOG(Fail) << "Failed to make the queue folder " << folder_ << ": "
               << Platform::Default()->ErrorText(failed);
    return failed;
  }
  // Two drives on one queue would take up each other's files.
  if (!lock_) {
    if (int failed = disk->TryLockFile(folder_ + "/lock", 0600, &lock_); failed != 0) {
      if (LocalDisk::Classify(failed) == LocalDisk::Error::kInUse) {
        KLOG(Fail) << "The queue folder " << folder_ << " is in use by another process.";
        return EBUSY;
      }
      KLOG(Fail) << "Failed to lock the queue folder " << folder_ << ": "
                 << Platform::Default()->ErrorText(failed);
      return failed;
    }
  }
  std::vector<LocalDisk::DirEntry> entries;
  if (int failed = disk->ReadDirectory(folder_, &entries); failed != 0) {
    KLOG(Fail) << "Failed to read the queue folder " << folder_ << ": "
               << Platform::Default()->ErrorText(failed);
    return failed;
  }
  for (const LocalDisk::DirEntry& entry : entries) {
    if (!entry.info.is_regular) continue;
    const std::string path = folder_ + "/" + entry.name;
    // Content being written when the last run ended was never committed;
    // an upload's link is made again from the data.
    if (EndsWith(entry.name, ".work") || EndsWith(entry.name, ".up") ||
        entry.name.find(".tmp") != std::string::npos) {
      disk->RemoveFile(path);
      continue;
    }
    if (!EndsWith(entry.name, ".rec")) continue;
    std::string text;
    QueueRecord record;
    const int read = disk->ReadSmallFile(path, kMaxRecordBytes, &text);
    if (read != 0 || !ParseQueueRecord(text, &record) ||
        entry.name != record.id + ".rec") {
      KLOG(Fail) << "The queue record " << path << " cannot be read; moved aside.";
      disk->Rename(path, path + ".damaged");
      continue;
    }
    records->push_back(std::move(record));
  }
  // Content whose record was never written (that write failed, or the run
  // ended before it) was never promised; a damaged record's stays beside it.
  for (const LocalDisk::DirEntry& entry : entries) {
    if (!entry.info.is_regular || !EndsWith(entry.name, ".data")) continue;
    const std::string id = entry.name.substr(0, entry.name.size() - 5);
    const std::string record = RecordPath(id);
    LocalDisk::FileInfo info;
    if (disk->Stat(record, false, &info) == 0 || disk->Stat(record + ".damaged", false, &info) == 0) {
      continue;
    }
    KLOG(Info) << "Removed " << folder_ << "/" << entry.name << ": no record names it.";
    disk->RemoveFile(folder_ + "/" + entry.name);
  }
  return 0;
}

int QueueJournal::Write(const QueueRecord& record) {
  const int failed =
      LocalDisk::Default()->WriteFileAtomically(RecordPath(record.id), FormatQueueRecord(record), 0600);
  if (failed != 0) {
    KLOG(Fail) << "Failed to write the queue record " << RecordPath(record.id) << ": "
               << Platform::Default()->ErrorText(failed);
  }
  return failed;
}

void QueueJournal::Remove(const std::string& id) {
  LocalDisk* disk = LocalDisk::Default();
  // The record first: without it, the files are nothing to resume.
  disk->RemoveFile(RecordPath(id));
  disk->SyncDirectory(folder_);
  disk->RemoveFile(DataPath(id));
  disk->RemoveFile(UploadPath(id));
  disk->RemoveFile(WorkPath(id));
}

void QueueJournal::RemoveRecord(const std::string& id) {
  LocalDisk* disk = LocalDisk::Default();
  disk->RemoveFile(RecordPath(id));
  disk->SyncDirectory(folder_);
}

std::string QueueJournal::NewId() {
  // 128 bits from the kernel: no two records, of this run or another, meet.
  unsigned char bits[16];
  size_t got = 0;
  while (got < sizeof(bits)) {
    const ssize_t n = getrandom(bits + got, sizeof(bits) - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Never on a kernel that has getrandom; the clock and a counter then.
      static std::atomic<uint64_t> counter{0};
      const uint64_t mix[2] = {
          static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
          counter++ ^ static_cast<uint64_t>(getpid())};
      std::memcpy(bits, mix, sizeof(bits));
      break;
    }
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char byte : bits) {
    id += kHex[byte >> 4];
    id += kHex[byte & 15];
  }
  return id;
}

}  // namespace drive
