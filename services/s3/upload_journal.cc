#include "services/s3/upload_journal.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <set>
#include <thread>

#include "core/infra/logger.h"
#include "core/infra/tally_logger.h"
#include "core/platform/local_disk.h"
#include "core/platform/platform.h"
#include "core/platform/process_tag.h"

namespace s3 {
namespace {

constexpr int kJournalVersion = 1;
constexpr size_t kMaxJournalSize = size_t{64} << 20;
// Another process holds the lock only for one read and one write of the
// file; a lock held longer belongs to a process that hangs.
constexpr std::chrono::seconds kLockWait{30};

const char kOwner[] = "owner";
const char kStored[] = "stored";

QJsonObject ToJson(const UploadSession& session) {
  QJsonObject object;
  object["uploadId"] = QString::fromStdString(session.uploadId);
  object["nextPartNumber"] = static_cast<double>(session.nextPartNumber);
  object["totalSize"] = QString::number(session.totalSize);
  object["writtenBytes"] = QString::number(session.writtenBytes);
  object["fileHash"] = QString::fromStdString(session.fileHash.ToHexString());
  QJsonArray parts;
  for (size_t i = 0; i < session.parts.size(); ++i) {
    QJsonObject part;
    part["number"] = static_cast<double>(session.parts[i].first);
    part["etag"] = QString::fromStdString(session.parts[i].second);
    if (i < session.partDigests.size()) {
      part["md5"] = QString::fromStdString(session.partDigests[i].ToHexString(true));
    }
    parts.append(part);
  }
  object["parts"] = parts;
  return object;
}

bool FromJson(const QJsonObject& object, UploadSession* session) {
  bool ok_total = false, ok_written = false;
  session->uploadId = object["uploadId"].toString().toStdString();
  session->nextPartNumber = static_cast<uint32_t>(object["nextPartNumber"].toDouble());
  session->totalSize = object["totalSize"].toString().toULongLong(&ok_total);
  session->writtenBytes = object["writtenBytes"].toString().toULongLong(&ok_written);
  session->fileHash = HashS3::FromHexString(object["fileHash"].toString().toStdString());
  for (const QJsonValue& value : object["parts"].toArray()) {
    const QJsonObject part = value.toObject();
    session->parts.emplace_back(static_cast<uint32_t>(part["number"].toDouble()),
                                part["etag"].toString().toStdString());
    session->partDigests.push_back(
        HashBase<16>::FromHexString(part["md5"].toString().toStdString()));
  }
  // Only what a resume can trust: distinct part numbers from 1 on, in
  // ascending order (an upload with several parts in flight completes them
  // in any order, so there may be gaps), each after the last completed.
  for (size_t i = 0; i < session->parts.size(); ++i) {
    const uint32_t number = session->parts[i].first;
    if (number < 1 || (i > 0 && number <= session->parts[i - 1].first)) return false;
  }
  const uint32_t after_last = session->parts.empty() ? 1 : session->parts.back().first + 1;
  return ok_total && ok_written && !session->uploadId.empty() &&
         session->nextPartNumber >= after_last;
}

std::string SelfTag() { return platform::ProcessTag(Platform::Default()->ProcessId()); }

// Whether the entry is held by a running process other than this one.
bool HeldByAnother(const QJsonObject& entry, const std::string& self) {
  const std::string owner = entry[kOwner].toString().toStdString();
  if (owner.empty() || owner == self) return false;
  const int64_t pid = std::strtoll(owner.c_str(), nullptr, 10);
  return platform::ProcessTag(pid) == owner;
}

int64_t NowMs() { return QDateTime::currentMSecsSinceEpoch(); }

}  // namespace

struct UploadJournal::State {
  std::string path;
  std::string self = SelfTag();
  QJsonObject memory;  // The sessions, when there is no file.
  // The journals of this process (any two may share a file) mark their
  // running uploads here: an entry this process marked that is not among
  // them was left by an upload that gave up.
  std::string ActiveName(const std::string& key) const {
    return (path.empty() ? std::to_string(reinterpret_cast<uintptr_t>(this)) : path) + '\n' + key;
  }
  bool IsActive(const std::string& key) const {
    std::lock_guard<std::mutex> lock(ActiveMutex());
    return Active().count(ActiveName(key)) != 0;
  }
  void SetActive(const std::string& key, bool active) const {
    std::lock_guard<std::mutex> lock(ActiveMutex());
    if (active) {
      Active().insert(ActiveName(key));
    } else {
      Active().erase(ActiveName(key));
    }
  }
  static std::set<std::string>& Active() {
    static auto* active = new std::set<std::string>();
    return *active;
  }
  static std::mutex& ActiveMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
  }
};

UploadJournal::UploadJournal() : state_(std::make_unique<State>()) {}
UploadJournal::~UploadJournal() = default;

