#include "drive/queue_journal.h"

#include <cerrno>
#include <random>

#include "core/infra/logger.h"
#include "core/platform/local_disk.h"
#include "core/platform/platform.h"

namespace drive {
namespace {

constexpr char kHeader[] = "korvo-queue 1";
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

bool ValidId(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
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
    return text;
  }
  text += "kind=file\n";
  text += "path=" + Escape(record.path) + "\n";
  if (!record.base.empty()) text += "base=" + Escape(record.base) + "\n";
  if (record.replace) text += "replace=1\n";
  text += "generation=" + std::to_string(record.generation) + "\n";
  text += "mtime=" + std::to_string(record.mtime) + "\n";
  if (record.deleted) text += "deleted=1\n";
  return text;
}

bool ParseQueueRecord(std::string_view text, QueueRecord* record) {
  *record = QueueRecord();
  if (text.size() > kMaxRecordBytes) return false;
  const std::string_view header = std::string_view(kHeader);
  if (text.substr(0, header.size() + 1) != std::string(kHeader) + "\n") return false;
  text.remove_prefix(header.size() + 1);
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
  if (record->kind == QueueRecord::Kind::kFile) return has_path;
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

std::string QueueJournal::NewId() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  uint64_t bits = random();
  std::string id(16, '0');
  for (char& c : id) {
    c = kHex[bits & 15];
    bits >>= 4;
  }
  return id;
}

}  // namespace drive
