/*
 * Builds the per-account path of the upload journal, opens that journal in the S3 shared data, and
 * discards an account's stored uploads. DiscardStoredUploads loads the account and leaves early
 * when no journal file exists. Otherwise it opens the journal through OpenUploadJournal, takes its
 * sessions and aborts each one on the server through a connected S3 file system. It deletes the
 * journal and its lock file only when the journal then counts no entries.
 */
#include "tools/s3/upload_journals.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <cstdio>

#include "core/auth/auth_cookie_s3.h"
#include "core/net/url_processor.h"
#include "core/net/url_processor_impl.h"
#include "core/platform/local_disk.h"
#include "services/s3/remote_file_system_factory_s3.h"
#include "services/s3/remote_file_system_s3.h"
#include "tools/accounts.h"
#include "tools/network_options.h"

namespace korvo {

std::string UploadJournalPath(const std::string& name, const S3Account& account) {
  const QString uploads =
      QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/uploads";
  if (!QDir().mkpath(uploads)) {
    std::fprintf(stderr, "korvo: cannot make the folder '%s'\n", uploads.toUtf8().constData());
    return std::string();
  }
  // The folder is set to owner-only on every call, including when it already existed.
  QFile::setPermissions(uploads,
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  // Fields separated by a byte no field holds.
  const std::string identity = account.credential->Domain() + '\n' +
                               account.credential->Bucket() + '\n' + account.root + '\n' +
                               account.credential->AccessKeyId();
  // The tag is the first 16 hex digits of the SHA-256 of the identity. Changing the bucket, root
  // or key gives a different tag and so a different file for the same name, e.g.
  // "uploads/work.<tag>.json".
  const std::string tag =
      QCryptographicHash::hash(QByteArray::fromStdString(identity), QCryptographicHash::Sha256)
          .toHex()
          .left(16)
          .toStdString();
  return (uploads + "/").toStdString() + name + "." + tag + ".json";
}

bool OpenUploadJournal(const std::string& name, const S3Account& account,
                       s3::RemoteFileSystemS3SharedData* shared) {
  const std::string path = UploadJournalPath(name, account);
  if (path.empty()) return false;
  std::string moved;
  // A non-empty |moved| after success means a damaged journal was set aside; the path itself is
  // still usable.
  if (!shared->journal.SetPath(path, &moved)) {
    std::fprintf(stderr, "korvo: the upload journal '%s' cannot be used\n", path.c_str());
    return false;
  }
  if (!moved.empty()) {
    std::fprintf(stderr,
                 "korvo: the upload journal '%s' was damaged; it was moved to '%s' and the "
                 "uploads it held cannot be resumed\n",
                 path.c_str(), moved.c_str());
  }
  return true;
}

}  // namespace korvo

namespace korvo {

void DiscardStoredUploads(const std::string& name, const NetworkOptions& network) {
  S3Account account;
  if (LoadS3Account(name, &account) != 0) return;  // Said why.
  const std::string path = UploadJournalPath(name, account);
  LocalDisk::FileInfo info;
  // Without a journal file there is nothing to abort, so the network engine is never started.
  if (path.empty() || LocalDisk::Default()->Stat(path, true, &info) != 0) return;
  auto factory = s3::NewRemoteFileSystemFactoryS3(account.service, account.root);
  const auto& shared = factory->GetS3SharedData();
  if (!OpenUploadJournal(name, account, shared.get())) return;
  const auto sessions = shared->journal.TakeAll();
  size_t aborted = 0;
  // If the engine fails to start, no session is aborted, and all of them are reported below.
  if (!sessions.empty() && network.StartEngine() == 0) {
    {
      // The inner scope destroys the processors and the file system before
      // URLProcessor::GlobalClose.
      auto processors = std::make_shared<URLProcessorFactoryImpl>("korvo", "");
      processors->SetAuthInfo(account.credential);
      std::unique_ptr<s3::RemoteFileSystemS3> fs = factory->CreateS3();
      if (fs->Connect(processors)) {
        fs->Start();
        for (const auto& [key, session] : sessions) {
          if (fs->AbortUpload(key, session.uploadId)) ++aborted;
        }
      }
      // Disconnect also runs when Connect failed.
      fs->Disconnect();
    }
    URLProcessor::GlobalClose();
  }
  // For example, with 3 sessions and 1 abort, 2 are reported.
  if (aborted < sessions.size()) {
    std::fprintf(stderr,
                 "korvo: %zu interrupted uploads of '%s' could not be aborted on the server; "
                 "their parts stay there until a lifecycle rule removes them\n",
                 sessions.size() - aborted, name.c_str());
  }
  if (shared->journal.Count() == 0) {
    // Uploads that another running process holds keep the journal.
    LocalDisk::Default()->RemoveFile(path);
    LocalDisk::Default()->RemoveFile(path + ".lock");
  } else {
    std::fprintf(stderr, "korvo: uploads of '%s' that run now stay in '%s'\n", name.c_str(),
                 path.c_str());
  }
}

}  // namespace korvo