namespace {

// The journal file's sessions; a file that is not a journal is moved aside
// (|*moved| names where). False when it cannot be read or moved.
bool LoadJournal(const std::string& path, QJsonObject* sessions, std::string* moved) {
  *sessions = QJsonObject();
  LocalDisk* disk = LocalDisk::Default();
  std::string data;
  const int error = disk->ReadSmallFile(path, kMaxJournalSize, &data);
  if (error != 0 && LocalDisk::Classify(error) == LocalDisk::Error::kNotFound) return true;
  QJsonParseError parse;
  QJsonDocument document;
  if (error == 0) {
    document = QJsonDocument::fromJson(QByteArray::fromStdString(data), &parse);
  } else if (LocalDisk::Classify(error) != LocalDisk::Error::kIsDirectory &&
             error != EFBIG) {
    KLOG(Fail) << "Failed to read upload journal \"" << path
               << "\": " << Platform::Default()->ErrorText(error);
    return false;
  }
  if (error == 0 && document.isObject() &&
      document.object()["version"].toInt() == kJournalVersion) {
    *sessions = document.object()["sessions"].toObject();
    return true;
  }
  // Truncated, garbage, a folder: kept for the user under another name; the
  // sessions it held cannot be read anyway.
  const std::string aside =
      path + ".damaged-" +
      QDateTime::currentDateTimeUtc().toString("yyyyMMddTHHmmsszzz").toStdString();
  if (const int renamed = disk->RenameNoReplace(path, aside); renamed != 0) {
    KLOG(Fail) << "Upload journal \"" << path << "\" is damaged and cannot be moved aside: "
               << Platform::Default()->ErrorText(renamed);
    return false;
  }
  KLOG(Fail) << "Upload journal \"" << path << "\" is damaged, moved aside to \"" << aside
             << "\": " << (error != 0 ? Platform::Default()->ErrorText(error)
                                       : parse.errorString().toStdString());
  if (moved != nullptr) *moved = aside;
  return true;
}

// Holds the journal's lock file while it lives.
class JournalLock {
 public:
  explicit JournalLock(const std::string& journal) {
    const std::string path = journal + ".lock";
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
      const int error = LocalDisk::Default()->TryLockFile(path, 0600, &held_);
      if (error == 0) return;
      if (LocalDisk::Classify(error) != LocalDisk::Error::kInUse ||
          std::chrono::steady_clock::now() > deadline) {
        KLOG(Fail) << "Failed to lock upload journal \"" << journal
                   << "\": " << Platform::Default()->ErrorText(error);
        held_.reset();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool ok() const { return held_ != nullptr; }

 private:
  std::unique_ptr<LocalDisk::File> held_;
};

}  // namespace

template <typename Change>
bool UploadJournal::Modify(const Change& change) const {
  std::lock_guard<std::mutex> lock(mutex_);
  State& state = *state_;
  if (state.path.empty()) {
    change(&state.memory, state.self);
    return true;
  }
  JournalLock file_lock(state.path);
  if (!file_lock.ok()) return false;
  QJsonObject sessions;
  if (!LoadJournal(state.path, &sessions, nullptr)) return false;
  if (!change(&sessions, state.self)) return true;
  QJsonObject document;
  document["version"] = kJournalVersion;
  document["sessions"] = sessions;
  const int error = LocalDisk::Default()->WriteFileAtomically(
      state.path, QJsonDocument(document).toJson(QJsonDocument::Compact).toStdString(), 0600);
  if (error != 0) {
    KLOG(Fail) << "Failed to write upload journal \"" << state.path
               << "\": " << Platform::Default()->ErrorText(error);
    return false;
  }
  return true;
}

bool UploadJournal::SetPath(const std::string& path, std::string* moved_aside) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->memory = QJsonObject();
  state_->path = path;
  JournalLock file_lock(path);
  if (!file_lock.ok()) return false;
  QJsonObject sessions;
  if (!LoadJournal(path, &sessions, moved_aside)) return false;
  KLOG(Info) << "Upload journal \"" << path << "\" holds " << sessions.size() << " sessions.";
  return true;
}

bool UploadJournal::HasPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !state_->path.empty();
}

