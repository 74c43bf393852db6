// The journal of resumable uploads: the sessions of an account's shared data
// as one JSON document, so that an upload interrupted by the end of the
// process resumes in the next one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <cerrno>
#include <cstring>

#include "core/infra/logger.h"
#include "core/infra/tally_logger.h"
#include "services/s3/remote_file_system_factory_s3.h"

namespace s3 {
namespace {

// The journal's "version" field: SetJournalPath drops a whole document whose version differs, so a
// change to the entry format below needs a new number here.
constexpr int kJournalVersion = 1;

// Sizes go out as decimal strings because a JSON number is a double, which holds integers exactly
// only up to 2^53; part numbers stay numbers. A part gets "md5" only when partDigests has an entry
// at its index.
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

// Every field is read before any check, and each part gets a partDigests entry. The session is
// usable only when both sizes parse, uploadId is non-empty, the parts are numbered 1..n in order
// and nextPartNumber is n+1. For example, parts 1,2,3 with nextPartNumber 4 pass; parts 1,3 fail
// at index 1.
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
  // Only what a resume can trust: parts numbered 1, 2, ... in order.
  for (size_t i = 0; i < session->parts.size(); ++i) {
    if (session->parts[i].first != i + 1) return false;
  }
  return ok_total && ok_written && !session->uploadId.empty() &&
         session->nextPartNumber == session->parts.size() + 1;
}

// Writes |data| to |path| whole or not at all.
bool WriteAtomically(const std::string& path, const QByteArray& data) {
  // The process id in the temporary name keeps two processes writing the same journal from sharing
  // one temporary file.
  const std::string temporary = path + ".tmp" + std::to_string(getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // open applies its mode only when it creates the file, and the umask masks it, so a leftover
  // temporary file would otherwise keep its old permissions.
  bool ok = ::fchmod(fd, 0600) == 0;
  const char* at = data.constData();
  size_t left = static_cast<size_t>(data.size());
  while (ok && left > 0) {
    const ssize_t written = ::write(fd, at, left);
    if (written < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as a failure, so the loop cannot spin forever; only EINTR is
    // retried.
    ok = written > 0;
    if (ok) {
      at += written;
      left -= static_cast<size_t>(written);
    }
  }
  // The bytes are synced before the rename, so the new name never points at a file whose contents
  // a crash could lose.
  ok = ok && ::fsync(fd) == 0;
  // close is called even after an earlier failure, so the descriptor is always released; its
  // result still counts.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  // Syncing the folder makes the rename itself durable. Its failure is ignored because the file is
  // already in place. "a/j.json" gives "a/", and a bare name gives ".".
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

// The path is kept even when loading fails. A missing file is an empty journal and returns true.
// Loaded sessions are added to those already held, up to kMaxStoredSessions, and a damaged entry
// is skipped alone.
bool RemoteFileSystemS3SharedData::SetJournalPath(const std::string& path) {
  QMutexLocker lock(&sessions_mutex);
  journal_path_ = path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    KLOG(Fail) << "Failed to open upload journal \"" << path << "\": " << std::strerror(errno);
    return false;
  }
  QByteArray data;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    data.append(buffer, static_cast<int>(got));
    // Reading stops once more than 64 MiB has been read, so a larger journal is cut short, fails
    // to parse and loses all its sessions.
    if (data.size() > (64 << 20)) break;
  }
  ::close(fd);
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(data, &error);
  if (!document.isObject() || document.object()["version"].toInt() != kJournalVersion) {
    KLOG(Fail) << "Upload journal \"" << path << "\" is damaged, its sessions are dropped: "
               << error.errorString().toStdString();
    return false;
  }
  const QJsonObject all = document.object()["sessions"].toObject();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (sessions.size() >= kMaxStoredSessions) break;
    UploadSession session;
    if (!FromJson(it.value().toObject(), &session)) {
      KLOG(Fail) << "Upload journal entry for \"" << it.key().toStdString()
                 << "\" is damaged, dropped.";
      continue;
    }
    sessions[it.key().toStdString()] = std::move(session);
  }
  KLOG(Info) << "Upload journal \"" << path << "\" holds " << sessions.size() << " sessions.";
  return true;
}

// Every caller in this file holds sessions_mutex when it calls this. A running entry is written
// after the stored ones, so it replaces a stored entry with the same key. A failed write is only
// logged, and the in-memory sessions stay as they are.
void RemoteFileSystemS3SharedData::WriteJournal() {
  if (journal_path_.empty()) return;
  QJsonObject all;
  for (const auto& [key, session] : sessions) all[QString::fromStdString(key)] = ToJson(session);
  // A running upload is resumable from its last completed part.
  for (const auto& [key, session] : running_) {
    if (!session.fileHash.IsZero()) all[QString::fromStdString(key)] = ToJson(session);
  }
  QJsonObject document;
  document["version"] = kJournalVersion;
  document["sessions"] = all;
  if (!WriteAtomically(journal_path_, QJsonDocument(document).toJson(QJsonDocument::Compact))) {
    KLOG(Fail) << "Failed to write upload journal \"" << journal_path_
               << "\": " << std::strerror(errno);
  }
}

// When the store is full and |key| is new, the container's first entry makes room. It goes to
// |*evicted| when that is given, so the caller can deal with it. Erasing |key| from running_ keeps
// the journal from listing the upload twice.
void RemoteFileSystemS3SharedData::StoreSession(
    const std::string& key, UploadSession session,
    std::vector<std::pair<std::string, UploadSession>>* evicted) {
  QMutexLocker lock(&sessions_mutex);
  if (sessions.size() >= kMaxStoredSessions && sessions.count(key) == 0) {
    auto first = sessions.begin();
    if (evicted != nullptr) evicted->emplace_back(first->first, std::move(first->second));
    sessions.erase(first);
    TallyLogger::instance().SendMetric("too_many_sessions", 1, "");
  }
  KLOG(Info) << "Stored upload session to be resumed later \"" << key << "\" (stopped at "
             << session.writtenBytes << ").";
  running_.erase(key);
  sessions[key] = std::move(session);
  WriteJournal();
}

// The session is moved out and erased, and the journal is rewritten so it no longer lists it. An
// absent key returns false without a write.
bool RemoteFileSystemS3SharedData::TakeSession(const std::string& key, UploadSession* session) {
  QMutexLocker lock(&sessions_mutex);
  auto it = sessions.find(key);
  if (it == sessions.end()) return false;
  *session = std::move(it->second);
  sessions.erase(it);
  WriteJournal();
  return true;
}

bool RemoteFileSystemS3SharedData::HasJournal() {
  QMutexLocker lock(&sessions_mutex);
  return !journal_path_.empty();
}

// Without a journal path nothing is tracked, because running_ only feeds the journal.
void RemoteFileSystemS3SharedData::NoteRunning(const std::string& key,
                                               const UploadSession& session) {
  QMutexLocker lock(&sessions_mutex);
  if (journal_path_.empty()) return;
  running_[key] = session;
  WriteJournal();
}

void RemoteFileSystemS3SharedData::ForgetRunning(const std::string& key) {
  QMutexLocker lock(&sessions_mutex);
  // The journal is rewritten only when an entry was actually removed.
  if (running_.erase(key) != 0) WriteJournal();
}

}  // namespace s3