void UploadJournal::Store(const std::string& key, UploadSession session,
                          std::vector<std::pair<std::string, UploadSession>>* evicted) {
  const QString name = QString::fromStdString(key);
  Modify([&](QJsonObject* sessions, const std::string& self) {
    state_->SetActive(key, false);
    if (sessions->contains(name) && HeldByAnother((*sessions)[name].toObject(), self)) {
      // Another running process uploads the same object: this session would
      // take its place and orphan it. This one goes instead.
      KLOG(Info) << "Upload of \"" << key
                 << "\" is held by another process, this session is not stored.";
      if (evicted != nullptr) evicted->emplace_back(key, std::move(session));
      return false;
    }
    if (static_cast<size_t>(sessions->size()) >= kMaxStoredSessions && !sessions->contains(name)) {
      // The oldest stored session that no running process holds.
      QString oldest;
      double oldest_time = 0;
      for (auto it = sessions->begin(); it != sessions->end(); ++it) {
        const QJsonObject entry = it.value().toObject();
        if (HeldByAnother(entry, self) || state_->IsActive(it.key().toStdString())) {
          continue;
        }
        const double stored = entry[kStored].toDouble();
        if (oldest.isEmpty() || stored < oldest_time) {
          oldest = it.key();
          oldest_time = stored;
        }
      }
      if (!oldest.isEmpty()) {
        UploadSession old;
        if (FromJson((*sessions)[oldest].toObject(), &old) && evicted != nullptr) {
          evicted->emplace_back(oldest.toStdString(), std::move(old));
        }
        sessions->remove(oldest);
        TallyLogger::instance().SendMetric("too_many_sessions", 1, "");
      }
    }
    KLOG(Info) << "Stored upload session to be resumed later \"" << key << "\" (stopped at "
               << session.writtenBytes << ").";
    QJsonObject entry = ToJson(session);
    entry[kStored] = static_cast<double>(NowMs());
    sessions->insert(name, entry);
    return true;
  });
}

bool UploadJournal::Take(const std::string& key, UploadSession* session) {
  const QString name = QString::fromStdString(key);
  bool taken = false;
  Modify([&](QJsonObject* sessions, const std::string& self) {
    if (!sessions->contains(name)) return false;
    QJsonObject entry = (*sessions)[name].toObject();
    if (HeldByAnother(entry, self) || state_->IsActive(key)) {
      KLOG(Info) << "Upload of \"" << key << "\" is running in another upload, not taken.";
      return false;
    }
    UploadSession found;
    if (!FromJson(entry, &found)) {
      KLOG(Fail) << "Upload journal entry for \"" << key << "\" is damaged, not resumed.";
      return false;
    }
    *session = std::move(found);
    entry[kOwner] = QString::fromStdString(self);
    sessions->insert(name, entry);
    state_->SetActive(key, true);
    taken = true;
    return true;
  });
  return taken;
}

void UploadJournal::NoteRunning(const std::string& key, const UploadSession& session) {
  const QString name = QString::fromStdString(key);
  Modify([&](QJsonObject* sessions, const std::string& self) {
    if (sessions->contains(name) && HeldByAnother((*sessions)[name].toObject(), self)) {
      return false;
    }
    state_->SetActive(key, true);
    QJsonObject entry = ToJson(session);
    entry[kOwner] = QString::fromStdString(self);
    entry[kStored] = static_cast<double>(NowMs());
    sessions->insert(name, entry);
    return true;
  });
}

void UploadJournal::Forget(const std::string& key) {
  const QString name = QString::fromStdString(key);
  Modify([&](QJsonObject* sessions, const std::string& self) {
    state_->SetActive(key, false);
    if (!sessions->contains(name) || HeldByAnother((*sessions)[name].toObject(), self)) {
      return false;
    }
    sessions->remove(name);
    return true;
  });
}

std::vector<std::pair<std::string, UploadSession>> UploadJournal::TakeAll() {
  std::vector<std::pair<std::string, UploadSession>> all;
  Modify([&](QJsonObject* sessions, const std::string& self) {
    bool changed = false;
    for (const QString& name : sessions->keys()) {
      const QJsonObject entry = (*sessions)[name].toObject();
      if (HeldByAnother(entry, self) || state_->IsActive(name.toStdString())) continue;
      UploadSession session;
      if (!FromJson(entry, &session)) {
        // What the caller needs of an entry it cannot resume is its upload
        // id, to abort it; one without any is kept as it is.
        session = UploadSession();
        session.uploadId = entry["uploadId"].toString().toStdString();
        if (session.uploadId.empty()) continue;
      }
      all.emplace_back(name.toStdString(), std::move(session));
      sessions->remove(name);
      changed = true;
    }
    return changed;
  });
  return all;
}

size_t UploadJournal::Count() const {
  size_t count = 0;
  Modify([&](QJsonObject* sessions, const std::string&) {
    count = static_cast<size_t>(sessions->size());
    return false;
  });
  return count;
}

bool UploadJournal::Find(const std::string& key, UploadSession* session) const {
  bool found = false;
  Modify([&](QJsonObject* sessions, const std::string&) {
    const auto it = sessions->find(QString::fromStdString(key));
    if (it != sessions->end()) found = FromJson(it.value().toObject(), session);
    return false;
  });
  return found;
}

}  // namespace s3
